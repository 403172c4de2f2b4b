#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "row_call.hpp"
#include "row_cases.hpp"
#include "text/scratch.hpp"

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
            log_lines += 2;  // the unknown name's message box and its reason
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
                            return text.starts_with("cannot load dllsat.dll: reason 103 ") &&
                                   text.find(" cannot be loaded: dllsat.dll needs zlibwapi.dll, found in none of: ") !=
                                       std::string::npos;
                          }),
            kThreads * kCalls);
}

// Each thread's "996" answers about its own latest call, whatever the other
// threads' calls did meanwhile: a till never sees another till's reason.
class ReasonsPerThread : public testing::TestWithParam<int> {};

TEST_P(ReasonsPerThread, EachThreadSeesOnlyItsOwnReason) {
  const int threads_count = GetParam();
  constexpr int kRounds = 200;
  harness::QuietMessageBoxes quiet;
  const harness::Bridge bridge;
  std::atomic<int> wrong{0};
  std::mutex first_mutex;
  std::string first_wrong;
  std::vector<std::thread> threads;
  for (int t = 0; t < threads_count; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string mark = "T" + std::to_string(t) + "R" + std::to_string(i);
        std::string expected_code;
        std::string expected_text;
        switch ((t + i) % 4) {
          case 0:
            bridge.call_from_thread({"2", "NOPE_" + mark});
            expected_code = "152";
            expected_text = "has no function NOPE_" + mark;
            break;
          case 1:
            bridge.call_from_thread({"X" + mark, "Bematech_FI_LeituraX"});
            expected_code = "151";
            expected_text = "no library has the code \"X" + mark + "\"";
            break;
          case 2:
            bridge.call_from_thread({"2", "Bematech_FI_VendeItem", mark});
            expected_code = "143";
            expected_text = "request field 4 is missing";
            break;
          default:
            bridge.call_from_thread({"999", mark});
            expected_code = "0";
            break;
        }
        const std::string answer = bridge.call_from_thread({"996"}).reply;
        const bool right = answer.starts_with(expected_code + D) && answer.find(expected_text) != std::string::npos &&
                           answer.ends_with(F);
        if (!right && wrong++ == 0) {
          const std::lock_guard lock(first_mutex);
          first_wrong = mark + ": " + answer;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0) << "the first: " << first_wrong;
}

INSTANTIATE_TEST_SUITE_P(Concurrency, ReasonsPerThread, testing::Values(2, 8),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::to_string(info.param) + "Threads";
                         });

// ThreadSanitizer makes every call many times slower, and needs few of them
// to see two threads touch the same memory unordered: the tests with many
// calls make fewer under it.
#if defined(__SANITIZE_THREAD__)
constexpr int kFewerUnderSanitizer = 10;
#else
constexpr int kFewerUnderSanitizer = 1;
#endif

// The order in which each thread sends its requests' sizes, as indices into
// a list of four: small, one whose block is kept, a larger one, and one more
// than twice as large as both. Every case of the kept block follows from the
// size before: none kept; reused at the same size; too small for a larger
// one; reused by a smaller one that needs at least half of it; let go for
// one that needs less than half; let go by a small call.
constexpr std::array<std::size_t, 12> kSizeOrder = {0, 1, 1, 2, 1, 3, 1, 2, 2, 0, 3, 3};

// The request in lines of 76 characters, as a mail encoder breaks it: the
// decoder leaves its vector path at every line break.
std::string in_lines(const std::string& base64) {
  std::string text;
  for (std::size_t at = 0; at < base64.size(); at += 76) {
    text += base64.substr(at, 76) + "\r\n";
  }
  return text;
}

// `size` bytes of a text that differs from one thread to the next: any byte
// but a zero or '<', so that it neither ends a buffer's text nor makes a
// field delimiter.
std::string thread_text(int thread, std::size_t size) {
  std::string text(size, '\0');
  std::uint32_t state = static_cast<std::uint32_t>(thread) * 2654435761U + static_cast<std::uint32_t>(size);
  for (char& byte : text) {
    state = state * 1664525U + 1013904223U;
    const auto value = static_cast<unsigned char>(1U + (state >> 24U) % 0xFFU);
    byte = static_cast<char>(value == '<' ? '>' : value);
  }
  return text;
}

