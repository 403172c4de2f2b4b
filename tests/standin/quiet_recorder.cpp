// Vendor stand-ins that only answer: the same exports as the recording
// stand-ins, for the benchmarks, which measure the bridge rather than the
// recording, and for the tests that load and free the bridge over and over,
// which measure what the bridge leaves behind.

#include "recorder.hpp"

namespace standin {

Call::Call(const char* /*export_name*/) {}
void Call::buf(char* /*buffer*/) {}
void Call::int32(std::int32_t /*value*/) {}
void Call::int32_ref(std::int32_t* /*value*/) {}
void Call::int16(std::int16_t /*value*/) {}
void Call::int16_ref(std::int16_t* /*value*/) {}
void Call::finish() {}

std::int32_t Call::number() {
  return 1;
}

const char* Call::text() {
  return "123456|06000|0000|Emitido com sucesso + conteudo notas.|";
}

}  // namespace standin

#if defined(_WIN32)
#include <windows.h>

// Declared by no header: frees the emergency pool for exceptions that the
// static C++ runtime allocates when the DLL is loaded, so that loading and
// freeing the stand-in leaves nothing behind, as orvelapi does.
namespace __gnu_cxx {
void __freeres() noexcept;
}  // namespace __gnu_cxx

extern "C" BOOL WINAPI DllMain(HINSTANCE /*instance*/, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
    __gnu_cxx::__freeres();
  }
  return TRUE;
}
#endif
