/*
 * Tests the log writer's formatting and its appending. escape_for_log and format_log_line are
 * checked on their own. Log objects then append to one file from many threads, and from two child
 * processes at once. Off Windows, they also write to FIFOs that have no reader or lose theirs.
 * harness::ScopedLog names a fresh log file, which Log::from_environment also writes to, and reads
 * back its texts or raw lines. Throughout, writing must not fail, block, or tear a line.
 */
#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "harness.hpp"
#include "log_lines.hpp"

namespace rt = orvelapi::runtime;

TEST(Log, EscapesControlBytes) {
  // Backslash and the three whitespace controls get letter escapes; other controls, NUL and DEL
  // included, become upper-case \xHH, and bytes above 0x7F pass unchanged. The length 8 keeps the
  // embedded NUL.
  EXPECT_EQ(rt::escape_for_log("a\\b\nc\rd\te"), "a\\\\b\\nc\\rd\\te");
  EXPECT_EQ(rt::escape_for_log(std::string("\x01\x1F\x7F\x00 ~\xC3\xA7", 8)), "\\x01\\x1F\\x7F\\x00 ~\xC3\xA7");
}

TEST(Log, LineHasTimeStampAndThreadId) {
  const std::string line = rt::format_log_line("hello\nworld");
  // Date, time to milliseconds, the thread id in brackets, the escaped text, then exactly one
  // newline.
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] hello\\nworld\n)")))
      << line;
}

TEST(Log, AppendsOneLinePerWriteFromManyThreads) {
  harness::ScopedLog scoped("log-threads");
  const rt::Log log(scoped.path().string());
  {
    // Destroyed before the threads start, this Log must have appended rather than truncated, so
    // its line stays first among 201 = 1 + 4 threads × 50 lines.
    const rt::Log earlier(scoped.path().string());
    earlier.write("first");
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const rt::Log own = rt::Log::from_environment();
      for (int i = 0; i < 50; ++i) {
        own.write("thread " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto texts = scoped.texts();
  ASSERT_EQ(texts.size(), 201U);
  EXPECT_EQ(texts.front(), "first");
  for (const auto& text : texts) {
    EXPECT_TRUE(text == "first" || std::regex_match(text, std::regex(R"(thread \d line \d+)"))) << text;
  }
}

TEST(Log, DisabledOrUnwritableLogNeverFails) {
  // A default Log is disabled. A path in a missing folder still counts as enabled, but its write
  // is dropped silently and the folder is never created.
  const rt::Log disabled;
  EXPECT_FALSE(disabled.enabled());
  disabled.write("nothing");
  const rt::Log unwritable((harness::executable_directory() / "no-such-folder" / "x.log").string());
  EXPECT_TRUE(unwritable.enabled());
  unwritable.write("lost");
  EXPECT_FALSE(std::filesystem::exists(harness::executable_directory() / "no-such-folder"));
}

// Two processes with several threads each append lines longer than 8 KB to
// one file at the same time; each line must arrive whole.
TEST(Log, LinesFromSeveralProcessesAndThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 128;
  harness::ScopedLog scoped("log-processes");
  const std::filesystem::path folder = scoped.path().parent_path();
  const std::filesystem::path go = folder / "log-processes.go";
  const std::vector<std::filesystem::path> ready = {folder / "log-processes.A", folder / "log-processes.B"};
  // Stale ready and go files from an earlier run would release the writers early.
  std::filesystem::remove(go);
  for (const auto& file : ready) {
    std::filesystem::remove(file);
  }
  // The writers log only what they are told to.
  harness::unset_environment("ORVELAPI_LOG");
  {
    std::vector<std::unique_ptr<harness::ChildProcess>> writers;
    for (const char process : {'A', 'B'}) {
      writers.push_back(std::make_unique<harness::ChildProcess>(
          harness::program_path("log_writer"),
          std::vector<std::string>{scoped.path().string(), std::string(1, process), std::to_string(kThreads),
                                   std::to_string(kLines), ready[process == 'A' ? 0 : 1].string(), go.string()}));
    }
    // Both start writing together, once both are ready.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!(std::filesystem::exists(ready[0]) && std::filesystem::exists(ready[1])) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::ofstream(go).put('\n');
    for (auto& writer : writers) {
      EXPECT_EQ(writer->wait(), 0);
    }
  }

  const std::regex stamp(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] )");
  std::set<std::string> whole;
  int torn = 0;
  std::string first_torn;
  for (const std::string& line : scoped.lines()) {
    const auto text_start = line.find("] ");
    const std::string text = text_start == std::string::npos ? std::string() : line.substr(text_start + 2);
    const auto parts = harness::split(text, " ");
    // A line counts as whole only if its stamp matches and its text splits into process letter,
    // thread, index and pattern. It must also equal what log_lines::text regenerates from those
    // three; stoi throws on a torn number, which counts as torn.
    bool intact = text_start != std::string::npos && parts.size() == 4 && parts[0].size() == 1 &&
                  std::regex_match(line.substr(0, text_start + 2), stamp);
    if (intact) {
      try {
        intact = text == log_lines::text(parts[0][0], std::stoi(parts[1]), std::stoi(parts[2]));
      } catch (const std::exception&) {
        intact = false;
      }
    }
    if (intact) {
      whole.insert(parts[0] + " " + parts[1] + " " + parts[2]);
    } else if (torn++ == 0) {
      first_torn = line.substr(0, 200);
    }
  }
  EXPECT_EQ(torn, 0) << "first torn line begins: " << first_torn;
  // The set holds distinct keys, so lost or duplicated lines also make this count differ.
  EXPECT_EQ(whole.size(), 2U * kThreads * kLines);
}

#if !defined(_WIN32)
namespace {

std::filesystem::path fresh_fifo(const std::string& name) {
  const auto path = harness::executable_directory() / "test-logs" / (name + ".fifo");
  std::filesystem::create_directories(path.parent_path());
  // mkfifo fails if the path exists, so any leftover is removed first.
  std::filesystem::remove(path);
  if (mkfifo(path.c_str(), 0600) != 0) {
    throw std::runtime_error("cannot make the FIFO " + path.string());
  }
  return path;
}

sigset_t broken_pipe_only() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGPIPE);
  return signals;
}

bool broken_pipe_pending() {
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  return sigismember(&pending, SIGPIPE) == 1;
}

bool broken_pipe_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

}  // namespace

