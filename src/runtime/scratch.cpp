#include "runtime/scratch.hpp"

#include <utility>

namespace orvelapi::runtime {

BlockCache& BlockCache::process_wide() {
  static BlockCache cache;
  return cache;
}

BlockCache::Block BlockCache::take(std::size_t size) {
  Block block;
  if (holding_.load(std::memory_order_relaxed)) {
    const std::lock_guard lock(mutex_);
    block = std::move(kept_);
    holding_.store(false, std::memory_order_relaxed);
  }
  if (block.size >= size && block.size / 2 <= size) {
    return block;
  }
  block = {};  // freed before the new one is taken
  return {std::make_unique_for_overwrite<char[]>(size), size};
}

void BlockCache::keep(Block block) {
  Block previous;
  const std::lock_guard lock(mutex_);
  previous = std::exchange(kept_, std::move(block));
  holding_.store(true, std::memory_order_relaxed);
}

void BlockCache::let_go() {
  if (!holding_.load(std::memory_order_relaxed)) {
    return;
  }
  Block previous;
  const std::lock_guard lock(mutex_);
  previous = std::move(kept_);
  holding_.store(false, std::memory_order_relaxed);
}

Scratch::~Scratch() {
  if (cache_ == nullptr) {
    return;
  }
  if (cached_.data) {
    cache_->keep(std::move(cached_));
  } else {
    cache_->let_go();
  }
}

std::span<char> Scratch::bytes(std::size_t size) {
  if (size < kLargeBlock) {
    return {static_cast<char*>(small_.allocate(size, 1)), size};
  }
  if (cache_ != nullptr && !cached_.data) {
    cached_ = cache_->take(size);
    return {cached_.data.get(), size};
  }
  // Exactly the size asked for: the resource would round a large block up.
  large_.push_back(std::make_unique_for_overwrite<char[]>(size));
  return {large_.back().get(), size};
}

}  // namespace orvelapi::runtime
