// libFuzzer target for the vendor host's frames: any bytes, whole or fed to
// the stream decoder in pieces, are refused or read back exactly.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "wire/frame.hpp"

namespace {

// A decoded message must be exactly what the encoder writes for it.
void check_canonical(const orvelapi::wire::Message& message, std::span<const std::uint8_t> frame) {
  const orvelapi::wire::EncodeResult encoded = orvelapi::wire::encode(message);
  const auto* bytes = std::get_if<orvelapi::wire::Bytes>(&encoded);
  if (bytes == nullptr || !std::equal(bytes->begin(), bytes->end(), frame.begin(), frame.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const orvelapi::wire::DecodeResult whole = orvelapi::wire::decode(input);
  const auto* message = std::get_if<orvelapi::wire::Message>(&whole);
  if (message != nullptr) check_canonical(*message, input);

  // A call request read as views, as the vendor host reads it, agrees with
  // the owned reading: both refuse it, or both read the same.
  const auto header = orvelapi::wire::read_header(input);
  if (const auto* found = std::get_if<orvelapi::wire::FrameHeader>(&header);
      found != nullptr && found->type == orvelapi::wire::MessageType::call_request &&
      size == orvelapi::wire::kHeaderSize + found->payload_length) {
    orvelapi::wire::CallRequestView view;
    const bool read = !orvelapi::wire::decode_call_request(input.subspan(orvelapi::wire::kHeaderSize), view);
    const auto* owned = message != nullptr ? std::get_if<orvelapi::wire::CallRequest>(message) : nullptr;
    if (read != (owned != nullptr)) std::abort();
    if (owned != nullptr &&
        (view.library_code != owned->library_code || view.function_name != owned->function_name ||
         view.log != owned->log ||
         !std::equal(view.fields.begin(), view.fields.end(), owned->fields.begin(), owned->fields.end()))) {
      std::abort();
    }
  }

  // The same bytes as a stream, in pieces whose sizes the first byte picks.
  orvelapi::wire::FrameDecoder decoder;
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 16;
  std::size_t taken = 0;
  for (std::size_t at = 0; at < size; at += piece) {
    decoder.feed(input.subspan(at, std::min(piece, size - at)));
    while (const auto result = decoder.next()) {
      const auto* message = std::get_if<orvelapi::wire::Message>(&*result);
      if (message == nullptr) return 0;
      const orvelapi::wire::EncodeResult encoded = orvelapi::wire::encode(*message);
      const auto& frame = std::get<orvelapi::wire::Bytes>(encoded);
      check_canonical(*message, input.subspan(taken, frame.size()));
      taken += frame.size();
    }
  }
  return 0;
}
