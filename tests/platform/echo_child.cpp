// The other end of a channel, for the tests of child processes. The first
// argument says what it does:
//   echo       sends back every byte it reads until the channel ends
//   exit=N     ends at once with exit code N
//   abort      aborts
//   hang       never reads and never ends
//   parent     starts another echo_child that hangs, sends its process id
//              in decimal over the channel, and hangs itself
// The last argument is the channel's, as ChildProcess::start appends it.
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace platform = orvelapi::runtime::platform;

namespace {

[[noreturn]] void hang() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
}

int echo(platform::Channel& channel) {
  std::array<std::uint8_t, 4096> room{};
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(24);
  for (;;) {
    std::size_t got = 0;
    const platform::Channel::Result read = channel.read_some(room, got, far);
    if (read == platform::Channel::Result::ended) {
      return 0;
    }
    if (read != platform::Channel::Result::done ||
        channel.write_all(std::span(room).first(got), far) != platform::Channel::Result::done) {
      return 2;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    return 64;
  }
  const std::string_view mode = argv[1];
  std::string_view token = argv[argc - 1];
  if (!token.starts_with("--channel=")) {
    return 64;
  }
  token.remove_prefix(std::string_view("--channel=").size());
  std::string error;
  const std::unique_ptr<platform::Channel> channel = platform::take_inherited_channel(token, error);
  if (!channel) {
    std::fprintf(stderr, "echo_child: %s\n", error.c_str());
    return 65;
  }
  if (mode == "echo") {
    return echo(*channel);
  }
  if (mode.starts_with("exit=")) {
    std::exit(std::atoi(argv[1] + 5));
  }
  if (mode == "abort") {
    std::abort();
  }
  if (mode == "parent") {
    const auto child = platform::ChildProcess::start(platform::program_file(), {"hang"}, error);
    if (!child) {
      std::fprintf(stderr, "echo_child: %s\n", error.c_str());
      return 66;
    }
    const std::string id = std::to_string(child->process_id()) + "\n";
    const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
    channel->write_all(std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()), far);
  }
  hang();
}
