// Child processes and their private channels on Windows.
//
// The channel is a named pipe that nobody else can open: a random name, one
// instance, local clients only, a DACL for this user alone, and its client
// end opened by this process before the child exists, then checked to be
// ours. The child end reaches the child as the one handle it inherits (a
// handle list), and the child starts suspended so that it runs only once it
// is in a job that ends it when this process goes, however it goes.
#include <windows.h>
// windows.h first: bcrypt.h needs its types.
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/platform_windows_text.hpp"
#include "platform/process.hpp"

namespace orvelapi::runtime::platform {
namespace {

constexpr DWORD kPipeBufferBytes = 64 * 1024;
// How long the destructor lets a child end on its own once its channel is
// closed, before ending it.
constexpr DWORD kEndOnItsOwnMilliseconds = 1000;
// The exit code of a child this process ended.
constexpr UINT kKilledExitCode = 0xDEAD;

std::string windows_error(const char* what, DWORD error = GetLastError()) {
  return std::string(what) + " failed with Windows error " + std::to_string(error);
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }
  void reset() {
    if (handle_ != nullptr) {
      CloseHandle(handle_);
      handle_ = nullptr;
    }
  }

 private:
  HANDLE handle_ = nullptr;
};

// The time left until `deadline` for a wait, rounded up so that a wait
// never ends before it; never INFINITE.
DWORD milliseconds_until(SteadyTime deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INFINITE - 1));
}

// Waits for `object` until `deadline`: true when it was signalled.
bool wait_until(HANDLE object, SteadyTime deadline) {
  for (;;) {
    const DWORD waited = WaitForSingleObject(object, milliseconds_until(deadline));
    if (waited == WAIT_OBJECT_0) {
      return true;
    }
    if (waited != WAIT_TIMEOUT || std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
  }
}

// "C:\\folder\\file" or "\\\\server\\share\\file": never a path that the system
// would take from the working folder or the current drive.
bool is_absolute(const std::wstring& path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 3 && path[1] == L':' && separator(path[2])) {
    return (path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z');
  }
  return path.size() >= 3 && separator(path[0]) && separator(path[1]);
}

// One argument as the C runtime's command-line parser reads it back.
void append_argument(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) {
    line += L' ';
  }
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes double only before a quote, which gets one of its own.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    line += c;
    backslashes = 0;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

class PipeChannel final : public Channel {
 public:
  // Takes `pipe`, opened for overlapped input and output.
  explicit PipeChannel(Handle pipe)
      : pipe_(std::move(pipe)),
        read_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        write_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  bool usable() const { return pipe_ && read_event_ && write_event_; }

  Result write_all(std::span<const std::uint8_t> bytes, SteadyTime deadline) override {
    while (!bytes.empty()) {
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1U << 30));
      OVERLAPPED overlapped{};
      overlapped.hEvent = write_event_.get();
      DWORD written = 0;
      if (WriteFile(pipe_.get(), bytes.data(), chunk, nullptr, &overlapped) == 0 &&
          GetLastError() != ERROR_IO_PENDING) {
        return result_of(GetLastError());
      }
      const Result result = finish(overlapped, written, deadline);
      if (result != Result::done) {
        return result;
      }
      bytes = bytes.subspan(written);
    }
    return Result::done;
  }

  Result read_some(std::span<std::uint8_t> room, std::size_t& got, SteadyTime deadline) override {
    got = 0;
    if (room.empty()) {
      return Result::done;
    }
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(room.size(), 1U << 30));
    // A zero-byte write at the other end completes a read with nothing.
    for (;;) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = read_event_.get();
      DWORD read = 0;
      if (ReadFile(pipe_.get(), room.data(), chunk, nullptr, &overlapped) == 0 && GetLastError() != ERROR_IO_PENDING) {
        return result_of(GetLastError());
      }
      const Result result = finish(overlapped, read, deadline);
      if (result != Result::done || read > 0) {
        got = read;
        return result;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return Result::timed_out;
      }
    }
  }

 private:
  static Result result_of(DWORD error) {
    switch (error) {
      case ERROR_BROKEN_PIPE:
      case ERROR_NO_DATA:
      case ERROR_PIPE_NOT_CONNECTED:
        return Result::ended;
      case ERROR_OPERATION_ABORTED:
        return Result::timed_out;
      default:
        return Result::failed;
    }
  }

  // Waits for the operation until `deadline`, then cancels it. What
  // completed before the cancellation took hold counts: a read that got
  // bytes is done, whenever it got them.
  Result finish(OVERLAPPED& overlapped, DWORD& transferred, SteadyTime deadline) {
    if (!wait_until(overlapped.hEvent, deadline)) {
      CancelIoEx(pipe_.get(), &overlapped);
    }
    // The operation must be over before `overlapped` leaves the stack.
    if (GetOverlappedResult(pipe_.get(), &overlapped, &transferred, TRUE) != 0) {
      return Result::done;
    }
    return result_of(GetLastError());
  }

  Handle pipe_;
  Handle read_event_;
  Handle write_event_;
};

