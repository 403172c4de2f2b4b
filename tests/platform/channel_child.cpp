// The other end of the tests of the process seam, started by them through
// it. Its first argument says what it does; start() adds --channel= last.
//   echo                  answers each message with itself until end-of-file, then exits with 0
//   mark-eof <file>       as echo, and creates <file> when end-of-file comes
//   exit <code>           answers one message, then exits with <code>
//   stall                 says it is ready (an empty message), then never reads
//   probe <value> <file>  answers two bytes: whether <value> is a handle of <file> here, and (as
//                         a check of the probe) whether a handle it opens itself is
//   spawn <pid file>      without a channel: starts "stall" as its own child (which ignores end-of-file), writes its
//   process id
//                         to <pid file>, and waits to be killed
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "channel_messages.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "probes.hpp"

namespace {

namespace platform = orvelapi::runtime::platform;

platform::SteadyTime far_away() {
  return std::chrono::steady_clock::now() + std::chrono::hours(24);
}

// Until end-of-file; false on anything else.
bool echo(platform::Channel& channel, int replies_left = -1) {
  std::vector<std::uint8_t> message;
  while (replies_left != 0) {
    const auto received = channel_messages::receive(channel, message, far_away());
    if (received == platform::Channel::Result::ended) {
      return true;
    }
    if (received != platform::Channel::Result::done ||
        channel_messages::send(channel, message, far_away()) != platform::Channel::Result::done) {
      return false;
    }
    replies_left -= replies_left > 0 ? 1 : 0;
  }
  return true;
}

int spawn(const std::string& program, const std::string& pid_file) {
  std::string error;
  const auto child = platform::ChildProcess::start(program, {"stall"}, error);
  std::vector<std::uint8_t> ready;
  if (!child || channel_messages::receive(child->channel(), ready, far_away()) != platform::Channel::Result::done) {
    return 2;
  }
  std::ofstream(pid_file + ".part") << child->process_id() << "\n";
  std::rename((pid_file + ".part").c_str(), pid_file.c_str());
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 2 && arguments[0] == "spawn") {
    return spawn(platform::program_file(), arguments[1]);
  }
  constexpr std::string_view kChannel = "--channel=";
  if (arguments.empty() || !arguments.back().starts_with(kChannel)) {
    return 2;
  }
  std::string error;
  const auto channel = platform::take_inherited_channel(arguments.back().substr(kChannel.size()), error);
  if (!channel) {
    return 2;
  }
  const std::string& mode = arguments.front();
  if (mode == "echo") {
    return echo(*channel) ? 0 : 1;
  }
  if (mode == "mark-eof" && arguments.size() == 3) {
    if (!echo(*channel)) {
      return 1;
    }
    std::ofstream(arguments[1]) << "end-of-file\n";
    return 0;
  }
  if (mode == "exit" && arguments.size() == 3) {
    echo(*channel, 1);
    return std::atoi(arguments[1].c_str());
  }
  if (mode == "stall") {
    channel_messages::send(*channel, {}, far_away());
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  }
  if (mode == "probe" && arguments.size() == 4) {
    std::uintptr_t value = 0;
    std::from_chars(arguments[1].data(), arguments[1].data() + arguments[1].size(), value);
    const std::uintptr_t own = probes::open_for_reading(arguments[2]);
    const std::uint8_t answer[] = {static_cast<std::uint8_t>(probes::is_handle_of(value, arguments[2]) ? 1 : 0),
                                   static_cast<std::uint8_t>(own != 0 && probes::is_handle_of(own, arguments[2]))};
    return channel_messages::send(*channel, answer, far_away()) == platform::Channel::Result::done ? 0 : 1;
  }
  return 2;
}
