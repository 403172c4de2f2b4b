#pragma once

#include "runtime/library_registry.hpp"
#include "runtime/log.hpp"
#include "runtime/message_box.hpp"
#include "runtime/scratch.hpp"

namespace orvelapi::marshal {

// What one call uses of the runtime.
struct Services {
  const runtime::Log& log;
  const runtime::MessageBoxes& message_boxes;
  runtime::LibraryRegistry& libraries;
  runtime::BlockCache* blocks = nullptr;  // none: every large block is fresh
};

}  // namespace orvelapi::marshal