// A security descriptor that lets this process's user, and nobody else, open
// the pipe.
class CurrentUserOnly {
 public:
  bool build(std::string& error) {
    Handle token;
    HANDLE raw_token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token) == 0) {
      error = windows_error("OpenProcessToken");
      return false;
    }
    token = Handle(raw_token);
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    user_.resize(size);
    if (size == 0 || GetTokenInformation(token.get(), TokenUser, user_.data(), size, &size) == 0) {
      error = windows_error("GetTokenInformation");
      return false;
    }
    PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    if (InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) == 0 ||
        AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) == 0 ||
        InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) == 0 ||
        SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) == 0) {
      error = windows_error("building the pipe's access list");
      return false;
    }
    attributes_ = {sizeof attributes_, &descriptor_, FALSE};
    return true;
  }
  SECURITY_ATTRIBUTES* attributes() { return &attributes_; }

 private:
  std::vector<std::byte> user_;  // a TOKEN_USER
  std::vector<std::byte> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// \\.\pipe\orvelapi-<128 random bits in hex>
bool random_pipe_name(std::wstring& name, std::string& error) {
  std::array<std::uint8_t, 16> random{};
  const NTSTATUS status =
      BCryptGenRandom(nullptr, random.data(), static_cast<ULONG>(random.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {
    error = "BCryptGenRandom failed with status " + std::to_string(static_cast<unsigned long>(status));
    return false;
  }
  name = L"\\\\.\\pipe\\orvelapi-";
  for (const std::uint8_t byte : random) {
    name += L"0123456789abcdef"[byte >> 4];
    name += L"0123456789abcdef"[byte & 0xF];
  }
  return true;
}

// Both ends of a new channel: this process's, and the child's, which is
// not inheritable yet.
bool make_pipe(Handle& ours, Handle& theirs, std::string& error) {
  CurrentUserOnly security;
  std::wstring name;
  if (!security.build(error) || !random_pipe_name(name, error)) {
    return false;
  }
  ours =
      Handle(CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                              kPipeBufferBytes, kPipeBufferBytes, 0, security.attributes()));
  if (!ours) {
    error = windows_error("CreateNamedPipeW");
    return false;
  }
  // Identification only: the server end cannot act as the child's user.
  theirs = Handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!theirs) {
    error = windows_error("opening the pipe's other end");
    return false;
  }
  OVERLAPPED overlapped{};
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  overlapped.hEvent = event.get();
  if (ConnectNamedPipe(ours.get(), &overlapped) != 0 || GetLastError() != ERROR_PIPE_CONNECTED) {
    CancelIoEx(ours.get(), &overlapped);
    DWORD ignored = 0;
    GetOverlappedResult(ours.get(), &overlapped, &ignored, TRUE);
    error = "the pipe's other end did not connect";
    return false;
  }
  // The one instance went to the first client: make sure that was us.
  ULONG client = 0;
  if (GetNamedPipeClientProcessId(ours.get(), &client) == 0 || client != GetCurrentProcessId()) {
    error = "another process opened the pipe first";
    return false;
  }
  return true;
}

