#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include "platform/ld_so_conf.hpp"
#include "platform/platform.hpp"
#include "platform/platform_posix_files.hpp"
#include "text/text.hpp"

namespace orvelapi::runtime::platform {
namespace {

// The loader's record of the module holding this code: liborvelapi.so, or
// the program it is linked into.
link_map* own_module() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<const void*>(&own_module), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ==
          0 ||
      map == nullptr || map->l_name == nullptr) {
    return nullptr;
  }
  return map;
}

// The program itself has an empty name among the loaded modules.
bool is_program(const link_map& module) {
  return module.l_name[0] == '\0';
}

// The loader keeps the name a library was loaded by as it was given, so
// "./liborvelapi.so" names another folder once the host changes folder.
std::filesystem::path find_own_directory() {
  const link_map* module = own_module();
  if (module == nullptr) {
    return {};
  }
  std::error_code error;
  if (is_program(*module)) {
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  }
  const std::filesystem::path file = std::filesystem::absolute(module->l_name, error);
  return error ? std::filesystem::path() : file.lexically_normal().parent_path();
}

// Empty when the folder could not be told: then nothing is loaded from
// beside orvelapi rather than from a folder guessed at.
const std::filesystem::path& own_directory() {
  static const std::filesystem::path directory = find_own_directory();
  return directory;
}

// Resolved while the library is being loaded, in the working folder the
// loader resolved its name in, not at the first call.
[[maybe_unused]] const std::filesystem::path& resolved_at_load = own_directory();

constexpr const char* kLoaderConfiguration = "/etc/ld.so.conf";

struct Place {
  const char* role;
  std::string folder;
};

// Only absolute folders: an empty or relative one names the working folder.
// A folder already listed is searched where it first came.
void add_place(std::vector<Place>& places, const char* role, std::string_view folder) {
  if (folder.empty() || folder.front() != '/') {
    return;
  }
  std::string normal = std::filesystem::path(folder).lexically_normal().string();
  if (normal.size() > 1 && normal.back() == '/') {
    normal.pop_back();
  }
  if (std::none_of(places.begin(), places.end(), [&](const Place& place) { return place.folder == normal; })) {
    places.push_back({role, std::move(normal)});
  }
}

void add_list(std::vector<Place>& places, const char* role, std::string_view list) {
  for (;;) {
    const auto colon = list.find(':');
    add_place(places, role, list.substr(0, colon));
    if (colon == std::string_view::npos) {
      return;
    }
    list.remove_prefix(colon + 1);
  }
}

// What the dynamic loader itself searches for a name without a slash
// loaded by this module, as it reports it: the LD_LIBRARY_PATH it read at
// start-up, run paths, and its built-in system folders.
std::vector<std::string> loader_search_path() {
  const link_map* module = own_module();
  if (module == nullptr) {
    return {};
  }
  void* handle = is_program(*module) ? dlopen(nullptr, RTLD_LAZY) : dlopen(module->l_name, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) {
    return {};
  }
  std::vector<std::string> folders;
  Dl_serinfo size{};
  if (dlinfo(handle, RTLD_DI_SERINFOSIZE, &size) == 0) {
    // A header followed by its entries and their names, in one block.
    const std::unique_ptr<Dl_serinfo, decltype(&std::free)> info(static_cast<Dl_serinfo*>(std::malloc(size.dls_size)),
                                                                 &std::free);
    if (info != nullptr) {
      *info = size;
      if (dlinfo(handle, RTLD_DI_SERINFO, info.get()) == 0) {
        const Dl_serpath* entries = info->dls_serpath;
        for (unsigned i = 0; i < info->dls_cnt; ++i) {
          folders.emplace_back(entries[i].dls_name);
        }
      }
    }
  }
  dlclose(handle);
  return folders;
}

// Beside orvelapi first, then the vendors' folders of ORVELAPI_DLL_PATH,
// then where the dynamic loader looks: LD_LIBRARY_PATH (as the loader
// reads it: not for set-user-ID programs), the folders of its
// configuration, which its cache is made from, and its own system folders.
// Never the working folder.
std::vector<Place> search_folders() {
  std::vector<Place> places;
  add_place(places, "beside orvelapi", own_directory().string());
  if (const auto vendor_folders = environment(kDllPathVariable)) {
    add_list(places, kDllPathVariable, *vendor_folders);
  }
  if (const char* library_path = secure_getenv("LD_LIBRARY_PATH")) {  // NOLINT(concurrency-mt-unsafe): read only
    add_list(places, "LD_LIBRARY_PATH", library_path);
  }
  for (const std::string& folder : ld_so_conf_folders(kLoaderConfiguration)) {
    add_place(places, "ld.so.conf", folder);
  }
  for (const std::string& folder : loader_search_path()) {
    add_place(places, "system folder", folder);
  }
  return places;
}

}  // namespace

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read only
  if (value == nullptr) {
    return std::nullopt;
  }
  return std::string(value);
}

