#include "text/scan.hpp"

#include <immintrin.h>

#include <bit>
#include <cstdint>

// length() reads the bytes of its first aligned block that lie before the
// text, and those of its last that lie after the terminating zero. They are
// in the same page as a byte of the text, so reading them is safe, but the
// sanitizers would take them for bytes of other objects: they do not look
// at these functions.
#define ORVELAPI_READS_WHOLE_ALIGNED_BLOCKS __attribute__((no_sanitize("address", "thread")))

namespace orvelapi::runtime::scan {
namespace {

// A mask with one bit per byte of a block, set where the byte matched.
ORVELAPI_READS_WHOLE_ALIGNED_BLOCKS std::uint32_t zeros_in(__m128i block) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_setzero_si128())));
}

std::uint32_t matches_in(__m128i block, __m128i needle) {
  return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, needle)));
}

ORVELAPI_READS_WHOLE_ALIGNED_BLOCKS __m128i load_aligned(const char* at) {
  return _mm_load_si128(reinterpret_cast<const __m128i*>(at));
}

__m128i load(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

__attribute__((target("avx2"))) ORVELAPI_READS_WHOLE_ALIGNED_BLOCKS std::uint32_t zeros_in(__m256i block) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_setzero_si256())));
}

__attribute__((target("avx2"))) std::uint32_t matches_in(__m256i block, __m256i needle) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, needle)));
}

__attribute__((target("avx2"))) ORVELAPI_READS_WHOLE_ALIGNED_BLOCKS __m256i load_aligned_avx2(const char* at) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(at));
}

__attribute__((target("avx2"))) __m256i load_avx2(const char* at) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
}

std::size_t offset(const char* from, const char* at) {
  return static_cast<std::size_t>(at - from);
}

// The aligned block of `width` bytes that holds `at`.
const char* block_of(const char* at, std::uintptr_t width) {
  return at - (reinterpret_cast<std::uintptr_t>(at) & (width - 1));
}

// 64 bytes at a time once aligned to 64: the least byte of four blocks is
// zero where any of them holds a zero.
ORVELAPI_READS_WHOLE_ALIGNED_BLOCKS std::size_t length_from_sse2(const char* text) {
  const char* block = block_of(text, 16);
  std::uint32_t zeros = zeros_in(load_aligned(block)) >> offset(block, text);
  if (zeros != 0) {
    return static_cast<std::size_t>(std::countr_zero(zeros));
  }
  for (block += 16; reinterpret_cast<std::uintptr_t>(block) % 64 != 0; block += 16) {
    if ((zeros = zeros_in(load_aligned(block))) != 0) {
      return offset(text, block) + static_cast<std::size_t>(std::countr_zero(zeros));
    }
  }
  for (;; block += 64) {
    const __m128i a = load_aligned(block);
    const __m128i b = load_aligned(block + 16);
    const __m128i c = load_aligned(block + 32);
    const __m128i d = load_aligned(block + 48);
    if (zeros_in(_mm_min_epu8(_mm_min_epu8(a, b), _mm_min_epu8(c, d))) != 0) {
      const std::uint64_t all = std::uint64_t{zeros_in(a)} | std::uint64_t{zeros_in(b)} << 16 |
                                std::uint64_t{zeros_in(c)} << 32 | std::uint64_t{zeros_in(d)} << 48;
      return offset(text, block) + static_cast<std::size_t>(std::countr_zero(all));
    }
  }
}

__attribute__((target("avx2"))) ORVELAPI_READS_WHOLE_ALIGNED_BLOCKS std::size_t length_from_avx2(const char* text) {
  const char* block = block_of(text, 32);
  std::uint32_t zeros = zeros_in(load_aligned_avx2(block)) >> offset(block, text);
  if (zeros != 0) {
    return static_cast<std::size_t>(std::countr_zero(zeros));
  }
  block += 32;
  if (reinterpret_cast<std::uintptr_t>(block) % 64 != 0) {
    if ((zeros = zeros_in(load_aligned_avx2(block))) != 0) {
      return offset(text, block) + static_cast<std::size_t>(std::countr_zero(zeros));
    }
    block += 32;
  }
  for (;; block += 64) {
    const __m256i a = load_aligned_avx2(block);
    const __m256i b = load_aligned_avx2(block + 32);
    if (zeros_in(_mm256_min_epu8(a, b)) != 0) {
      const std::uint64_t all = std::uint64_t{zeros_in(a)} | std::uint64_t{zeros_in(b)} << 32;
      return offset(text, block) + static_cast<std::size_t>(std::countr_zero(all));
    }
  }
}