// How a Windows process's exit code reads in the log: status codes of the
// system's errors (0xC...) as exceptions, the rest as exit codes.
ChildEnd child_end_of(DWORD code, bool killed_here) {
  ChildEnd end;
  end.code = code;
  std::array<char, 16> hex{};
  std::snprintf(hex.data(), hex.size(), "0x%08lX", static_cast<unsigned long>(code));
  if ((code & 0xF0000000U) == 0xC0000000U) {
    end.kind = ChildEnd::Kind::exception;
    end.description = "exception " + std::string(hex.data());
    if (const char* kind = windows_text::exception_kind(code)) {
      end.description += " (" + std::string(kind) + ")";
    }
  } else {
    end.kind = ChildEnd::Kind::exit_code;
    end.description = "exit code " + std::to_string(code);
  }
  if (killed_here) {
    end.description += ", ended by its parent";
  }
  return end;
}

class WindowsChild final : public ChildProcess {
 public:
  WindowsChild(Handle process, Handle job, DWORD id, std::unique_ptr<PipeChannel> channel)
      : process_(std::move(process)), job_(std::move(job)), id_(id), channel_(std::move(channel)) {}

  ~WindowsChild() override {
    channel_.reset();
    if (WaitForSingleObject(process_.get(), kEndOnItsOwnMilliseconds) != WAIT_OBJECT_0) {
      kill();
    }
    // Closing the job ends whatever the child started and left running.
  }

  Channel& channel() override { return *channel_; }

  std::optional<ChildEnd> wait(SteadyTime deadline) override {
    DWORD code = 0;
    if (!wait_until(process_.get(), deadline) || GetExitCodeProcess(process_.get(), &code) == 0) {
      return std::nullopt;
    }
    return child_end_of(code, killed_.load());
  }

  void kill() override {
    if (WaitForSingleObject(process_.get(), 0) == WAIT_OBJECT_0) {
      return;
    }
    killed_ = true;
    TerminateProcess(process_.get(), kKilledExitCode);
    // Ending is asynchronous; once it is over, nothing of the child runs.
    WaitForSingleObject(process_.get(), 5000);
  }

  std::uint64_t process_id() const override { return id_; }

 private:
  Handle process_;
  Handle job_;
  DWORD id_;
  std::unique_ptr<PipeChannel> channel_;
  std::atomic<bool> killed_{false};
};

// A job that ends its processes when its last handle closes, this process's
// when this process ends, and lets an unhandled exception end a process
// without the system's crash dialog.
Handle make_job(std::string& error) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) {
    error = windows_error("CreateJobObjectW");
    return {};
  }
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
  if (SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits) == 0) {
    error = windows_error("SetInformationJobObject");
    return {};
  }
  return job;
}

// The suspended child, with `inherited` as the only handle it inherits.
bool create_suspended(const std::wstring& program, std::wstring& command_line, HANDLE inherited,
                      PROCESS_INFORMATION& created, std::string& error) {
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<std::byte> storage(size);
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  if (InitializeProcThreadAttributeList(attributes, 1, 0, &size) == 0) {
    error = windows_error("InitializeProcThreadAttributeList");
    return false;
  }
  bool started = false;
  if (UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &inherited, sizeof inherited, nullptr,
                                nullptr) == 0) {
    error = windows_error("UpdateProcThreadAttribute");
  } else {
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    // No standard handles: they would be handles of this process too.
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.lpAttributeList = attributes;
    // Inheritable only for the moment it takes: another thread starting a
    // process without a handle list would take it along.
    SetHandleInformation(inherited, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                             &startup.StartupInfo, &created) != 0;
    if (!started) {
      error = windows_error("CreateProcessW");
    }
    SetHandleInformation(inherited, HANDLE_FLAG_INHERIT, 0);
  }
  DeleteProcThreadAttributeList(attributes);
  return started;
}

// The token: the child's handle and this process's id, "<handle>:<pid>".
std::string channel_token(HANDLE child_end) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(child_end)) + ":" + std::to_string(GetCurrentProcessId());
}

bool parse_token(std::string_view token, std::uintptr_t& handle, DWORD& parent) {
  const std::size_t colon = token.find(':');
  if (colon == std::string_view::npos) {
    return false;
  }
  const std::string_view handle_text = token.substr(0, colon);
  const std::string_view parent_text = token.substr(colon + 1);
  const auto [handle_end, handle_error] =
      std::from_chars(handle_text.data(), handle_text.data() + handle_text.size(), handle);
  const auto [parent_end, parent_error] =
      std::from_chars(parent_text.data(), parent_text.data() + parent_text.size(), parent);
  return handle_error == std::errc{} && handle_end == handle_text.data() + handle_text.size() &&
         parent_error == std::errc{} && parent_end == parent_text.data() + parent_text.size() && handle != 0;
}

