#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/platform_windows_text.hpp"
#include "text/text.hpp"

namespace orvelapi::runtime::platform {
namespace {

using windows_text::api_path;
using windows_text::module_file;
using windows_text::narrow;
using windows_text::widen;

std::wstring directory_of(HMODULE module) {
  const std::wstring full = module_file(module);
  const auto slash = full.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring{} : full.substr(0, slash);
}

std::wstring own_directory() {
  HMODULE self = nullptr;
  if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         reinterpret_cast<LPCWSTR>(&own_directory), &self) == 0) {
    return {};
  }
  return directory_of(self);
}

std::wstring system_directory() {
  std::wstring path(MAX_PATH, L'\0');
  const UINT length = GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
  path.resize(length < path.size() ? length : 0);
  return path;
}

// Neither a folder nor a device.
bool is_file(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(api_path(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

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
  const std::wstring file = api_path(path);
  HMODULE handle =
      LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (handle == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
    handle = LoadLibraryExW(file.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  }
  return handle;
}

// The absolute folders of a ';'-separated list, as PATH is written.
std::vector<std::wstring> listed_directories(const wchar_t* variable) {
  std::vector<std::wstring> directories;
  const DWORD size = GetEnvironmentVariableW(variable, nullptr, 0);
  if (size == 0) {
    return directories;
  }
  std::wstring value(size, L'\0');
  value.resize(GetEnvironmentVariableW(variable, value.data(), size));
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

struct Place {
  const char* role;
  std::wstring folder;
};

// Beside orvelapi first, then the vendors' folders of ORVELAPI_DLL_PATH,
// the application's and the system folders, then the absolute folders of
// PATH. The working folder is deliberately not among them: a library
// planted there must not be loaded.
std::vector<Place> search_folders() {
  std::vector<Place> places = {{"beside orvelapi", own_directory()}};
  for (std::wstring& folder : listed_directories(widen(kDllPathVariable).c_str())) {
    places.push_back({kDllPathVariable, std::move(folder)});
  }
  places.push_back({"application folder", directory_of(nullptr)});
  places.push_back({"system folder", system_directory()});
  for (std::wstring& folder : listed_directories(L"PATH")) {
    places.push_back({"PATH", std::move(folder)});
  }
  return places;
}

}  // namespace

// The wide call with the name widened on the stack: the narrow call converts
// the name on the heap first, which costs more than the lookup itself under
// Wine. The value comes as UTF-8, so that a path outside the ANSI code page
// survives.
std::optional<std::string> environment(const char* name) {
  const std::size_t length = std::strlen(name);
  std::array<wchar_t, 64> local{};
  std::wstring long_name;
  const wchar_t* wide_name = local.data();
  if (length < local.size()) {
    std::copy(name, name + length, local.begin());
  } else {
    long_name.assign(name, name + length);
    wide_name = long_name.c_str();
  }
  const DWORD size = GetEnvironmentVariableW(wide_name, nullptr, 0);
  if (size == 0) {
    return std::nullopt;
  }
  std::wstring wide(size, L'\0');
  wide.resize(GetEnvironmentVariableW(wide_name, wide.data(), size));
  return narrow(wide);
}

std::uint64_t current_thread_id() {
  return GetCurrentThreadId();
}

// An SRWLOCK needs neither allocation nor destruction.
Mutex::Mutex() noexcept {
  static_assert(sizeof(SRWLOCK) <= sizeof native_ && alignof(SRWLOCK) <= alignof(std::max_align_t));
  InitializeSRWLock(new (native_) SRWLOCK);
}

Mutex::~Mutex() = default;

void Mutex::lock() noexcept {
  AcquireSRWLockExclusive(std::launder(reinterpret_cast<SRWLOCK*>(native_)));
}

void Mutex::unlock() noexcept {
  ReleaseSRWLockExclusive(std::launder(reinterpret_cast<SRWLOCK*>(native_)));
}

std::uint64_t current_thread_key() {
  return GetCurrentThreadId();
}

LocalTime local_time_now() {
  SYSTEMTIME now{};
  GetLocalTime(&now);
  return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

std::string find_library(std::string_view file_name, std::string& error) {
  const std::wstring name = widen(file_name);
  if (name.find_first_of(L"\\/:") != std::wstring::npos) {
    error = "library names must not contain a path";
    return {};
  }
  for (const Place& place : search_folders()) {
    if (place.folder.empty()) {
      continue;
    }
    const std::wstring candidate = place.folder + L"\\" + name;
    if (is_file(candidate)) {
      return narrow(candidate);
    }
  }
  error = "not found beside orvelapi, in ORVELAPI_DLL_PATH, in the application or system folders, or in PATH";
  return {};
}

LibraryHandle load_library_file(const std::string& file, std::string& error) {
  if (HMODULE handle = load_full_path(widen(file))) {
    return handle;
  }
  error = last_error_text("LoadLibraryEx");
  return nullptr;
}

ProcAddress find_export(LibraryHandle library, std::string_view export_name) {
  if (library == nullptr) {
    return nullptr;
  }
  const ZeroTerminated name(export_name);
  return reinterpret_cast<ProcAddress>(GetProcAddress(static_cast<HMODULE>(library), name.c_str()));
}

void free_library(LibraryHandle library) {
  FreeLibrary(static_cast<HMODULE>(library));
}

std::vector<std::string> split_folder_list(std::string_view list) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    std::string_view entry = list.substr(start, end - start);
    if (entry.size() >= 2 && entry.front() == '"' && entry.back() == '"') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (!entry.empty()) {
      entries.emplace_back(entry);
    }
    start = end + 1;
  }
  return entries;
}

bool is_device_name(std::string_view path) {
  // The last part, without what follows its first dot ("NUL.txt" is NUL too)
  // and without the trailing blanks and colon Windows ignores.
  while (!path.empty() && (path.back() == ' ' || path.back() == ':')) {
    path.remove_suffix(1);
  }
  const std::size_t slash = path.find_last_of("\\/:");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  name = name.substr(0, name.find('.'));
  while (!name.empty() && name.back() == ' ') {
    name.remove_suffix(1);
  }
  std::string upper(name);
  for (char& c : upper) {
    c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  static constexpr std::string_view kDevices[] = {"NUL", "CON", "PRN", "AUX", "CONIN$", "CONOUT$"};
  if (std::find(std::begin(kDevices), std::end(kDevices), upper) != std::end(kDevices)) {
    return true;
  }
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '0' &&
         upper[3] <= '9';
}

LoaderRefusal classify_loader_error(std::string_view error) {
  // load_library ends its error with "Windows error <number>".
  constexpr std::string_view kNumberAfter = "Windows error ";
  const std::size_t at = error.rfind(kNumberAfter);
  if (at == std::string_view::npos) {
    return LoaderRefusal::other;
  }
  switch (std::atol(std::string(error.substr(at + kNumberAfter.size())).c_str())) {
    case ERROR_DLL_INIT_FAILED:
      return LoaderRefusal::initialisation_failed;
    case ERROR_PROC_NOT_FOUND:
      return LoaderRefusal::import_missing;
    case ERROR_MOD_NOT_FOUND:
      return LoaderRefusal::dependency_missing;
    case ERROR_BAD_EXE_FORMAT:
      return LoaderRefusal::wrong_machine;
    default:
      return LoaderRefusal::other;
  }
}

std::vector<SearchPlace> library_search_places() {
  std::vector<SearchPlace> places;
  for (const Place& place : search_folders()) {
    places.push_back({place.role, narrow(place.folder)});
  }
  return places;
}

std::string join_path(const std::string& folder, std::string_view name) {
  return folder + "\\" + std::string(name);
}

std::string file_name_of(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? path : path.substr(separator + 1);
}

std::string folder_of(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

PathKind path_kind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(api_path(widen(path)).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return PathKind::missing;
  }
  return (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0 ? PathKind::file : PathKind::other;
}

std::string library_file(LibraryHandle library) {
  return library == nullptr ? std::string{} : narrow(module_file(static_cast<HMODULE>(library)));
}

namespace {

// The attributes of what is at `path` without opening it; the handle's
// type after: a pipe, a console or a port is no file on a disk.
std::string not_a_regular_file(DWORD attributes) {
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return "it is a folder, not a regular file";
  }
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) {
    return "it is a device, not a regular file";
  }
  return {};
}

}  // namespace

std::unique_ptr<InputFile> InputFile::open(const std::string& path, std::string& why) {
  const std::wstring wide = api_path(widen(path));
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    why = last_error_text("GetFileAttributes");
    return nullptr;
  }
  if (why = not_a_regular_file(attributes); !why.empty()) {
    return nullptr;
  }
  HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = last_error_text("CreateFile");
    return nullptr;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  if (GetFileType(file) != FILE_TYPE_DISK || GetFileInformationByHandle(file, &information) == 0 ||
      !not_a_regular_file(information.dwFileAttributes).empty()) {
    CloseHandle(file);
    why = "it is no regular file on a disk";
    return nullptr;
  }
  const std::uint64_t size = (std::uint64_t{information.nFileSizeHigh} << 32U) | information.nFileSizeLow;
  return std::unique_ptr<InputFile>(new InputFile(reinterpret_cast<std::intptr_t>(file), size));
}

InputFile::~InputFile() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

std::optional<std::size_t> InputFile::read_at(std::uint64_t offset, std::span<unsigned char> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>((offset + done) & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>((offset + done) >> 32U);
    const DWORD wanted = into.size() - done < 0x40000000U ? static_cast<DWORD>(into.size() - done) : 0x40000000U;
    DWORD got = 0;
    if (::ReadFile(reinterpret_cast<HANDLE>(handle_), into.data() + done, wanted, &got, &at) == 0) {
      if (GetLastError() == ERROR_HANDLE_EOF) {
        break;
      }
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    done += got;
  }
  return done;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (GetFileAttributesExW(api_path(widen(path)).c_str(), GetFileExInfoStandard, &data) == 0) {
    return std::nullopt;
  }
  const auto join = [](DWORD high, DWORD low) { return (std::uint64_t{high} << 32U) | low; };
  return FileStamp{
      0, join(data.ftCreationTime.dwHighDateTime, data.ftCreationTime.dwLowDateTime),
      join(data.nFileSizeHigh, data.nFileSizeLow),
      static_cast<std::int64_t>(join(data.ftLastWriteTime.dwHighDateTime, data.ftLastWriteTime.dwLowDateTime))};
}

std::unique_ptr<AppendFile> AppendFile::open(const std::string& path) {
  // Append access without write access: every write goes to the end of the
  // file. Read access only so that the file can be locked.
  HANDLE file = CreateFileW(api_path(widen(path)).c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return nullptr;
  }
  // Only a file on a disk: a write to a pipe waits for its reader, to a
  // console while its window has text selected, to a serial or parallel
  // port for the device, and any of them may wait for ever.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return nullptr;
  }
  return std::unique_ptr<AppendFile>(new AppendFile(reinterpret_cast<std::intptr_t>(file), false));
}

AppendFile::~AppendFile() {
  CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

namespace {

// One byte far past any real end of file: whoever holds its lock writes.
void point_at_turn(OVERLAPPED& turn) {
  turn = OVERLAPPED{};
  turn.Offset = 0xFFFFFFF0U;
  turn.OffsetHigh = 0x7FFFFFFFU;
}

// Waits for its turn among every writer of the file, in any process and
// through any handle. The lock is tried rather than waited for, since Wine's
// waiting for a file lock is not to be trusted, and after two seconds the
// line goes without it: a log must never hang a call.
bool take_turn(HANDLE file, OVERLAPPED& turn) {
  const ULONGLONG give_up = GetTickCount64() + 2000;
  for (int attempt = 0;; ++attempt) {
    point_at_turn(turn);
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &turn) != 0) {
      return true;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION || GetTickCount64() > give_up) {
      return false;
    }
    Sleep(attempt < 16 ? 0 : 1);
  }
}

}  // namespace

