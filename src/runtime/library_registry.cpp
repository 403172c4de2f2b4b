#include "runtime/library_registry.hpp"

namespace orvelapi::runtime {

LibraryRegistry& LibraryRegistry::process_wide() {
  static LibraryRegistry registry;
  return registry;
}

platform::LibraryHandle LibraryRegistry::handle(std::string_view file_name, std::string& error) {
  const std::lock_guard lock(mutex_);
  if (const auto found = loaded_.find(file_name); found != loaded_.end()) {
    return found->second;
  }
  platform::LibraryHandle library = platform::load_library(file_name, error);
  if (library != nullptr) {
    loaded_.emplace(std::string(file_name), library);
  }
  return library;
}

}  // namespace orvelapi::runtime
