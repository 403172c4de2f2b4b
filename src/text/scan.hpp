#pragma once

#include <cstddef>
#include <string_view>

// Scans of long texts, 16 bytes at a time with SSE2 (every x86-64 processor
// has it) or 32 with AVX2 where the processor has it (chosen at run time).
// The bridge's speed on a large request then does not depend on how a given
// C runtime implements these scans: some go one byte at a time.
namespace orvelapi::runtime::scan {

inline constexpr std::size_t npos = std::string_view::npos;

// The length of a zero-terminated text. Reads only whole aligned blocks,
// which never reach into a page that holds no byte of the text, so a text
// ending right before memory that cannot be read is measured safely.
std::size_t length(const char* text);

// Where `byte` first occurs in `text` at or after `from`; npos when it does
// not. Reads nothing outside `text`.
std::size_t find(std::string_view text, char byte, std::size_t from = 0);

// The same scans with SSE2 alone, and whether length() and find() use AVX2
// on this processor: for tests that compare the two.
std::size_t length_sse2(const char* text);
std::size_t find_sse2(std::string_view text, char byte, std::size_t from = 0);
bool scans_with_avx2();

}  // namespace orvelapi::runtime::scan
