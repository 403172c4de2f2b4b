#include "wire/frame.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "golden_frames.hpp"

namespace {

using orvelapi::wire::Bytes;
using orvelapi::wire::CallReply;
using orvelapi::wire::CallRequest;
using orvelapi::wire::CallRequestView;
using orvelapi::wire::DecodeResult;
using orvelapi::wire::Error;
using orvelapi::wire::ErrorCode;
using orvelapi::wire::FaultKind;
using orvelapi::wire::FaultReport;
using orvelapi::wire::FrameDecoder;
using orvelapi::wire::Handshake;
using orvelapi::wire::HandshakeAnswer;
using orvelapi::wire::kHeaderSize;
using orvelapi::wire::kMaxPayload;
using orvelapi::wire::LogLine;
using orvelapi::wire::Message;
using orvelapi::wire::MessageBox;
using orvelapi::wire::StandardOutput;

Bytes encode_or_fail(const Message& message, std::uint32_t max_payload = kMaxPayload) {
  orvelapi::wire::EncodeResult encoded = orvelapi::wire::encode(message, max_payload);
  if (const Error* error = std::get_if<Error>(&encoded)) {
    ADD_FAILURE() << "encoding failed: " << orvelapi::wire::describe(*error);
    return {};
  }
  return std::get<Bytes>(std::move(encoded));
}

std::string describe(const DecodeResult& result) {
  if (const Error* error = std::get_if<Error>(&result)) return "error: " + orvelapi::wire::describe(*error);
  return "a message of type " + std::to_string(std::get<Message>(result).index() + 1);
}

ErrorCode error_of(const DecodeResult& result) {
  const Error* error = std::get_if<Error>(&result);
  EXPECT_NE(error, nullptr) << "decoded " << describe(result);
  return error == nullptr ? ErrorCode::truncated : error->code;
}

// Every message read back through the stream decoder, `piece` bytes at a time.
std::vector<Message> decode_in_pieces(std::span<const std::uint8_t> stream, std::size_t piece) {
  FrameDecoder decoder;
  std::vector<Message> messages;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    decoder.feed(stream.subspan(at, std::min(piece, stream.size() - at)));
    while (std::optional<DecodeResult> result = decoder.next()) {
      if (!std::holds_alternative<Message>(*result)) {
        ADD_FAILURE() << describe(*result);
        return messages;
      }
      messages.push_back(std::get<Message>(std::move(*result)));
    }
  }
  EXPECT_EQ(decoder.finish(), std::nullopt);
  EXPECT_EQ(decoder.pending(), 0U);
  return messages;
}

// ---- Round trips --------------------------------------------------------

struct RoundTripCase {
  std::string name;
  Message message;
};

