#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "wire/messages.hpp"

// Frames between a caller and a vendor host, and nothing else: no I/O.
//
// A frame is a 12-byte header and a payload:
//   magic "ORVP" | protocol version u16 | message type u16 | payload length u32
// Every number is little-endian and of fixed width, written and read byte by
// byte; a byte string is its length (u32) and its bytes; a list is its count
// (u32) and its items. No width on the wire depends on size_t or on a
// pointer, so 32- and 64-bit builds read each other's frames.
//
// The encoder and the whole-frame decoder are constexpr: a build check
// evaluates them at compile time with the 32-bit compiler.
namespace orvelapi::wire {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kMagic[4] = {'O', 'R', 'V', 'P'};
inline constexpr std::uint16_t kProtocolVersion = 1;
inline constexpr std::size_t kHeaderSize = 12;
// Room for the largest request and reply the bridge carries (a SAT sale of
// 16 MB and its reply) with a wide margin, and a bound on what a peer can
// make the other side hold.
inline constexpr std::uint32_t kMaxPayload = 64U * 1024U * 1024U;
// Buffers up to this size are kept from one frame for the next whatever
// the next frame's size.
inline constexpr std::size_t kKeptBuffer = std::size_t{64} * 1024;

// The bitness of this build, which a host announces in its handshake.
inline constexpr std::uint8_t kThisBitness = sizeof(void*) * 8;

enum class ErrorCode : std::uint8_t {
  truncated,            // value: bytes there, limit: bytes needed
  bad_magic,            //
  unsupported_version,  // value: the frame's version, limit: ours
  unknown_type,         // value: the frame's type
  oversized,            // value: the payload's length, limit: the cap
  malformed_payload,    // value: the payload offset where reading failed
  trailing_bytes,       // value: bytes left over after the message
};

struct Error {
  ErrorCode code = ErrorCode::truncated;
  std::uint64_t value = 0;
  std::uint64_t limit = 0;
  constexpr bool operator==(const Error&) const = default;
};

// One line for the log, naming what is wrong and the numbers involved.
std::string describe(const Error& error);

using EncodeResult = std::variant<Bytes, Error>;
using DecodeResult = std::variant<Message, Error>;

namespace detail {

class Writer {
 public:
  constexpr explicit Writer(Bytes& out) : out_(out) {}
  constexpr void u8(std::uint8_t value) { out_.push_back(value); }
  constexpr void u16(std::uint16_t value) {
    u8(static_cast<std::uint8_t>(value & 0xFFU));
    u8(static_cast<std::uint8_t>(value >> 8));
  }
  constexpr void u32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
      u8(static_cast<std::uint8_t>((value >> shift) & 0xFFU));
    }
  }
  constexpr void i32(std::int32_t value) { u32(static_cast<std::uint32_t>(value)); }
  // Lengths beyond u32 never reach here: the payload cap is checked first.
  constexpr void text(std::string_view bytes) {
    u32(static_cast<std::uint32_t>(bytes.size()));
    if (std::is_constant_evaluated()) {
      for (const char byte : bytes) {
        u8(static_cast<std::uint8_t>(byte));
      }
    } else {
      // One copy of the whole text: a field may be megabytes long.
      const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
      out_.insert(out_.end(), first, first + bytes.size());
    }
  }

 private:
  Bytes& out_;
};

