/*
 * Keeps one registry per process of vendor libraries, mapping each file name either to a loaded
 * handle or to a remembered failure. handle() serializes lookups under mutex_, answering from
 * loaded_, or from failed_ while that failure still holds, and otherwise searches and loads anew.
 * Crashes are kept apart under crashed_mutex_, and an atomic flag lets crash() skip that lock
 * until some crash is marked. release_libraries frees the loaded libraries that never crashed and
 * then forgets all three maps.
 */
#include "loading/library_registry.hpp"

#include <mutex>
#include <utility>

#include "platform/never_destroyed.hpp"
#include "runtime/log.hpp"

namespace orvelapi::runtime {
namespace {

platform::NeverDestroyed<LibraryRegistry> process_wide_registry;

}  // namespace

LibraryRegistry& LibraryRegistry::process_wide() {
  return process_wide_registry.get();
}

// A failure stands for kFailureKept after it happened, and only while the found file's stamp is
// unchanged; when no file was found, its age alone decides.
bool LibraryRegistry::still_holds(const Failure& failure) {
  return std::chrono::steady_clock::now() - failure.when < kFailureKept &&
         (failure.file.empty() || platform::file_stamp(failure.file) == failure.stamp);
}

// The file's stamp is taken before loading, so a later change to the file ends the failure's hold.
platform::LibraryHandle LibraryRegistry::load(std::string_view file_name, Failure& failure) {
  failure.when = std::chrono::steady_clock::now();
  std::string error;
  failure.file = platform::find_library(file_name, error);
  if (!failure.file.empty()) {
    failure.stamp = platform::file_stamp(failure.file);
    if (std::optional<LoadFailure> refusal = refusal_before_loading(failure.file)) {
      failure.reason = std::move(*refusal);
      return nullptr;
    }
    if (platform::LibraryHandle library = platform::load_library_file(failure.file, error)) {
      return library;
    }
  }
  // Reached when no file was found or loading it failed; error then holds that step's message.
  failure.reason = classify_load_failure(file_name, error);
  return nullptr;
}

platform::LibraryHandle LibraryRegistry::handle(std::string_view file_name, LoadFailure& failure) {
  const std::lock_guard lock(mutex_);
  if (const auto found = loaded_.find(file_name); found != loaded_.end()) {
    return found->second;
  }
  // Threads calling a broken library wait here for one search and one
  // diagnosis, then all answer from what it found.
  auto failed = failed_.find(file_name);
  if (failed == failed_.end() || !still_holds(failed->second)) {
    // Starts as Reason::done with no file; load fills in the rest.
    Failure fresh{{Reason::done, {}}, {}, {}, std::nullopt};
    if (platform::LibraryHandle library = load(file_name, fresh)) {
      if (failed != failed_.end()) {
        failed_.erase(failed);
      }
      loaded_.emplace(std::string(file_name), library);
      return library;
    }
    failed = failed_.insert_or_assign(std::string(file_name), std::move(fresh)).first;
  }
  failure = failed->second.reason;
  return nullptr;
}

void LibraryRegistry::mark_crashed(std::string_view file_name, std::string_view how) {
  const std::lock_guard lock(crashed_mutex_);
  // try_emplace keeps the first description given for a name; later marks leave it unchanged.
  crashed_.try_emplace(std::string(file_name), how);
  any_crashed_.store(true, std::memory_order_release);
}

std::optional<std::string> LibraryRegistry::crash(std::string_view file_name) const {
  // Pairs with the release store in mark_crashed, so a set flag means the map entry is visible.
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
    // Takes crashed_mutex_ while mutex_ is held, the same order used at the end of this method; a
    // crashed library stays loaded even though its handle is dropped.
    if (crash(file_name)) {
      log.write("vendor library " + file_name + " left loaded: it crashed earlier");
    } else {
      platform::free_library(library);
      log.write("vendor library " + file_name + " freed");
    }
  }
  loaded_.clear();
  failed_.clear();
  const std::lock_guard crashed_lock(crashed_mutex_);
  crashed_.clear();
}

}  // namespace orvelapi::runtime
