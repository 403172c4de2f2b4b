// Child processes with a private channel, against channel_child: whole
// messages of many sizes, deadlines, end-of-file, inherited handles, and a
// caller killed from outside.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "channel_messages.hpp"
#include "harness.hpp"
#include "platform/process.hpp"
#include "probes.hpp"

namespace {

namespace platform = orvelapi::runtime::platform;
using Result = platform::Channel::Result;
using namespace std::chrono_literals;

// A deadline counted from the moment of the call.
platform::SteadyTime in(std::chrono::milliseconds time) {
  return std::chrono::steady_clock::now() + time;
}

// Long enough for a child to start under Wine on a busy machine.
platform::SteadyTime soon() {
  return in(60s);
}

std::string child_program() {
  return harness::program_path("channel_child").string();
}

// EXPECT rather than ASSERT, since the helper returns a value; callers ASSERT_NE on the null it
// gives back after a failure. When the start succeeds, the error text must stay empty.
std::unique_ptr<platform::ChildProcess> start_child(const std::vector<std::string>& arguments) {
  std::string error;
  auto child = platform::ChildProcess::start(child_program(), arguments, error);
  EXPECT_NE(child, nullptr) << error;
  EXPECT_TRUE(child == nullptr || error.empty()) << error;
  return child;
}

// Bytes that depend on both position and seed. For size 3 and seed 1: 7, 138, and 269 & 0xFF = 13.
// The term i >> 8 shifts each block of 256 bytes, so a block repeated in the wrong place is still
// seen.
std::vector<std::uint8_t> pattern(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<std::uint8_t>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  }
  return bytes;
}

// A message there and back through the echoing child.
void expect_echo(platform::Channel& channel, const std::vector<std::uint8_t>& payload) {
  // ASSERT here leaves only this helper; the test goes on and reports the failure.
  ASSERT_EQ(channel_messages::send(channel, payload, soon()), Result::done);
  std::vector<std::uint8_t> answer;
  ASSERT_EQ(channel_messages::receive(channel, answer, soon()), Result::done);
  EXPECT_TRUE(answer == payload) << "an echo of " << payload.size() << " bytes came back as " << answer.size()
                                 << " different bytes";
}

// Removes what an earlier run left behind, so a check for the file's existence reflects this run
// alone.
std::string temporary_file(const std::string& name) {
  const auto path = harness::executable_directory() / "process-tests" / name;
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::remove(path);
  return path.string();
}

class EchoRoundTrip : public testing::TestWithParam<std::size_t> {};

TEST_P(EchoRoundTrip, ComesBackUnchanged) {
  const auto child = start_child({"echo"});
  ASSERT_NE(child, nullptr);
  expect_echo(child->channel(), pattern(GetParam(), 1));
  expect_echo(child->channel(), pattern(GetParam(), 2));
}

// Zero sends a header alone; 65536 + 3 runs just past a 64 KiB boundary. The names read, for
// example, "65539_bytes".
INSTANTIATE_TEST_SUITE_P(Sizes, EchoRoundTrip, testing::Values(0, 1, 100, 65536 + 3, 1024 * 1024),
                         [](const auto& info) { return std::to_string(info.param) + "_bytes"; });

TEST(ChildProcess, ReadEndsAtItsDeadlineAndTheChannelStillWorks) {
  const auto child = start_child({"echo"});
  ASSERT_NE(child, nullptr);
  std::uint8_t room[16];
  // Starts as 99, so the check below sees that a read which timed out sets got to 0.
  std::size_t got = 99;
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(child->channel().read_some(room, got, in(200ms)), Result::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 200ms);
  EXPECT_EQ(got, 0U);
  expect_echo(child->channel(), pattern(1000, 3));
}

TEST(ChildProcess, WriteEndsAtItsDeadlineWhenTheChildDoesNotRead) {
  const auto child = start_child({"stall"});
  ASSERT_NE(child, nullptr);
  // Sixteen MiB, more than the channel buffers hold, to a child that never reads, so the write
  // cannot finish.
  const std::vector<std::uint8_t> more_than_buffers_hold(16 * 1024 * 1024, 0x5A);
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(child->channel().write_all(more_than_buffers_hold, in(300ms)), Result::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 300ms);
}

// Bytes that have arrived are read even when the deadline has passed.
TEST(ChildProcess, ReadPastItsDeadlineTakesWhatArrived) {
  const auto child = start_child({"echo"});
  ASSERT_NE(child, nullptr);
  const auto payload = pattern(200, 4);
  ASSERT_EQ(channel_messages::send(child->channel(), payload, soon()), Result::done);
  // The reply was written at once: once its first byte is here, all are.
  std::uint8_t first = 0;
  std::size_t got = 0;
  ASSERT_EQ(child->channel().read_some({&first, 1}, got, soon()), Result::done);
  // The rest of the reply: its 4-byte header, then the payload, less the one byte already read.
  // For 200 bytes that is 203, and the payload starts at offset 3.
  std::vector<std::uint8_t> rest(4 + payload.size() - 1);
  // A deadline one second in the past.
  const auto past = std::chrono::steady_clock::now() - 1s;
  EXPECT_EQ(channel_messages::receive_exactly(child->channel(), rest, past), Result::done);
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), rest.begin() + 3));
}