// Reads within its bytes only; after the first failure every read fails.
class Reader {
 public:
  constexpr explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  constexpr bool u8(std::uint8_t& value) {
    if (failed_ || bytes_.size() - at_ < 1) {
      failed_ = true;
      return false;
    }
    value = bytes_[at_++];
    return true;
  }
  constexpr bool u16(std::uint16_t& value) {
    std::uint8_t low = 0;
    std::uint8_t high = 0;
    if (!u8(low) || !u8(high)) return false;
    value = static_cast<std::uint16_t>(low | (high << 8));
    return true;
  }
  constexpr bool u32(std::uint32_t& value) {
    std::uint32_t result = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      std::uint8_t byte = 0;
      if (!u8(byte)) return false;
      result |= static_cast<std::uint32_t>(byte) << shift;
    }
    value = result;
    return true;
  }
  constexpr bool i32(std::int32_t& value) {
    std::uint32_t bits = 0;
    if (!u32(bits)) return false;
    value = static_cast<std::int32_t>(bits);
    return true;
  }
  constexpr bool text(std::string& value) {
    std::size_t start = 0;
    std::size_t length = 0;
    if (!text_bounds(start, length)) return false;
    if (std::is_constant_evaluated()) {
      value.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(start),
                   bytes_.begin() + static_cast<std::ptrdiff_t>(start + length));
    } else {
      value.assign(reinterpret_cast<const char*>(bytes_.data() + start), length);
    }
    return true;
  }
  // The same text, as a view of the bytes being read.
  constexpr bool text(std::string_view& value) {
    std::size_t start = 0;
    std::size_t length = 0;
    if (!text_bounds(start, length)) return false;
    value = std::string_view(reinterpret_cast<const char*>(bytes_.data() + start), length);
    return true;
  }
  // A list's count, refused when its items (each at least `smallest_item`
  // bytes) cannot fit in what is left: a lying count allocates nothing.
  constexpr bool count(std::uint32_t& value, std::size_t smallest_item) {
    if (!u32(value)) return false;
    if (value > remaining() / smallest_item) {
      failed_ = true;
      return false;
    }
    return true;
  }
  constexpr std::size_t remaining() const { return bytes_.size() - at_; }
  constexpr std::size_t offset() const { return at_; }
  constexpr bool failed() const { return failed_; }

 private:
  // A text's length, and where its bytes start, which are then passed over.
  constexpr bool text_bounds(std::size_t& start, std::size_t& length) {
    std::uint32_t declared = 0;
    if (!u32(declared)) return false;
    if (declared > remaining()) {
      failed_ = true;
      return false;
    }
    start = at_;
    length = declared;
    at_ += declared;
    return true;
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
  bool failed_ = false;
};

constexpr void write_payload(Writer& out, const Handshake& message) {
  out.u16(message.protocol_version);
  out.u8(message.bitness);
  out.text(message.build);
}
constexpr void write_payload(Writer& out, const HandshakeAnswer& message) {
  out.u8(message.accepted ? 1 : 0);
  out.text(message.reason);
}
// A call request, owned (CallRequest) or viewed (CallRequestView): one layout.
template <typename Call>
constexpr void write_payload(
    Writer& out, const Call& message) requires std::same_as<Call, CallRequest> || std::same_as<Call, CallRequestView> {
  out.text(message.library_code);
  out.text(message.function_name);
  out.u32(static_cast<std::uint32_t>(message.fields.size()));
  for (const auto& field : message.fields) {
    out.text(field);
  }
  out.u8(message.log ? 1 : 0);
}
constexpr void write_event(Writer& out, const LogLine& event) {
  out.u8(kLogLineTag);
  out.text(event.text);
}
constexpr void write_event(Writer& out, const MessageBox& event) {
  out.u8(kMessageBoxTag);
  out.text(event.title);
  out.text(event.text);
  out.u8(event.icon);
}
constexpr void write_event(Writer& out, const StandardOutput& event) {
  out.u8(kStandardOutputTag);
  out.text(event.text);
}
constexpr void write_payload(Writer& out, const CallReply& message) {
  out.i32(message.status);
  out.text(message.reply);
  out.u32(static_cast<std::uint32_t>(message.events.size()));
  for (const Event& event : message.events) {
    std::visit([&out](const auto& each) { write_event(out, each); }, event);
  }
  out.u16(message.reason);
  out.text(message.reason_text);
}
constexpr void write_payload(Writer& out, const FaultReport& message) {
  out.u8(static_cast<std::uint8_t>(message.kind));
  out.u32(message.code);
  out.text(message.text);
}

