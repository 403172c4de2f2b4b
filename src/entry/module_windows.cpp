// The load and unload notifications of orvelapi.dll, and what the static C++
// runtime inside it needs so that loading and freeing the DLL any number of
// times leaves nothing behind. Only the DLL links this file: a program
// linking the bridge's code must not announce itself, and keeps its runtime's
// own ways.
#include <windows.h>

#include <cstdlib>
#include <exception>

#include "isolation/host_client.hpp"
#include "runtime/lifecycle.hpp"

// Frees the emergency pool that the static C++ runtime allocates when the
// DLL is loaded, for exceptions thrown while memory runs out (about 73 KiB).
// Declared by no header.
namespace __gnu_cxx {       // NOLINT(bugprone-reserved-identifier,cert-dcl58-cpp)
void __freeres() noexcept;  // NOLINT(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
}  // namespace __gnu_cxx

namespace {

// Each thread's record of the C++ exceptions it is handling, which the
// runtime reaches through __cxa_get_globals on every throw and catch. The
// static runtime keeps it in emulated thread-local storage, which takes a
// thread-local slot of the process and a record of each thread from the
// threads library and never gives them back when the DLL is freed: a host
// that loaded and freed orvelapi around each call ran out of slots after
// about a thousand cycles. Here the records live in a fiber-local slot
// taken when the DLL is loaded. A thread that ends frees its own record;
// giving the slot back when the DLL is freed frees every thread's.
struct ExceptionGlobals {
  // The Itanium C++ ABI's layout: the exceptions being handled, innermost
  // first, and how many are thrown but not yet caught.
  void* caught_exceptions;
  unsigned int uncaught_exceptions;
};

DWORD exception_globals_slot = FLS_OUT_OF_INDEXES;

void WINAPI free_exception_globals(void* record) {
  std::free(record);
}

ExceptionGlobals* this_threads_exception_globals() noexcept {
  auto* record = static_cast<ExceptionGlobals*>(FlsGetValue(exception_globals_slot));
  if (record == nullptr) {
    record = static_cast<ExceptionGlobals*>(std::calloc(1, sizeof(ExceptionGlobals)));
    if (record == nullptr || FlsSetValue(exception_globals_slot, record) == FALSE) {
      // Nowhere to keep the exception: what the runtime itself does then.
      std::terminate();
    }
  }
  return record;
}

}  // namespace

// The runtime's entry points, by their ABI names; the runtime's own
// definitions are then not linked.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" ExceptionGlobals* __cxa_get_globals() noexcept {
  return this_threads_exception_globals();
}

extern "C" ExceptionGlobals* __cxa_get_globals_fast() noexcept {
  return this_threads_exception_globals();
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    exception_globals_slot = FlsAlloc(free_exception_globals);
    if (exception_globals_slot == FLS_OUT_OF_INDEXES) {
      return FALSE;
    }
    orvelapi::runtime::on_process_attach();
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // Only when freed by FreeLibrary. At process exit the other threads are
    // already gone, possibly holding the log's lock or inside a vendor
    // library, and other DLLs may already be detached: nothing is freed.
    orvelapi::runtime::on_unload();
    orvelapi::isolation::end_hosts(orvelapi::runtime::Log::from_environment());
    orvelapi::isolation::forget_routes();
    if (exception_globals_slot != FLS_OUT_OF_INDEXES) {
      FlsFree(exception_globals_slot);
    }
    __gnu_cxx::__freeres();
  }
  return TRUE;
}