std::string every_byte_value() {
  std::string bytes;
  for (int value = 0; value < 256; ++value) {
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

std::vector<RoundTripCase> round_trip_cases() {
  std::vector<std::string> many_fields;
  many_fields.reserve(1000);
  for (int field = 0; field < 1000; ++field) {
    many_fields.push_back(std::to_string(field));
  }
  return {
      {"HandshakeEmptyBuild", Handshake{1, 64, ""}},
      {"Handshake32Bit", Handshake{1, 32, "2.0.0.0 g1234567"}},
      {"Acceptance", HandshakeAnswer{true, ""}},
      {"Refusal", HandshakeAnswer{false, "the host comes from another build"}},
      {"RequestWithoutFields", CallRequest{"12", "EML_CONSULTARSAT", {}, false}},
      {"RequestWithEmptyFields", CallRequest{"", "", {"", "", ""}, true}},
      {"RequestWithEveryByteValue", CallRequest{"2", every_byte_value(), {every_byte_value(), "\r\n"}, false}},
      {"RequestWithManyFields", CallRequest{"4", "ContinuaFuncaoSiTefInterativo", many_fields, true}},
      {"RequestOfOneMebibyte", CallRequest{"12", "EML_ENVIARDADOSVENDA", {"7", std::string(1 << 20, '<')}, false}},
      {"ReplyWithoutEvents", CallReply{1, "0<@#DELIMIT#@>", {}, 0, ""}},
      {"ReplyWithEveryEvent", CallReply{-8888,
                                        every_byte_value(),
                                        {StandardOutput{"SAIU PELO CATCH.....\n"}, LogLine{""}, MessageBox{"", "", 0},
                                         LogLine{"ret_obj_2"}, MessageBox{"Alert", "Function not found", 1}},
                                        65535,
                                        every_byte_value()}},
      {"ReplyOfOneMebibyte", CallReply{1, std::string(1 << 20, '\xFF'), {LogLine{std::string(70000, 'x')}}, 152, "x"}},
      {"ReplyWithExtremeStatus", CallReply{INT32_MIN, "", {}, 0, ""}},
      {"ExceptionFault", FaultReport{FaultKind::exception, 0xC0000005U, "access violation"}},
      {"SignalFault", FaultReport{FaultKind::signal, 11, ""}},
      {"ExitFault", FaultReport{FaultKind::exit_code, UINT32_MAX, "exit()"}},
  };
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTrip, WholeFrameGivesTheSameMessage) {
  const Bytes frame = encode_or_fail(GetParam().message);
  const DecodeResult decoded = orvelapi::wire::decode(frame);
  ASSERT_TRUE(std::holds_alternative<Message>(decoded)) << describe(decoded);
  EXPECT_EQ(std::get<Message>(decoded), GetParam().message);
}

TEST_P(RoundTrip, StreamInPiecesGivesTheSameMessages) {
  // The message twice in one stream, cut into pieces that straddle headers.
  const Bytes frame = encode_or_fail(GetParam().message);
  Bytes stream = frame;
  stream.insert(stream.end(), frame.begin(), frame.end());
  for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, stream.size()}) {
    if (piece == 1 && stream.size() > 100000) continue;  // a byte at a time is for the small ones
    const std::vector<Message> messages = decode_in_pieces(stream, piece);
    ASSERT_EQ(messages.size(), 2U) << "pieces of " << piece;
    EXPECT_EQ(messages[0], GetParam().message);
    EXPECT_EQ(messages[1], GetParam().message);
  }
}

// The channel reads straight into the decoder's room, as much as it gets
// at a time: here pieces of every size up to what the room offers.
TEST_P(RoundTrip, ReadingIntoTheDecodersRoomGivesTheSameMessages) {
  const Bytes frame = encode_or_fail(GetParam().message);
  Bytes stream = frame;
  stream.insert(stream.end(), frame.begin(), frame.end());
  std::mt19937 random(20261214);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a fixed seed repeats a failure
  FrameDecoder decoder;
  std::vector<Message> messages;
  for (std::size_t at = 0; at < stream.size();) {
    const std::span<std::uint8_t> room = decoder.room();
    ASSERT_FALSE(room.empty());
    const std::size_t piece = std::min({room.size(), stream.size() - at, std::size_t{1} + random() % (1U << 18)});
    std::copy_n(stream.begin() + static_cast<std::ptrdiff_t>(at), piece, room.begin());
    decoder.taken(piece);
    at += piece;
    while (std::optional<DecodeResult> result = decoder.next()) {
      ASSERT_TRUE(std::holds_alternative<Message>(*result)) << describe(*result);
      messages.push_back(std::get<Message>(std::move(*result)));
    }
  }
  ASSERT_EQ(messages.size(), 2U);
  EXPECT_EQ(messages[0], GetParam().message);
  EXPECT_EQ(messages[1], GetParam().message);
  EXPECT_EQ(decoder.pending(), 0U);
  EXPECT_EQ(decoder.finish(), std::nullopt);
}

