/*
 * Turns a received byte stream into frames and messages, and describes frame errors as text.
 * FrameDecoder keeps unread bytes in one buffer, between begin_ and end_. next_frame hands out a
 * view of the first whole frame and records its size in handed_out_. The next feed, room or
 * next_frame call drops that frame. The first error is kept in failed_: feed then discards input,
 * and next_frame and finish return it every time. refusal_reason judges a host's handshake.
 */
#include "wire/frame.hpp"

#include <algorithm>
#include <iterator>
#include <string>

namespace orvelapi::wire {

// value and limit are formatted for every code, and each text uses only what applies. A code
// outside the enumeration reaches the closing text. Example: truncated with value 3 and limit 10
// reads "frame cut short: 3 of 10 bytes".
std::string describe(const Error& error) {
  const std::string value = std::to_string(error.value);
  const std::string limit = std::to_string(error.limit);
  switch (error.code) {
    case ErrorCode::truncated:
      return "frame cut short: " + value + " of " + limit + " bytes";
    case ErrorCode::bad_magic:
      return "not a frame of this protocol (wrong magic bytes)";
    case ErrorCode::unsupported_version:
      return "frame of protocol version " + value + ", this build speaks version " + limit;
    case ErrorCode::unknown_type:
      return "frame of unknown message type " + value;
    case ErrorCode::oversized:
      return "frame payload of " + value + " bytes exceeds the cap of " + limit + " bytes";
    case ErrorCode::malformed_payload:
      return "malformed payload at byte " + value;
    case ErrorCode::trailing_bytes:
      return value + " bytes left over after the message";
  }
  return "unknown frame error";
}

namespace {
// What a read asks for at least while a frame's size is not known yet.
constexpr std::size_t kReadSize = std::size_t{16} * 1024;
}  // namespace

void FrameDecoder::drop_handed_out() {
  if (handed_out_ == 0) return;
  const std::size_t frame_size = handed_out_;
  begin_ += handed_out_;
  handed_out_ = 0;
  // Offsets reset only once nothing unread remains, and only then does detail::fit_for receive the
  // dropped frame's size.
  if (begin_ == end_) {
    begin_ = 0;
    end_ = 0;
    detail::fit_for(buffer_, frame_size);
  }
}

std::optional<Error> FrameDecoder::fail(const Error& error) {
  // Stored so the error sticks. Returning it lets callers fail and return in one expression.
  failed_ = error;
  return failed_;
}

void FrameDecoder::make_room(std::size_t wanted) {
  // Free space after end_ is used first. Otherwise held bytes move to the front, and the buffer
  // grows only to end_ + wanted. Example: size 100, begin_ 60, end_ 90, wanted 40: the 30 bytes
  // move, leaving 70 free, with no resize.
  if (buffer_.size() - end_ >= wanted) return;
  if (begin_ > 0) {
    std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
              buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
    end_ -= begin_;
    begin_ = 0;
  }
  if (buffer_.size() - end_ < wanted) {
    buffer_.resize(end_ + wanted);
  }
}

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  drop_handed_out();
  // A failed decoder never decodes again, so the bytes are dropped.
  if (failed_) return;
  make_room(bytes.size());
  std::copy(bytes.begin(), bytes.end(), buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
  end_ += bytes.size();
}

std::span<std::uint8_t> FrameDecoder::room() {
  drop_handed_out();
  const std::size_t held = end_ - begin_;
  std::size_t wanted = kReadSize;
  // Example: a header announcing 100000 bytes in all, with 20000 held, asks for min(80000, 20000)
  // = 20000, and at 40000 held it asks for 40000. A header that read_header rejects keeps the
  // default, and next_frame reports the error.
  if (held >= kHeaderSize) {
    const auto header = read_header(std::span<const std::uint8_t>(buffer_).subspan(begin_, kHeaderSize), max_payload_);
    if (const auto* found = std::get_if<FrameHeader>(&header)) {
      const std::size_t frame_size = kHeaderSize + found->payload_length;
      // The rest of the frame, so that one read may take it whole; but never
      // more than twice what has come, so that a header that lies about its
      // length costs no more memory than the bytes sent.
      if (frame_size > held) {
        wanted = std::max(wanted, std::min(frame_size - held, held));
      }
    }
  }
  make_room(wanted);
  return std::span<std::uint8_t>(buffer_).subspan(end_);
}

void FrameDecoder::taken(std::size_t count) {
  // Clamped so end_ never passes the buffer's size, even when a caller reports more than room()
  // gave.
  end_ += std::min(count, buffer_.size() - end_);
}

std::optional<FrameResult> FrameDecoder::next_frame() {
  drop_handed_out();
  if (failed_) return FrameResult{*failed_};
  const auto held = std::span<const std::uint8_t>(buffer_).subspan(begin_, end_ - begin_);
  if (held.size() < kHeaderSize) {
    // A wrong magic shows from its first byte: no need to wait for more.
    for (std::size_t at = 0; at < held.size() && at < std::size(kMagic); ++at) {
      if (held[at] != kMagic[at]) {
        return FrameResult{*fail(Error{ErrorCode::bad_magic})};
      }
    }
    return std::nullopt;
  }
  const auto header = read_header(held, max_payload_);
  if (const Error* error = std::get_if<Error>(&header)) {
    return FrameResult{*fail(*error)};
  }
  const auto& found = std::get<FrameHeader>(header);
  const std::size_t frame_size = kHeaderSize + found.payload_length;
  // An incomplete frame leaves the held bytes and handed_out_ untouched.
  if (held.size() < frame_size) return std::nullopt;
  handed_out_ = frame_size;
  return FrameResult{Frame{found.type, held.subspan(kHeaderSize, found.payload_length)}};
}

std::optional<DecodeResult> FrameDecoder::next() {
  const std::optional<FrameResult> frame = next_frame();
  if (!frame) return std::nullopt;
  if (const Error* error = std::get_if<Error>(&*frame)) return DecodeResult{*error};
  const auto& whole = std::get<Frame>(*frame);
  // A decoded frame is dropped at once, not at the next call. A payload error sticks like a
  // framing error.
  DecodeResult result = decode_payload(whole.type, whole.payload);
  if (const Error* error = std::get_if<Error>(&result)) {
    fail(*error);
  } else {
    drop_handed_out();
  }
  return result;
}

std::optional<Error> FrameDecoder::finish() const {
  if (failed_) return failed_;
  // Skips a frame still handed out, since it already came whole.
  const auto held = std::span<const std::uint8_t>(buffer_).subspan(begin_ + handed_out_, pending());
  if (held.empty()) return std::nullopt;
  if (held.size() < kHeaderSize) return Error{ErrorCode::truncated, held.size(), kHeaderSize};
  const auto header = read_header(held, max_payload_);
  if (const Error* error = std::get_if<Error>(&header)) return *error;
  const std::size_t frame_size = kHeaderSize + std::get<FrameHeader>(header).payload_length;
  // A whole unread frame is no cut. A partial one reports the bytes held against the bytes the
  // frame needs.
  if (held.size() >= frame_size) return std::nullopt;
  return Error{ErrorCode::truncated, held.size(), frame_size};
}

std::optional<std::string> refusal_reason(const Handshake& host, std::uint8_t expected_bitness,
                                          std::string_view expected_build) {
  // Checked in this order, and only the first mismatch is reported. nullopt accepts the host.
  if (host.protocol_version != kProtocolVersion) {
    return "the host speaks protocol version " + std::to_string(host.protocol_version) + ", this build version " +
           std::to_string(kProtocolVersion);
  }
  if (host.bitness != expected_bitness) {
    return "the host is a " + std::to_string(host.bitness) + "-bit program, a " + std::to_string(expected_bitness) +
           "-bit one was expected";
  }
  if (host.build != expected_build) {
    return "the host comes from build \"" + host.build + "\", this is build \"" + std::string(expected_build) +
           "\": install the host that came with this orvelapi";
  }
  return std::nullopt;
}

}  // namespace orvelapi::wire
