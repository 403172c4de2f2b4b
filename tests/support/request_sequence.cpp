// Sends requests to one copy of orvelapi, one after another from this one
// process, for tests whose requests leave state behind for the life of the
// process. For each request it writes a line to the transcript:
//   <status> <what the call wrote on standard output> <decoded reply>
// the two texts base64-encoded. Each line is flushed at once, so that the
// transcript shows how far a process that died got.
//
//   request_sequence [--host-signal-handlers] [--threads N] <orvelapi> <transcript> <request>...
//
// A request is its fields joined by '|'. --host-signal-handlers (POSIX)
// handles SIGSEGV and SIGFPE as a host program might: the handler writes
// "signal <number>" to the transcript and ends the process with status 3.
// --threads N sends each request from N threads at once, which leaves
// standard output uncaptured, and writes their lines in thread order.

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

#if !defined(_WIN32)
#include <unistd.h>

#include <csignal>
#endif

namespace {

#if !defined(_WIN32)
int transcript_descriptor = -1;

void host_signal_handler(int signal) {
  char line[] = "signal 00\n";
  std::size_t length = 7;
  if (signal >= 10) {
    line[length++] = static_cast<char>('0' + signal / 10 % 10);
  }
  line[length++] = static_cast<char>('0' + signal % 10);
  line[length++] = '\n';
  const ssize_t written = write(transcript_descriptor, line, length);
  static_cast<void>(written);
  _exit(3);
}

void install_host_signal_handlers(std::FILE* transcript) {
  transcript_descriptor = fileno(transcript);
  struct sigaction action {};
  action.sa_handler = host_signal_handler;
  sigemptyset(&action.sa_mask);
  sigaction(SIGSEGV, &action, nullptr);
  sigaction(SIGFPE, &action, nullptr);
}
#else
void install_host_signal_handlers(std::FILE* /*transcript*/) {}
#endif

std::string transcript_line(const harness::Outcome& outcome) {
  return std::to_string(outcome.status) + " " + harness::base64_encode(outcome.stdout_text) + " " +
         harness::base64_encode(outcome.reply) + "\n";
}

// The request's lines from `threads` threads that send it at once.
std::string send_at_once(const harness::Bridge& bridge, const std::vector<std::string>& fields, int threads) {
  std::vector<harness::Outcome> outcomes(static_cast<std::size_t>(threads));
  // A mutex and a condition variable rather than std::latch: the MinGW
  // build of GCC 12's atomic wait, which std::latch uses, can lose a wakeup
  // and leave a sender waiting for ever.
  std::mutex gate;
  std::condition_variable all_there;
  int arrived = 0;
  std::vector<std::thread> senders;
  for (std::size_t t = 0; t < outcomes.size(); ++t) {
    senders.emplace_back([&, t] {
      {
        std::unique_lock lock(gate);
        if (++arrived == threads) {
          all_there.notify_all();
        } else {
          all_there.wait(lock, [&] { return arrived == threads; });
        }
      }
      outcomes[t] = bridge.call_from_thread(fields);
    });
  }
  for (std::thread& sender : senders) {
    sender.join();
  }
  std::string lines;
  for (const harness::Outcome& outcome : outcomes) {
    lines += transcript_line(outcome);
  }
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  bool host_signal_handlers = false;
  int threads = 1;
  for (; next < argc && std::strncmp(argv[next], "--", 2) == 0; ++next) {
    if (std::strcmp(argv[next], "--host-signal-handlers") == 0) {
      host_signal_handlers = true;
    } else if (std::strcmp(argv[next], "--threads") == 0 && next + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++next]));
    } else {
      break;
    }
  }
  if (argc - next < 2) {
    std::fputs("usage: request_sequence [--host-signal-handlers] [--threads N] <orvelapi> <transcript> <request>...\n",
               stderr);
    return 2;
  }
  try {
    const harness::Bridge bridge(argv[next]);
    std::FILE* transcript = std::fopen(argv[next + 1], "wb");
    if (transcript == nullptr) {
      std::fprintf(stderr, "cannot write %s\n", argv[next + 1]);
      return 2;
    }
    if (host_signal_handlers) {
      install_host_signal_handlers(transcript);
    }
    for (int i = next + 2; i < argc; ++i) {
      const std::vector<std::string> fields = harness::split(argv[i], "|");
      const std::string lines =
          threads == 1 ? transcript_line(bridge.call(fields)) : send_at_once(bridge, fields, threads);
      std::fputs(lines.c_str(), transcript);
      std::fflush(transcript);
    }
    std::fclose(transcript);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "request_sequence: %s\n", error.what());
    return 2;
  }
  return 0;
}
