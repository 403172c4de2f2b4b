// Evaluated by the compiler, not run: the codec writes and reads every golden
// frame at compile time. The build compiles this file with the 64-bit
// compiler, and a test compiles it with the 32-bit one (EXPECTED_BITNESS=32),
// whose size_t and pointers are 4 bytes: both must produce the same bytes.
#include <algorithm>

#include "golden_frames.hpp"

#ifdef EXPECTED_BITNESS
static_assert(orvelapi::wire::kThisBitness == EXPECTED_BITNESS, "compiled for another word size than expected");
static_assert(sizeof(std::size_t) * 8 == EXPECTED_BITNESS);
#endif

// clang 14 cannot build libstdc++'s std::string at compile time; GCC, which
// makes every shipped build, can.
#ifndef __clang__
namespace golden_frames {

consteval bool every_golden_frame_agrees() {
  return std::ranges::all_of(kGoldenFrames, codec_agrees_with);
}
static_assert(every_golden_frame_agrees(), "the codec's layout differs from the golden frames");

// A truncated frame and an oversized length are refused at compile time too.
consteval bool refuses_cut_and_oversized_frames() {
  for (const GoldenFrame& golden : kGoldenFrames) {
    for (std::size_t length = 0; length < golden.bytes.size(); ++length) {
      if (std::holds_alternative<Message>(orvelapi::wire::decode(golden.bytes.first(length)))) return false;
    }
    const orvelapi::wire::DecodeResult capped =
        orvelapi::wire::decode(golden.bytes, static_cast<std::uint32_t>(golden.bytes.size() - 13));
    const auto* error = std::get_if<orvelapi::wire::Error>(&capped);
    if (error == nullptr || error->code != orvelapi::wire::ErrorCode::oversized) return false;
  }
  return true;
}
static_assert(refuses_cut_and_oversized_frames());

}  // namespace golden_frames
#endif
