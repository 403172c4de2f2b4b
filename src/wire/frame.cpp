#include "wire/frame.hpp"

#include <iterator>
#include <string>

namespace orvelapi::wire {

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

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (failed_) return;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
}

std::optional<DecodeResult> FrameDecoder::next() {
  if (failed_) return DecodeResult{*failed_};
  if (pending_.size() < kHeaderSize) {
    // A wrong magic shows from its first byte: no need to wait for more.
    for (std::size_t at = 0; at < pending_.size() && at < std::size(kMagic); ++at) {
      if (pending_[at] != kMagic[at]) {
        failed_ = Error{ErrorCode::bad_magic};
        return DecodeResult{*failed_};
      }
    }
    return std::nullopt;
  }
  const auto header = read_header(pending_, max_payload_);
  if (const Error* error = std::get_if<Error>(&header)) {
    failed_ = *error;
    return DecodeResult{*failed_};
  }
  const auto& found = std::get<FrameHeader>(header);
  const std::size_t frame_size = kHeaderSize + found.payload_length;
  if (pending_.size() < frame_size) return std::nullopt;
  DecodeResult result =
      decode_payload(found.type, std::span<const std::uint8_t>(pending_).subspan(kHeaderSize, found.payload_length));
  if (const Error* error = std::get_if<Error>(&result)) {
    failed_ = *error;
  } else {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(frame_size));
  }
  return result;
}

std::optional<Error> FrameDecoder::finish() const {
  if (failed_) return failed_;
  if (pending_.empty()) return std::nullopt;
  if (pending_.size() < kHeaderSize) return Error{ErrorCode::truncated, pending_.size(), kHeaderSize};
  const auto header = read_header(pending_, max_payload_);
  if (const Error* error = std::get_if<Error>(&header)) return *error;
  const std::size_t frame_size = kHeaderSize + std::get<FrameHeader>(header).payload_length;
  if (pending_.size() >= frame_size) return std::nullopt;
  return Error{ErrorCode::truncated, pending_.size(), frame_size};
}

std::optional<std::string> refusal_reason(const Handshake& host, std::uint8_t expected_bitness,
                                          std::string_view expected_build) {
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