std::uint64_t current_thread_id() {
  return static_cast<std::uint64_t>(::syscall(SYS_gettid));
}

Mutex::Mutex() noexcept {
  static_assert(sizeof(pthread_mutex_t) <= sizeof native_ && alignof(pthread_mutex_t) <= alignof(std::max_align_t));
  pthread_mutex_init(new (native_) pthread_mutex_t, nullptr);
}

Mutex::~Mutex() {
  pthread_mutex_destroy(std::launder(reinterpret_cast<pthread_mutex_t*>(native_)));
}

void Mutex::lock() noexcept {
  pthread_mutex_lock(std::launder(reinterpret_cast<pthread_mutex_t*>(native_)));
}

void Mutex::unlock() noexcept {
  pthread_mutex_unlock(std::launder(reinterpret_cast<pthread_mutex_t*>(native_)));
}

std::uint64_t current_thread_key() {
  return static_cast<std::uint64_t>(::pthread_self());
}

LocalTime local_time_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,           parts.tm_hour,
          parts.tm_min,         parts.tm_sec,     static_cast<int>(millis)};
}

// Looks for the file in the search folders, to be loaded by its full name:
// a bare name would let the loader look in the working folder for an empty
// or relative LD_LIBRARY_PATH entry, and loading runs the library's code.
std::string find_library(std::string_view file_name, std::string& error) {
  const std::string name(file_name);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    error = "library names must not contain a path";
    return {};
  }
  for (const Place& place : search_folders()) {
    std::string candidate = place.folder + "/" + name;
    std::error_code status_error;
    if (std::filesystem::is_regular_file(candidate, status_error)) {
      return candidate;
    }
  }
  error = "not found beside orvelapi, in ORVELAPI_DLL_PATH, in LD_LIBRARY_PATH, in the folders of " +
          std::string(kLoaderConfiguration) + " or in the system folders";
  return {};
}

LibraryHandle load_library_file(const std::string& file, std::string& error) {
  if (void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    return handle;
  }
  const char* why = dlerror();
  error = why != nullptr ? why : "dlopen failed";
  return nullptr;
}

ProcAddress find_export(LibraryHandle library, std::string_view export_name) {
  if (library == nullptr) {
    return nullptr;
  }
  const ZeroTerminated name(export_name);
  return reinterpret_cast<ProcAddress>(dlsym(library, name.c_str()));
}

void free_library(LibraryHandle library) {
  dlclose(library);
}

std::string join_path(const std::string& folder, std::string_view name) {
  return (std::filesystem::path(folder) / name).string();
}

std::string file_name_of(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

std::string folder_of(const std::string& path) {
  return std::filesystem::path(path).parent_path().string();
}

PathKind path_kind(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    return PathKind::missing;
  }
  return std::filesystem::is_regular_file(status) ? PathKind::file : PathKind::other;
}

std::vector<std::string> split_folder_list(std::string_view list) {
  std::vector<std::string> entries;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    if (end > start) {
      entries.emplace_back(list.substr(start, end - start));
    }
    start = end + 1;
  }
  return entries;
}

bool is_device_name(std::string_view /*path*/) {
  return false;
}

LoaderRefusal classify_loader_error(std::string_view error) {
  if (error.find("undefined symbol") != std::string_view::npos) {
    return LoaderRefusal::import_missing;
  }
  if (error.find("wrong ELF class") != std::string_view::npos) {
    return LoaderRefusal::wrong_machine;
  }
  if (error.find("cannot open shared object file") != std::string_view::npos) {
    return LoaderRefusal::dependency_missing;
  }
  return LoaderRefusal::other;
}

std::vector<SearchPlace> library_search_places() {
  std::vector<SearchPlace> places;
  for (Place& place : search_folders()) {
    places.push_back({place.role, std::move(place.folder)});
  }
  return places;
}

