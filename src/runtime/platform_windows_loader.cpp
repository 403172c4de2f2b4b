// What the loader does when it loads a vendor library's own dependencies,
// told without loading anything: for explaining a failed load.
#include <windows.h>

#include <string>
#include <vector>

#include "runtime/platform.hpp"

namespace orvelapi::runtime::platform {
namespace {

std::wstring module_path(HMODULE module) {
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

std::wstring folder_of(const std::wstring& file) {
  const auto slash = file.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring{} : file.substr(0, slash);
}

std::wstring widened(std::string_view text) {
  return {text.begin(), text.end()};
}

// Paths as the rest of the bridge reads text: one byte per character.
std::string narrowed(const std::wstring& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (const wchar_t c : text) {
    bytes.push_back(c <= 0xFF ? static_cast<char>(c) : '?');
  }
  return bytes;
}

// The names the system maps to its own copies in the system folder, before
// any search: the KnownDLLs of the session manager.
bool is_known_dll(const std::wstring& name) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return false;
  }
  bool known = false;
  for (DWORD index = 0; !known; ++index) {
    wchar_t value_name[256];
    DWORD value_name_length = 256;
    wchar_t data[MAX_PATH];
    DWORD data_size = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    const LONG status = RegEnumValueW(key, index, value_name, &value_name_length, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data), &data_size);
    if (status == ERROR_MORE_DATA) {
      continue;
    }
    if (status != ERROR_SUCCESS) {
      break;
    }
    data[data_size / sizeof(wchar_t)] = L'\0';
    known = type == REG_SZ && CompareStringOrdinal(data, -1, name.c_str(), -1, TRUE) == CSTR_EQUAL;
  }
  RegCloseKey(key);
  return known;
}

}  // namespace

// A vendor library is loaded with its own folder added for its
// dependencies, then the application's and the system folders. The folders
// of ORVELAPI_DLL_PATH are not among them: they only locate the vendor
// library itself, and adding them to the process's DLL folders would change
// what the host program loads.
DependencySearch dependency_search(const std::string& library_file) {
  const std::wstring file = widened(library_file);
  const std::wstring name =
      file.substr(file.find_last_of(L"\\/") == std::wstring::npos ? 0 : file.find_last_of(L"\\/") + 1);
  std::wstring system(MAX_PATH, L'\0');
  const UINT length = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  system.resize(length < system.size() ? length : 0);
  DependencySearch search;
  search.before_run_path = {{"beside " + narrowed(name), narrowed(folder_of(file))},
                            {"application folder", narrowed(folder_of(module_path(nullptr)))},
                            {"system folder", narrowed(system)}};
  return search;
}

bool provided_without_search(std::string_view library_name) {
  const std::wstring name = widened(library_name);
  return is_known_dll(name) || GetModuleHandleW(name.c_str()) != nullptr;
}

std::string program_file() {
  return narrowed(module_path(nullptr));
}

}  // namespace orvelapi::runtime::platform
