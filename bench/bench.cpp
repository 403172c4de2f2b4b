// The bridge's costs beside their floors. Runs from the bench folder, where
// the bridge and the quiet stand-ins lie beside the binary:
//   small/*    one small request through ExecInClientDLL and by hand
//   sale/*     a SAT sale of 1 and 16 MB: time, and peak heap per document byte;
//              beside it the same sale in a fresh block each time, the base64
//              work alone and a plain copy of the request
//   row/*      finding and calling the first and the last row of the largest table
//   outlen/*   peak heap does not grow with the reply buffer
//   base64/*   the codec alone
//   channel/*  a bare round trip to an echoing child over the vendor host's
//              kind of channel: 100 bytes, and 1 MiB each way
//   stack/*    the stack high-water mark of each path of a call, on a thread
//              whose stack is painted beforehand (its budget is 16 KiB)

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "stack_use.hpp"
#include "text/base64.hpp"
#include "text/text.hpp"
#include "vendors/libraries.hpp"
#include "workload.hpp"

namespace {

namespace base64 = orvelapi::runtime::base64;

constexpr std::size_t kMegabyte = std::size_t{1} << 20;

double min_of(const std::vector<double>& values) {
  return *std::min_element(values.begin(), values.end());
}

// The heap held at the peak of one call, beyond what was in use before it.
// `settle` runs between a first call, which loads the vendor library, and
// the measured one.
template <typename Call, typename Settle>
double peak_heap_of(Call call, Settle settle) {
  call();
  settle();
  bench::allocations::start();
  call();
  bench::allocations::stop();
  return static_cast<double>(bench::allocations::peak());
}

void exec_request(benchmark::State& state, const std::string& request, int out_length) {
  const bench::ExecFunction exec = bench::load_bridge();
  std::vector<char> out(static_cast<std::size_t>(out_length));
  const auto call = [&] { return exec(0, request.c_str(), out.data(), out_length); };
  // A small call lets go of the large block the bridge keeps between calls,
  // so that the measured call counts its own block.
  const std::string small = bench::encode_request({"999"});
  const auto let_go = [&] { exec(0, small.c_str(), out.data(), out_length); };
  state.counters["peak_heap"] = peak_heap_of(call, let_go);
  for (auto _ : state) {
    benchmark::DoNotOptimize(call());
  }
}

void small_bridge(benchmark::State& state) {
  exec_request(state, bench::small_request(), bench::kSmallReplyLength);
}

void small_floor(benchmark::State& state) {
  const bench::SmallFloor floor;
  const std::string request = bench::small_request();
  std::vector<char> out(bench::kSmallReplyLength);
  const auto call = [&] { return floor.run(request, out.data(), bench::kSmallReplyLength); };
  state.counters["peak_heap"] = peak_heap_of(call, [] {});
  for (auto _ : state) {
    benchmark::DoNotOptimize(call());
  }
}

void sale_bridge(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * kMegabyte;
  exec_request(state, bench::sale_request(size), 1024);
  state.counters["peak_heap_per_document_byte"] = state.counters["peak_heap"] / static_cast<double>(size);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// The same sale, with a small call letting go of the kept block before
// each one, outside the timing: every sale takes fresh pages, as without the
// kept block.
void sale_fresh_block(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * kMegabyte;
  const bench::ExecFunction exec = bench::load_bridge();
  const std::string request = bench::sale_request(size);
  const std::string small = bench::encode_request({"999"});
  std::vector<char> out(1024);
  const int out_length = static_cast<int>(out.size());
  exec(0, request.c_str(), out.data(), out_length);  // loads the vendor library
  for (auto _ : state) {
    state.PauseTiming();
    exec(0, small.c_str(), out.data(), out_length);
    state.ResumeTiming();
    benchmark::DoNotOptimize(exec(0, request.c_str(), out.data(), out_length));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void sale_floor(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * kMegabyte;
  const std::string request = bench::sale_request(size);
  bench::SaleFloor floor(request);
  // The least the bridge must hold: the export's buffers, as large as the
  // base64 text of their fields.
  state.counters["peak_heap_per_document_byte"] =
      static_cast<double>(base64::encoded_size(size) + base64::encoded_size(8) + 2) / static_cast<double>(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(floor.run(request));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// Copying the sale request once: how the machine itself scales from a size
// that stays in the cache to one that does not.
void sale_copy(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0)) * kMegabyte;
  const std::string request = bench::sale_request(size);
  std::string copy(request.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), request.data(), request.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

const orvelapi::marshal::Library& epson() {
  for (const orvelapi::marshal::Library* library : orvelapi::vendors::served_libraries()) {
    if (library->code == "1") {
      return *library;
    }
  }
  throw std::logic_error("no Epson table");
}

std::string row_name(bool last) {
  const auto& rows = epson().rows;
  return std::string(last ? rows.back().request : rows.front().request);
}

void row_find(benchmark::State& state) {
  const std::string name = orvelapi::runtime::upper(row_name(state.range(0) != 0));
  const orvelapi::marshal::Library& library = epson();
  for (auto _ : state) {
    benchmark::DoNotOptimize(library.find(name));
  }
}

void row_call(benchmark::State& state) {
  exec_request(state, bench::encode_request({"1", row_name(state.range(0) != 0)}), bench::kSmallReplyLength);
}

void outlen_small(benchmark::State& state) {
  exec_request(state, bench::small_request(), static_cast<int>(state.range(0)));
}

void outlen_unserved(benchmark::State& state) {
  exec_request(state, bench::encode_request({"5", "Anything"}), static_cast<int>(state.range(0)));
}

void version_request(benchmark::State& state) {
  exec_request(state, bench::encode_request({"999"}), bench::kSmallReplyLength);
}

// The widest row: 21 buffers.
void twenty_one_buffers(benchmark::State& state) {
  std::vector<std::string> fields = {"2", "BemaGeraRegistrosTipoE"};
  for (int field = 3; field <= 23; ++field) {
    fields.push_back("value of field " + std::to_string(field));
  }
  exec_request(state, bench::encode_request(fields), 4096);
}

void base64_decode(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string text = base64::encode(std::string(size, 'x'));
  std::string bytes(size, '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(base64::decode_into(text, bytes));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void base64_encode(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string bytes(size, 'x');
  std::string text(base64::encoded_size(size), '\0');
  for (auto _ : state) {
    base64::BoundedEncoder encoder(text);
    encoder.put(bytes);
    benchmark::DoNotOptimize(encoder.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

// A setting of the process for the life of the object.
class Setting {
 public:
  Setting(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
  ~Setting() { ::unsetenv(name_); }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  const char* name_;
};

// The deepest stack that the call of these fields used, its first call
// (which loads the vendor library) included. With `logged`, the log is on;
// message boxes go to standard error.
void stack_of(benchmark::State& state, const std::vector<std::string>& fields, bool logged) {
  namespace fs = std::filesystem;
  const fs::path scratch = fs::temp_directory_path() / "orvelapi-bench-stack";
  fs::create_directories(scratch);
  // A DarumaFrameWork.dll that is no library, in a vendor folder of its own:
  // its load fails and the failure is diagnosed.
  std::ofstream(scratch / "DarumaFrameWork.dll") << std::string(100000, 'x');
  const Setting boxes("ORVELAPI_MSGBOX", "stderr");
  const Setting vendor_folder("ORVELAPI_DLL_PATH", scratch.string());
  std::optional<Setting> log;
  if (logged) {
    log.emplace("ORVELAPI_LOG", (scratch / "orvelapi.log").string());
  }
  const bench::ExecFunction exec = bench::load_bridge();
  const std::string request = bench::encode_request(fields);
  std::size_t most = 0;
  for (auto _ : state) {
    most = std::max(most, stack_use::stack_of_call(exec, request).bytes);
  }
  state.counters["stack_bytes"] = static_cast<double>(most);
  fs::remove_all(scratch);
}

// Many short repetitions, so that the least disturbed one can be compared
// on a busy machine.
// The bare round trip over the vendor host's kind of channel, to an echoing
// child: wall-clock time, since the child's share of the work is in
// another process.
void channel_round_trip(benchmark::State& state) {
  static bench::EchoChild echo;
  const std::vector<std::uint8_t> message(static_cast<std::size_t>(state.range(0)), 0x41);
  std::vector<std::uint8_t> answer;
  for (auto _ : state) {
    if (!echo.round_trip(message, answer)) {
      state.SkipWithError("the echoing child did not answer");
      break;
    }
  }
}

benchmark::internal::Benchmark* repeated(benchmark::internal::Benchmark* benchmark, int repetitions = 30,
                                         double seconds = 0.02) {
  return benchmark->Repetitions(repetitions)
      ->MinTime(seconds)
      ->ComputeStatistics("min", min_of)
      ->DisplayAggregatesOnly();
}

const int kRegistered = [] {
  repeated(benchmark::RegisterBenchmark("small/bridge", small_bridge));
  repeated(benchmark::RegisterBenchmark("small/floor", small_floor));
  repeated(benchmark::RegisterBenchmark("sale/bridge", sale_bridge)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond), 10,
           0.1);
  repeated(benchmark::RegisterBenchmark("sale/fresh_block", sale_fresh_block)
               ->Arg(1)
               ->Arg(16)
               ->Unit(benchmark::kMillisecond),
           10, 0.1);
  repeated(benchmark::RegisterBenchmark("sale/floor", sale_floor)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond), 10,
           0.1);
  repeated(benchmark::RegisterBenchmark("sale/copy", sale_copy)->Arg(1)->Arg(16)->Unit(benchmark::kMillisecond), 10,
           0.1);
  repeated(benchmark::RegisterBenchmark("row/find", row_find)->ArgName("last")->Arg(0)->Arg(1));
  repeated(benchmark::RegisterBenchmark("row/call", row_call)->ArgName("last")->Arg(0)->Arg(1));
  repeated(benchmark::RegisterBenchmark("outlen/small", outlen_small)->Arg(256)->Arg(1 << 20));
  repeated(benchmark::RegisterBenchmark("outlen/unserved", outlen_unserved)->Arg(256)->Arg(1 << 20));
  repeated(
      benchmark::RegisterBenchmark("channel/round_trip", channel_round_trip)->Arg(100)->Arg(1 << 20)->UseRealTime(), 10,
      0.1);
  benchmark::RegisterBenchmark("version", version_request);
  benchmark::RegisterBenchmark("twenty_one_buffers", twenty_one_buffers);
  benchmark::RegisterBenchmark("base64/decode", base64_decode)->Arg(64)->Arg(1 << 20);
  benchmark::RegisterBenchmark("base64/encode", base64_encode)->Arg(64)->Arg(1 << 20);
  const std::string blanks(20, ' ');
  const struct {
    const char* name;
    std::vector<std::string> fields;
    bool logged;
  } paths[] = {
      {"version", {"999"}, false},
      {"success", {"2", "Bematech_FI_NumeroSerieMFD", blanks}, false},
      {"success_logged", {"2", "Bematech_FI_NumeroSerieMFD", blanks}, true},
      {"sale_64k_logged", {"12", "EnviarDadosVenda", "1", "12345678", std::string(65536, 'x')}, true},
      {"not_found_message_box", {"2", "NoSuchFunction"}, false},
      {"not_found_logged", {"2", "NoSuchFunction"}, true},
      {"missing_field_logged", {"2", "Bematech_FI_NumeroSerieMFD"}, true},
      {"missing_library_logged", {"4", "ConfiguraIntSiTefInterativo", "127.0.0.1", "00000000", "SE000001", "0"}, true},
      {"unloadable_library_diagnosed", {"6", "regPortaComunicacao_DUAL_DarumaFramework", "COM1"}, true},
  };
  for (const auto& path : paths) {
    benchmark::RegisterBenchmark((std::string("stack/") + path.name).c_str(), stack_of, path.fields, path.logged)
        ->Iterations(2);
  }
  return 0;
}();

// Debian builds Google Benchmark optimised but without NDEBUG, and the
// library then warns that it "was built as DEBUG". The timed loops are
// compiled in this binary, with NDEBUG; the library's own checks run only
// between batches. The context is printed with a note that says so instead.
class Console final : public benchmark::ConsoleReporter {
 public:
  Console() : ConsoleReporter(OO_None) {}

  bool ReportContext(const Context& context) override {
    std::ostream& errors = GetErrorStream();
    std::ostringstream text;
    SetErrorStream(&text);
    const bool go_on = ConsoleReporter::ReportContext(context);
    SetErrorStream(&errors);
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Library was built as DEBUG") != std::string::npos) {
        line = "Google Benchmark: Debian's build, optimised with its own checks on; the timed loops are built here";
      }
      errors << line << '\n';
    }
    return go_on;
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  Console console;
  benchmark::RunSpecifiedBenchmarks(&console);
  benchmark::Shutdown();
  return 0;
}
