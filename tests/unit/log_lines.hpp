#pragma once

// The lines the log writer program appends, so that the test can tell a
// whole line from a torn one.

#include <string>

namespace log_lines {

// Longer than 8 KB, of differing lengths, each with a pattern of its own.
inline std::string text(char process, int thread, int index) {
  const auto seed = static_cast<std::size_t>(process * 7 + thread * 131 + index * 977);
  std::string line = std::string(1, process) + " " + std::to_string(thread) + " " + std::to_string(index) + " ";
  const std::size_t length = 8193 + seed % 9000;
  for (std::size_t i = 0; i < length; ++i) {
    line += static_cast<char>('a' + (seed + i) % 26);
  }
  return line;
}

}  // namespace log_lines
