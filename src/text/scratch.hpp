#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <memory_resource>
#include <span>

namespace orvelapi::runtime {

// A block of bytes with a single owner. Its size is stored in the block
// itself, so a block and its size always travel together: a moved-from or
// empty block has no bytes and size 0.
class Block {
 public:
  Block() = default;
  // At least `size` bytes, not initialised.
  static Block allocate(std::size_t size);

  char* data() const;
  std::size_t size() const;
  bool empty() const { return storage_ == nullptr; }

 private:
  friend class BlockCache;
  struct Header;
  struct Free {
    void operator()(Header* header) const;
  };
  explicit Block(Header* header) : storage_(header) {}

  std::unique_ptr<Header, Free> storage_;
};

// A large block kept from one call for the next. Fresh pages cost a fault
// each, which a large request would otherwise pay on every call (under Wine
// about 12 microseconds a page). At most one block is kept, and a call that
// would use less than half of it lets it go, so what is kept follows the
// latest call rather than the largest ever made.
//
// The kept block changes hands only by an atomic exchange of its one
// pointer, so it has one owner at any time: two calls can never take the
// same block, and a call that finds none makes its own.
class BlockCache {
 public:
  BlockCache() = default;
  ~BlockCache();
  BlockCache(const BlockCache&) = delete;
  BlockCache& operator=(const BlockCache&) = delete;

  static BlockCache& process_wide();

  // At least `size` bytes, not initialised.
  Block take(std::size_t size);
  // Keeps `block` for a later call in place of the one kept before.
  void keep(Block block);
  // For a call that took no block.
  void let_go();

 private:
  std::atomic<Block::Header*> kept_{nullptr};
  static_assert(std::atomic<Block::Header*>::is_always_lock_free);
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
  // Small enough that a whole call, loading a vendor library included, fits
  // in 16 KiB of the caller's stack; large enough for the request of a
  // typical call and its fields.
  static constexpr std::size_t kLocalSize = 2048;
  // Blocks at least this large bypass the local area.
  static constexpr std::size_t kLargeBlock = 1024;

  BlockCache* cache_;
  Block cached_;  // the one large block that goes back to the cache
  std::array<std::byte, kLocalSize> local_;
  std::pmr::monotonic_buffer_resource small_{local_.data(), local_.size(), std::pmr::new_delete_resource()};
  std::pmr::vector<std::unique_ptr<char[]>> large_{&small_};
};

}  // namespace orvelapi::runtime
