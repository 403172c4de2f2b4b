// Windows side only: the wide texts of the Windows API and the UTF-8 in
// which the rest of the bridge holds paths.
#pragma once

#include <windows.h>

#include <climits>
#include <string>
#include <string_view>
#include <vector>

namespace orvelapi::runtime::platform::windows_text {

// UTF-8 to the API's UTF-16. A byte that is no part of UTF-8 becomes
// U+FFFD, which names no file that the caller meant.
inline std::wstring widen(std::string_view text) {
  if (text.empty() || text.size() > INT_MAX) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
  return wide;
}

// The API's UTF-16 to UTF-8. An unpaired surrogate, which a file name may
// hold, becomes U+FFFD.
inline std::string narrow(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) {
    return {};
  }
  const int size = static_cast<int>(text.size());
  const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<std::size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), length, nullptr, nullptr);
  return bytes;
}

inline constexpr std::wstring_view kLongPrefix = L"\\\\?\\";
inline constexpr std::wstring_view kLongUncPrefix = L"\\\\?\\UNC\\";

// The path to hand to a file or loader call. One too long for the classic
// limit (a folder must leave room for an 8.3 name in it) is made absolute
// and given the \\?\ prefix, which lifts the limit without the program's
// manifest opting in; any other path is passed as written.
inline std::wstring api_path(const std::wstring& path) {
  if (path.size() < MAX_PATH - 12 || path.starts_with(kLongPrefix) || path.starts_with(L"\\\\.\\")) {
    return path;
  }
  const DWORD size = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (size == 0) {
    return path;
  }
  std::wstring full(size, L'\0');
  const DWORD length = GetFullPathNameW(path.c_str(), size, full.data(), nullptr);
  if (length == 0 || length >= size) {
    return path;
  }
  full.resize(length);
  if (full.starts_with(L"\\\\")) {
    return std::wstring(kLongUncPrefix) + full.substr(2);
  }
  return std::wstring(kLongPrefix) + full;
}

// A path as people write it: without the \\?\ prefix that the system
// reports for what was opened through it.
inline std::wstring plain_path(std::wstring path) {
  if (path.starts_with(kLongUncPrefix)) {
    return L"\\\\" + path.substr(kLongUncPrefix.size());
  }
  if (path.starts_with(kLongPrefix)) {
    return path.substr(kLongPrefix.size());
  }
  return path;
}

// The full path of a loaded module (the program itself for nullptr), however
// long, without the \\?\ prefix; empty when the system cannot tell.
inline std::wstring module_file(HMODULE module) {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD length = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return {};
    }
    if (length < path.size()) {
      return plain_path({path.data(), length});
    }
    path.resize(path.size() * 2);
  }
}

// What an exception or status code is, for the log: "stack overflow";
// nullptr for a code without a name here.
const char* exception_kind(DWORD code);

}  // namespace orvelapi::runtime::platform::windows_text
