// Child processes over a socketpair, for POSIX systems.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace orvelapi::runtime::platform {
namespace {

// The child's end of the channel always lands on this descriptor.
constexpr int kChildChannelFd = 3;

// Milliseconds left until `deadline`, for poll: never negative, and capped
// so that a far deadline does not overflow an int.
int milliseconds_until(SteadyTime deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 24 * 60 * 60 * 1000));
}

// Waits until `fd` is ready for `events` or the deadline passes. False on
// time out.
Channel::Result wait_for(int fd, short events, SteadyTime deadline) {
  for (;;) {
    pollfd ready{fd, events, 0};
    const int result = ::poll(&ready, 1, milliseconds_until(deadline));
    if (result > 0) {
      return Channel::Result::done;
    }
    if (result == 0) {
      return Channel::Result::timed_out;
    }
    if (errno != EINTR) {
      return Channel::Result::failed;
    }
  }
}

class SocketChannel final : public Channel {
 public:
  explicit SocketChannel(int fd) : fd_(fd) {}
  ~SocketChannel() override { ::close(fd_); }

  Result write_all(std::span<const std::uint8_t> bytes, SteadyTime deadline) override {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
        continue;
      }
      if (sent < 0 && errno == EINTR) {
        continue;
      }
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (const Result waited = wait_for(fd_, POLLOUT, deadline); waited != Result::done) {
          return waited;
        }
        continue;
      }
      return errno == EPIPE || errno == ECONNRESET ? Result::ended : Result::failed;
    }
    return Result::done;
  }

  Result read_some(std::span<std::uint8_t> room, std::size_t& got, SteadyTime deadline) override {
    got = 0;
    for (;;) {
      const ssize_t received = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
      if (received > 0) {
        got = static_cast<std::size_t>(received);
        return Result::done;
      }
      if (received == 0) {
        return Result::ended;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return errno == ECONNRESET ? Result::ended : Result::failed;
      }
      if (const Result waited = wait_for(fd_, POLLIN, deadline); waited != Result::done) {
        return waited;
      }
    }
  }

 private:
  int fd_;
};

std::string signal_description(int signal) {
  std::string text = "signal " + std::to_string(signal);
  if (const char* name = sigabbrev_np(signal)) {
    text += " (SIG";
    text += name;
    text += ')';
  }
  return text;
}

ChildEnd end_from_status(int status) {
  ChildEnd end;
  if (WIFSIGNALED(status)) {
    end.kind = ChildEnd::Kind::signal;
    end.code = static_cast<std::uint32_t>(WTERMSIG(status));
    end.description = signal_description(WTERMSIG(status));
  } else {
    end.kind = ChildEnd::Kind::exit_code;
    end.code = static_cast<std::uint32_t>(WEXITSTATUS(status));
    end.description = "exit code " + std::to_string(WEXITSTATUS(status));
  }
  return end;
}

class PosixChild final : public ChildProcess {
 public:
  PosixChild(pid_t pid, int channel_fd) : pid_(pid), channel_(std::make_unique<SocketChannel>(channel_fd)) {}