// The bytes a message's payload takes, computed apart from writing it so
// that an oversized message is refused before anything is allocated.
constexpr std::uint64_t text_size(std::string_view bytes) {
  return 4 + static_cast<std::uint64_t>(bytes.size());
}
constexpr std::uint64_t payload_size(const Handshake& message) {
  return 2 + 1 + text_size(message.build);
}
constexpr std::uint64_t payload_size(const HandshakeAnswer& message) {
  return 1 + text_size(message.reason);
}
template <typename Call>
constexpr std::uint64_t payload_size(
    const Call& message) requires std::same_as<Call, CallRequest> || std::same_as<Call, CallRequestView> {
  std::uint64_t size = text_size(message.library_code) + text_size(message.function_name) + 4;
  for (const auto& field : message.fields) {
    size += text_size(field);
  }
  return size + 1;
}
constexpr std::uint64_t event_size(const LogLine& event) {
  return 1 + text_size(event.text);
}
constexpr std::uint64_t event_size(const MessageBox& event) {
  return 1 + text_size(event.title) + text_size(event.text) + 1;
}
constexpr std::uint64_t event_size(const StandardOutput& event) {
  return 1 + text_size(event.text);
}
constexpr std::uint64_t payload_size(const CallReply& message) {
  std::uint64_t size = 4 + text_size(message.reply) + 4;
  for (const Event& event : message.events) {
    size += std::visit([](const auto& each) { return event_size(each); }, event);
  }
  return size + 2 + text_size(message.reason_text);
}
constexpr std::uint64_t payload_size(const FaultReport& message) {
  return 1 + 4 + text_size(message.text);
}

constexpr bool read_payload(Reader& in, Handshake& message) {
  return in.u16(message.protocol_version) && in.u8(message.bitness) && in.text(message.build);
}
constexpr bool read_payload(Reader& in, HandshakeAnswer& message) {
  std::uint8_t accepted = 0;
  if (!in.u8(accepted) || accepted > 1) return false;
  message.accepted = accepted == 1;
  return in.text(message.reason);
}
template <typename Call>
constexpr bool read_payload(
    Reader& in, Call& message) requires std::same_as<Call, CallRequest> || std::same_as<Call, CallRequestView> {
  std::uint32_t count = 0;
  if (!in.text(message.library_code) || !in.text(message.function_name) || !in.count(count, 4)) return false;
  message.fields.resize(count);
  for (auto& field : message.fields) {
    if (!in.text(field)) return false;
  }
  std::uint8_t log = 0;
  if (!in.u8(log) || log > 1) return false;
  message.log = log == 1;
  return true;
}
constexpr bool read_event(Reader& in, Event& event) {
  std::uint8_t tag = 0;
  if (!in.u8(tag)) return false;
  switch (tag) {
    case kLogLineTag: {
      LogLine line;
      if (!in.text(line.text)) return false;
      event = std::move(line);
      return true;
    }
    case kMessageBoxTag: {
      MessageBox box;
      if (!in.text(box.title) || !in.text(box.text) || !in.u8(box.icon)) return false;
      event = std::move(box);
      return true;
    }
    case kStandardOutputTag: {
      StandardOutput output;
      if (!in.text(output.text)) return false;
      event = std::move(output);
      return true;
    }
    default:
      return false;
  }
}
constexpr bool read_payload(Reader& in, CallReply& message) {
  std::uint32_t count = 0;
  // The smallest event is a log line: its tag and an empty text.
  if (!in.i32(message.status) || !in.text(message.reply) || !in.count(count, 1 + 4)) return false;
  message.events.resize(count);
  for (Event& event : message.events) {
    if (!read_event(in, event)) return false;
  }
  return in.u16(message.reason) && in.text(message.reason_text);
}
constexpr bool read_payload(Reader& in, FaultReport& message) {
  std::uint8_t kind = 0;
  if (!in.u8(kind)) return false;
  if (kind < static_cast<std::uint8_t>(FaultKind::exception) || kind > static_cast<std::uint8_t>(FaultKind::signal)) {
    return false;
  }
  message.kind = static_cast<FaultKind>(kind);
  return in.u32(message.code) && in.text(message.text);
}

