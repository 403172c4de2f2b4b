#pragma once

#include <string>
#include <utility>

#include "loading/library_registry.hpp"
#include "runtime/log.hpp"
#include "runtime/message_box.hpp"
#include "runtime/reasons.hpp"
#include "text/scratch.hpp"

namespace orvelapi::marshal {

// What one call uses of the runtime.
struct Services {
  const runtime::Log& log;
  const runtime::MessageBoxes& message_boxes;
  runtime::LibraryRegistry& libraries;
  runtime::BlockCache* blocks = nullptr;  // none: every large block is fresh
  runtime::CallReport* report = nullptr;  // none: what went wrong is not kept
  // Bytes of guard area behind each output buffer, checked after the call;
  // 0: none (in-process, where the buffers may share the request's block).
  std::size_t buffer_guard = 0;
};

// Notes in the call's report what keeps the call from doing what it was
// asked, when the call keeps a report. `describe` makes the text. Memory
// running out while it does costs the text, never the call: the reply may
// already stand in the caller's buffer, which a failed call leaves alone.
template <typename Describe>
void note(const Services& services, runtime::Reason reason, Describe&& describe) noexcept {
  if (services.report == nullptr) {
    return;
  }
  try {
    services.report->note(reason, std::forward<Describe>(describe)());
  } catch (...) {
    services.report->note(reason, std::string());
  }
}

}  // namespace orvelapi::marshal
