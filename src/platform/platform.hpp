#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// How vendor DLLs' exports are called: on 32-bit Windows they follow the
// system's own convention (the callee clears its arguments); everywhere
// else there is one convention only.
#if defined(_WIN32) && defined(__i386__)
#define ORVELAPI_VENDOR_CALL __attribute__((stdcall))
#else
#define ORVELAPI_VENDOR_CALL
#endif

// Everything that differs between Windows and POSIX. Implemented once per
// platform in platform_windows.cpp and platform_posix.cpp.
//
// Every text here that is a path, or a setting that holds one, is UTF-8, on
// every platform: what comes in is taken as UTF-8 and what goes out is
// UTF-8. Windows converts at its wide-character API, so a path outside the
// ANSI code page, or longer than the classic 260 characters, works there as
// anywhere. On POSIX the bytes go to the system as they are.
namespace orvelapi::runtime::platform {

using LibraryHandle = void*;
using ProcAddress = void (*)();

// A variable of this process's environment (UTF-8).
std::optional<std::string> environment(const char* name);

std::uint64_t current_thread_id();

// A lock for what calls share. It takes nothing from the system that would
// outlive orvelapi: no allocation on first use, nothing to give back, so
// loading and freeing orvelapi any number of times leaves nothing behind.
// (std::mutex of the static Windows runtime allocates on first use and
// never gives it back.) An SRWLOCK on Windows, a pthread mutex elsewhere.
class Mutex {
 public:
  Mutex() noexcept;
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() noexcept;
  void unlock() noexcept;

 private:
  alignas(std::max_align_t) std::byte native_[64];  // the system's lock
};
// A key for the calling thread, unique among the threads alive, and cheap
// enough for every call: the system's id on Windows; on POSIX the thread's
// own handle, since asking the kernel for its id is a system call each time.
std::uint64_t current_thread_key();

struct LocalTime {
  int year, month, day, hour, minute, second, millisecond;
};
LocalTime local_time_now();

// Absolute folders where vendors install their libraries, searched right
// after the folder of orvelapi; separated as PATH separates folders on the
// platform (';' on Windows, ':' elsewhere).
inline constexpr const char* kDllPathVariable = "ORVELAPI_DLL_PATH";

// The file of a vendor library by its exact file name: the first regular
// file of that name in the trusted search locations, only absolute folders;
// never in the current working directory. Anything else of that name (a
// FIFO, a device, a folder) is passed over. Empty when there is none;
// `error` then says where it was looked for.
std::string find_library(std::string_view file_name, std::string& error);
// Loads the library in `file`, a full path as find_library gives it. On
// failure returns nullptr and describes why in `error`.
LibraryHandle load_library_file(const std::string& file, std::string& error);
// Both, one after the other: the same on every system.
inline LibraryHandle load_library(std::string_view file_name, std::string& error) {
  const std::string file = find_library(file_name, error);
  return file.empty() ? nullptr : load_library_file(file, error);
}
ProcAddress find_export(LibraryHandle library, std::string_view export_name);
// Gives back a library that load_library loaded.
void free_library(LibraryHandle library);

// What load_library's error says about a library whose files show nothing
// wrong: the loader's own verdict.
enum class LoaderRefusal { initialisation_failed, import_missing, dependency_missing, wrong_machine, other };
LoaderRefusal classify_loader_error(std::string_view error);

// One place load_library looks in, in its search order: what the place is
// and its folder (empty when the place is no single folder).
struct SearchPlace {
  std::string role;
  std::string folder;
};
std::vector<SearchPlace> library_search_places();

// The folder of orvelapi itself: the first of library_search_places(), as
// cheap as a call can afford (no file is read). Empty when it cannot be told.
std::string own_folder();

// The entries of a list of folders written as PATH is on the platform (';'
// on Windows, ':' elsewhere), each as written but for quotes around it;
// empty entries left out. Relative entries stay: for a check to name them.
std::vector<std::string> split_folder_list(std::string_view list);

// Whether the path's last part names a device rather than a file, whatever
// the folder: NUL, CON, COM1 and the like on Windows; nothing elsewhere,
// where devices are files and show as such.
bool is_device_name(std::string_view path);

// The file a loaded library was loaded from.
std::string library_file(LibraryHandle library);

// Paths as the system writes them. Not std::filesystem: on Windows its
// conversions of narrow texts start the C++ runtime's locale, whose first
// use takes a thread-local slot and handles that freeing orvelapi never
// gives back.
std::string join_path(const std::string& folder, std::string_view name);
std::string file_name_of(const std::string& path);
// Empty when the path names no folder.
std::string folder_of(const std::string& path);
enum class PathKind { missing, file, other };
PathKind path_kind(const std::string& path);

// A file opened for appending only. Each append reaches the file in one
// write at its end, so that lines from other threads and processes
// appending to the same file never land inside it. Neither opening nor
// appending ever waits for a reader or a device, nor lets a reader that
// went away end the process.
class AppendFile {
 public:
  // nullptr when the file can be neither opened nor created, or is no
  // destination that can be written without waiting.
  static std::unique_ptr<AppendFile> open(const std::string& path);
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // False when the bytes could not all be written.
  bool append(std::string_view bytes) const;