// The block kept between calls, driven directly from many threads with the
// sizes of the requests that reach it, back to back, so that calls meet in
// the cache far more often than whole calls could. Every block a thread
// takes must be whole and its own until it keeps it again.
// Refused calls throw inside orvelapi and catch there: each thread keeps its
// own record of the exception it handles, from eight threads at once, on
// threads that go on and on threads that end after one call.
TEST(Concurrency, RefusedCallsFromManyThreadsEachEndInTheirOwnCatch) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 200;
  const harness::Bridge bridge;
  std::atomic<int> wrong{0};
  const auto refuse = [&] {
    char reply[16];
    wrong += bridge.exec()(0, nullptr, reply, sizeof reply) == -8888 ? 0 : 1;
  };
  testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        refuse();
        std::thread(refuse).join();
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(wrong.load(), 0);
  const std::string failed = "SAIU PELO CATCH.....";
  std::size_t count = 0;
  for (std::size_t at = printed.find(failed); at != std::string::npos; at = printed.find(failed, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, std::size_t{2 * kThreads * kCalls});
}

TEST(Concurrency, KeptBlockHasOneHolderAtATime) {
  constexpr int kThreads = 8;
  constexpr int kRounds = kFewerUnderSanitizer > 1 ? 30000 : 1000000;
  // A small call, which takes no block; the blocks of requests with a
  // 6,000-byte field, a 9,000-byte one and a 20,000-byte one.
  const std::array<std::size_t, 4> sizes = {0, 8300, 12300, 27000};
  // Now and then two of several megabytes.
  constexpr std::size_t kSeveralMegabytes = 3500000;
  constexpr int kSeveralMegabytesEvery = 1000;
  constexpr std::size_t kStamp = 64;
  orvelapi::runtime::BlockCache cache;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string stamp(kStamp, static_cast<char>('A' + t));
      for (int round = 0; round < kRounds; ++round) {
        const int now_and_then = round % kSeveralMegabytesEvery - t;
        const std::size_t size = now_and_then == 0 || now_and_then == 1
                                     ? kSeveralMegabytes
                                     : sizes[kSizeOrder[static_cast<std::size_t>(round + t) % kSizeOrder.size()]];
        if (size == 0) {
          cache.let_go();
          continue;
        }
        orvelapi::runtime::Block block = cache.take(size);
        if (block.data() == nullptr || block.size() < size) {
          ++wrong;
          continue;
        }
        // Both ends, where another holder would write too.
        std::memcpy(block.data(), stamp.data(), kStamp);
        std::memcpy(block.data() + size - kStamp, stamp.data(), kStamp);
        const bool own = std::memcmp(block.data(), stamp.data(), kStamp) == 0 &&
                         std::memcmp(block.data() + size - kStamp, stamp.data(), kStamp) == 0;
        wrong += own ? 0 : 1;
        cache.keep(std::move(block));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0) << "of " << kThreads * kRounds << " rounds";
}

