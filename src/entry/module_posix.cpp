// The load and unload notifications of liborvelapi.so. Only the library
// links this file: a program linking the bridge's code must not announce
// itself.
#include "isolation/host_client.hpp"
#include "runtime/lifecycle.hpp"

namespace {

__attribute__((constructor)) void on_load() {
  orvelapi::runtime::on_process_attach();
}

// Runs on dlclose and at exit alike: the dynamic loader tells a library
// neither apart, and its destructor gets no argument. Freeing the vendor
// libraries is sound in both. At exit, before running any destructor, the
// loader raises the reference count of every library still loaded, so that
// a dlclose from a destructor lowers a count and unmaps nothing, and it runs
// each library's destructors at most once: a vendor library that another
// thread is still calling stays mapped until the process is gone.
__attribute__((destructor)) void on_unload() {
  orvelapi::runtime::on_unload();
  orvelapi::isolation::end_hosts(orvelapi::runtime::Log::from_environment());
  orvelapi::isolation::forget_routes();
}

}  // namespace
