#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "runtime/platform.hpp"
#include "runtime/text.hpp"

namespace orvelapi::runtime::platform {
namespace {

// The folder of the module holding this code: liborvelapi.so, or the
// program it is linked into, whose name the loader only knows as typed.
std::filesystem::path own_directory() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&own_directory), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  if (std::strcmp(info.dli_fname, program_invocation_name) == 0) {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
  }
  return std::filesystem::path(info.dli_fname).parent_path();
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

LocalTime local_time_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  localtime_r(&seconds, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,           parts.tm_hour,
          parts.tm_min,         parts.tm_sec,     static_cast<int>(millis)};
}

LibraryHandle load_library(std::string_view file_name, std::string& error) {
  const std::string name(file_name);
  const std::filesystem::path folder = own_directory();
  const std::filesystem::path beside_us = folder / name;
  std::error_code exists_error;
  if (!folder.empty() && std::filesystem::exists(beside_us, exists_error)) {
    if (void* handle = dlopen(beside_us.c_str(), RTLD_NOW | RTLD_LOCAL)) {
      return handle;
    }
    error = dlerror();
    return nullptr;
  }
  // A bare name: LD_LIBRARY_PATH and the system paths, never the working
  // directory (dlopen only looks there for names with a slash).
  if (name.find('/') != std::string::npos) {
    error = "library names must not contain a path";
    return nullptr;
  }
  if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    return handle;
  }
  error = dlerror();
  return nullptr;
}

ProcAddress find_export(LibraryHandle library, std::string_view export_name) {
  if (library == nullptr) {
    return nullptr;
  }
  const ZeroTerminated name(export_name);
  return reinterpret_cast<ProcAddress>(dlsym(library, name.c_str()));
}

std::vector<SearchPlace> library_search_places() {
  return {{"beside orvelapi", own_directory().string()}, {"LD_LIBRARY_PATH or system paths", ""}};
}

std::string library_file(LibraryHandle library) {
  link_map* map = nullptr;
  if (library == nullptr || dlinfo(library, RTLD_DI_LINKMAP, static_cast<void*>(&map)) != 0 || map == nullptr ||
      map->l_name == nullptr) {
    return {};
  }
  return map->l_name;
}

// Never waits: without O_NONBLOCK, opening a FIFO that nobody reads waits
// for a reader for ever, and so does opening a serial line for its carrier.
// A regular file, a FIFO or a character device (a terminal, /dev/stderr)
// is taken; a block device never.
std::unique_ptr<AppendFile> AppendFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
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

}  // namespace orvelapi::runtime::platform