std::string library_file(LibraryHandle library) {
  link_map* map = nullptr;
  if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, static_cast<void*>(&map)) != 0 || map == nullptr ||
      map->l_name == nullptr) {
    return {};
  }
  return map->l_name;
}

namespace {

// Why a file of this type is not read as one: empty for a regular file.
std::string not_a_regular_file(mode_t mode) {
  if (S_ISREG(mode)) {
    return {};
  }
  const char* what = S_ISDIR(mode)    ? "a folder"
                     : S_ISFIFO(mode) ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "no file";
  return std::string("it is ") + what + ", not a regular file";
}

std::string error_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

}  // namespace

std::unique_ptr<InputFile> InputFile::open(const std::string& path, std::string& why) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    why = error_text(errno);
    return nullptr;
  }
  if (why = not_a_regular_file(status.st_mode); !why.empty()) {
    return nullptr;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    why = error_text(errno);
    return nullptr;
  }
  if (::fstat(fd, &status) != 0) {
    why = error_text(errno);
    ::close(fd);
    return nullptr;
  }
  if (why = not_a_regular_file(status.st_mode); !why.empty()) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<InputFile>(new InputFile(fd, static_cast<std::uint64_t>(status.st_size)));
}

InputFile::~InputFile() {
  ::close(static_cast<int>(handle_));
}

std::optional<std::size_t> InputFile::read_at(std::uint64_t offset, std::span<unsigned char> into) const {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got =
        ::pread(static_cast<int>(handle_), into.data() + done, into.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::nullopt;
    }
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

std::optional<FileStamp> file_stamp(const std::string& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return FileStamp{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                   static_cast<std::uint64_t>(status.st_size),
                   static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec};
}

// Never waits: without O_NONBLOCK, opening a FIFO that nobody reads waits
// for a reader for ever, and so does opening a serial line for its carrier.
// A regular file, a FIFO or a character device (a terminal, /dev/stderr)
// is taken; a block device never. A new file is the user's alone; a link
// is followed only when the user or the system made it, and a folder
// others may write to is used only when it is the user's.
std::unique_ptr<AppendFile> AppendFile::open(const std::string& path) {
  std::string why;
  const int fd = posix_files::open_created(path, O_WRONLY | O_APPEND, true, why);
  if (fd < 0) {
    return nullptr;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !(S_ISREG(status.st_mode) || S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<AppendFile>(new AppendFile(fd, !S_ISREG(status.st_mode)));
}

AppendFile::~AppendFile() {
  ::close(static_cast<int>(handle_));
}

namespace {

// Writing to a pipe whose reader has gone raises SIGPIPE, which kills the
// host unless it has arranged otherwise. For the length of one append the
// signal is held back in the calling thread, and the one the append raised
// is taken back before the thread's own signal mask returns.
class QuietBrokenPipe {
 public:
  QuietBrokenPipe() {
    sigemptyset(&broken_pipe_);
    sigaddset(&broken_pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    pending_before_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &broken_pipe_, &previous_);
  }
  ~QuietBrokenPipe() {
    if (raised_ && !pending_before_) {
      const timespec no_wait{};
      while (sigtimedwait(&broken_pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  QuietBrokenPipe(const QuietBrokenPipe&) = delete;
  QuietBrokenPipe& operator=(const QuietBrokenPipe&) = delete;

  void raised() { raised_ = true; }

 private:
  sigset_t broken_pipe_{};
  sigset_t previous_{};
  bool pending_before_ = false;
  bool raised_ = false;
};

}  // namespace

// O_APPEND moves to the end and writes as one step. A regular file takes
// the whole line in that one write; only a signal or a full disk can cut
// it short, and then the rest follows. A pipe or a terminal that cannot
// take more at once loses the rest of the line: its reader never holds the
// call.
bool AppendFile::append(std::string_view bytes) const {
  std::optional<QuietBrokenPipe> quiet;
  if (stream_) {
    quiet.emplace();
  }
  while (!bytes.empty()) {
    const ssize_t written = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EPIPE && quiet) {
        quiet->raised();
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool show_native_message_box(std::string_view /*title*/, std::string_view /*text*/, BoxIcon /*icon*/) {
  return false;
}

void set_environment(const char* name, const std::string& value) {
  setenv(name, value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe): the tool's own single thread
}

void use_binary_mode(std::FILE* /*stream*/) {}

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

}  // namespace orvelapi::runtime::platform
