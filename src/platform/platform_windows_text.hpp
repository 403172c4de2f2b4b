// Windows side only: the wide texts of the Windows API and the bytes the
// rest of the bridge reads, one byte per character (Latin-1).
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

namespace orvelapi::runtime::platform::windows_text {

inline std::wstring widen(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (const char c : text) {
    wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  return wide;
}

// A character beyond Latin-1 becomes '?'.
inline std::string narrow(const std::wstring& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (const wchar_t c : text) {
    bytes.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  }
  return bytes;
}

// The full path of a loaded module (the program itself for nullptr), however
// long; empty when the system cannot tell.
inline std::wstring module_file(HMODULE module) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return {};
    }
    if (length < path.size()) {
      return {path.data(), length};
    }
    path.resize(path.size() * 2);
  }
}

// What an exception or status code is, for the log: "stack overflow";
// nullptr for a code without a name here.
const char* exception_kind(DWORD code);

}  // namespace orvelapi::runtime::platform::windows_text
