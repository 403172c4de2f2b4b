#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Everything that differs between Windows and POSIX. Implemented once per
// platform in platform_windows.cpp and platform_posix.cpp.
namespace orvelapi::runtime::platform {

using LibraryHandle = void*;
using ProcAddress = void (*)();

std::optional<std::string> environment(const char* name);

std::uint64_t current_thread_id();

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
// Both, one after the other.
LibraryHandle load_library(std::string_view file_name, std::string& error);
ProcAddress find_export(LibraryHandle library, std::string_view export_name);

// One place load_library looks in, in its search order: what the place is
// and its folder (empty when the place is no single folder).
struct SearchPlace {
  std::string role;
  std::string folder;
};
std::vector<SearchPlace> library_search_places();

// The file a loaded library was loaded from.
std::string library_file(LibraryHandle library);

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

// An exception that the code run by call_guarded left unhandled.
struct Fault {
  std::uint32_t code = 0;      // the system's exception code
  std::uintptr_t address = 0;  // the instruction that raised it
  std::string description;     // code, kind, address and the module holding it, for the log
};

// Runs body(context). On Windows a frame-based handler stands around the
// call, so only an exception that the called code leaves unhandled reaches
// it; exceptions that the code raises and handles itself never do. Such an
// exception ends the call there, as if body had returned, and comes back
// as the Fault; without the guard it would have ended the process. On POSIX
// body is simply called: signals stay with the host's own handlers. body
// must not throw.
std::optional<Fault> call_guarded(void (*body)(void*), void* context);

}  // namespace orvelapi::runtime::platform
