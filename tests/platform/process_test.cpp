// Child processes with a private channel, against echo_child.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

namespace platform = orvelapi::runtime::platform;
using Result = platform::Channel::Result;
using namespace std::chrono_literals;

platform::SteadyTime in(std::chrono::milliseconds time) {
  return std::chrono::steady_clock::now() + time;
}

std::unique_ptr<platform::ChildProcess> start_echo_child(const std::string& mode) {
  std::string error;
  auto child = platform::ChildProcess::start(harness::program_path("echo_child").string(), {mode}, error);
  EXPECT_NE(child, nullptr) << error;
  return child;
}

// Reads exactly room.size() bytes.
Result read_exactly(platform::Channel& channel, std::span<std::uint8_t> room, platform::SteadyTime deadline) {
  while (!room.empty()) {
    std::size_t got = 0;
    if (const Result result = channel.read_some(room, got, deadline); result != Result::done) {
      return result;
    }
    room = room.subspan(got);
  }
  return Result::done;
}

bool process_exists(std::uint64_t id) {
#if defined(_WIN32)
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) {
    return false;
  }
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
#else
  return ::kill(static_cast<pid_t>(id), 0) == 0;
#endif
}

// Waits for a process to be gone; no time is measured, the bound only ends
// a test that would otherwise wait for ever.
bool gone_within(std::uint64_t id, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (process_exists(id)) {
    if (std::chrono::steady_clock::now() > until) {
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  std::iota(bytes.begin(), bytes.end(), seed);
  return bytes;
}

TEST(ChildProcess, EchoesEveryByteInPieces) {
  const auto child = start_echo_child("echo");
  ASSERT_NE(child, nullptr);
  for (const std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{65537}}) {
    const std::vector<std::uint8_t> sent = pattern(size, static_cast<std::uint8_t>(size));
    // In pieces, so that neither side's buffer fills while the other waits.
    for (std::size_t at = 0; at < size; at += 4096) {
      const auto piece = std::span(sent).subspan(at, std::min<std::size_t>(4096, size - at));
      ASSERT_EQ(child->channel().write_all(piece, in(10s)), Result::done);
      std::vector<std::uint8_t> back(piece.size());
      ASSERT_EQ(read_exactly(child->channel(), back, in(10s)), Result::done);
      ASSERT_TRUE(std::equal(back.begin(), back.end(), piece.begin()));
    }
  }
}

TEST(ChildProcess, TellsTheExitCode) {
  const auto child = start_echo_child("exit=3");
  ASSERT_NE(child, nullptr);
  std::uint8_t byte = 0;
  std::size_t got = 0;
  EXPECT_EQ(child->channel().read_some(std::span(&byte, 1), got, in(10s)), Result::ended);
  const std::optional<platform::ChildEnd> end = child->wait(in(10s));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->kind, platform::ChildEnd::Kind::exit_code);
  EXPECT_EQ(end->code, 3U);
  EXPECT_EQ(end->description, "exit code 3");
}

TEST(ChildProcess, TellsAnAbort) {
  const auto child = start_echo_child("abort");
  ASSERT_NE(child, nullptr);
  const std::optional<platform::ChildEnd> end = child->wait(in(10s));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->kind == platform::ChildEnd::Kind::exit_code && end->code == 0) << end->description;
  EXPECT_FALSE(end->description.empty());
}

TEST(ChildProcess, ReadAndWriteGiveUpAtTheDeadline) {
  const auto child = start_echo_child("hang");
  ASSERT_NE(child, nullptr);
  std::uint8_t byte = 0;
  std::size_t got = 0;
  EXPECT_EQ(child->channel().read_some(std::span(&byte, 1), got, in(100ms)), Result::timed_out);
  EXPECT_EQ(got, 0U);
  // More than any channel buffers, to a child that never reads.
  const std::vector<std::uint8_t> large(16 << 20, 0xAB);
  EXPECT_EQ(child->channel().write_all(large, in(200ms)), Result::timed_out);
  EXPECT_FALSE(child->wait(in(50ms)).has_value());
}

TEST(ChildProcess, KillEndsItAndMayBeRepeated) {
  const auto child = start_echo_child("hang");
  ASSERT_NE(child, nullptr);
  child->kill();
  child->kill();
  const std::optional<platform::ChildEnd> end = child->wait(in(10s));
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->kind == platform::ChildEnd::Kind::exit_code && end->code == 0) << end->description;
  child->kill();
  std::uint8_t byte = 0;
  EXPECT_EQ(child->channel().write_all(std::span(&byte, 1), in(1s)), Result::ended);
}

TEST(ChildProcess, DestroyingItEndsAHangingChild) {
  std::uint64_t id = 0;
  {
    const auto child = start_echo_child("hang");
    ASSERT_NE(child, nullptr);
    id = child->process_id();
    EXPECT_TRUE(process_exists(id));
  }
  EXPECT_FALSE(process_exists(id));
}

TEST(ChildProcess, AChildDiesWithItsKilledParent) {
  const auto parent = start_echo_child("parent");
  ASSERT_NE(parent, nullptr);
  std::string text;
  while (text.find('\n') == std::string::npos) {
    std::uint8_t byte = 0;
    std::size_t got = 0;
    ASSERT_EQ(parent->channel().read_some(std::span(&byte, 1), got, in(10s)), Result::done);
    text += static_cast<char>(byte);
  }
  const std::uint64_t grandchild = std::stoull(text);
  ASSERT_TRUE(process_exists(grandchild));
  parent->kill();
  ASSERT_TRUE(parent->wait(in(10s)).has_value());
  EXPECT_TRUE(gone_within(grandchild, 30s)) << "process " << grandchild << " outlived its killed parent";
}

TEST(ChildProcess, RefusesAProgramThatIsNoAbsolutePathOrMissing) {
  for (const std::string& program :
       {std::string("echo_child"), (harness::executable_directory() / "no_such_program").string()}) {
    std::string error;
    EXPECT_EQ(platform::ChildProcess::start(program, {"echo"}, error), nullptr) << program;
    EXPECT_NE(error.find(program), std::string::npos) << error;
  }
}

TEST(InheritedChannel, RefusesATokenThatNamesNoChannel) {
  for (const std::string_view token : {"", "garbage", "3", "999:1", "-1:5", "3:0"}) {
    std::string error;
    EXPECT_EQ(platform::take_inherited_channel(token, error), nullptr) << token;
    EXPECT_FALSE(error.empty()) << token;
  }
}

TEST(ChildProcess, EightThreadsEachWithItsOwnChild) {
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &failures] {
      std::string error;
      auto child = platform::ChildProcess::start(harness::program_path("echo_child").string(), {"echo"}, error);
      if (!child) {
        ++failures[t];
        return;
      }
      for (int round = 0; round < 50; ++round) {
        const std::vector<std::uint8_t> sent = pattern(100 + t, static_cast<std::uint8_t>(round));
        std::vector<std::uint8_t> back(sent.size());
        if (child->channel().write_all(sent, in(10s)) != Result::done ||
            read_exactly(child->channel(), back, in(10s)) != Result::done || back != sent) {
          ++failures[t];
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
