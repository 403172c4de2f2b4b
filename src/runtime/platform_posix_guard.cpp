#include "runtime/platform.hpp"

namespace orvelapi::runtime::platform {

// A fault in vendor code raises a signal, and what a signal means is the
// host's to decide: a library taking SIGSEGV or SIGFPE over would change
// the whole process's handling behind the host's back.
std::optional<Fault> call_guarded(void (*body)(void*), void* context) {
  body(context);
  return std::nullopt;
}

}  // namespace orvelapi::runtime::platform
