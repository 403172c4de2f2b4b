#include "text/scratch.hpp"

#include <limits>
#include <new>
#include <utility>

namespace orvelapi::runtime {

// The block's bytes follow its header.
struct alignas(std::max_align_t) Block::Header {
  std::size_t size;
};

void Block::Free::operator()(Header* header) const {
  header->~Header();
  ::operator delete(header);
}

Block Block::allocate(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - sizeof(Header)) {
    throw std::bad_alloc();
  }
  return Block(new (::operator new(sizeof(Header) + size)) Header{size});
}

char* Block::data() const {
  return storage_ ? reinterpret_cast<char*>(storage_.get() + 1) : nullptr;
}

std::size_t Block::size() const {
  return storage_ ? storage_->size : 0;
}

BlockCache::~BlockCache() {
  let_go();
}

namespace {
// At namespace scope: see LibraryRegistry::process_wide.
constinit BlockCache process_wide_cache;
}  // namespace

BlockCache& BlockCache::process_wide() {
  return process_wide_cache;
}

// Acquire and release on every exchange: the thread that takes a block sees
// its header as the thread that kept it wrote it.
Block BlockCache::take(std::size_t size) {
  Block block(kept_.exchange(nullptr, std::memory_order_acq_rel));
  if (block.size() >= size && block.size() / 2 <= size) {
    return block;
  }
  block = {};  // freed before the new one is taken
  return Block::allocate(size);
}

void BlockCache::keep(Block block) {
  const Block previous(kept_.exchange(block.storage_.release(), std::memory_order_acq_rel));
}

void BlockCache::let_go() {
  // Only a glance, to spare a small call the exchange when nothing is kept.
  if (kept_.load(std::memory_order_relaxed) == nullptr) {
    return;
  }
  const Block previous(kept_.exchange(nullptr, std::memory_order_acq_rel));
}

Scratch::~Scratch() {
  if (cache_ == nullptr) {
    return;
  }
  if (!cached_.empty()) {
    cache_->keep(std::move(cached_));
  } else {
    cache_->let_go();
  }
}

std::span<char> Scratch::bytes(std::size_t size) {
  if (size < kLargeBlock) {
    return {static_cast<char*>(small_.allocate(size, 1)), size};
  }
  if (cache_ != nullptr && cached_.empty()) {
    cached_ = cache_->take(size);
    return {cached_.data(), size};
  }
  // Exactly the size asked for: the resource would round a large block up.
  large_.push_back(std::make_unique_for_overwrite<char[]>(size));
  return {large_.back().get(), size};
}

}  // namespace orvelapi::runtime
