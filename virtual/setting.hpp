#pragma once

// The devices' settings that name a path. Implemented once in
// setting_windows.cpp and once in setting_posix.cpp.

#include <filesystem>
#include <string>

namespace virtual_device {

// The path a variable of the environment holds; empty when it is unset or
// empty. Windows reads it through the wide API, so that a folder outside the
// ANSI code page comes through as it is written.
std::filesystem::path path_setting(const char* name);

// The path in UTF-8, for a message: on Windows, string() throws for a name
// outside the ANSI code page.
inline std::string utf8_of(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

}  // namespace virtual_device
