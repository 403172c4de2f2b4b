#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Child processes that serve this one over a private channel.
namespace orvelapi::runtime::platform {

using SteadyTime = std::chrono::steady_clock::time_point;

// One end of a private, already-connected byte stream between a process and
// one child. Never seen by any other process: no name to open, nothing on
// the network.
class Channel {
 public:
  virtual ~Channel() = default;  // closes this end
  Channel() = default;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  enum class Result { done, ended, timed_out, failed };
  // Writes every byte, waiting at most until `deadline`. `ended`: the peer
  // closed its end (never a signal or an exception: a dead peer must not
  // take this process with it).
  virtual Result write_all(std::span<const std::uint8_t> bytes, SteadyTime deadline) = 0;
  // Reads what has arrived, at least one byte and at most room.size(),
  // waiting at most until `deadline`; `got` says how many.
  virtual Result read_some(std::span<std::uint8_t> room, std::size_t& got, SteadyTime deadline) = 0;
};

// How a child ended, for the log: "exit code 3", "signal 11 (SIGSEGV)",
// "exception 0xC00000FD (stack overflow)".
struct ChildEnd {
  enum class Kind { exit_code, signal, exception } kind = Kind::exit_code;
  std::uint32_t code = 0;
  std::string description;
};

class ChildProcess {
 public:
  // Starts `program` (an absolute path; never searched for) with
  // `arguments`, in this process's working folder and environment, with a
  // private channel already connected. The child gets the other end of the
  // channel and no other handle of this process; it shows no console window
  // and no crash dialog; it ends when this process ends, even when this
  // process is killed. nullptr when it cannot start, with `error` saying why.
  // The child finds its end with inherited_channel(), from the argument
  // `--channel=<token>` that start() appends to `arguments`.
  static std::unique_ptr<ChildProcess> start(const std::string& program, const std::vector<std::string>& arguments,
                                             std::string& error);
  virtual ~ChildProcess() = default;  // ends the child if it still runs, and reaps it: no zombie, no handle left
  virtual Channel& channel() = 0;
  // How the child ended, when it has ended by `deadline`.
  virtual std::optional<ChildEnd> wait(SteadyTime deadline) = 0;
  // Ends the child at once (SIGKILL / TerminateProcess). Safe to repeat.
  virtual void kill() = 0;
  virtual std::uint64_t process_id() const = 0;
};

// What the names of this platform's programs end with: ".exe" on Windows,
// nothing elsewhere.
std::string_view program_suffix();

// In the child: the end of the channel its parent handed over, from the
// value of `--channel=`. Also binds this process's life to its parent's
// (Linux: parent-death signal, then checks the parent is still the one that
// started it; Windows: a thread that waits on the parent and ends the process,
// and ends it too when the calling thread is ended alone),
// turns off crash and error dialogs, and keeps room on the calling thread's
// stack for catching an overflow of it (Windows). nullptr when the token
// names no channel, with `error` saying why.
std::unique_ptr<Channel> take_inherited_channel(std::string_view token, std::string& error);

}  // namespace orvelapi::runtime::platform
