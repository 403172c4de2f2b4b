#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <span>

namespace orvelapi::runtime {

// Memory for one call. A small call is served whole from a fixed area inside
// the object, which lives on the calling thread's stack, so it costs no heap
// allocation; a large block comes from the heap and is freed with the call,
// so nothing grows with the largest call ever made.
class Scratch {
 public:
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  // For the call's small containers.
  std::pmr::memory_resource* resource() { return &small_; }

  // `size` bytes, not initialised.
  std::span<char> bytes(std::size_t size);

 private:
  static constexpr std::size_t kLocalSize = 8192;
  // Blocks at least this large bypass the local area.
  static constexpr std::size_t kLargeBlock = 4096;

  std::array<std::byte, kLocalSize> local_;
  std::pmr::monotonic_buffer_resource small_{local_.data(), local_.size(), std::pmr::new_delete_resource()};
  std::pmr::vector<std::unique_ptr<char[]>> large_{&small_};
};

}  // namespace orvelapi::runtime
