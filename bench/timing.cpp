// A plain timing loop for builds without Google Benchmark (the Windows build,
// run under Wine), also run natively to compare the two:
//   timing/small/*     the small request through the bridge, by hand, and by
//                      hand reading one setting as well, as the bridge reads
//                      its log setting on every call
//   timing/setting     reading that setting alone
//   timing/sale/*      a SAT sale of 1 MB through the bridge, and a plain copy
//                      of its request in the same process
//   timing/isolated/*  the small request and the sale in vendor hosts
//                      (ORVELAPI_ISOLATE), and the first such call, which
//                      starts the host (the least and the most of 5)
//   timing/channel/*   the bare round trip over the vendor host's kind of
//                      channel, to hold the isolated calls against
// Prints the same JSON layout as Google Benchmark so that one report reads
// both. The time per call is the least over many short batches, which
// leaves out the moments another process had the processor.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "workload.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Makes the memory behind `p` count as read, so that a copy into it stays.
void keep(const void* p) {
  asm volatile("" : : "r"(p) : "memory");
}

struct Measured {
  std::string name;
  std::function<void()> call;
  double best_ns = 1e30;
};

void run_batch(Measured& measured, int calls) {
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    measured.call();
  }
  const std::chrono::duration<double, std::nano> elapsed = Clock::now() - start;
  measured.best_ns = std::min(measured.best_ns, elapsed.count() / calls);
}

// Batches of about a millisecond, taking turns, for about `seconds`.
void measure(std::vector<Measured>& all, double seconds) {
  std::vector<int> calls;
  for (Measured& measured : all) {
    measured.call();
    const Clock::time_point start = Clock::now();
    int count = 0;
    while (Clock::now() - start < std::chrono::milliseconds(1)) {
      measured.call();
      ++count;
    }
    calls.push_back(std::max(count, 1));
  }
  const Clock::time_point end =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    for (std::size_t i = 0; i < all.size(); ++i) {
      run_batch(all[i], calls[i]);
    }
  }
}

}  // namespace

int main() {
  // Before the bridge is loaded for good: each start needs a bridge of its own.
  Measured host_start{"timing/isolated/host_start", nullptr};
  Measured host_start_most{"timing/isolated/host_start_most", nullptr};
  host_start_most.best_ns = 0;
  for (int start = 0; start < 5; ++start) {
    const double took_ns = bench::first_isolated_call_seconds() * 1e9;
    host_start.best_ns = std::min(host_start.best_ns, took_ns);
    host_start_most.best_ns = std::max(host_start_most.best_ns, took_ns);
  }

  const bench::ExecFunction exec = bench::load_bridge();
  const bench::SmallFloor floor;
  const std::string request = bench::small_request();
  std::vector<char> out(bench::kSmallReplyLength);
  const std::string sale = bench::sale_request(std::size_t{1} << 20);
  std::vector<char> sale_out(1024);
  std::string sale_copy(sale.size(), '\0');

  std::vector<Measured> small = {
      {"timing/small/bridge", [&] { exec(0, request.c_str(), out.data(), bench::kSmallReplyLength); }},
      {"timing/small/floor", [&] { floor.run(request, out.data(), bench::kSmallReplyLength); }},
      {"timing/small/floor_reading_setting",
       [&] {
         floor.run(request, out.data(), bench::kSmallReplyLength);
         const auto setting = orvelapi::runtime::platform::environment("ORVELAPI_LOG");
         keep(&setting);
       }},
  };
  std::vector<Measured> setting = {
      {"timing/setting", [] { orvelapi::runtime::platform::environment("ORVELAPI_LOG"); }},
  };
  measure(small, 4.0);
  measure(setting, 0.5);
  const std::string version = bench::encode_request({"999"});
  std::vector<Measured> large = {
      {"timing/sale/bridge/1", [&] { exec(0, sale.c_str(), sale_out.data(), static_cast<int>(sale_out.size())); }},
      // A small call first, which lets go of the kept block: the sale takes
      // fresh pages each time.
      {"timing/sale/fresh_block/1",
       [&] {
         exec(0, version.c_str(), sale_out.data(), static_cast<int>(sale_out.size()));
         exec(0, sale.c_str(), sale_out.data(), static_cast<int>(sale_out.size()));
       }},
      {"timing/sale/copy/1",
       [&] {
         std::memcpy(sale_copy.data(), sale.data(), sale.size());
         keep(sale_copy.data());
       }},
  };
  measure(large, 2.0);

  // The bare round trip over the vendor host's kind of channel: a small
  // message, and 1 MiB each way.
  bench::EchoChild echo;
  const std::vector<std::uint8_t> small_message(100, 0x41);
  const std::vector<std::uint8_t> large_message(std::size_t{1} << 20, 0x42);
  std::vector<std::uint8_t> answer;
  std::vector<Measured> channel = {
      {"timing/channel/small", [&] { echo.round_trip(small_message, answer); }},
      {"timing/channel/1_mib_each_way", [&] { echo.round_trip(large_message, answer); }},
  };
  measure(channel, 2.0);

  std::vector<Measured> isolated = {
      {"timing/isolated/small", [&] { exec(0, request.c_str(), out.data(), bench::kSmallReplyLength); }},
      {"timing/isolated/sale/1", [&] { exec(0, sale.c_str(), sale_out.data(), static_cast<int>(sale_out.size())); }},
  };
  {
    const bench::Isolated in_hosts;
    measure(isolated, 3.0);
  }
  std::vector<Measured> starts = {host_start, host_start_most};

  std::printf("{\n  \"benchmarks\": [\n");
  const char* separator = "";
  for (const std::vector<Measured>* group : {&small, &setting, &large, &channel, &isolated, &starts}) {
    for (const Measured& measured : *group) {
      std::printf("%s    {\"name\": \"%s\", \"real_time\": %.1f, \"time_unit\": \"ns\"}", separator,
                  measured.name.c_str(), measured.best_ns);
      separator = ",\n";
    }
  }
  std::printf("\n  ]\n}\n");
  return 0;
}