// Opening a FIFO for writing waits for a reader. The log must not: the line
// is lost instead. The wait is bounded so that a regression fails rather
// than hangs the run.
TEST(Log, FifoWithoutReaderLosesTheLineAndNeverWaits) {
  const auto fifo = fresh_fifo("no-reader");
  const rt::Log log(fifo.string());
  // Written on another thread, so that this one can time it out.
  auto written = std::async(std::launch::async, [&] { log.write("nobody reads this"); });
  if (written.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // A reader frees the waiting writer, so that the test can end.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    written.wait();
    ::close(reader);
    FAIL() << "writing the log waited for a reader of the FIFO";
  }
}

// Writing to a FIFO whose reader has gone raises SIGPIPE, which would end
// the host. The line is lost; the signal neither ends the process nor stays
// pending, and the thread's signal mask is as the host left it.
TEST(Log, FifoReaderGoingAwayCostsTheLineAndRaisesNoSignal) {
  const sigset_t broken_pipe = broken_pipe_only();
  // Runs once with SIGPIPE unblocked and once blocked, keeping the previous mask to restore.
  for (const bool blocked_by_host : {false, true}) {
    const auto fifo = fresh_fifo("reader-goes");
    // A nonblocking open creates a reader without waiting for a writer, so the Log's open of the
    // FIFO finds one.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    sigset_t host_mask;
    pthread_sigmask(blocked_by_host ? SIG_BLOCK : SIG_UNBLOCK, &broken_pipe, &host_mask);

    const rt::Log log(fifo.string());
    log.write("first");
    std::array<char, 256> received{};
    // After the first line is read and the reader closes, the FIFO has no reader; the next two
    // writes meet a broken pipe.
    const ssize_t count = ::read(reader, received.data(), received.size());
    ::close(reader);
    log.write("second");
    log.write("third");

    EXPECT_FALSE(broken_pipe_pending()) << "blocked by the host: " << blocked_by_host;
    EXPECT_EQ(broken_pipe_blocked(), blocked_by_host);
    pthread_sigmask(SIG_SETMASK, &host_mask, nullptr);
    ASSERT_GT(count, 0);
    const std::string line(received.data(), static_cast<std::size_t>(count));
    // Only the text after the stamp is compared.
    EXPECT_EQ(line.substr(line.find("] ") + 2), "first\n") << line;
  }
}
#endif
