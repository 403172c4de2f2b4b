/*
 * Windows side of the platform layer. It reads environment variables, the clock and the thread id,
 * loads vendor DLLs by bare name, finds their exports, shows a message box, and forwards process
 * attach and detach to the runtime. load_library looks beside the module holding this code, then
 * in the application and system folders, then in the absolute folders of PATH. The working
 * directory and relative PATH entries are never searched. Each DLL found by full path goes through
 * load_full_path, so its dependencies are searched beside it.
 */
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "runtime/lifecycle.hpp"
#include "runtime/platform.hpp"

namespace orvelapi::runtime::platform {
namespace {

// Each byte becomes the wide character of the same value, with no code page conversion, so only
// bytes meant as Latin-1 keep their meaning.
std::wstring widen(std::string_view text) {
  std::wstring wide;
  wide.reserve(text.size());
  for (const char c : text) {
    wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  return wide;
}

// Finds the folder of the module containing this function, located from its own address, so it is
// the DLL's folder even when the executable lies elsewhere. The reference count stays unchanged,
// so no FreeLibrary follows. The result is empty when the module or its name cannot be read.
std::wstring own_directory() {
  HMODULE self = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&own_directory), &self) == 0) {
    return {};
  }
  std::vector<wchar_t> path(MAX_PATH);
  // GetModuleFileNameW returns the full buffer size when it truncates, so only a length below the
  // size is a whole path. A 300-character path first returns 260, the buffer grows to 520, and the
  // retry returns 300.
  for (;;) {
    const DWORD length = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) {
      return {};
    }
    if (length < path.size()) {
      std::wstring full(path.data(), length);
      const auto slash = full.find_last_of(L"\\/");
      return slash == std::wstring::npos ? std::wstring{} : full.substr(0, slash);
    }
    path.resize(path.size() * 2);
  }
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Only a drive path like C:\x or a path opening with two backslashes counts. C:x, a single leading
// backslash and relative names are refused, so no PATH entry can depend on the working directory.
bool is_absolute(const std::wstring& directory) {
  return (directory.size() >= 3 && directory[1] == L':' && (directory[2] == L'\\' || directory[2] == L'/')) ||
         (directory.size() >= 2 && directory[0] == L'\\' && directory[1] == L'\\');
}

std::string last_error_text(const char* what) {
  return std::string(what) + " failed with Windows error " + std::to_string(GetLastError());
}

// The vendor library's own dependencies are looked up beside it and in the
// default safe directories, never in the working directory.
HMODULE load_full_path(const std::wstring& path) {
  HMODULE handle =
      LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  // When LoadLibraryExW rejects the search flags with ERROR_INVALID_PARAMETER, the older
  // altered-search-path mode is used instead. It too starts the dependency search in the DLL's own
  // folder.
  if (handle == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    handle = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return handle;
}

std::vector<std::wstring> path_directories() {
  std::vector<std::wstring> directories;
  const DWORD size = GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) {
    return directories;
  }
  std::wstring value(size, L'\0');
  // The first call gave the size including the null, and this one returns the length without it.
  // For PATH C:\a;;"C:\b c";tools the result is C:\a and C:\b c, because the empty and relative
  // entries are dropped.
  value.resize(GetEnvironmentVariableW(L"PATH", value.data(), size));
  std::size_t start = 0;
  while (start <= value.size()) {
    const std::size_t end = value.find(L';', start);
    std::wstring directory = value.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (directory.size() >= 2 && directory.front() == L'"' && directory.back() == L'"') {
      directory = directory.substr(1, directory.size() - 2);
    }
    if (is_absolute(directory)) {
      directories.push_back(directory);
    }
    if (end == std::wstring::npos) {
      break;
    }
    start = end + 1;
  }
  return directories;
}

}  // namespace

std::optional<std::string> environment(const char* name) {
  const DWORD size = GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0) {
    return std::nullopt;
  }
  std::string value(size, '\0');
  value.resize(GetEnvironmentVariableA(name, value.data(), size));
  return value;
}

std::uint64_t current_thread_id() {
  return GetCurrentThreadId();
}

LocalTime local_time_now() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

LibraryHandle load_library(std::string_view file_name, std::string& error) {
  const std::wstring name = widen(file_name);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    error = "library names must not contain a path";
    return nullptr;
  }
  const std::wstring beside_us = own_directory();
  // A file beside orvelapi is either used or reported. If it exists but fails to load, its error
  // is returned and no copy elsewhere is tried.
  if (!beside_us.empty() && is_file(beside_us + L"\\" + name)) {
    if (HMODULE handle = load_full_path(beside_us + L"\\" + name)) {
      return handle;
    }
    error = last_error_text("LoadLibraryEx beside orvelapi");
    return nullptr;
  }
  // The application's and the system directories; the working directory is
  // deliberately not among them.
  if (HMODULE handle =
          LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return handle;
  }
  // Last resort. Only existing files are loaded, and a copy that fails to load is passed over for
  // the next folder.
  for (const std::wstring& directory : path_directories()) {
    const std::wstring candidate = directory + L"\\" + name;
    if (is_file(candidate)) {
      if (HMODULE handle = load_full_path(candidate)) {
        return handle;
      }
    }
  }
  error = "not found beside orvelapi, in the application or system directories, or in PATH";
  return nullptr;
}

ProcAddress find_export(LibraryHandle library, std::string_view export_name) {
  if (library == nullptr) {
    return nullptr;
  }
  const std::string name(export_name);
  return reinterpret_cast<ProcAddress>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
}

bool show_native_message_box(std::string_view title, std::string_view text, BoxIcon icon) {
  const std::string title_z(title);
  const std::string text_z(text);
  // MB_TASKMODAL with no owner disables the thread's top-level windows until the user closes the
  // box. The result is true whichever button was pressed.
  const UINT style = MB_OK | MB_SETFOREGROUND | MB_TASKMODAL | (icon == BoxIcon::stop ? MB_ICONSTOP : 0);
  MessageBoxA(nullptr, text_z.c_str(), title_z.c_str(), style);
  return true;
}

}  // namespace orvelapi::runtime::platform

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) {
    orvelapi::runtime::on_process_attach();
  } else if (reason == DLL_PROCESS_DETACH) {
    orvelapi::runtime::on_process_detach();
  }
  return TRUE;
}
