#include "runtime/scratch.hpp"

namespace orvelapi::runtime {

std::span<char> Scratch::bytes(std::size_t size) {
  if (size < kLargeBlock) {
    return {static_cast<char*>(small_.allocate(size, 1)), size};
  }
  // Exactly the size asked for: the resource would round a large block up.
  large_.push_back(std::make_unique_for_overwrite<char[]>(size));
  return {large_.back().get(), size};
}

}  // namespace orvelapi::runtime
