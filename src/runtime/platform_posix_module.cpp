// The load and unload notifications of liborvelapi.so. Only the library
// links this file: a program linking the bridge's code must not announce
// itself.
#include "runtime/lifecycle.hpp"

namespace {

__attribute__((constructor)) void on_load() {
  orvelapi::runtime::on_process_attach();
}
__attribute__((destructor)) void on_unload() {
  orvelapi::runtime::on_process_detach();
}

}  // namespace
