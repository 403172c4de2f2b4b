#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The messages a caller and a vendor host exchange. Every width on the wire
// is fixed (see frame.hpp), so a 32-bit host and a 64-bit caller agree.
namespace orvelapi::wire {

// The host's first words: what it speaks, what it is and which build made it.
struct Handshake {
  std::uint16_t protocol_version = 0;
  std::uint8_t bitness = 0;  // 32 or 64
  std::string build;
  constexpr bool operator==(const Handshake&) const = default;
};

// The caller's answer. A refused host is told why, so that it can log it.
struct HandshakeAnswer {
  bool accepted = false;
  std::string reason;
  constexpr bool operator==(const HandshakeAnswer&) const = default;
};

// One call: the library's code, the request's function name and the
// request's fields, byte for byte.
struct CallRequest {
  std::string library_code;
  std::string function_name;
  std::vector<std::string> fields;
  bool log = false;  // whether the caller's log is on: the host records log lines only then
  constexpr bool operator==(const CallRequest&) const = default;
};

// The same call on the wire, as views of bytes held elsewhere: the caller
// encodes its request's fields from where they lie, and the host reads them
// where they arrived, so that a field of megabytes is not copied again.
struct CallRequestView {
  std::string_view library_code;
  std::string_view function_name;
  std::vector<std::string_view> fields;
  bool log = false;
};

// What the host did besides the reply, in the order it did it, so that the
// caller can log, show and print it in its own process. A box also writes a
// log line, so the three kinds share one ordered list.
struct LogLine {
  std::string text;
  constexpr bool operator==(const LogLine&) const = default;
};
struct MessageBox {
  std::string title;
  std::string text;
  std::uint8_t icon = 0;
  constexpr bool operator==(const MessageBox&) const = default;
};
struct StandardOutput {
  std::string text;
  constexpr bool operator==(const StandardOutput&) const = default;
};
using Event = std::variant<LogLine, MessageBox, StandardOutput>;

struct CallReply {
  std::int32_t status = 0;
  std::string reply;
  std::vector<Event> events;
  // Why the call did not do what it was asked (a reason number of the
  // bridge; 0 when it did), with its text, for the caller's log and its
  // "996" answer.
  std::uint16_t reason = 0;
  std::string reason_text;
  constexpr bool operator==(const CallReply&) const = default;
};

// How the host ended a call it could not finish: an exception it caught, or
// the exit code or signal the caller saw.
enum class FaultKind : std::uint8_t { exception = 1, exit_code = 2, signal = 3 };
struct FaultReport {
  FaultKind kind = FaultKind::exception;
  std::uint32_t code = 0;
  std::string text;
  constexpr bool operator==(const FaultReport&) const = default;
};

using Message = std::variant<Handshake, HandshakeAnswer, CallRequest, CallReply, FaultReport>;

// The type numbers on the wire: the index of each message in Message, plus
// one, so that zero is never valid.
enum class MessageType : std::uint16_t {
  handshake = 1,
  handshake_answer = 2,
  call_request = 3,
  call_reply = 4,
  fault_report = 5,
};
inline constexpr std::uint16_t kLastMessageType = 5;
static_assert(std::variant_size_v<Message> == kLastMessageType);

constexpr MessageType type_of(const Message& message) {
  return static_cast<MessageType>(message.index() + 1);
}

// Event tags on the wire.
inline constexpr std::uint8_t kLogLineTag = 1;
inline constexpr std::uint8_t kMessageBoxTag = 2;
inline constexpr std::uint8_t kStandardOutputTag = 3;

}  // namespace orvelapi::wire
