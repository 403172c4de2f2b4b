#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <span>

namespace orvelapi::runtime {

// A large block kept from one call for the next. Fresh pages cost a fault
// each, which a large request would otherwise pay on every call (under Wine
// about 12 microseconds a page). At most one block is kept, and a call that
// would use less than half of it lets it go, so what is kept follows the
// latest call rather than the largest ever made.
class BlockCache {
 public:
  struct Block {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
  };

  static BlockCache& process_wide();

  // At least `size` bytes, not initialised.
  Block take(std::size_t size);
  // Keeps `block` for a later call in place of the one kept before.
  void keep(Block block);
  // For a call that took no block.
  void let_go();

 private:
  std::mutex mutex_;
  Block kept_;
  std::atomic<bool> holding_{false};
};

// Memory for one call. A small call is served whole from a fixed area inside
// the object, which lives on the calling thread's stack, so it costs no heap
// allocation. A large block comes from the cache when one is given, and is
// handed back to it when the call ends.
class Scratch {
 public:
  explicit Scratch(BlockCache* cache = nullptr) : cache_(cache) {}
  ~Scratch();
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

  BlockCache* cache_;
  BlockCache::Block cached_;  // the one large block that goes back to the cache
  std::array<std::byte, kLocalSize> local_;
  std::pmr::monotonic_buffer_resource small_{local_.data(), local_.size(), std::pmr::new_delete_resource()};
  std::pmr::vector<std::unique_ptr<char[]>> large_{&small_};
};

}  // namespace orvelapi::runtime
