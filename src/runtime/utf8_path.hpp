#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// Paths are UTF-8 text throughout the bridge. std::filesystem takes and
// gives UTF-8 only as char8_t: on Windows it reads a plain char string in
// another encoding.
namespace orvelapi::runtime {

// Throws std::filesystem::filesystem_error on Windows when `text` is no
// UTF-8.
inline std::filesystem::path path_from_utf8(std::string_view text) {
  return {std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size())};
}

inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace orvelapi::runtime
