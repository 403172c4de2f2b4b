#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "row_call.hpp"
#include "row_cases.hpp"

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

struct RowCase {
  const row_cases::Library* library;
  const row_cases::Row* row;
  const char* request;
};

// Many threads call every row of every library at once, each thread with
// values and answers of its own, so that any call that sees another's
// arguments, buffers or results replies wrongly. Between the rows come the
// fixed and the unknown-name replies; the log takes every call's lines.
TEST(Concurrency, EveryLibraryFromManyThreadsKeepsItsOwnReplies) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 2;
  harness::QuietMessageBoxes quiet;
  std::map<std::string, std::unique_ptr<harness::Bridge>> bridges;
  std::map<std::string, std::unique_ptr<harness::Standin>> standins;
  std::vector<RowCase> cases;
  for (const auto& library : row_cases::libraries()) {
    bridges.emplace(library.name, std::make_unique<harness::Bridge>(row_call::bridge_for(library)));
    for (const auto& row : library.rows) {
      if (standins.count(row.dll) == 0) {
        standins.emplace(row.dll, std::make_unique<harness::Standin>(row.dll));
      }
      for (const char* request : row.requests) {
        cases.push_back({&library, &row, request});
      }
    }
  }
  const harness::Bridge& orvelapi = *bridges.begin()->second;
  const std::string unknown_reply = std::string(row_cases::libraries().front().not_found_prefix) + "NO_SUCH_FUNCTION";
  harness::ScopedLog log("concurrency-every-library");

  std::atomic<int> calls{0};
  std::atomic<int> wrong{0};
  std::atomic<std::size_t> log_lines{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        const int variant = 1 + t * kRounds + round;
        // Each thread starts elsewhere in the list, so that different rows meet.
        for (std::size_t i = 0; i < cases.size(); ++i) {
          const RowCase& c = cases[(i + cases.size() * static_cast<std::size_t>(t) / kThreads) % cases.size()];
          const harness::Standin& standin = *standins.at(c.row->dll);
          standin.reset();
          const row_call::RowCall expected = row_call::prepare(*c.library, *c.row, c.request, standin, variant);
          const auto outcome = bridges.at(c.library->name)->call_from_thread(expected.fields);
          const bool right = outcome.status == 1 && outcome.reply == expected.reply && standin.call_count() == 1 &&
                             standin.last_call() == expected.standin_call;
          wrong += right ? 0 : 1;
          log_lines += expected.log.size();
          ++calls;
          if (i % 16 == 0) {
            const auto version = orvelapi.call_from_thread({"999"});
            const auto unknown = orvelapi.call_from_thread({row_cases::libraries().front().code, "No_Such_Function"});
            wrong += version.reply == "1" + D + "2.0.0.0" + F && unknown.reply == unknown_reply ? 0 : 1;
            log_lines += 1;  // the unknown name's message box
            calls += 2;
          }
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0) << "of " << calls.load() << " calls";

  // Every line whole, none lost.
  const auto lines = log.lines();
  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] )");
  EXPECT_EQ(lines.size(), log_lines.load());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [&](const std::string& line) {
                            const auto end = line.find("] ");
                            return end == std::string::npos || !std::regex_match(line.substr(0, end + 2), stamp);
                          }),
            0);
}

// A vendor library that does not load, asked for from many threads at once:
// every call fails, and the log explains every failed load in words, read
// from the files while other threads read them too.
TEST(Concurrency, FailedLoadsAreExplainedFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  harness::QuietMessageBoxes quiet;
  const harness::Bridge bridge(
      harness::orvelapi_path(harness::executable_directory() / "field" / "cases" / "missing_dependency"));
  harness::ScopedLog log("concurrency-failed-loads");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        wrong += bridge.call_from_thread({"12", "ConsultarSAT", "1"}).status == -8888 ? 0 : 1;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  const auto texts = log.texts();
  EXPECT_EQ(std::count_if(texts.begin(), texts.end(),
                          [](const std::string& text) {
                            return text.starts_with("cannot load dllsat.dll: ") &&
                                   text.find("; dllsat.dll needs zlibwapi.dll, found in none of: ") !=
                                       std::string::npos;
                          }),
            kThreads * kCalls);
}

}  // namespace