// Calls of every size the bridge treats differently, sent back to back from
// many threads, so that they meet inside the bridge as often as they can. A
// call decodes its request into one block: from the call's own stack area
// when small; otherwise the block an earlier call kept, when that one is
// large enough and not more than twice too large, or else a fresh one while
// the kept one is let go; a small call lets it go too. Below several
// megabytes, each thread's texts are its own, and its replies echo them, so
// a call that shares its block with another replies wrongly if it does not
// crash.
TEST(Concurrency, RequestsOfEverySizeRaceForTheKeptBlock) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 40 / kFewerUnderSanitizer;
  // Fields of these sizes: the stack area; a block that is kept; a larger
  // one; one more than twice as large as both.
  const std::array<std::size_t, 4> sizes = {100, 6000, 9000, 20000};
  constexpr std::size_t kSeveralMegabytes = std::size_t{5} << 19;
  const harness::Bridge bridge;
  const harness::Standin bematech("BemaFI64.DLL");
  const harness::Standin epson("InterfaceEpson.dll");

  struct Call {
    std::string request;
    std::string reply;  // in base64, as the bridge leaves it
  };
  // A buffer in place of its text, echoed; and one behind the text of a
  // shorter field (whose own buffer, a third larger than it, runs into the
  // next field), echoed in base64 a piece at a time. Every other request in
  // lines.
  const auto calls_of = [](int thread, std::size_t size) {
    const std::string text = thread_text(thread, size);
    const std::string serial = harness::base64_encode(harness::request_text({"2", "Bematech_FI_NumeroSerieMFD", text}));
    const std::string key = harness::base64_encode(harness::request_text(
        {"1", "EPSON_ESC_ECF_Obter_Chave_Busca_CFE", thread_text(thread + kThreads + 1, 60), text}));
    return std::vector<Call>{
        {thread % 2 == 0 ? serial : in_lines(serial), harness::base64_encode("0" + D + text + F)},
        {thread % 2 == 0 ? in_lines(key) : key, harness::base64_encode("0" + D + harness::base64_encode(text) + F)}};
  };

  // The same for every thread: too large to make one per thread.
  const std::vector<Call> several_megabytes = calls_of(kThreads, kSeveralMegabytes);

  std::atomic<int> calls{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::vector<Call>> by_size;  // for each size, one call of each row
      for (const std::size_t size : sizes) {
        by_size.push_back(calls_of(t, size));
      }
      // One call of several megabytes from each thread; under the sanitizer,
      // from two of them, one for each row.
      const bool sends_several_megabytes = t < (kFewerUnderSanitizer > 1 ? 2 : kThreads);
      std::string out;
      const auto send = [&](const Call& call) {
        // Room for the reply and its end, then a guard byte.
        out.assign(call.reply.size() + 2, '#');
        const int status = bridge.exec()(0, call.request.c_str(), out.data(), static_cast<int>(call.reply.size() + 1));
        const bool right = status == 1 && out.compare(0, call.reply.size(), call.reply) == 0 &&
                           out[call.reply.size()] == '\0' && out.back() == '#';
        wrong += right ? 0 : 1;
        ++calls;
      };
      for (int round = 0; round < kRounds; ++round) {
        // Each thread from its own place in the order; the rows take turns.
        for (std::size_t k = 0; k < kSizeOrder.size(); ++k) {
          const std::size_t at = k + static_cast<std::size_t>(t);
          send(by_size[kSizeOrder[at % kSizeOrder.size()]][(at + static_cast<std::size_t>(round)) % 2]);
        }
        if (sends_several_megabytes && round == t * kRounds / kThreads) {
          send(several_megabytes[static_cast<std::size_t>(t) % several_megabytes.size()]);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0) << "of " << calls.load() << " calls";
}

// Calls of two libraries in their vendor hosts, from many threads at once,
// small and of a megabyte in each thread's own order. Each host slot keeps
// its latest request's frame, and each host its decoder's buffer, its
// reply's frame and its buffers' block, for the next call; every size
// change makes them reuse, grow or let go of that memory. Each thread's
// texts are its own and the replies echo them, so a call that saw another's
// bytes replies wrongly.
TEST(Concurrency, HostCallsOfSmallAndMegabyteSizesKeepTheirOwnReplies) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 12 / (kFewerUnderSanitizer > 1 ? 4 : 1);
  const std::array<std::size_t, 3> sizes = {100, 20000, std::size_t{1} << 20};
  const harness::ScopedSetting isolate("ORVELAPI_ISOLATE", "1,2");
  const harness::Bridge bridge;

  std::atomic<int> calls{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string out;
      for (int round = 0; round < kRounds; ++round) {
        const std::size_t size = sizes[static_cast<std::size_t>(round + t) % sizes.size()];
        const std::string text = thread_text(t * kRounds + round, size);
        // A buffer echoed as it came; and one echoed in base64.
        const bool serial = (round / static_cast<int>(sizes.size()) + t) % 2 == 0;
        const std::string request =
            serial ? harness::base64_encode(harness::request_text({"2", "Bematech_FI_NumeroSerieMFD", text}))
                   : harness::base64_encode(harness::request_text(
                         {"1", "EPSON_ESC_ECF_Obter_Chave_Busca_CFE", thread_text(t + kThreads + 1, 60), text}));
        const std::string reply = harness::base64_encode("0" + D + (serial ? text : harness::base64_encode(text)) + F);
        out.assign(reply.size() + 2, '#');
        const int status = bridge.exec()(0, request.c_str(), out.data(), static_cast<int>(reply.size() + 1));
        const bool right =
            status == 1 && out.compare(0, reply.size(), reply) == 0 && out[reply.size()] == '\0' && out.back() == '#';
        wrong += right ? 0 : 1;
        ++calls;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0) << "of " << calls.load() << " calls";
  EXPECT_EQ(calls.load(), kThreads * kRounds);
}

// Whole calls whose blocks the kept one serves, back to back from many
// threads, as often as the tests above could not make them: the race of two
// calls for one kept block shows only after tens of thousands of calls. A
// call now and then of the stack area, which lets the kept block go.
TEST(Concurrency, ManyCallsThatReuseTheKeptBlockKeepTheirOwnReplies) {
  constexpr int kThreads = 8;
  // Under ThreadSanitizer, enough calls to see any unordered access.
  constexpr int kCalls = kFewerUnderSanitizer > 1 ? 500 : 20000;
  const harness::Bridge bridge;
  const harness::Standin bematech("BemaFI64.DLL");
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      struct Call {
        std::string request;
        std::string reply;
      };
      std::vector<Call> calls;
      // A block that is kept, one that reuses it, and the stack area.
      for (const std::size_t size : {6000, 9000, 6000, 9000, 6000, 100}) {
        const std::string text = thread_text(t, size);
        calls.push_back({harness::base64_encode(harness::request_text({"2", "Bematech_FI_NumeroSerieMFD", text})),
                         harness::base64_encode("0" + D + text + F)});
      }
      std::string out;
      for (int i = 0; i < kCalls; ++i) {
        const Call& call = calls[static_cast<std::size_t>(i + t) % calls.size()];
        out.assign(call.reply.size() + 1, '#');
        const int status = bridge.exec()(0, call.request.c_str(), out.data(), static_cast<int>(out.size()));
        wrong += status == 1 && out.compare(0, call.reply.size(), call.reply) == 0 && out.back() == '\0' ? 0 : 1;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0) << "of " << kThreads * kCalls << " calls";
}

// Every row at every size the bridge treats differently, from many threads
// at once, each call with values and answers of its own. The buffers take
// the place of their text in the request's block, go behind all the text,
// or get a block of their own when they do not fit, whichever the row and
// the size make them do. The export fills each buffer's whole room, so large
// requests get large replies, which are encoded as they come and cut at the
// caller's buffer.
TEST(Concurrency, EveryRowAtEverySizeFromManyThreadsKeepsItsOwnReplies) {
  constexpr int kThreads = 8;
  // Bytes added to each request's fields, as above.
  const std::vector<std::size_t> paddings = {0, 6000, 9000, 20000};
  harness::QuietMessageBoxes quiet;
  std::map<std::string, std::unique_ptr<harness::Bridge>> bridges;
  std::map<std::string, std::unique_ptr<harness::Standin>> standins;
  struct SizedCase {
    RowCase row;
    std::size_t padding;
  };
  std::vector<SizedCase> cases;
  for (const auto& library : row_cases::libraries()) {
    bridges.emplace(library.name, std::make_unique<harness::Bridge>(row_call::bridge_for(library)));
    for (const auto& row : library.rows) {
      if (standins.count(row.dll) == 0) {
        standins.emplace(row.dll, std::make_unique<harness::Standin>(row.dll));
      }
      for (const std::size_t padding : paddings) {
        cases.push_back({{&library, &row, row.requests.front()}, padding});
      }
    }
  }
  // Each case once, in an order that mixes the sizes; under the sanitizer,
  // one case in as many as there are sizes.
  std::shuffle(cases.begin(), cases.end(), std::mt19937(14));

  std::atomic<int> calls{0};
  std::atomic<int> wrong{0};
  std::mutex first_wrong_mutex;
  std::string first_wrong;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::size_t stride = static_cast<std::size_t>(kThreads) * (kFewerUnderSanitizer > 1 ? paddings.size() : 1);
      for (std::size_t i = static_cast<std::size_t>(t); i < cases.size(); i += stride) {
        const RowCase& c = cases[i].row;
        const harness::Standin& standin = *standins.at(c.row->dll);
        standin.reset();
        // Small enough for the short arguments.
        const int variant = 1 + t * 32 + static_cast<int>(i % 32);
        const row_call::RowCall expected =
            row_call::prepare(*c.library, *c.row, c.request, standin, variant, cases[i].padding);
        const std::string request = harness::base64_encode(harness::request_text(expected.fields));
        const std::string reply = harness::base64_encode(expected.reply);
        // Mostly room for the whole reply and its end; now and then half of it.
        const std::size_t out_length = i % 4 == 3 ? reply.size() / 2 : reply.size() + 8;
        const auto outcome =
            bridges.at(c.library->name)
                ->call_raw(i % 3 == 2 ? in_lines(request) : request, static_cast<int>(out_length), 0, false);
        const std::string wanted = (reply + std::string(8, '\0')).substr(0, out_length);
        const bool right = outcome.status == 1 && outcome.raw == wanted && outcome.guard_intact &&
                           standin.call_count() == 1 && standin.last_call() == expected.standin_call;
        ++calls;
        if (!right) {
          ++wrong;
          const std::lock_guard lock(first_wrong_mutex);
          if (first_wrong.empty()) {
            first_wrong = std::string(c.row->export_name) + " with " + std::to_string(cases[i].padding) +
                          " bytes more, status " + std::to_string(outcome.status);
          }
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0) << "of " << calls.load() << " calls; the first: " << first_wrong;
}

}  // namespace
