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

#include "state_file.hpp"

namespace virtual_device::state_file {
namespace {

namespace fs = std::filesystem;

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

// flock, not fcntl: a flock lock belongs to its open file, so it also keeps
// apart two device libraries of one process, which open the file each on
// their own; fcntl's belong to the process. Tried rather than waited for,
// so that the wait can end.
Lock::Lock(const fs::path& file, std::chrono::steady_clock::time_point deadline) {
  // Never through a link: one planted in a shared folder would have the
  // file made wherever it points.
  Descriptor lock(open_file(file, O_RDWR | O_CREAT | O_NOFOLLOW, 0666));
  if (lock.get() < 0) {
    fail("cannot open the lock", file);
  }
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
  const Descriptor state(open_file(file, O_RDWR));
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
  Descriptor out(open_file(fresh, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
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
