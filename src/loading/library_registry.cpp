#include "loading/library_registry.hpp"

#include <mutex>

#include "runtime/log.hpp"

namespace orvelapi::runtime {
namespace {

// Storage that is built with the module and never destroyed.
union ProcessWideRegistry {
  ProcessWideRegistry() : registry() {}
  ~ProcessWideRegistry() {}  // NOLINT(modernize-use-equals-default): a union's member is never destroyed by default
  ProcessWideRegistry(const ProcessWideRegistry&) = delete;
  ProcessWideRegistry& operator=(const ProcessWideRegistry&) = delete;
  LibraryRegistry registry;
};
ProcessWideRegistry process_wide_registry;

}  // namespace

LibraryRegistry& LibraryRegistry::process_wide() {
  return process_wide_registry.registry;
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

void LibraryRegistry::release_libraries(const Log& log) {
  const std::lock_guard lock(mutex_);
  for (const auto& [file_name, library] : loaded_) {
    if (crash(file_name)) {
      log.write("vendor library " + file_name + " left loaded: it crashed earlier");
    } else {
      platform::free_library(library);
      log.write("vendor library " + file_name + " freed");
    }
  }
  loaded_.clear();
  const std::lock_guard crashed_lock(crashed_mutex_);
  crashed_.clear();
}

}  // namespace orvelapi::runtime
