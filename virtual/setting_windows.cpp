/*
 * Reads a path setting from the environment on Windows, through the wide API.
 */
#include <windows.h>

#include <cstring>
#include <string>

#include "setting.hpp"

namespace virtual_device {

std::filesystem::path path_setting(const char* name) {
  const std::wstring wide_name(name, name + std::strlen(name));
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    return {};
  }
  std::wstring value(size, L'\0');
  // The first call counts the terminating null and the second returns the length without it, so
  // resizing drops the null: for C:\x, 5 then 4.
  value.resize(GetEnvironmentVariableW(wide_name.c_str(), value.data(), size));
  return value;
}

}  // namespace virtual_device