  ~PosixChild() override {
    // Closing our end tells the child to finish; one that does not is ended.
    channel_.reset();
    if (!wait(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) {
      kill();
      reap(0);
    }
  }

  Channel& channel() override { return *channel_; }

  std::optional<ChildEnd> wait(SteadyTime deadline) override {
    std::chrono::microseconds pause(100);
    for (;;) {
      if (reap(WNOHANG)) {
        return end_;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::microseconds(10'000));
    }
  }

  void kill() override {
    if (!end_) {
      ::kill(pid_, SIGKILL);  // not reaped yet, so the id is still this child's
    }
  }

  std::uint64_t process_id() const override { return static_cast<std::uint64_t>(pid_); }

 private:
  // True once the child is reaped. `flags` 0 waits for it.
  bool reap(int flags) {
    while (!end_) {
      int status = 0;
      const pid_t result = ::waitpid(pid_, &status, flags);
      if (result == pid_) {
        end_ = end_from_status(status);
      } else if (result < 0 && errno == EINTR) {
        continue;
      } else if (result < 0) {
        // The caller's program reaps children itself (SIGCHLD ignored, or
        // a handler that waits for any child): the child is gone.
        end_ = ChildEnd{ChildEnd::Kind::exit_code, 0, "ended (its exit status went to the program)"};
      } else {
        return false;
      }
    }
    return true;
  }

  pid_t pid_;
  std::unique_ptr<SocketChannel> channel_;
  std::optional<ChildEnd> end_;
};

// Owns the file actions and attributes of one spawn.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Binds the host's life to its parent's: a thread that ends the process as
// soon as the parent is gone. Not the parent-death signal: Linux sends it
// when the *thread* that started the child ends, and callers start hosts
// from threads that come and go.
void watch_parent(pid_t parent) {
  const int parent_fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  if (::getppid() != parent) {
    ::_exit(125);  // the parent ended before the watch began
  }
  std::thread([parent, parent_fd] {
    for (;;) {
      if (parent_fd >= 0) {
        pollfd gone{parent_fd, POLLIN, 0};
        ::poll(&gone, 1, 1000);
      } else {
        ::usleep(100'000);
      }
      if (::getppid() != parent) {
        ::_exit(125);
      }
    }
  }).detach();
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                                                  std::string& error) {
  if (program.empty() || program.front() != '/') {
    error = "the program path is not absolute: " + program;
    return nullptr;
  }
  int ends[2] = {-1, -1};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    error = std::string("cannot make the channel: ") + std::strerror(errno);
    return nullptr;
  }
  const int parent_end = ends[0];
  int child_end = ends[1];
  if (child_end == kChildChannelFd) {
    // dup2 onto itself would keep close-on-exec set.
    child_end = ::fcntl(ends[1], F_DUPFD_CLOEXEC, kChildChannelFd + 1);
    ::close(ends[1]);
  }
  ::fcntl(parent_end, F_SETFL, ::fcntl(parent_end, F_GETFL) | O_NONBLOCK);

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, child_end, kChildChannelFd);
  // The child starts with no signal blocked and every signal at its default,
  // whatever the caller's program set for itself.
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigmask(&setup.attributes, &none);
  posix_spawnattr_setsigdefault(&setup.attributes, &all);
  posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> texts;
  texts.reserve(arguments.size() + 2);
  texts.push_back(program);
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  texts.push_back("--channel=" + std::to_string(kChildChannelFd) + ":" + std::to_string(::getpid()));
  std::vector<char*> argv;
  for (std::string& text : texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
  ::close(child_end);
  if (spawned != 0) {
    ::close(parent_end);
    error = "cannot start " + program + ": " + std::strerror(spawned);
    return nullptr;
  }
  return std::make_unique<PosixChild>(pid, parent_end);
}

std::string_view program_suffix() {
  return {};
}

std::unique_ptr<Channel> take_inherited_channel(std::string_view token, std::string& error) {
  int fd = -1;
  long long parent = 0;
  const char* const end = token.data() + token.size();
  const auto [after_fd, fd_error] = std::from_chars(token.data(), end, fd);
  if (fd_error != std::errc() || after_fd == end || *after_fd != ':' ||
      std::from_chars(after_fd + 1, end, parent).ptr != end || fd < 0 || parent <= 0) {
    error = "the channel token \"" + std::string(token) + "\" is not <descriptor>:<parent process id>";
    return nullptr;
  }
  if (::fcntl(fd, F_GETFD) < 0) {
    error = "descriptor " + std::to_string(fd) + " of the channel token is not open";
    return nullptr;
  }
  int type = 0;
  socklen_t length = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
    error = "descriptor " + std::to_string(fd) + " of the channel token is no stream socket";
    return nullptr;
  }
  // Nothing of the parent's but the channel and the standard streams.
  ::close_range(static_cast<unsigned>(std::max(fd, 2) + 1), ~0U, 0);
  for (int other = 3; other < fd; ++other) {
    ::close(other);
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  watch_parent(static_cast<pid_t>(parent));
  return std::make_unique<SocketChannel>(fd);
}

}  // namespace orvelapi::runtime::platform
