#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "loading/load_diagnosis.hpp"
#include "platform/platform.hpp"

namespace orvelapi::runtime {

class Log;

// Vendor libraries by exact file name. A library stays loaded once found,
// until orvelapi itself is freed. A failed load is remembered, with its
// reason, for kFailureKept or until the file found for it changes,
// whichever comes first: a till that keeps calling a missing or broken
// library does not search for it and read its files on every call, and a
// library installed or mended later is picked up without restarting the
// host.
class LibraryRegistry {
 public:
  static constexpr std::chrono::seconds kFailureKept{5};

  // Built when orvelapi is loaded and never destroyed: at process exit,
  // other threads may still be calling. release_libraries() gives back what
  // it holds. Not a function-local static: in the static Windows runtime,
  // the first use of one takes a lock, a thread-local slot and handles from
  // the threads library, which freeing orvelapi never gives back.
  static LibraryRegistry& process_wide();

  // nullptr when the library cannot be loaded; `failure` then says why, as
  // a call's reason. A file whose headers the system loader would fault on
  // is refused before it sees it.
  platform::LibraryHandle handle(std::string_view file_name, LoadFailure& failure);

  // Remembers that a call into the library crashed, and how. Its own state
  // may be corrupt from then on, so it is never called again in this
  // process; it stays loaded, since unloading would run its code too. The
  // first crash is the one kept.
  void mark_crashed(std::string_view file_name, std::string_view how);
  // How the library crashed, when it did earlier in this process.
  std::optional<std::string> crash(std::string_view file_name) const;

  // Frees every library loaded, but those that crashed, and forgets them
  // and every failed load; writes what it did to `log`. For when orvelapi
  // is freed, so that the devices they drive are released with it.
  void release_libraries(const Log& log);

 private:
  struct Failure {
    LoadFailure reason;
    std::chrono::steady_clock::time_point when;
    std::string file;  // the file found for it; empty when none was
    std::optional<platform::FileStamp> stamp;
  };
  static bool still_holds(const Failure& failure);
  // Searches, checks and loads; called with mutex_ held.
  static platform::LibraryHandle load(std::string_view file_name, Failure& failure);

  platform::Mutex mutex_;
  std::map<std::string, platform::LibraryHandle, std::less<>> loaded_;
  std::map<std::string, Failure, std::less<>> failed_;

  // Apart from the loading, which may take long; and not even locked while
  // no library has crashed, which is the rule.
  mutable platform::Mutex crashed_mutex_;
  std::map<std::string, std::string, std::less<>> crashed_;
  std::atomic<bool> any_crashed_{false};
};

}  // namespace orvelapi::runtime
