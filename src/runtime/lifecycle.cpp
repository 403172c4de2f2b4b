#include "runtime/lifecycle.hpp"

#include "loading/library_registry.hpp"
#include "runtime/log.hpp"

namespace orvelapi::runtime {

void on_process_attach() {
  Log::from_environment().write("orvelapi attached");
}

void on_unload() {
  const Log log = Log::from_environment();
  log.write("orvelapi detached");
  LibraryRegistry::process_wide().release_libraries(log);
}

}  // namespace orvelapi::runtime
