#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

const std::string D(harness::kDelimiter);
const std::string F(harness::kEnd);

// Calls from several threads at once each get their own reply. The
// stand-in's scripts are per thread, so each thread knows its answer.
TEST(Concurrency, SimultaneousCallsKeepTheirOwnArgumentsAndReplies) {
  const harness::Bridge bridge;
  const harness::Standin standin("BemaFI64.DLL");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        standin.reset();
        const std::string serial = "T" + std::to_string(t) + "-" + std::to_string(i);
        standin.answer_number(t * 1000 + i);
        standin.write_buffer(1, serial + '\0');
        const auto sale = bridge.call_from_thread({"2", "Bematech_FI_NumeroSerieMFD", std::string(20, ' ')});
        const auto version = bridge.call_from_thread({"999"});
        standin.reset();
        standin.answer_number(t * 1000 + i);
        standin.store_number(1, t);
        const auto flags = bridge.call_from_thread({"2", "Bematech_FI_FlagsFiscais", "0"});
        if (sale.reply != std::to_string(t * 1000 + i) + D + serial + F || version.reply != "1" + D + "2.0.0.0" + F ||
            flags.reply != std::to_string(t * 1000 + i) + D + std::to_string(t) + F) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
