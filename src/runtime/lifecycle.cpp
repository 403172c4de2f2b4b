#include "runtime/lifecycle.hpp"

#include "runtime/log.hpp"

namespace orvelapi::runtime {

// Vendor libraries are deliberately left loaded on detach: freeing libraries
// from inside the loader's notification is unsafe on Windows, and the
// process is usually ending anyway.
void on_process_attach() {
  Log::from_environment().write("orvelapi attached");
}

void on_process_detach() {
  Log::from_environment().write("orvelapi detached");
}

}  // namespace orvelapi::runtime