 private:
  AppendFile(std::intptr_t handle, bool stream) : handle_(handle), stream_(stream) {}
  std::intptr_t handle_;
  bool stream_;  // a pipe or a device rather than a regular file
};

// A regular file opened for reading. Opening never waits and never opens
// anything else: a FIFO, a device or a folder in the file's place is
// refused before it is opened (a device's open alone may act on it), and
// again after, should it have been swapped in between.
class InputFile {
 public:
  // nullptr when the file cannot be opened or is no regular file; `why`
  // then says so in a technician's words ("it is a FIFO, not a regular
  // file").
  static std::unique_ptr<InputFile> open(const std::string& path, std::string& why);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  std::uint64_t size() const { return size_; }
  // Reads into `into` from `offset`: the bytes read, fewer only at the end
  // of the file; nullopt when the system fails to read.
  std::optional<std::size_t> read_at(std::uint64_t offset, std::span<unsigned char> into) const;

 private:
  InputFile(std::intptr_t handle, std::uint64_t size) : handle_(handle), size_(size) {}
  std::intptr_t handle_;
  std::uint64_t size_;
};

// What tells one version of a file from another: where it is stored, its
// size and when it was last written. Equal stamps are taken for an
// unchanged file.
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // in the system's own units
  bool operator==(const FileStamp&) const = default;
};
// nullopt when nothing is at `path`, or it cannot be examined.
std::optional<FileStamp> file_stamp(const std::string& path);

enum class BoxIcon { none, stop };
// A modal message box. Returns false where the platform has none.
bool show_native_message_box(std::string_view title, std::string_view text, BoxIcon icon);

// How the loader finds the libraries that the vendor library in
// `library_file` needs, directly or through others: the folders it searches,
// in its order. An ELF library's own run path comes between the two lists.
struct DependencySearch {
  std::vector<SearchPlace> before_run_path;
  std::vector<SearchPlace> after_run_path;
};
DependencySearch dependency_search(const std::string& library_file);

// Whether the loader takes a library of this name without searching any
// folder: one the system always provides, or one this process has loaded.
bool provided_without_search(std::string_view library_name);

// The file of the running program.
std::string program_file();

// Sets a variable of this process's environment, as environment() reads it.
void set_environment(const char* name, const std::string& value);

// Makes a standard stream carry bytes unchanged (no line-end translation).
void use_binary_mode(std::FILE* stream);

// For the life of the object, a console that this process writes to shows
// the UTF-8 it is sent; afterwards it shows text as it did before. A pipe
// or a file takes the UTF-8 as it is, and so does every POSIX terminal.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();  // NOLINT(performance-trivially-destructible): on Windows it restores the console
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

 private:
  [[maybe_unused]] unsigned previous_code_page_ = 0;  // Windows: 0 for no console, or nothing to restore
};

// An exception that the code run by call_guarded left unhandled.
struct Fault {
  std::uint32_t code = 0;      // the system's exception code; 0 for a C++ exception on POSIX
  std::uintptr_t address = 0;  // the instruction that raised it, where the system tells
  std::string description;     // what it was, and where, for the log
};

// Runs body(context). On Windows a frame-based handler stands around the
// call, so only an exception that the called code leaves unhandled reaches
// it; exceptions that the code raises and handles itself never do. Such an
// exception, of any kind, ends the call there, as if body had returned, and
// comes back as the Fault; without the guard it would have ended the
// process. The frames in between are left without running their cleanups,
// so body's own frames must hold nothing that needs one. On POSIX a C++
// exception that leaves body comes back as the Fault, after the ordinary
// unwinding; signals stay with the host's own handlers.
std::optional<Fault> call_guarded(void (*body)(void*), void* context);

}  // namespace orvelapi::runtime::platform