// `program`'s short (8.3) name in the \\?\ form, when the volume keeps
// short names and that name fits the classic limit; empty otherwise. Wine's
// CreateProcessW refuses a name beyond that limit even in the \\?\ form,
// and a short name without it, but takes this one.
std::wstring short_program_name(const std::wstring& program) {
  const std::wstring long_form = windows_text::api_path(program);
  const DWORD size = GetShortPathNameW(long_form.c_str(), nullptr, 0);
  if (size == 0) {
    return {};
  }
  std::wstring short_form(size, L'\0');
  const DWORD length = GetShortPathNameW(long_form.c_str(), short_form.data(), size);
  if (length == 0 || length >= size) {
    return {};
  }
  short_form.resize(length);
  return short_form.size() < MAX_PATH ? short_form : std::wstring();
}

// Starts `program` suspended. A path too long for the classic limit goes
// to CreateProcessW in the \\?\ form; where the system refuses that, by its
// short name. The command line's own copy of the name stays as written.
bool create_program_suspended(const std::wstring& program, const std::wstring& command_line, HANDLE inherited,
                              PROCESS_INFORMATION& created, std::string& error) {
  std::wstring line = command_line;  // CreateProcessW may write into it
  if (create_suspended(windows_text::api_path(program), line, inherited, created, error)) {
    return true;
  }
  const std::wstring short_name = program.size() >= MAX_PATH - 12 ? short_program_name(program) : std::wstring();
  if (short_name.empty()) {
    return false;
  }
  std::string short_error;
  line = command_line;
  if (create_suspended(short_name, line, inherited, created, short_error)) {
    return true;
  }
  error += "; by its short name " + windows_text::narrow(windows_text::plain_path(short_name)) + ": " + short_error;
  return false;
}

std::uint64_t creation_time(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (GetProcessTimes(process, &created, &exited, &kernel, &user) == 0) {
    return 0;
  }
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Bytes of this thread's stack kept for handling its overflow.
constexpr ULONG kStackGuarantee = 64 * 1024;

// Keeps room on the calling thread's stack, which runs the vendor's calls,
// for its guard to handle an overflow of it. Windows keeps the guarantee
// below the stack's moving guard page. Wine commits a stack whole, with its
// one guard page right above the last page, so that an overflow is reported
// with a page or less left: too little to dispatch the exception, and Wine
// then ends the thread alone, leaving a host that never answers. A guard
// page as high as the guarantee, where the stack is committed already,
// reports the overflow with that room left.
void keep_room_for_stack_overflow() {
  ULONG guarantee = kStackGuarantee;
  SetThreadStackGuarantee(&guarantee);
  MEMORY_BASIC_INFORMATION stack{};
  if (VirtualQuery(&stack, &stack, sizeof stack) != sizeof stack) {
    return;
  }
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  char* const guard = static_cast<char*>(stack.AllocationBase) + kStackGuarantee;
  MEMORY_BASIC_INFORMATION page{};
  if (guard + system.dwPageSize < reinterpret_cast<char*>(&stack) &&
      VirtualQuery(guard, &page, sizeof page) == sizeof page && page.State == MEM_COMMIT &&
      page.Protect == PAGE_READWRITE) {
    DWORD before = 0;
    VirtualProtect(guard, system.dwPageSize, PAGE_READWRITE | PAGE_GUARD, &before);
  }
}

// What a child's watcher waits on: its parent, and the thread that took the
// channel, which serves it. Set once, for the life of the process.
std::array<HANDLE, 2> watched{};

// Ends the process at once when the parent ends: a vendor library's cleanups
// must not keep an orphan alive. Ends it too when the serving thread was
// ended alone (a vendor's ExitThread, or Wine ending a thread whose stack
// overflow it cannot report), with that thread's exit code: this thread
// alone would keep a process alive that never answers again.
DWORD WINAPI end_with_parent(void* /*context*/) {
  const DWORD which = WaitForMultipleObjects(static_cast<DWORD>(watched.size()), watched.data(), FALSE, INFINITE);
  DWORD code = ERROR_PROCESS_ABORTED;
  if (which == WAIT_OBJECT_0 + 1 && GetExitCodeThread(watched[1], &code) == 0) {
    code = ERROR_PROCESS_ABORTED;
  }
  TerminateProcess(GetCurrentProcess(), code);
  return 0;
}

}  // namespace

