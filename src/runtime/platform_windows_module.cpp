// The load and unload notifications of orvelapi.dll. Only the DLL links
// this file: a program linking the bridge's code must not announce itself.
#include <windows.h>

#include "runtime/lifecycle.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    orvelapi::runtime::on_process_attach();
  } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    // Only when unloaded by FreeLibrary: at process exit the other threads
    // are already gone, possibly holding the log's lock.
    orvelapi::runtime::on_process_detach();
  }
  return TRUE;
}
