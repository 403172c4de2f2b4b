#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "harness.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// ORVELAPI_LOG is the technician's to point anywhere. Whatever it names, a
// call costs at most the lines the destination cannot take at once: it is
// never held, and the host never ends. A host that hangs is killed after a
// bound, so that a regression fails instead of hanging the run.
namespace {

constexpr auto kHangLimit = std::chrono::seconds(40);

std::filesystem::path test_file(const std::string& name) {
  const auto path = harness::executable_directory() / "test-logs" / name;
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  return path;
}

// A pipe that nobody reads: a FIFO without a reader, or a named pipe whose
// server never reads.
class UnreadPipe {
 public:
  explicit UnreadPipe(const std::string& name) {
#if defined(_WIN32)
    path_ = "\\\\.\\pipe\\" + name + "-" + std::to_string(GetCurrentProcessId());
    server_ = CreateNamedPipeA(path_.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 0, 0, nullptr);
    if (server_ == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("cannot make the pipe " + path_);
    }
#else
    path_ = test_file(name + ".fifo").string();
    if (mkfifo(path_.c_str(), 0600) != 0) {
      throw std::runtime_error("cannot make the FIFO " + path_);
    }
#endif
  }
  ~UnreadPipe() {
#if defined(_WIN32)
    CloseHandle(server_);
#endif
  }
  UnreadPipe(const UnreadPipe&) = delete;
  UnreadPipe& operator=(const UnreadPipe&) = delete;

  const std::string& path() const {
    return path_;
  }

 private:
  std::string path_;
#if defined(_WIN32)
  HANDLE server_;
#endif
};

}  // namespace

// More calls than any pipe's buffer takes the lines of.
TEST(LogDestination, PipeNobodyReadsNeverHoldsTheCalls) {
  const UnreadPipe pipe("unread");
  const auto go_on = test_file("unread.go");
  std::ofstream(go_on).put('\n');
  harness::set_environment("ORVELAPI_LOG", pipe.path());
  harness::ChildProcess host(harness::program_path("call_loop"), {go_on.string(), "500"});
  harness::unset_environment("ORVELAPI_LOG");
  const auto exit_code = host.wait_for(kHangLimit);
  ASSERT_TRUE(exit_code.has_value()) << "a call waited for a reader of the log";
  EXPECT_EQ(*exit_code, 0) << "a call did not answer 1";
}

#if !defined(_WIN32)
// The log's reader goes away while a host calls on: the host lives on and
// every call answers 1.
TEST(LogDestination, ReaderGoingAwayMidRunCostsLinesNotCalls) {
  const UnreadPipe fifo("reader-goes-mid-run");
  const auto go_on = test_file("reader-goes-mid-run.go");
  const int reader = ::open(fifo.path().c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  harness::set_environment("ORVELAPI_LOG", fifo.path());
  harness::ChildProcess host(harness::program_path("call_loop"), {go_on.string(), "200"});
  harness::unset_environment("ORVELAPI_LOG");

  // Reads until the host's first whole line has come.
  std::string received;
  const auto give_up = std::chrono::steady_clock::now() + kHangLimit;
  while (received.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    pollfd readable{reader, POLLIN, 0};
    poll(&readable, 1, 100);
    char chunk[4096];
    const ssize_t count = ::read(reader, chunk, sizeof chunk);
    if (count > 0) {
      received.append(chunk, static_cast<std::size_t>(count));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));  // between two of the host's calls
    }
  }
  ::close(reader);
  std::ofstream(go_on).put('\n');

  const auto exit_code = host.wait_for(kHangLimit);
  ASSERT_TRUE(exit_code.has_value()) << "the host hung once the log's reader had gone";
  EXPECT_EQ(*exit_code, 0) << "1: a call did not answer 1; -1: the host was ended by a signal";
  EXPECT_NE(received.find('\n'), std::string::npos) << "no log line reached the reader";
}
#endif