// Windows itself finds the end and writes there as one step, but Wine reads
// the file's size and then writes at that offset, so two writers can meet;
// hence the turns.
bool AppendFile::append(std::string_view bytes) const {
  const auto file = reinterpret_cast<HANDLE>(handle_);
  OVERLAPPED turn{};
  const bool locked = take_turn(file, turn);
  bool complete = true;
  while (complete && !bytes.empty()) {
    const DWORD chunk = bytes.size() < 0x40000000U ? static_cast<DWORD>(bytes.size()) : 0x40000000U;
    DWORD written = 0;
    complete = WriteFile(file, bytes.data(), chunk, &written, nullptr) != 0 && written > 0;
    bytes.remove_prefix(written);
  }
  if (locked) {
    point_at_turn(turn);
    UnlockFileEx(file, 0, 1, 0, &turn);
  }
  return complete;
}

bool show_native_message_box(std::string_view title, std::string_view text, BoxIcon icon) {
  const std::string title_z(title);
  const std::string text_z(text);
  const UINT style = MB_OK | MB_SETFOREGROUND | MB_TASKMODAL | (icon == BoxIcon::stop ? MB_ICONSTOP : 0);
  MessageBoxA(nullptr, text_z.c_str(), title_z.c_str(), style);
  return true;
}

