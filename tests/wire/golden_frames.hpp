#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "wire/frame.hpp"

// One frame of each message, written out byte by byte, so that any change of
// the layout shows. Two are frames as a 32-bit host sends them. The unit
// tests hold the codec against them, and layout_check.cpp does so at compile
// time, with the 64-bit compiler and with the 32-bit one.
namespace golden_frames {

using orvelapi::wire::Message;

struct GoldenFrame {
  std::string_view name;
  Message (*message)();
  std::span<const std::uint8_t> bytes;
};

constexpr Message handshake_64() {
  return orvelapi::wire::Handshake{1, 64, "2.0.0.0+test"};
}
inline constexpr std::uint8_t kHandshake64[] = {
    'O',  'R',  'V',  'P',  0x01, 0x00, 0x01, 0x00, 0x13, 0x00, 0x00, 0x00,  // header: version 1, type 1, 19 bytes
    0x01, 0x00,                                                              // protocol version 1
    0x40,                                                                    // 64-bit
    0x0C, 0x00, 0x00, 0x00, '2',  '.',  '0',  '.',  '0',  '.',  '0',  '+',  't', 'e', 's', 't',  // build
};

constexpr Message handshake_32() {
  return orvelapi::wire::Handshake{1, 32, "2.0.0.0+test"};
}
inline constexpr std::uint8_t kHandshake32[] = {
    'O',  'R',  'V',  'P',  0x01, 0x00, 0x01, 0x00, 0x13, 0x00, 0x00, 0x00,  // header: version 1, type 1, 19 bytes
    0x01, 0x00,                                                              // protocol version 1
    0x20,                                                                    // 32-bit
    0x0C, 0x00, 0x00, 0x00, '2',  '.',  '0',  '.',  '0',  '.',  '0',  '+',  't', 'e', 's', 't',  // build
};

constexpr Message refusal() {
  return orvelapi::wire::HandshakeAnswer{false, "other build"};
}
inline constexpr std::uint8_t kRefusal[] = {
    'O',  'R',  'V',  'P',  0x01, 0x00, 0x02, 0x00, 0x10, 0x00, 0x00, 0x00,                 // header: type 2, 16 bytes
    0x00,                                                                                   // refused
    0x0B, 0x00, 0x00, 0x00, 'o',  't',  'h',  'e',  'r',  ' ',  'b',  'u',  'i', 'l', 'd',  // reason
};

constexpr Message call_request() {
  return orvelapi::wire::CallRequest{"2", "Bematech_FI_NumeroSerieMFD", {"abc", std::string("\0\xFF", 2)}, true};
}
inline constexpr std::uint8_t kCallRequest[] = {
    'O',  'R',  'V',  'P',  0x01, 0x00, 0x03, 0x00, 0x35, 0x00, 0x00, 0x00,  // header: type 3, 53 bytes
    0x01, 0x00, 0x00, 0x00, '2',                                             // library code
    0x1A, 0x00, 0x00, 0x00, 'B',  'e',  'm',  'a',  't',  'e',  'c',  'h',  '_', 'F', 'I',
    '_',  'N',  'u',  'm',  'e',  'r',  'o',  'S',  'e',  'r',  'i',  'e',  'M', 'F', 'D',  // function name
    0x02, 0x00, 0x00, 0x00,                                                                 // two fields
    0x03, 0x00, 0x00, 0x00, 'a',  'b',  'c',                                                // field 1
    0x02, 0x00, 0x00, 0x00, 0x00, 0xFF,  // field 2, a zero and a 0xFF byte
    0x01,                                // the caller's log is on
};

constexpr Message call_reply(std::int32_t status, std::uint16_t reason, const char* reason_text) {
  return orvelapi::wire::CallReply{status,
                                   "0|1",
                                   {orvelapi::wire::LogLine{"call"}, orvelapi::wire::MessageBox{"Alert", "no port", 1},
                                    orvelapi::wire::StandardOutput{"ok\n"}},
                                   reason,
                                   reason_text};
}
constexpr Message failed_call_reply() {
  return call_reply(-8888, 121, "boom");
}
inline constexpr std::uint8_t kFailedCallReply[] = {
    'O',  'R',  'V',  'P',  0x01, 0x00, 0x04, 0x00, 0x40, 0x00, 0x00, 0x00,  // header: type 4, 64 bytes
    0x48, 0xDD, 0xFF, 0xFF,                                                  // status -8888
    0x03, 0x00, 0x00, 0x00, '0',  '|',  '1',                                 // reply bytes
    0x03, 0x00, 0x00, 0x00,                                                  // three events
    0x01, 0x04, 0x00, 0x00, 0x00, 'c',  'a',  'l',  'l',                     // a log line
    0x02, 0x05, 0x00, 0x00, 0x00, 'A',  'l',  'e',  'r',  't',               // a message box: title,
    0x07, 0x00, 0x00, 0x00, 'n',  'o',  ' ',  'p',  'o',  'r',  't',         // text
    0x01,                                                                    // and icon
    0x03, 0x03, 0x00, 0x00, 0x00, 'o',  'k',  '\n',                          // standard output
    0x79, 0x00,                                                              // reason 121
    0x04, 0x00, 0x00, 0x00, 'b',  'o',  'o',  'm',                           // and its text
};

// A 32-bit host's answer: nothing in it depends on the host's word size.
constexpr Message call_reply_from_32_bit_host() {
  return call_reply(1, 0, "");
}
inline constexpr std::uint8_t kCallReplyFrom32BitHost[] = {
    'O',  'R',  'V',  'P',  0x01, 0x00, 0x04, 0x00, 0x3C, 0x00, 0x00, 0x00,  // header: type 4, 60 bytes
    0x01, 0x00, 0x00, 0x00,                                                  // status 1
    0x03, 0x00, 0x00, 0x00, '0',  '|',  '1',                                 // reply bytes
    0x03, 0x00, 0x00, 0x00,                                                  // three events
    0x01, 0x04, 0x00, 0x00, 0x00, 'c',  'a',  'l',  'l',                     // a log line
    0x02, 0x05, 0x00, 0x00, 0x00, 'A',  'l',  'e',  'r',  't',               // a message box: title,
    0x07, 0x00, 0x00, 0x00, 'n',  'o',  ' ',  'p',  'o',  'r',  't',         // text
    0x01,                                                                    // and icon
    0x03, 0x03, 0x00, 0x00, 0x00, 'o',  'k',  '\n',                          // standard output
    0x00, 0x00,                                                              // reason 0: done
    0x00, 0x00, 0x00, 0x00,                                                  // and no text
};

constexpr Message stack_overflow() {
  return orvelapi::wire::FaultReport{orvelapi::wire::FaultKind::exit_code, 0xC00000FDu, "stack overflow"};
}
inline constexpr std::uint8_t kStackOverflow[] = {
    'O',  'R',  'V',  'P',  0x01, 0x00, 0x05, 0x00, 0x17, 0x00, 0x00, 0x00,  // header: type 5, 23 bytes
    0x02,                                                                    // an exit code
    0xFD, 0x00, 0x00, 0xC0,                                                  // 0xC00000FD
    0x0E, 0x00, 0x00, 0x00, 's',  't',  'a',  'c',  'k',  ' ',  'o',  'v',  'e', 'r', 'f', 'l', 'o', 'w',  // text
};

inline constexpr GoldenFrame kGoldenFrames[] = {
    {"Handshake64", handshake_64, kHandshake64},
    {"Handshake32", handshake_32, kHandshake32},
    {"Refusal", refusal, kRefusal},
    {"CallRequest", call_request, kCallRequest},
    {"FailedCallReply", failed_call_reply, kFailedCallReply},
    {"CallReplyFrom32BitHost", call_reply_from_32_bit_host, kCallReplyFrom32BitHost},
    {"StackOverflow", stack_overflow, kStackOverflow},
};

constexpr bool equal_bytes(const orvelapi::wire::Bytes& left, std::span<const std::uint8_t> right) {
  if (left.size() != right.size()) return false;
  for (std::size_t at = 0; at < left.size(); ++at) {
    if (left[at] != right[at]) return false;
  }
  return true;
}

// Whether the codec writes each golden frame from its message and reads the
// message back from it.
constexpr bool codec_agrees_with(const GoldenFrame& golden) {
  const orvelapi::wire::EncodeResult encoded = orvelapi::wire::encode(golden.message());
  const orvelapi::wire::Bytes* frame = std::get_if<orvelapi::wire::Bytes>(&encoded);
  if (frame == nullptr || !equal_bytes(*frame, golden.bytes)) return false;
  const orvelapi::wire::DecodeResult decoded = orvelapi::wire::decode(golden.bytes);
  const Message* message = std::get_if<Message>(&decoded);
  return message != nullptr && *message == golden.message();
}

}  // namespace golden_frames