TEST(ChildProcess, ChildSeesEndOfFileWhenItsParentLetsGo) {
  const std::string mark = temporary_file("end-of-file.mark");
  auto child = start_child({"mark-eof", mark});
  ASSERT_NE(child, nullptr);
  expect_echo(child->channel(), pattern(10, 5));
  // Destroying the child lets go of the channel; the check right after it expects the mark to
  // exist by the time reset returns.
  child.reset();
  EXPECT_TRUE(std::filesystem::exists(mark)) << "the child was ended before it saw end-of-file";
}

TEST(ChildProcess, KilledChildEndsTheParentsReadAndWrite) {
  const auto child = start_child({"echo"});
  ASSERT_NE(child, nullptr);
  expect_echo(child->channel(), pattern(10, 7));
  EXPECT_FALSE(child->wait(in(10ms)).has_value());
  // The second kill must do no harm to a child already killed.
  child->kill();
  child->kill();
  std::uint8_t room[8];
  std::size_t got = 0;
  EXPECT_EQ(child->channel().read_some(room, got, soon()), Result::ended);
  EXPECT_EQ(child->channel().write_all(pattern(100, 8), soon()), Result::ended);
  const auto end = child->wait(soon());
  ASSERT_TRUE(end.has_value());
  // A killed child must not be described as a clean exit.
  EXPECT_FALSE(end->description.empty());
  EXPECT_NE(end->description, "exit code 0");
}

TEST(ChildProcess, InheritsNoOtherHandle) {
  const std::string file = temporary_file("inheritable.txt");
  const probes::InheritableFile inheritable(file);
  ASSERT_TRUE(inheritable.is_open());
  ASSERT_TRUE(probes::is_handle_of(inheritable.value(), file));
  // The child's answer[1] checks that the probe itself tells a handle of the file, and answer[0]
  // says whether the parent's handle reached it.
  const auto child = start_child({"probe", std::to_string(inheritable.value()), file});
  ASSERT_NE(child, nullptr);
  std::vector<std::uint8_t> answer;
  ASSERT_EQ(channel_messages::receive(child->channel(), answer, soon()), Result::done);
  ASSERT_EQ(answer.size(), 2U);
  EXPECT_EQ(answer[1], 1) << "the child cannot tell a handle of the file from another";
  EXPECT_EQ(answer[0], 0) << "the child inherited the parent's handle " << inheritable.value();
}

// The caller is killed as a crash or the task manager would; its child
// must go with it.
TEST(ChildProcess, KilledCallerTakesItsChildAlong) {
  const std::string pid_file = temporary_file("grandchild.pid");
  // A caller started by the harness, so that it can be killed from outside; it starts the
  // grandchild through the process seam.
  harness::ChildProcess caller(child_program(), {"spawn", pid_file});
  std::uint64_t grandchild = 0;
  // The child writes the process id to a ".part" file and renames it, so each read here finds
  // either no file or the whole number; it polls every 20 ms until the deadline passes.
  for (const auto give_up = soon(); std::chrono::steady_clock::now() < give_up && grandchild == 0;) {
    std::ifstream(pid_file) >> grandchild;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(grandchild, 0U) << "the caller did not start its child";
  // Still running shortly after being started, so that its end below is due to the kill.
  EXPECT_FALSE(probes::ended_by(grandchild, in(100ms))) << "the caller's child did not run";
  caller.kill();
  EXPECT_TRUE(probes::ended_by(grandchild, soon())) << "process " << grandchild << " outlived its killed parent";
}

TEST(ChildProcess, EightThreadsSendMessagesOfManySizes) {
  constexpr unsigned kThreads = 8;
  std::atomic<unsigned> failures{0};
  std::vector<std::thread> threads;
  for (unsigned thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([thread, &failures] {
      std::string error;
      // Each thread has a child of its own, so the threads share no channel.
      const auto child = platform::ChildProcess::start(child_program(), {"echo"}, error);
      if (!child) {
        ++failures;
        return;
      }
      std::vector<std::uint8_t> answer;
      for (unsigned round = 0; round < 20; ++round) {
        // Sizes from 1 to 70000; for thread 1 in round 2: (1954 + 4099) % 70000 + 1 = 6054 bytes.
        const auto payload = pattern(1 + (round * 977 + thread * 4099) % 70000, thread * 100 + round);
        if (channel_messages::send(child->channel(), payload, soon()) != Result::done ||
            channel_messages::receive(child->channel(), answer, soon()) != Result::done || answer != payload) {
          ++failures;
          return;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 0U);
}

TEST(ChildProcess, RefusesAFileOrFolderThatIsNoProgram) {
  const std::string not_a_program = temporary_file("not-a-program.txt");
  std::ofstream(not_a_program) << "plain text\n";
  for (const std::string& program :
       {temporary_file("missing-program"), not_a_program, harness::executable_directory().string()}) {
    std::string error;
    EXPECT_EQ(platform::ChildProcess::start(program, {"echo"}, error), nullptr) << program;
    EXPECT_FALSE(error.empty()) << program;
  }
}

}  // namespace
