#pragma once

// POSIX only: the rules for the files that orvelapi and the virtual devices
// create (log, paper, state, lock), where another user may have planted a
// link. Behind platform_posix.cpp and the virtual devices' state_file_posix.cpp.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace orvelapi::runtime::platform::posix_files {

// New files are the user's alone: logs hold CPF numbers and sale XML.
inline constexpr mode_t kOwnerOnly = 0600;

// Why files must not be made in `folder`: a folder that other users may
// write to is used only when it is this user's own; empty when it may be
// used (or does not exist, so that the open fails by itself).
inline std::string shared_folder_problem(const std::string& folder) {
  struct stat info {};
  if (::stat(folder.empty() ? "." : folder.c_str(), &info) != 0) {
    return {};
  }
  if (info.st_uid != ::geteuid() && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "the folder " + folder + " is shared with other users and is not this user's";
  }
  return {};
}

inline std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A link that this user or the system (root) made is one the user chose;
// another user's, planted in a shared folder, is not followed.
inline bool expected_link(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode) && (info.st_uid == ::geteuid() || info.st_uid == 0);
}

// open(2) of a file that may be created, in a folder that may be used, and
// through a final link only when `links` allows and the link is expected.
// Never waits for a FIFO's reader. -1 with errno set, and `why` in words,
// when refused or failed.
inline int open_created(const std::string& path, int flags, bool links, std::string& why) {
  if (why = shared_folder_problem(folder_of(path)); !why.empty()) {
    errno = EPERM;
    return -1;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, kOwnerOnly);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0 && errno == ELOOP && links && expected_link(path)) {
    do {
      fd = ::open(path.c_str(), flags | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, kOwnerOnly);
    } while (fd < 0 && errno == EINTR);
  } else if (fd < 0 && errno == ELOOP) {
    why = path + " is a link that another user made";
    return -1;
  }
  if (fd < 0) {
    why = path + ": " + std::string(std::strerror(errno));
  }
  return fd;
}

}  // namespace orvelapi::runtime::platform::posix_files
