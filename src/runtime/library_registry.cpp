#include "runtime/library_registry.hpp"

#include "runtime/load_diagnosis.hpp"

namespace orvelapi::runtime {

LibraryRegistry& LibraryRegistry::process_wide() {
  static LibraryRegistry registry;
  return registry;
}

bool LibraryRegistry::still_holds(const Failure& failure) {
  return std::chrono::steady_clock::now() - failure.when < kFailureKept &&
         (failure.file.empty() || platform::file_stamp(failure.file) == failure.stamp);
}

platform::LibraryHandle LibraryRegistry::handle(std::string_view file_name, std::string& error, bool explain) {
  const std::lock_guard lock(mutex_);
  if (const auto found = loaded_.find(file_name); found != loaded_.end()) {
    return found->second;
  }
  auto failed = failed_.find(file_name);
  if (failed == failed_.end() || !still_holds(failed->second)) {
    Failure failure;
    failure.when = std::chrono::steady_clock::now();
    failure.file = platform::find_library(file_name, failure.error);
    if (!failure.file.empty()) {
      failure.stamp = platform::file_stamp(failure.file);
      failure.error = refusal_before_loading(failure.file);
      if (!failure.error.empty()) {
        failure.cause = std::string();  // the refusal says it already
      } else {
        if (platform::LibraryHandle library = platform::load_library_file(failure.file, failure.error)) {
          failed_.erase(std::string(file_name));
          loaded_.emplace(std::string(file_name), library);
          return library;
        }
      }
    }
    failed = failed_.insert_or_assign(std::string(file_name), std::move(failure)).first;
  }
  Failure& failure = failed->second;
  if (explain && !failure.cause) {
    failure.cause = explain_load_failure(file_name);
  }
  error = failure.error + (failure.cause && !failure.cause->empty() ? "; " + *failure.cause : "");
  return nullptr;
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
