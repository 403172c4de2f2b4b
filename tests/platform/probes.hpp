#pragma once

// What the tests of the process seam look at from outside it: handles and
// file descriptors, and whether a process still runs.

#include <chrono>
#include <cstdint>
#include <string>

namespace probes {

// A file opened for writing, its handle (its descriptor on POSIX)
// inheritable by every child started without a list of handles to pass.
class InheritableFile {
 public:
  explicit InheritableFile(const std::string& path);
  ~InheritableFile();
  InheritableFile(const InheritableFile&) = delete;
  InheritableFile& operator=(const InheritableFile&) = delete;
  bool is_open() const;
  std::uintptr_t value() const { return value_; }

 private:
  std::uintptr_t value_;
};

// Whether `value` is an open handle (descriptor) of this process to the
// file at `path`.
bool is_handle_of(std::uintptr_t value, const std::string& path);

// Opens `path` for reading and leaves it open; 0 when it cannot.
std::uintptr_t open_for_reading(const std::string& path);

// Whether the process `id` has ended (or is a zombie) by `deadline`.
bool ended_by(std::uint64_t id, std::chrono::steady_clock::time_point deadline);

}  // namespace probes
