#pragma once

#include <map>
#include <mutex>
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

 private:
  std::mutex mutex_;
  std::map<std::string, platform::LibraryHandle, std::less<>> loaded_;
};

}  // namespace orvelapi::runtime
