// Throughput of the request path. Run from the build folder so that the
// stand-in vendor libraries are found beside the binary.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "entry/request.hpp"
#include "marshal/protocol.hpp"
#include "runtime/base64.hpp"

namespace {

using namespace orvelapi;

const std::string kDelimiter(marshal::kFieldDelimiter);
const std::string kEnd(marshal::kEndMarker);

struct Quiet {
  runtime::Log log;
  runtime::MessageBoxes boxes{runtime::MessageBoxes::Mode::none};
  marshal::Services services{log, boxes, runtime::LibraryRegistry::process_wide()};
};

void run_request(benchmark::State& state, const std::string& request) {
  Quiet quiet;
  const std::string encoded = runtime::base64::encode(request);
  for (auto _ : state) {
    benchmark::DoNotOptimize(entry::handle_request(encoded, 4096, quiet.services));
  }
}

void VersionRequest(benchmark::State& state) {
  run_request(state, "999" + kEnd);
}
BENCHMARK(VersionRequest);

// One buffer argument through the whole round trip, against the stand-in.
void SerialNumberQuery(benchmark::State& state) {
  run_request(state, "2" + kDelimiter + "Bematech_FI_NumeroSerieMFD" + kDelimiter + std::string(20, ' ') + kEnd);
}
BENCHMARK(SerialNumberQuery);

// The widest row: 21 buffers, matched last but four in the table.
void TwentyOneBuffers(benchmark::State& state) {
  std::string request = "2" + kDelimiter + "BemaGeraRegistrosTipoE";
  for (int field = 3; field <= 23; ++field) {
    request += kDelimiter + "value of field " + std::to_string(field);
  }
  run_request(state, request + kEnd);
}
BENCHMARK(TwentyOneBuffers);

// Replying to an unserved code streams the reply buffer's zeros: time grows
// with the reply size, memory does not.
void UnservedCodeReply(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<char> out(size);
  for (auto _ : state) {
    runtime::base64::BoundedEncoder encoder(out);
    encoder.put_zeros(size);
    benchmark::DoNotOptimize(encoder.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
}
BENCHMARK(UnservedCodeReply)->Arg(4096)->Arg(1 << 20);

void Base64Decode(benchmark::State& state) {
  const std::string text = runtime::base64::encode(std::string(static_cast<std::size_t>(state.range(0)), 'x'));
  for (auto _ : state) {
    benchmark::DoNotOptimize(runtime::base64::decode(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(Base64Decode)->Arg(64)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