// [at, end) holds fewer than 16 bytes.
const char* find_bytewise(const char* at, const char* end, char byte) {
  for (; at != end; ++at) {
    if (*at == byte) {
      return at;
    }
  }
  return nullptr;
}

// [at, end) holds at least 16 bytes. A last partial block is read as the
// last 16 bytes, again reading some that held no match.
const char* find_sse2_in(const char* at, const char* end, char byte) {
  const __m128i needle = _mm_set1_epi8(byte);
  for (; end - at >= 64; at += 64) {
    const __m128i a = _mm_cmpeq_epi8(load(at), needle);
    const __m128i b = _mm_cmpeq_epi8(load(at + 16), needle);
    const __m128i c = _mm_cmpeq_epi8(load(at + 32), needle);
    const __m128i d = _mm_cmpeq_epi8(load(at + 48), needle);
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) {
      const std::uint64_t all = std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(a))} |
                                std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(b))} << 16 |
                                std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(c))} << 32 |
                                std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(d))} << 48;
      return at + std::countr_zero(all);
    }
  }
  for (; end - at >= 16; at += 16) {
    if (const std::uint32_t found = matches_in(load(at), needle); found != 0) {
      return at + std::countr_zero(found);
    }
  }
  if (at != end) {
    if (const std::uint32_t found = matches_in(load(end - 16), needle); found != 0) {
      return end - 16 + std::countr_zero(found);
    }
  }
  return nullptr;
}

// [at, end) holds at least 32 bytes.
__attribute__((target("avx2"))) const char* find_avx2_in(const char* at, const char* end, char byte) {
  const __m256i needle = _mm256_set1_epi8(byte);
  for (; end - at >= 64; at += 64) {
    const __m256i a = _mm256_cmpeq_epi8(load_avx2(at), needle);
    const __m256i b = _mm256_cmpeq_epi8(load_avx2(at + 32), needle);
    if (_mm256_testz_si256(_mm256_or_si256(a, b), _mm256_or_si256(a, b)) == 0) {
      const std::uint64_t all = std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(a))} |
                                std::uint64_t{static_cast<std::uint32_t>(_mm256_movemask_epi8(b))} << 32;
      return at + std::countr_zero(all);
    }
  }
  if (end - at >= 32) {
    if (const std::uint32_t found = matches_in(load_avx2(at), needle); found != 0) {
      return at + std::countr_zero(found);
    }
    at += 32;
  }
  if (at != end) {
    if (const std::uint32_t found = matches_in(load_avx2(end - 32), needle); found != 0) {
      return end - 32 + std::countr_zero(found);
    }
  }
  return nullptr;
}

std::size_t find_with(std::string_view text, char byte, std::size_t from, bool avx2) {
  if (from >= text.size()) {
    return npos;
  }
  const char* const start = text.data() + from;
  const char* const end = text.data() + text.size();
  const std::size_t size = text.size() - from;
  const char* found = size < 16            ? find_bytewise(start, end, byte)
                      : avx2 && size >= 32 ? find_avx2_in(start, end, byte)
                                           : find_sse2_in(start, end, byte);
  return found == nullptr ? npos : offset(text.data(), found);
}

// No function-local static: see LibraryRegistry::process_wide.
bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

}  // namespace

std::size_t length(const char* text) {
  return has_avx2() ? length_from_avx2(text) : length_from_sse2(text);
}

std::size_t find(std::string_view text, char byte, std::size_t from) {
  return find_with(text, byte, from, has_avx2());
}

std::size_t length_sse2(const char* text) {
  return length_from_sse2(text);
}

std::size_t find_sse2(std::string_view text, char byte, std::size_t from) {
  return find_with(text, byte, from, false);
}

bool scans_with_avx2() {
  return has_avx2();
}

}  // namespace orvelapi::runtime::scan
