// Replaces the C allocator's entry points for the whole process (the bridge
// is a shared library and allocates through them too) and forwards them to
// glibc's own, counting the usable size of every block.

#include "allocation_counter.hpp"

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
// glibc's own entry points, which the overrides below forward to. Calling malloc from inside the
// override would call the override again.
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* block);
}

namespace bench::allocations {
namespace {

std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_in_use{0};
std::atomic<std::int64_t> g_peak{0};

// compare_exchange_weak reloads `peak` on failure, so the loop ends once the stored peak is at
// least `now`. For a peak of 100 and now of 150, it stores 150.
void note_peak(std::int64_t now) {
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// The usable size can exceed the requested size. Counting it on both allocation and free keeps the
// two sides equal for each block.
std::int64_t usable_size(void* block) {
  return static_cast<std::int64_t>(malloc_usable_size(block));
}

bool counting() {
  return g_counting.load(std::memory_order_relaxed);
}

void* counted(void* block) {
  if (block != nullptr && counting()) {
    const std::int64_t size = usable_size(block);
    // fetch_add returns the old total, so with 1000 bytes in use and a 48-byte block, 1048 is
    // offered as the peak.
    note_peak(g_in_use.fetch_add(size, std::memory_order_relaxed) + size);
  }
  return block;
}

void uncount(void* block) {
  if (block != nullptr && counting()) {
    // Blocks made before start() also subtract when freed, so the count is relative to the moment
    // of start().
    g_in_use.fetch_sub(usable_size(block), std::memory_order_relaxed);
  }
}

// A block that moved is counted beside the old one for a moment, the worst a
// move can cost.
void* recounted(void* old_block, std::int64_t old_size, void* block) {
  if (block != nullptr && counting()) {
    const std::int64_t size = usable_size(block);
    if (block != old_block) {
      note_peak(g_in_use.load(std::memory_order_relaxed) + size);
    }
    note_peak(g_in_use.fetch_add(size - old_size, std::memory_order_relaxed) + size - old_size);
  }
  return block;
}

}  // namespace

// The totals are reset before counting is switched on, so the first counted block starts from
// zero.
void start() {
  g_in_use.store(0);
  g_peak.store(0);
  g_counting.store(true);
}

void stop() {
  g_counting.store(false);
}

std::int64_t peak() {
  return g_peak.load();
}

}  // namespace bench::allocations

using bench::allocations::counted;
using bench::allocations::recounted;
using bench::allocations::uncount;

extern "C" {

void* malloc(std::size_t size) {
  return counted(__libc_malloc(size));
}

void* calloc(std::size_t count, std::size_t size) {
  return counted(__libc_calloc(count, size));
}

void* realloc(void* block, std::size_t size) {
  if (block == nullptr) {
    return malloc(size);
  }
  // The old size must be read before __libc_realloc, which may free the old block. If realloc
  // fails, it returns null and the old block stays counted.
  const std::int64_t old_size = bench::allocations::usable_size(block);
  return recounted(block, old_size, __libc_realloc(block, size));
}

void free(void* block) {
  // The usable size is read while the block is still allocated, so uncount must run before
  // __libc_free.
  uncount(block);
  __libc_free(block);
}

void* memalign(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(std::size_t alignment, std::size_t size) {
  return counted(__libc_memalign(alignment, size));
}

int posix_memalign(void** result, std::size_t alignment, std::size_t size) {
  // The alignment must be a power of two and at least a pointer's size: 8 passes, 12 fails (12 &
  // 11 is 8), and 4 fails on 64-bit. Errors are returned, not set in errno, and `result` is left
  // untouched on failure.
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  void* block = counted(__libc_memalign(alignment, size));
  if (block == nullptr) {
    return ENOMEM;
  }
  *result = block;
  return 0;
}

}  // extern "C"
