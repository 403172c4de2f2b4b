// The guard around a call into vendor code, in the 32-bit vendor host.
//
// 32-bit Windows finds exception handlers through a chain of records on the
// stack rather than through unwind tables, which the 64-bit guard is written
// for. The 32-bit build is only ever the vendor host, where a fault ends the
// host's process: the calling orvelapi then ends the call, logs how the host
// ended and starts a fresh one. So the call runs without a guard here.
#include "platform/platform.hpp"

namespace orvelapi::runtime::platform {

std::optional<Fault> call_guarded(void (*body)(void*), void* context) {
  body(context);
  return std::nullopt;
}

}  // namespace orvelapi::runtime::platform
