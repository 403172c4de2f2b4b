#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/platform.hpp"

namespace orvelapi::runtime {

// Vendor libraries by exact file name. A library stays loaded for the life
// of the process once found. A failed load is remembered for
// kFailureKept, or until the file found for it changes, whichever comes
// first: a till that keeps calling a missing or broken library does not
// search for it and read its files on every call, and a library installed
// or mended later is picked up without restarting the host.
class LibraryRegistry {
 public:
  static constexpr std::chrono::seconds kFailureKept{5};

  static LibraryRegistry& process_wide();

  // nullptr when the library cannot be loaded; `error` then says why, and
  // with `explain` also what in its files keeps it from loading.
  platform::LibraryHandle handle(std::string_view file_name, std::string& error, bool explain = false);

  // Remembers that a call into the library crashed, and how. Its own state
  // may be corrupt from then on, so it is never called again in this
  // process; it stays loaded, since unloading would run its code too. The
  // first crash is the one kept.
  void mark_crashed(std::string_view file_name, std::string_view how);
  // How the library crashed, when it did earlier in this process.
  std::optional<std::string> crash(std::string_view file_name) const;

 private:
  struct Failure {
    std::string error;
    std::optional<std::string> cause;  // read from the files once asked for
    std::chrono::steady_clock::time_point when;
    std::string file;  // the file found for it; empty when none was
    std::optional<platform::FileStamp> stamp;
  };
  static bool still_holds(const Failure& failure);

  std::mutex mutex_;
  std::map<std::string, platform::LibraryHandle, std::less<>> loaded_;
  std::map<std::string, Failure, std::less<>> failed_;

  // Apart from the loading, which may take long; and not even locked while
  // no library has crashed, which is the rule.
  mutable std::mutex crashed_mutex_;
  std::map<std::string, std::string, std::less<>> crashed_;
  std::atomic<bool> any_crashed_{false};
};

}  // namespace orvelapi::runtime
