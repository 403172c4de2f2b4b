#pragma once

#include "runtime/library_registry.hpp"
#include "runtime/log.hpp"
#include "runtime/message_box.hpp"
#include "runtime/reasons.hpp"
#include "runtime/scratch.hpp"

namespace orvelapi::marshal {

// What one call uses of the runtime.
struct Services {
  const runtime::Log& log;
  const runtime::MessageBoxes& message_boxes;
  runtime::LibraryRegistry& libraries;
  runtime::BlockCache* blocks = nullptr;  // none: every large block is fresh
  runtime::CallReport* report = nullptr;  // none: what went wrong is not kept
};

// Notes in the call's report what keeps the call from doing what it was
// asked, when the call keeps a report.
inline void note(const Services& services, runtime::Reason reason, std::string text) {
  if (services.report != nullptr) {
    services.report->note(reason, std::move(text));
  }
}

}  // namespace orvelapi::marshal
