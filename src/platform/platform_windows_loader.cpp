// What the loader does when it loads a vendor library's own dependencies,
// told without loading anything: for explaining a failed load.
#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/platform_windows_text.hpp"

namespace orvelapi::runtime::platform {
namespace {

using windows_text::module_file;
using windows_text::narrow;
using windows_text::widen;

std::wstring folder_of(const std::wstring& file) {
  const auto slash = file.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring{} : file.substr(0, slash);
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
  const std::wstring file = widen(library_file);
  const std::wstring name =
      file.substr(file.find_last_of(L"\\/") == std::wstring::npos ? 0 : file.find_last_of(L"\\/") + 1);
  std::wstring system(MAX_PATH, L'\0');
  const UINT length = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
  system.resize(length < system.size() ? length : 0);
  DependencySearch search;
  search.before_run_path = {{"beside " + narrow(name), narrow(folder_of(file))},
                            {"application folder", narrow(folder_of(module_file(nullptr)))},
                            {"system folder", narrow(system)}};
  return search;
}

bool provided_without_search(std::string_view library_name) {
  const std::wstring name = widen(library_name);
  return is_known_dll(name) || GetModuleHandleW(name.c_str()) != nullptr;
}

std::string program_file() {
  return narrow(module_file(nullptr));
}

}  // namespace orvelapi::runtime::platform