template <std::size_t Index>
constexpr bool read_as(Reader& in, std::size_t index, Message& message) {
  if constexpr (Index < std::variant_size_v<Message>) {
    if (index != Index) return read_as<Index + 1>(in, index, message);
    std::variant_alternative_t<Index, Message> value;
    if (!read_payload(in, value)) return false;
    message = std::move(value);
    return true;
  } else {
    return false;
  }
}

}  // namespace detail

struct FrameHeader {
  std::uint16_t version = 0;
  MessageType type = MessageType::handshake;
  std::uint32_t payload_length = 0;
};

// Checks the first kHeaderSize bytes of a frame: magic, version, type and
// the payload's length against `max_payload`.
constexpr std::variant<FrameHeader, Error> read_header(std::span<const std::uint8_t> bytes,
                                                       std::uint32_t max_payload = kMaxPayload) {
  if (bytes.size() < kHeaderSize) return Error{ErrorCode::truncated, bytes.size(), kHeaderSize};
  detail::Reader in(bytes.first(kHeaderSize));
  for (const std::uint8_t expected : kMagic) {
    std::uint8_t byte = 0;
    in.u8(byte);
    if (byte != expected) return Error{ErrorCode::bad_magic};
  }
  FrameHeader header;
  std::uint16_t type = 0;
  in.u16(header.version);
  in.u16(type);
  in.u32(header.payload_length);
  if (header.version != kProtocolVersion) {
    return Error{ErrorCode::unsupported_version, header.version, kProtocolVersion};
  }
  if (type == 0 || type > kLastMessageType) return Error{ErrorCode::unknown_type, type};
  if (header.payload_length > max_payload) {
    return Error{ErrorCode::oversized, header.payload_length, max_payload};
  }
  header.type = static_cast<MessageType>(type);
  return header;
}

// Reads a payload of the given type; it must be taken whole.
constexpr DecodeResult decode_payload(MessageType type, std::span<const std::uint8_t> payload) {
  detail::Reader in(payload);
  Message message;
  if (!detail::read_as<0>(in, static_cast<std::size_t>(type) - 1, message)) {
    return Error{ErrorCode::malformed_payload, in.offset()};
  }
  if (in.remaining() != 0) return Error{ErrorCode::trailing_bytes, in.remaining()};
  return message;
}

namespace detail {

// Keeps a buffer's memory from one frame for the next, since fresh pages
// cost a fault each; but a frame that needs less than half of it lets it
// go, so that what is kept follows the latest frame rather than the
// largest ever.
inline void fit_for(Bytes& buffer, std::size_t size) {
  if (buffer.capacity() > kKeptBuffer && size < buffer.capacity() / 2) {
    Bytes().swap(buffer);
  }
}

// Writes one whole frame into `frame`, replacing what it held.
template <typename Payload>
constexpr std::optional<Error> encode_frame(MessageType type, const Payload& payload, Bytes& frame,
                                            std::uint32_t max_payload) {
  const std::uint64_t size = payload_size(payload);
  if (size > max_payload) return Error{ErrorCode::oversized, size, max_payload};
  const std::size_t frame_size = kHeaderSize + static_cast<std::size_t>(size);
  if (!std::is_constant_evaluated()) fit_for(frame, frame_size);
  frame.clear();
  frame.reserve(frame_size);
  Writer out(frame);
  for (const std::uint8_t byte : kMagic) {
    out.u8(byte);
  }
  out.u16(kProtocolVersion);
  out.u16(static_cast<std::uint16_t>(type));
  out.u32(static_cast<std::uint32_t>(size));
  write_payload(out, payload);
  return std::nullopt;
}

}  // namespace detail

constexpr EncodeResult encode(const Message& message, std::uint32_t max_payload = kMaxPayload) {
  Bytes frame;
  const std::optional<Error> error = std::visit(
      [&](const auto& each) { return detail::encode_frame(type_of(message), each, frame, max_payload); }, message);
  if (error) return *error;
  return frame;
}

