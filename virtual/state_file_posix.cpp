#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform_posix_files.hpp"
#include "state_file.hpp"

namespace virtual_device::state_file {
namespace {

namespace fs = std::filesystem;
namespace posix_files = orvelapi::runtime::platform::posix_files;

[[noreturn]] void fail(const std::string& what, const fs::path& file, int error = errno) {
  throw std::system_error(error, std::generic_category(), what + " " + file.string());
}

// open(2), again when a signal interrupts it. Never blocks: a FIFO in the
// file's place is opened at once, and then refused as no regular file.
int open_file(const fs::path& file, int flags, mode_t mode = 0) {
  int descriptor = -1;
  do {
    descriptor = ::open(file.c_str(), flags | O_CLOEXEC | O_NONBLOCK, mode);
  } while (descriptor < 0 && errno == EINTR);
  return descriptor;
}

class Descriptor {
 public:
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() {
    if (descriptor_ >= 0) {
      ::close(descriptor_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return descriptor_; }
  int release() { return std::exchange(descriptor_, -1); }

 private:
  int descriptor_;
};

// A file of the devices', made owner-only when missing, never through a
// link, in a folder that others cannot write to unless it is this user's.
int open_own_file(const fs::path& file, int flags) {
  std::string why;
  const int descriptor = posix_files::open_created(file.string(), flags, false, why);
  if (descriptor < 0) {
    fail(why.empty() ? "cannot open" : why + ":", file);
  }
  return descriptor;
}

void write_all(int descriptor, const fs::path& file, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
    if (written < 0 && errno != EINTR) {
      fail("cannot write", file);
    }
    bytes.remove_prefix(written > 0 ? static_cast<std::size_t>(written) : 0);
  }
}

}  // namespace

fs::path private_folder() {
  const fs::path folder = fs::temp_directory_path() / ("orvelapi-" + std::to_string(::geteuid()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    fail("cannot make the folder", folder);
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    fail("cannot read the folder", folder);
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fail("not a folder of this user's own:", folder, EPERM);
  }
  return folder;
}

fs::path chosen_state_file(const fs::path& named) {
  fs::path file = named;
  std::error_code error;
  if (fs::is_symlink(named, error)) {
    if (!posix_files::expected_link(named.string())) {
      fail("a link that another user made:", named, EPERM);
    }
    file = fs::canonical(named);
  }
  if (const std::string why = posix_files::shared_folder_problem(posix_files::folder_of(file.string())); !why.empty()) {
    fail(why + ":", file, EPERM);
  }
  return file;
}

void make_own_folder(const fs::path& folder) {
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    fs::create_directories(folder.parent_path(), error);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      fail("cannot make the folder", folder);
    }
  }
  if (const std::string why = posix_files::shared_folder_problem(folder.string()); !why.empty()) {
    fail(why + ":", folder, EPERM);
  }
}

void append_to(const fs::path& file, std::string_view bytes) {
  const Descriptor out(open_own_file(file, O_WRONLY | O_APPEND));
  write_all(out.get(), file, bytes);
}

void write_anew(const fs::path& file, std::string_view bytes) {
  const Descriptor out(open_own_file(file, O_WRONLY | O_TRUNC));
  write_all(out.get(), file, bytes);
}

// flock, not fcntl: a flock lock belongs to its open file, so it also keeps
// apart two device libraries of one process, which open the file each on
// their own; fcntl's belong to the process. Tried rather than waited for,
// so that the wait can end.
Lock::Lock(const fs::path& file, std::chrono::steady_clock::time_point deadline) {
  // Never through a link: one planted in a shared folder would have the
  // file made wherever it points.
  Descriptor lock(open_own_file(file, O_RDWR));
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      fail("cannot lock", file);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      fail("gave up waiting for the lock", file, ETIMEDOUT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  handle_ = lock.release();
}

Lock::~Lock() {
  ::close(static_cast<int>(handle_));  // lets go of the lock
}

std::optional<std::string> read(const fs::path& file) {
  const Descriptor state(open_file(file, O_RDWR | O_NOFOLLOW));
  if (state.get() < 0) {
    if (errno == ENOENT) {
      return std::nullopt;
    }
    fail("cannot open", file);
  }
  struct stat info {};
  if (::fstat(state.get(), &info) != 0) {
    fail("cannot read", file);
  }
  if (!S_ISREG(info.st_mode)) {
    fail("not a regular file:", file, EINVAL);
  }
  // A file marked read-only stays as it is, even for a user whom the
  // system would let write to it.
  if ((info.st_mode & S_IWUSR) == 0) {
    fail("read-only:", file, EACCES);
  }
  std::string contents;
  // On the heap: the host may call on a thread with little stack left.
  std::vector<char> block(65536);
  for (;;) {
    const ssize_t got = ::read(state.get(), block.data(), block.size());
    if (got > 0) {
      contents.append(block.data(), static_cast<std::size_t>(got));
    } else if (got == 0) {
      return contents;
    } else if (errno != EINTR) {
      fail("cannot read", file);
    }
  }
}

void replace(const fs::path& file, std::string_view contents) {
  fs::path fresh = file;
  fresh += ".new";
  ::unlink(fresh.c_str());  // left by a process that died while writing it
  Descriptor out(open_file(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, posix_files::kOwnerOnly));
  if (out.get() < 0) {
    fail("cannot make", fresh);
  }
  const auto give_up = [&](const std::string& what) {
    const int error = errno;
    ::unlink(fresh.c_str());
    fail(what, fresh, error);
  };
  // The file keeps its permissions, and its owner where the system lets
  // the owner be kept (for root, or the owner itself).
  struct stat old {};
  if (::stat(file.c_str(), &old) == 0) {
    const int owner_kept = ::fchown(out.get(), old.st_uid, old.st_gid);
    static_cast<void>(owner_kept);
    if (::fchmod(out.get(), old.st_mode & 07777) != 0) {
      give_up("cannot set the permissions of");
    }
  }
  while (!contents.empty()) {
    const ssize_t written = ::write(out.get(), contents.data(), contents.size());
    if (written < 0 && errno != EINTR) {
      give_up("cannot write");
    }
    contents.remove_prefix(written > 0 ? static_cast<std::size_t>(written) : 0);
  }
  if (::close(out.release()) != 0) {
    give_up("cannot write");
  }
  if (::rename(fresh.c_str(), file.c_str()) != 0) {
    give_up("cannot rename");
  }
}

}  // namespace virtual_device::state_file