// A sender keeps its frame's memory from one message to the next: what the
// buffer held before changes nothing.
TEST_P(RoundTrip, EncodingIntoAUsedBufferGivesTheSameBytes) {
  const Bytes expected = encode_or_fail(GetParam().message);
  for (const std::size_t before : {std::size_t{0}, std::size_t{100}, std::size_t{1} << 20}) {
    Bytes frame = encode_or_fail(CallRequest{"12", "EML_ENVIARDADOSVENDA", {std::string(before, 'x')}, true});
    ASSERT_EQ(orvelapi::wire::encode_into(GetParam().message, frame), std::nullopt);
    EXPECT_EQ(frame, expected) << "after a frame of " << before << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Wire, RoundTrip, testing::ValuesIn(round_trip_cases()),
                         [](const testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

// A call request sent from views of the caller's fields, and read as views
// of the bytes that came: the same frame as the owned request.
TEST(WireCallView, EveryRequestAsViewsHasTheSameFrame) {
  for (const RoundTripCase& each : round_trip_cases()) {
    const auto* owned = std::get_if<CallRequest>(&each.message);
    if (owned == nullptr) continue;
    SCOPED_TRACE(each.name);
    const CallRequestView view{owned->library_code, owned->function_name,
                               std::vector<std::string_view>(owned->fields.begin(), owned->fields.end()), owned->log};
    Bytes frame;
    ASSERT_EQ(orvelapi::wire::encode_into(view, frame), std::nullopt);
    EXPECT_EQ(frame, encode_or_fail(each.message));

    // Read into a view that held a longer request before.
    CallRequestView read{"x", "y", {"1", "2", "3", "4", "5"}, !owned->log};
    ASSERT_EQ(orvelapi::wire::decode_call_request(std::span<const std::uint8_t>(frame).subspan(kHeaderSize), read),
              std::nullopt);
    EXPECT_EQ(read.library_code, owned->library_code);
    EXPECT_EQ(read.function_name, owned->function_name);
    EXPECT_EQ(std::vector<std::string>(read.fields.begin(), read.fields.end()), owned->fields);
    EXPECT_EQ(read.log, owned->log);
  }
}

// A request cut short or with bytes left over is refused as views too.
TEST(WireCallView, CutAndOverlongPayloadsAreRefused) {
  const Bytes frame = encode_or_fail(CallRequest{"2", "F", {"abc", "de"}, true});
  const std::span<const std::uint8_t> payload = std::span<const std::uint8_t>(frame).subspan(kHeaderSize);
  CallRequestView read;
  for (std::size_t length = 0; length < payload.size(); ++length) {
    const std::optional<Error> error = orvelapi::wire::decode_call_request(payload.first(length), read);
    ASSERT_TRUE(error.has_value()) << length;
    EXPECT_EQ(error->code, ErrorCode::malformed_payload) << length;
  }
  Bytes longer(payload.begin(), payload.end());
  longer.push_back(0);
  const std::optional<Error> error = orvelapi::wire::decode_call_request(longer, read);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, ErrorCode::trailing_bytes);
}

// ---- Golden frames ------------------------------------------------------

class Golden : public testing::TestWithParam<golden_frames::GoldenFrame> {};

TEST_P(Golden, EncodingGivesTheGoldenBytes) {
  const Bytes frame = encode_or_fail(GetParam().message());
  EXPECT_EQ(frame, Bytes(GetParam().bytes.begin(), GetParam().bytes.end()));
}

TEST_P(Golden, DecodingGivesTheGoldenMessage) {
  const DecodeResult decoded = orvelapi::wire::decode(GetParam().bytes);
  ASSERT_TRUE(std::holds_alternative<Message>(decoded)) << describe(decoded);
  EXPECT_EQ(std::get<Message>(decoded), GetParam().message());
}

// Every cut of a valid frame is refused as cut short, whole or streamed,
// and the stream decoder waits for the rest rather than failing early.
TEST_P(Golden, EveryTruncationIsRefused) {
  const std::span<const std::uint8_t> frame = GetParam().bytes;
  for (std::size_t length = 0; length < frame.size(); ++length) {
    SCOPED_TRACE("first " + std::to_string(length) + " bytes");
    const DecodeResult decoded = orvelapi::wire::decode(frame.first(length));
    ASSERT_EQ(error_of(decoded), ErrorCode::truncated);
    const auto& error = std::get<Error>(decoded);
    EXPECT_EQ(error.value, length);
    EXPECT_EQ(error.limit, length < kHeaderSize ? kHeaderSize : frame.size());

    FrameDecoder decoder;
    decoder.feed(frame.first(length));
    EXPECT_EQ(decoder.next(), std::nullopt);
    const std::optional<Error> at_end = decoder.finish();
    EXPECT_EQ(at_end.has_value(), length > 0);
    if (at_end) {
      EXPECT_EQ(at_end->code, ErrorCode::truncated);
    }
  }
}

// A payload cut short whose header claims the shorter length: every length
// inside it then points past its end, and must be refused without reading
// beyond it (the sanitizer build checks the reads).
TEST_P(Golden, EveryCutPayloadWithMatchingLengthIsRefused) {
  const std::span<const std::uint8_t> frame = GetParam().bytes;
  for (std::size_t length = kHeaderSize; length < frame.size(); ++length) {
    SCOPED_TRACE("payload of " + std::to_string(length - kHeaderSize) + " bytes");
    Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(length));
    const std::size_t payload = length - kHeaderSize;
    for (int byte = 0; byte < 4; ++byte) {
      cut[8 + byte] = static_cast<std::uint8_t>(payload >> (8 * byte));
    }
    const ErrorCode code = error_of(orvelapi::wire::decode(cut));
    EXPECT_EQ(code, ErrorCode::malformed_payload);
    FrameDecoder decoder;
    decoder.feed(cut);
    const std::optional<DecodeResult> streamed = decoder.next();
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(error_of(*streamed), ErrorCode::malformed_payload);
  }
}

TEST_P(Golden, TrailingBytesAreRefused) {
  Bytes longer(GetParam().bytes.begin(), GetParam().bytes.end());
  longer.push_back(0);
  const DecodeResult whole = orvelapi::wire::decode(longer);
  EXPECT_EQ(error_of(whole), ErrorCode::trailing_bytes);
  // The same extra byte counted inside the payload.
  longer[8] = static_cast<std::uint8_t>(longer[8] + 1);
  EXPECT_EQ(error_of(orvelapi::wire::decode(longer)), ErrorCode::trailing_bytes);
}

// A cap one byte under the payload refuses the frame on both sides; a cap
// of exactly the payload lets it through.
TEST_P(Golden, PayloadCapHoldsOnBothSides) {
  const auto payload = static_cast<std::uint32_t>(GetParam().bytes.size() - kHeaderSize);
  EXPECT_TRUE(std::holds_alternative<Bytes>(orvelapi::wire::encode(GetParam().message(), payload)));
  EXPECT_TRUE(std::holds_alternative<Message>(orvelapi::wire::decode(GetParam().bytes, payload)));

  const orvelapi::wire::EncodeResult encoded = orvelapi::wire::encode(GetParam().message(), payload - 1);
  ASSERT_TRUE(std::holds_alternative<Error>(encoded));
  EXPECT_EQ(std::get<Error>(encoded), (Error{ErrorCode::oversized, payload, payload - 1}));
  const DecodeResult decoded = orvelapi::wire::decode(GetParam().bytes, payload - 1);
  ASSERT_EQ(error_of(decoded), ErrorCode::oversized);
  EXPECT_EQ(std::get<Error>(decoded), (Error{ErrorCode::oversized, payload, payload - 1}));
  // The stream decoder refuses it from the header alone.
  FrameDecoder decoder(payload - 1);
  decoder.feed(GetParam().bytes.first(kHeaderSize));
  const std::optional<DecodeResult> streamed = decoder.next();
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(error_of(*streamed), ErrorCode::oversized);
}

INSTANTIATE_TEST_SUITE_P(Wire, Golden, testing::ValuesIn(golden_frames::kGoldenFrames),
                         [](const testing::TestParamInfo<golden_frames::GoldenFrame>& info) {
                           return std::string(info.param.name);
                         });

// ---- The 32-bit layout --------------------------------------------------

// Frames as a 32-bit host writes them read back in this build, whatever its
// word size. The same bytes come out of the codec compiled by the 32-bit
// compiler: layout_check.cpp asserts that at compile time.
TEST(WireThirtyTwoBitLayout, HandshakeOfA32BitHostReadsBack) {
  const DecodeResult decoded = orvelapi::wire::decode(golden_frames::kHandshake32);
  ASSERT_TRUE(std::holds_alternative<Message>(decoded)) << describe(decoded);
  const Handshake* handshake = std::get_if<Handshake>(&std::get<Message>(decoded));
  ASSERT_NE(handshake, nullptr);
  EXPECT_EQ(handshake->protocol_version, orvelapi::wire::kProtocolVersion);
  EXPECT_EQ(handshake->bitness, 32);
  EXPECT_EQ(handshake->build, "2.0.0.0+test");
  // Started as the 32-bit host, it is accepted; taken for a 64-bit one, not.
  EXPECT_EQ(orvelapi::wire::refusal_reason(*handshake, 32, "2.0.0.0+test"), std::nullopt);
  EXPECT_NE(orvelapi::wire::refusal_reason(*handshake, 64, "2.0.0.0+test"), std::nullopt);
}

TEST(WireThirtyTwoBitLayout, ReplyOfA32BitHostReadsBackFieldByField) {
  const DecodeResult decoded = orvelapi::wire::decode(golden_frames::kCallReplyFrom32BitHost);
  ASSERT_TRUE(std::holds_alternative<Message>(decoded)) << describe(decoded);
  const CallReply* reply = std::get_if<CallReply>(&std::get<Message>(decoded));
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(reply->status, 1);
  EXPECT_EQ(reply->reply, "0|1");
  ASSERT_EQ(reply->events.size(), 3U);
  EXPECT_EQ(reply->events[0], orvelapi::wire::Event(LogLine{"call"}));
  EXPECT_EQ(reply->events[1], orvelapi::wire::Event(MessageBox{"Alert", "no port", 1}));
  EXPECT_EQ(reply->events[2], orvelapi::wire::Event(StandardOutput{"ok\n"}));
}

// This build's own handshake says its word size, and only the codec's
// constants reach the wire: no length is ever written with the width of
// size_t, so a frame of a 64-bit build holds no 8-byte field.
TEST(WireThirtyTwoBitLayout, LengthsAreFourBytesWhateverTheWordSize) {
  EXPECT_EQ(orvelapi::wire::kThisBitness, sizeof(void*) * 8);
  const Bytes frame = encode_or_fail(CallRequest{"2", "x", {"abc"}, false});
  // header 12, code 4+1, name 4+1, count 4, field 4+3, log flag 1
  EXPECT_EQ(frame.size(), 12U + 5U + 5U + 4U + 7U + 1U);
}

// ---- Bad headers ----------------------------------------------------------

struct BadHeaderCase {
  std::string name;
  std::size_t byte;  // which header byte to change
  std::uint8_t value;
  Error expected;
};

class BadHeader : public testing::TestWithParam<BadHeaderCase> {};

TEST_P(BadHeader, IsRefusedWithItsReason) {
  Bytes frame(golden_frames::kCallRequest, std::end(golden_frames::kCallRequest));
  frame[GetParam().byte] = GetParam().value;
  const DecodeResult whole = orvelapi::wire::decode(frame);
  ASSERT_TRUE(std::holds_alternative<Error>(whole)) << describe(whole);
  EXPECT_EQ(std::get<Error>(whole), GetParam().expected);
  // The stream decoder says the same from the header alone, and keeps saying
  // it: the stream is out of step for good.
  FrameDecoder decoder;
  decoder.feed(std::span<const std::uint8_t>(frame).first(kHeaderSize));
  for (int attempt = 0; attempt < 2; ++attempt) {
    const std::optional<DecodeResult> streamed = decoder.next();
    ASSERT_TRUE(streamed.has_value());
    EXPECT_EQ(std::get<Error>(*streamed), GetParam().expected);
    decoder.feed(golden_frames::kCallRequest);
  }
  EXPECT_EQ(decoder.finish(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, BadHeader,
    testing::Values(BadHeaderCase{"WrongFirstMagicByte", 0, 'o', {ErrorCode::bad_magic}},
                    BadHeaderCase{"WrongLastMagicByte", 3, 0, {ErrorCode::bad_magic}},
                    BadHeaderCase{"LaterVersion", 4, 2, {ErrorCode::unsupported_version, 2, 1}},
                    BadHeaderCase{"VersionZero", 4, 0, {ErrorCode::unsupported_version, 0, 1}},
                    BadHeaderCase{"TypeZero", 6, 0, {ErrorCode::unknown_type, 0}},
                    BadHeaderCase{"TypeAfterTheLast", 6, 6, {ErrorCode::unknown_type, 6}},
                    BadHeaderCase{"TypeInHighByte", 7, 1, {ErrorCode::unknown_type, 0x0103}},
                    BadHeaderCase{"LengthOverTheCap", 11, 0x04, {ErrorCode::oversized, 0x04000035, kMaxPayload}},
                    BadHeaderCase{"LengthOfFourGibibytes", 11, 0xFF, {ErrorCode::oversized, 0xFF000035, kMaxPayload}}),
    [](const testing::TestParamInfo<BadHeaderCase>& info) { return info.param.name; });

TEST(WireStream, WrongMagicIsRefusedFromTheFirstByte) {
  FrameDecoder decoder;
  const std::uint8_t http[] = {'G'};
  decoder.feed(http);
  const std::optional<DecodeResult> result = decoder.next();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(error_of(*result), ErrorCode::bad_magic);
}

TEST(WireStream, FramesOfEveryKindFollowOneAnother) {
  Bytes stream;
  std::vector<Message> sent;
  for (const golden_frames::GoldenFrame& golden : golden_frames::kGoldenFrames) {
    stream.insert(stream.end(), golden.bytes.begin(), golden.bytes.end());
    sent.push_back(golden.message());
  }
  std::mt19937 random(20261213);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a fixed seed repeats a failure
  FrameDecoder decoder;
  std::vector<Message> received;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t piece = std::min<std::size_t>(random() % 40, stream.size() - at);
    decoder.feed(std::span<const std::uint8_t>(stream).subspan(at, piece));
    at += piece;
    while (std::optional<DecodeResult> result = decoder.next()) {
      ASSERT_TRUE(std::holds_alternative<Message>(*result)) << describe(*result);
      received.push_back(std::get<Message>(std::move(*result)));
    }
  }
  EXPECT_EQ(received, sent);
  EXPECT_EQ(decoder.finish(), std::nullopt);
}

// A frame handed out whole stays where it arrived until the decoder is
// used again; the next frame follows it.
TEST(WireStream, AFrameIsReadWhereItArrived) {
  const CallRequest first{"12", "EML_ENVIARDADOSVENDA", {std::string(70000, 'a'), "b"}, true};
  const HandshakeAnswer second{true, ""};
  Bytes stream = encode_or_fail(first);
  const Bytes more = encode_or_fail(second);
  stream.insert(stream.end(), more.begin(), more.end());
  FrameDecoder decoder;
  decoder.feed(stream);
  const std::optional<orvelapi::wire::FrameResult> frame = decoder.next_frame();
  ASSERT_TRUE(frame.has_value());
  const auto* whole = std::get_if<orvelapi::wire::Frame>(&*frame);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(whole->type, orvelapi::wire::MessageType::call_request);
  CallRequestView call;
  ASSERT_EQ(orvelapi::wire::decode_call_request(whole->payload, call), std::nullopt);
  EXPECT_EQ(call.fields.at(0), first.fields[0]);
  EXPECT_EQ(call.fields.at(1), first.fields[1]);
  EXPECT_EQ(decoder.pending(), more.size());
  const std::optional<DecodeResult> next = decoder.next();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(std::get<Message>(*next), Message(second));
  EXPECT_EQ(decoder.pending(), 0U);
}

// A header that claims the largest payload and then sends little: the
// decoder's room grows with what came, never to what the header claims.
TEST(WireStream, ALyingLengthGrowsTheRoomOnlyWithTheBytesSent) {
  Bytes header = {'O', 'R', 'V', 'P', 1, 0, 3, 0};
  for (int byte = 0; byte < 4; ++byte) {
    header.push_back(static_cast<std::uint8_t>(kMaxPayload >> (8 * byte)));
  }
  FrameDecoder decoder;
  decoder.feed(header);
  std::size_t sent = header.size();
  while (sent < (std::size_t{1} << 20)) {
    const std::span<std::uint8_t> room = decoder.room();
    EXPECT_LE(room.size(), std::max<std::size_t>(sent, 16 * 1024)) << "after " << sent << " bytes";
    std::fill(room.begin(), room.end(), 0);
    decoder.taken(room.size());
    sent += room.size();
    ASSERT_FALSE(decoder.next().has_value());
  }
}

// What a sender or a decoder keeps follows the latest frame: a small frame
// after a large one lets the large memory go; a frame of the same size
// reuses it.
TEST(WireFrames, KeptMemoryFollowsTheLatestFrame) {
  const CallRequest large{"12", "EML_ENVIARDADOSVENDA", {std::string(std::size_t{1} << 20, 'x')}, false};
  const CallRequest small{"12", "EML_CONSULTARSAT", {"1"}, false};
  Bytes frame;
  ASSERT_EQ(orvelapi::wire::encode_into(large, frame), std::nullopt);
  const std::uint8_t* kept = frame.data();
  ASSERT_EQ(orvelapi::wire::encode_into(large, frame), std::nullopt);
  EXPECT_EQ(frame.data(), kept) << "a frame of the same size took fresh memory";
  ASSERT_EQ(orvelapi::wire::encode_into(small, frame), std::nullopt);
  EXPECT_LT(frame.capacity(), std::size_t{1} << 20) << "a small frame kept a megabyte";
  EXPECT_EQ(frame, encode_or_fail(small));

  FrameDecoder decoder;
  for (const CallRequest* request : {&large, &large, &small}) {
    decoder.feed(encode_or_fail(*request));
    const std::optional<DecodeResult> result = decoder.next();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(std::get<Message>(*result), Message(*request));
  }
  EXPECT_LT(decoder.room().size(), std::size_t{1} << 20) << "a small frame kept a megabyte";
}

// ---- Payloads that lie ------------------------------------------------------

struct LyingPayloadCase {
  std::string name;
  Bytes payload;
  orvelapi::wire::MessageType type;
};

Bytes frame_around(orvelapi::wire::MessageType type, const Bytes& payload) {
  Bytes frame = {'O', 'R', 'V', 'P', 1, 0, static_cast<std::uint8_t>(type), 0};
  for (int byte = 0; byte < 4; ++byte) {
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> (8 * byte)));
  }
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

class LyingPayload : public testing::TestWithParam<LyingPayloadCase> {};

TEST_P(LyingPayload, IsRefusedAsMalformed) {
  const Bytes frame = frame_around(GetParam().type, GetParam().payload);
  EXPECT_EQ(error_of(orvelapi::wire::decode(frame)), ErrorCode::malformed_payload);
}

using orvelapi::wire::MessageType;
INSTANTIATE_TEST_SUITE_P(
    Wire, LyingPayload,
    testing::Values(
        LyingPayloadCase{
            "FieldCountOfFourBillion", {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, MessageType::call_request},
        LyingPayloadCase{"FieldLongerThanThePayload",
                         {0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 0, 0, 0, 'a'},
                         MessageType::call_request},
        LyingPayloadCase{
            "EventCountOfFourBillion", {1, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, MessageType::call_reply},
        LyingPayloadCase{
            "UnknownEventTag", {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 0}, MessageType::call_reply},
        LyingPayloadCase{"EventTagZero", {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, MessageType::call_reply},
        LyingPayloadCase{"AcceptedNeitherZeroNorOne", {2, 0, 0, 0, 0}, MessageType::handshake_answer},
        LyingPayloadCase{"FaultKindZero", {0, 0, 0, 0, 0, 0, 0, 0, 0}, MessageType::fault_report},
        LyingPayloadCase{"FaultKindAfterTheLast", {4, 0, 0, 0, 0, 0, 0, 0, 0}, MessageType::fault_report},
        LyingPayloadCase{"EmptyHandshake", {}, MessageType::handshake},
        LyingPayloadCase{"BuildLengthOfFourGibibytes", {1, 0, 64, 0xFF, 0xFF, 0xFF, 0xFF}, MessageType::handshake}),
    [](const testing::TestParamInfo<LyingPayloadCase>& info) { return info.param.name; });

// ---- Garbage ----------------------------------------------------------------

// Random bytes are never taken for a message, whole or streamed.
TEST(WireGarbage, RandomBytesAreNeverAccepted) {
  std::mt19937 random(4242);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a fixed seed repeats a failure
  for (int round = 0; round < 5000; ++round) {
    Bytes garbage(random() % 200);
    for (std::uint8_t& byte : garbage) {
      byte = static_cast<std::uint8_t>(random());
    }
    // Half of the rounds start with a valid magic and version, to reach
    // the type, length and payload checks.
    if (round % 2 == 1 && garbage.size() >= 6) {
      garbage[0] = 'O', garbage[1] = 'R', garbage[2] = 'V', garbage[3] = 'P', garbage[4] = 1, garbage[5] = 0;
    }
    const DecodeResult whole = orvelapi::wire::decode(garbage);
    if (const Message* message = std::get_if<Message>(&whole)) {
      // Only a well-formed frame may decode, and then it is exactly what the
      // encoder writes for that message.
      EXPECT_EQ(encode_or_fail(*message), garbage) << "round " << round;
    }
    FrameDecoder decoder;
    decoder.feed(garbage);
    while (std::optional<DecodeResult> streamed = decoder.next()) {
      if (std::holds_alternative<Error>(*streamed)) break;
    }
  }
}

// A valid frame with random bytes changed either is refused or decodes to
// a message that the encoder writes back byte for byte: a change is never
// silently read as something else.
TEST(WireGarbage, ChangedFramesAreRefusedOrReadExactly) {
  std::mt19937 random(1213);  // NOLINT(cert-msc32-c,cert-msc51-cpp): a fixed seed repeats a failure
  int refused = 0;
  for (int round = 0; round < 5000; ++round) {
    const golden_frames::GoldenFrame& golden =
        golden_frames::kGoldenFrames[random() % std::size(golden_frames::kGoldenFrames)];
    Bytes frame(golden.bytes.begin(), golden.bytes.end());
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int change = 0; change < changes; ++change) {
      frame[random() % frame.size()] = static_cast<std::uint8_t>(random());
    }
    const DecodeResult decoded = orvelapi::wire::decode(frame);
    if (const Message* message = std::get_if<Message>(&decoded)) {
      EXPECT_EQ(encode_or_fail(*message), frame) << "round " << round;
    } else {
      ++refused;
    }
  }
  // Most changes hit a length, a tag or the header.
  EXPECT_GT(refused, 1000);
}

// ---- Handshake ----------------------------------------------------------------

struct HandshakeCase {
  std::string name;
  std::uint16_t protocol_version;
  std::uint8_t bitness;
  std::string build;
  std::string expected_reason;  // empty: accepted
};

class HandshakeCheck : public testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeCheck, RefusesAnotherProtocolBitnessOrBuild) {
  const Handshake host{GetParam().protocol_version, GetParam().bitness, GetParam().build};
  const std::optional<std::string> reason = orvelapi::wire::refusal_reason(host, 64, "2.0.0.0 g1");
  if (GetParam().expected_reason.empty()) {
    EXPECT_EQ(reason, std::nullopt);
  } else {
    ASSERT_TRUE(reason.has_value());
    EXPECT_NE(reason->find(GetParam().expected_reason), std::string::npos) << *reason;
  }
}

// Flat fields: GCC 12 wrongly warns of an uninitialised string in a nested
// Handshake built in place.
std::vector<HandshakeCase> handshake_cases() {
  return {
      {"Matching", 1, 64, "2.0.0.0 g1", ""},
      {"OtherProtocol", 2, 64, "2.0.0.0 g1", "protocol version 2, this build version 1"},
      {"OtherBitness", 1, 32, "2.0.0.0 g1", "a 32-bit program, a 64-bit one was expected"},
      {"OtherBuild", 1, 64, "2.0.0.0 g2", "build \"2.0.0.0 g2\", this is build \"2.0.0.0 g1\""},
      {"EmptyBuild", 1, 64, "", "build \"\""},
  };
}

INSTANTIATE_TEST_SUITE_P(Wire, HandshakeCheck, testing::ValuesIn(handshake_cases()),
                         [](const testing::TestParamInfo<HandshakeCase>& info) { return info.param.name; });

// ---- Error texts --------------------------------------------------------------

TEST(WireErrors, DescriptionsNameTheNumbers) {
  EXPECT_EQ(orvelapi::wire::describe({ErrorCode::truncated, 5, 12}), "frame cut short: 5 of 12 bytes");
  EXPECT_EQ(orvelapi::wire::describe({ErrorCode::oversized, 67108865, 67108864}),
            "frame payload of 67108865 bytes exceeds the cap of 67108864 bytes");
  EXPECT_EQ(orvelapi::wire::describe({ErrorCode::unsupported_version, 2, 1}),
            "frame of protocol version 2, this build speaks version 1");
  EXPECT_EQ(orvelapi::wire::describe({ErrorCode::unknown_type, 9}), "frame of unknown message type 9");
  EXPECT_EQ(orvelapi::wire::describe({ErrorCode::malformed_payload, 7}), "malformed payload at byte 7");
  EXPECT_EQ(orvelapi::wire::describe({ErrorCode::trailing_bytes, 3}), "3 bytes left over after the message");
  EXPECT_EQ(orvelapi::wire::describe({ErrorCode::bad_magic}), "not a frame of this protocol (wrong magic bytes)");
}

}  // namespace
