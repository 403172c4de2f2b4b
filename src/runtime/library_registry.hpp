#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/platform.hpp"

namespace orvelapi::runtime {

// Vendor libraries by exact file name. A library stays loaded for the life
// of the process once found; a failed load is retried on the next call, so a
// library installed later is picked up without restarting the host.
class LibraryRegistry {
 public:
  static LibraryRegistry& process_wide();

  // nullptr when the library cannot be loaded; `error` then says why.
  platform::LibraryHandle handle(std::string_view file_name, std::string& error);

  // Remembers that a call into the library crashed, and how. Its own state
  // may be corrupt from then on, so it is never called again in this
  // process; it stays loaded, since unloading would run its code too. The
  // first crash is the one kept.
  void mark_crashed(std::string_view file_name, std::string_view how);
  // How the library crashed, when it did earlier in this process.
  std::optional<std::string> crash(std::string_view file_name) const;

 private:
  std::mutex mutex_;
  std::map<std::string, platform::LibraryHandle, std::less<>> loaded_;

  // Apart from the loading, which may take long; and not even locked while
  // no library has crashed, which is the rule.
  mutable std::mutex crashed_mutex_;
  std::map<std::string, std::string, std::less<>> crashed_;
  std::atomic<bool> any_crashed_{false};
};

}  // namespace orvelapi::runtime