// Both the process's variables, which environment() reads, and the C
// runtime's copy.
void set_environment(const char* name, const std::string& value) {
  const std::wstring wide_name = widen(name);
  const std::wstring wide_value = widen(value);
  SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
  _wputenv_s(wide_name.c_str(), wide_value.c_str());
}

void use_binary_mode(std::FILE* stream) {
  _setmode(_fileno(stream), _O_BINARY);
}

namespace windows_text {

constexpr DWORD kVisualCppException = 0xE06D7363;
constexpr DWORD kGccException = 0x20474343;
constexpr DWORD kDelphiException = 0x0EEDFADE;

const char* exception_kind(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
      return "access violation";
    case EXCEPTION_IN_PAGE_ERROR:
      return "in-page error";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return "integer division by zero";
    case EXCEPTION_INT_OVERFLOW:
      return "integer overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
      return "illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION:
      return "privileged instruction";
    case EXCEPTION_STACK_OVERFLOW:
      return "stack overflow";
    case EXCEPTION_DATATYPE_MISALIGNMENT:
      return "misaligned data";
    case EXCEPTION_BREAKPOINT:
      return "breakpoint";
    case EXCEPTION_FLT_DIVIDE_BY_ZERO:
    case EXCEPTION_FLT_INVALID_OPERATION:
    case EXCEPTION_FLT_OVERFLOW:
    case EXCEPTION_FLT_UNDERFLOW:
    case EXCEPTION_FLT_INEXACT_RESULT:
    case EXCEPTION_FLT_DENORMAL_OPERAND:
    case EXCEPTION_FLT_STACK_CHECK:
      return "floating-point exception";
    case kVisualCppException:
      return "C++ exception (Visual C++)";
    case kGccException:
      return "C++ exception (GCC)";
    case kDelphiException:
      return "Delphi exception";
    // Seen only as a process's exit code: they end it without an exception.
    case 0xC0000409:
      return "stack buffer overrun or fail-fast";
    case 0xC0000374:
      return "heap corruption";
    default:
      return nullptr;
  }
}

}  // namespace windows_text

// The console's output code page belongs to the console, not to this
// process: it is set back, or the window that ran this program would go on
// showing what later programs write in UTF-8.
Utf8Console::Utf8Console() {
  const UINT current = GetConsoleOutputCP();
  if (current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8) != 0) {
    previous_code_page_ = current;
  }
}

Utf8Console::~Utf8Console() {
  if (previous_code_page_ != 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    SetConsoleOutputCP(previous_code_page_);
  }
}

}  // namespace orvelapi::runtime::platform