// The same frame, written into `frame` in place of what it held, so that
// a caller that sends one frame after another can keep its memory.
inline std::optional<Error> encode_into(const Message& message, Bytes& frame, std::uint32_t max_payload = kMaxPayload) {
  return std::visit([&](const auto& each) { return detail::encode_frame(type_of(message), each, frame, max_payload); },
                    message);
}
inline std::optional<Error> encode_into(const CallRequestView& call, Bytes& frame,
                                        std::uint32_t max_payload = kMaxPayload) {
  return detail::encode_frame(MessageType::call_request, call, frame, max_payload);
}

// Reads a call request's payload as views into `payload`, which must
// outlive `call`. `call` keeps its memory from one request for the next.
inline std::optional<Error> decode_call_request(std::span<const std::uint8_t> payload, CallRequestView& call) {
  detail::Reader in(payload);
  if (!detail::read_payload(in, call)) return Error{ErrorCode::malformed_payload, in.offset()};
  if (in.remaining() != 0) return Error{ErrorCode::trailing_bytes, in.remaining()};
  return std::nullopt;
}

// Decodes exactly one whole frame: fewer bytes are a truncated frame, more
// are trailing bytes.
constexpr DecodeResult decode(std::span<const std::uint8_t> frame, std::uint32_t max_payload = kMaxPayload) {
  const auto header = read_header(frame, max_payload);
  if (const Error* error = std::get_if<Error>(&header)) return *error;
  const auto& found = std::get<FrameHeader>(header);
  const std::uint64_t needed = kHeaderSize + static_cast<std::uint64_t>(found.payload_length);
  if (frame.size() < needed) return Error{ErrorCode::truncated, frame.size(), needed};
  if (frame.size() > needed) return Error{ErrorCode::trailing_bytes, frame.size() - needed};
  return decode_payload(found.type, frame.subspan(kHeaderSize));
}

// Frames from a stream of bytes as they arrive (from a pipe or a socket),
// in any pieces. A frame's header is judged as soon as it is there, so a
// garbage or oversized header is refused without waiting for its payload.
// After an error the stream is out of step for good: every later call
// answers the same error, and the channel must not be reused.
//
// The decoder keeps one buffer from frame to frame (see fit_for), and the
// channel reads straight into it: room() and taken() instead of feed().
struct Frame {
  MessageType type = MessageType::handshake;
  std::span<const std::uint8_t> payload;
};
using FrameResult = std::variant<Frame, Error>;

class FrameDecoder {
 public:
  explicit FrameDecoder(std::uint32_t max_payload = kMaxPayload) : max_payload_(max_payload) {}

  void feed(std::span<const std::uint8_t> bytes);
  // Where the next bytes of the stream may be written: the rest of the
  // frame under way when its header is in, else a read's worth. Then
  // taken(count) says how many were written there.
  std::span<std::uint8_t> room();
  void taken(std::size_t count);
  // The next whole message, an error, or nothing until more bytes come.
  std::optional<DecodeResult> next();
  // The next whole frame, its payload not yet read: a view into the
  // decoder's buffer, valid until the next call of any other member.
  std::optional<FrameResult> next_frame();
  // At the end of the stream, once next() has nothing more: the error if the
  // stream ended inside a frame.
  std::optional<Error> finish() const;
  // Bytes held for a frame not yet whole.
  std::size_t pending() const { return end_ - begin_ - handed_out_; }

 private:
  // Forgets the frame that next_frame() handed out last.
  void drop_handed_out();
  std::optional<Error> fail(const Error& error);
  // At least `wanted` bytes free after end_.
  void make_room(std::size_t wanted);

  std::uint32_t max_payload_;
  Bytes buffer_;  // the stream's bytes not yet taken lie in [begin_, end_)
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t handed_out_ = 0;  // the frame at begin_ that next_frame() gave, dropped by the next call
  std::optional<Error> failed_;
};

// Why a host's handshake must be refused, or nothing when it matches this
// caller's protocol, the bitness the caller started it for and the caller's
// own build.
std::optional<std::string> refusal_reason(const Handshake& host, std::uint8_t expected_bitness,
                                          std::string_view expected_build);

}  // namespace orvelapi::wire
