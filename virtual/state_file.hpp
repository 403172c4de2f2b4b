#pragma once

// How the devices' state file is locked, read and written: what differs
// between Windows and POSIX, implemented once in state_file_windows.cpp and
// once in state_file_posix.cpp. Every failure throws, so that the call
// answers the device's error.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace virtual_device::state_file {

// The folder of the default state file: one that only this user can change.
// On Windows the user's temporary folder; on POSIX, orvelapi-<user id> in the
// temporary folder, made when missing, and refused when it is not a folder of
// this user's that others cannot write to.
std::filesystem::path private_folder();

// The file that ORVELAPI_VIRTUAL_STATE names, as the state is kept in it: a
// link is followed, so that the lock and the new file that replaces the
// state lie beside the file itself, but only a link that this user (or the
// system) made. Throws for another user's link, or when the file's folder
// is shared with other users and is not this user's (POSIX).
std::filesystem::path chosen_state_file(const std::filesystem::path& named);

// `folder`, made when missing (owner-only on POSIX), for files of this
// user's. Throws when it cannot be made, or on POSIX when it is shared with
// other users and is not this user's.
void make_own_folder(const std::filesystem::path& folder);

// Appends `bytes` to `file`, made when missing; or writes `file` anew.
// New files are the user's alone (0600 on POSIX; on Windows the folder's
// permissions, which a user's own folders keep to the user), and on POSIX
// a link in the file's place is never followed. Throws when the file
// cannot be written.
void append_to(const std::filesystem::path& file, std::string_view bytes);
void write_anew(const std::filesystem::path& file, std::string_view bytes);

// An exclusive lock on `file` (made when missing) between every thread and
// process that takes it. The system lets go of it when its process dies, so
// a process killed at any point leaves no lock behind.
class Lock {
 public:
  // Waits for the lock until `deadline`.
  Lock(const std::filesystem::path& file, std::chrono::steady_clock::time_point deadline);
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  std::intptr_t handle_;
};

// What `file` holds; nullopt when there is no such file. Throws when it is
// there but cannot be both read and written: a folder, a read-only file,
// another user's.
std::optional<std::string> read(const std::filesystem::path& file);

// Replaces `file` with `contents` in one step: `contents` is written whole
// to a file beside it first, which then takes its name. A reader sees the
// old contents or the new, never part of them, and a process that dies on
// the way leaves the old.
void replace(const std::filesystem::path& file, std::string_view contents);

}  // namespace virtual_device::state_file
