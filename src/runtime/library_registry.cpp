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

void LibraryRegistry::mark_crashed(std::string_view file_name, std::string_view how) {
  const std::lock_guard lock(crashed_mutex_);
  crashed_.try_emplace(std::string(file_name), how);
  any_crashed_.store(true, std::memory_order_release);
}

std::optional<std::string> LibraryRegistry::crash(std::string_view file_name) const {
  if (!any_crashed_.load(std::memory_order_acquire)) {
    return std::nullopt;
  }
  const std::lock_guard lock(crashed_mutex_);
  if (const auto found = crashed_.find(file_name); found != crashed_.end()) {
    return found->second;
  }
  return std::nullopt;
}

}  // namespace orvelapi::runtime