std::string_view program_suffix() {
  return ".exe";
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program, const std::vector<std::string>& arguments,
                                                  std::string& error) {
  const std::wstring wide_program = windows_text::widen(program);
  if (!is_absolute(wide_program)) {
    error = "cannot start " + program + ": not an absolute path";
    return nullptr;
  }
  Handle ours;
  Handle theirs;
  if (!make_pipe(ours, theirs, error)) {
    return nullptr;
  }
  auto channel = std::make_unique<PipeChannel>(std::move(ours));
  if (!channel->usable()) {
    error = windows_error("CreateEventW");
    return nullptr;
  }
  std::wstring command_line;
  append_argument(command_line, wide_program);
  for (const std::string& argument : arguments) {
    append_argument(command_line, windows_text::widen(argument));
  }
  append_argument(command_line, windows_text::widen("--channel=" + channel_token(theirs.get())));

  Handle job = make_job(error);
  if (!job) {
    return nullptr;
  }
  PROCESS_INFORMATION created{};
  if (!create_program_suspended(wide_program, command_line, theirs.get(), created, error)) {
    error = "cannot start " + program + ": " + error;
    return nullptr;
  }
  Handle process(created.hProcess);
  Handle thread(created.hThread);
  theirs.reset();
  if (AssignProcessToJobObject(job.get(), process.get()) == 0) {
    error = windows_error("AssignProcessToJobObject");
    TerminateProcess(process.get(), kKilledExitCode);
    WaitForSingleObject(process.get(), 5000);
    return nullptr;
  }
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    error = windows_error("ResumeThread");
    TerminateProcess(process.get(), kKilledExitCode);
    WaitForSingleObject(process.get(), 5000);
    return nullptr;
  }
  return std::make_unique<WindowsChild>(std::move(process), std::move(job), created.dwProcessId, std::move(channel));
}

std::unique_ptr<Channel> take_inherited_channel(std::string_view token, std::string& error) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  std::uintptr_t value = 0;
  DWORD parent_id = 0;
  if (!parse_token(token, value, parent_id)) {
    error = "the channel token \"" + std::string(token) + "\" is not <handle>:<process id>";
    return nullptr;
  }
  auto* handle = reinterpret_cast<HANDLE>(value);
  DWORD flags = 0;
  if (GetFileType(handle) != FILE_TYPE_PIPE || GetNamedPipeInfo(handle, &flags, nullptr, nullptr, nullptr) == 0 ||
      (flags & PIPE_SERVER_END) != 0) {
    error = "the channel token names no pipe's client end";
    return nullptr;
  }
  // What this process starts must not take the channel along.
  SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
  keep_room_for_stack_overflow();
  // The parent is the process of that id only when it existed before this
  // one: an id is reused once its process has ended.
  HANDLE parent = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, parent_id);
  if (parent == nullptr || WaitForSingleObject(parent, 0) == WAIT_OBJECT_0 ||
      creation_time(parent) > creation_time(GetCurrentProcess())) {
    error = "the parent process " + std::to_string(parent_id) + " has ended";
    if (parent != nullptr) {
      CloseHandle(parent);
    }
    return nullptr;
  }
  HANDLE serving = OpenThread(SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentThreadId());
  if (serving == nullptr) {
    error = windows_error("OpenThread");
    CloseHandle(parent);
    return nullptr;
  }
  // The watcher and its handles last as long as this process.
  watched = {parent, serving};
  HANDLE watcher =
      CreateThread(nullptr, 64 * 1024, end_with_parent, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (watcher == nullptr) {
    error = windows_error("CreateThread");
    CloseHandle(parent);
    CloseHandle(serving);
    watched = {};
    return nullptr;
  }
  CloseHandle(watcher);
  auto channel = std::make_unique<PipeChannel>(Handle(handle));
  if (!channel->usable()) {
    error = windows_error("CreateEventW");
    return nullptr;
  }
  return channel;
}

}  // namespace orvelapi::runtime::platform
