// The benchmarks' vendor stand-ins: the same exports as the tests' recording
// stand-ins, but they only answer, so that a benchmark measures the bridge
// rather than the recording.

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
