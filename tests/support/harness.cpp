#include "harness.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace harness {

std::filesystem::path executable_directory() {
#if defined(_WIN32)
  std::array<wchar_t, 4096> path{};
  GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  return std::filesystem::path(path.data()).parent_path();
#else
  return std::filesystem::canonical("/proc/self/exe").parent_path();
#endif
}

std::filesystem::path program_path(const std::string& name) {
#if defined(_WIN32)
  return executable_directory() / (name + ".exe");
#else
  return executable_directory() / name;
#endif
}

#if defined(_WIN32)
ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& output) {
  std::wstring command_line = L"\"" + program.wstring() + L"\"";
  for (const std::string& argument : arguments) {
    command_line += L" \"" + std::filesystem::path(argument).wstring() + L"\"";
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  HANDLE output_file = INVALID_HANDLE_VALUE;
  if (!output.empty()) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    output_file = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (output_file == INVALID_HANDLE_VALUE) {
      throw std::runtime_error("cannot create " + output.string());
    }
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = output_file;
    startup.hStdError = output_file;
  }
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.wstring().c_str(), command_line.data(), nullptr, nullptr,
                                      output.empty() ? FALSE : TRUE, 0, nullptr, nullptr, &startup, &process);
  if (output_file != INVALID_HANDLE_VALUE) {
    CloseHandle(output_file);
  }
  if (started == 0) {
    throw std::runtime_error("cannot start " + program.string());
  }
  CloseHandle(process.hThread);
  handle_ = reinterpret_cast<std::intptr_t>(process.hProcess);
}

int ChildProcess::wait() {
  if (!exit_code_) {
    const auto process = reinterpret_cast<HANDLE>(handle_);
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    exit_code_ = GetExitCodeProcess(process, &code) != 0 ? static_cast<int>(code) : -1;
    CloseHandle(process);
  }
  return *exit_code_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::seconds limit) {
  if (!exit_code_) {
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    if (WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), static_cast<DWORD>(milliseconds)) == WAIT_TIMEOUT) {
      kill();
      return std::nullopt;
    }
  }
  return wait();
}

void ChildProcess::kill() {
  if (!exit_code_) {
    TerminateProcess(reinterpret_cast<HANDLE>(handle_), 1);
  }
  wait();
}
#else
ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::filesystem::path& output) {
  std::vector<std::string> texts = {program.string()};
  texts.insert(texts.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : texts) {
    argv.push_back(text.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    throw std::runtime_error("cannot start " + program.string());
  }
  handle_ = pid;
}

int ChildProcess::wait() {
  if (!exit_code_) {
    int status = 0;
    const bool waited = waitpid(static_cast<pid_t>(handle_), &status, 0) == static_cast<pid_t>(handle_);
    exit_code_ = waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  return *exit_code_;
}

std::optional<int> ChildProcess::wait_for(std::chrono::seconds limit) {
  const auto pid = static_cast<pid_t>(handle_);
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!exit_code_) {
    int status = 0;
    const pid_t waited = waitpid(pid, &status, WNOHANG);
    if (waited == pid || waited < 0) {
      exit_code_ = waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    } else if (std::chrono::steady_clock::now() > give_up) {
      kill();
      return std::nullopt;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return *exit_code_;
}

void ChildProcess::kill() {
  if (!exit_code_) {
    ::kill(static_cast<pid_t>(handle_), SIGKILL);
  }
  wait();
}
#endif

ChildProcess::~ChildProcess() {
  wait();
}

void set_environment(const char* name, const std::string& value) {
#if defined(_WIN32)
  const std::wstring wide_name = std::filesystem::path(name).wstring();
  const std::wstring wide_value =
      std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(value.data()), value.size())).wstring();
  SetEnvironmentVariableW(wide_name.c_str(), wide_value.c_str());
  _wputenv_s(wide_name.c_str(), wide_value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

void unset_environment(const char* name) {
#if defined(_WIN32)
  SetEnvironmentVariableA(name, nullptr);
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

Module::Module(const std::filesystem::path& path) {
#if defined(_WIN32)
  handle_ = LoadLibraryW(path.wstring().c_str());
#else
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
  if (handle_ == nullptr) {
    throw std::runtime_error("cannot load " + path.string());
  }
}

void* Module::symbol(const char* name) const {
#if defined(_WIN32)
  void* address = reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
  void* address = dlsym(handle_, name);
#endif
  if (address == nullptr) {
    throw std::runtime_error(std::string("missing symbol ") + name);
  }
  return address;
}

void Module::unload() {
#if defined(_WIN32)
  FreeLibrary(static_cast<HMODULE>(handle_));
#else
  dlclose(handle_);
#endif
  handle_ = nullptr;
}

#if defined(_WIN32)
void* Module::symbol_by_ordinal(unsigned ordinal) const {
  return reinterpret_cast<void*>(
      GetProcAddress(static_cast<HMODULE>(handle_), reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal))));
}
#endif

std::filesystem::path orvelapi_path(const std::filesystem::path& directory, const std::string& name) {
#if defined(_WIN32)
  return directory / (name + ".dll");
#else
  return directory / ("lib" + name + ".so");
#endif
}

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
}

// Plain strict codec, kept apart from the bridge's own so that the tests do
// not check the bridge against itself.
std::string base64_encode(std::string_view bytes) {
  std::string text;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) {
      text += kAlphabet[(value >> shift) & 0x3F];
    }
  }
  if (i < bytes.size()) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) {
      value |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    text += kAlphabet[(value >> 18) & 0x3F];
    text += kAlphabet[(value >> 12) & 0x3F];
    text += i + 1 < bytes.size() ? kAlphabet[(value >> 6) & 0x3F] : '=';
    text += '=';
  }
  return text;
}

std::string base64_decode(std::string_view text) {
  std::string bytes;
  unsigned bits = 0;
  int count = 0;
  for (const char c : text) {
    if (c == '=') {
      break;
    }
    const auto position = kAlphabet.find(c);
    if (position == std::string_view::npos) {
      throw std::runtime_error("not base64: " + std::string(text));
    }
    bits = (bits << 6) | static_cast<unsigned>(position);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return bytes;
}

std::string request_text(const std::vector<std::string>& fields) {
  std::string text;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) {
      text += kDelimiter;
    }
    text += fields[i];
  }
  return text + std::string(kEnd);
}

Bridge::Bridge(const std::filesystem::path& library)
    : module_(library), exec_(module_.function<ExecFunction>("ExecInClientDLL")) {}

Outcome Bridge::call_raw(const std::string& params_base64, int out_length, int nfunc, bool capture_stdout) const {
  Outcome outcome;
  // The caller's buffer, followed by guard bytes that must stay untouched.
  std::string buffer(static_cast<std::size_t>(out_length > 0 ? out_length : 0) + kGuardBytes, kUntouched);
  if (capture_stdout) {
    testing::internal::CaptureStdout();
  }
  outcome.status = exec_(nfunc, params_base64.c_str(), buffer.data(), out_length);
  if (capture_stdout) {
    outcome.stdout_text = testing::internal::GetCapturedStdout();
  }
  outcome.raw = buffer.substr(0, buffer.size() - kGuardBytes);
  outcome.guard_intact = buffer.substr(outcome.raw.size()) == std::string(kGuardBytes, kUntouched);
  if (outcome.status == 1) {
    outcome.reply = base64_decode(outcome.raw.substr(0, outcome.raw.find('\0')));
  }
  return outcome;
}

Outcome Bridge::call(const std::vector<std::string>& fields, int out_length) const {
  return call_raw(base64_encode(request_text(fields)), out_length);
}

Outcome Bridge::call_from_thread(const std::vector<std::string>& fields) const {
  return call_raw(base64_encode(request_text(fields)), 8192, 0, false);
}

Standin::Standin(const std::string& file_name, const std::filesystem::path& directory)
    : module_(directory / file_name),
      reset_(module_.function<standin_reset_fn>("standin_reset")),
      answer_number_(module_.function<standin_answer_number_fn>("standin_answer_number")),
      answer_text_(module_.function<standin_answer_text_fn>("standin_answer_text")),
      expect_capacity_(module_.function<standin_expect_capacity_fn>("standin_expect_capacity")),
      write_buffer_(module_.function<standin_write_buffer_fn>("standin_write_buffer")),
      store_number_(module_.function<standin_store_number_fn>("standin_store_number")),
      answer_varied_(module_.function<standin_answer_varied_fn>("standin_answer_varied")),
      call_count_(module_.function<standin_call_count_fn>("standin_call_count")),
      last_call_(module_.function<standin_last_call_fn>("standin_last_call")) {}

std::vector<std::string> Standin::last_call() const {
  std::string text(static_cast<std::size_t>(last_call_(nullptr, 0)) + 1, '\0');
  text.resize(static_cast<std::size_t>(last_call_(text.data(), static_cast<int>(text.size()))));
  auto lines = split(text, "\n");
  if (!lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }
  return lines;
}

std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text += kDigits[static_cast<unsigned char>(c) >> 4];
    text += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return text;
}

ScopedLog::ScopedLog(const std::string& name) {
  path_ = executable_directory() / "test-logs" / (name + ".log");
  std::filesystem::create_directories(path_.parent_path());
  std::filesystem::remove(path_);
  set_environment("ORVELAPI_LOG", path_.string());
}

ScopedLog::~ScopedLog() {
  unset_environment("ORVELAPI_LOG");
}

std::vector<std::string> ScopedLog::lines() const {
  std::ifstream file(path_, std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  auto result = split(content.str(), "\n");
  if (!result.empty() && result.back().empty()) {
    result.pop_back();
  }
  return result;
}

std::vector<std::string> ScopedLog::texts() const {
  std::vector<std::string> result;
  for (const std::string& line : lines()) {
    const auto bracket = line.find("] ");
    result.push_back(bracket == std::string::npos ? line : line.substr(bracket + 2));
  }
  return result;
}

QuietMessageBoxes::QuietMessageBoxes() {
  if (const char* value = std::getenv("ORVELAPI_MSGBOX")) {
    previous_ = value;
  }
  set_environment("ORVELAPI_MSGBOX", "none");
}

QuietMessageBoxes::~QuietMessageBoxes() {
  if (previous_) {
    set_environment("ORVELAPI_MSGBOX", *previous_);
  } else {
    unset_environment("ORVELAPI_MSGBOX");
  }
}

std::vector<std::string> split(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t found = text.find(separator, start);
    if (found == std::string_view::npos) {
      parts.emplace_back(text.substr(start));
      return parts;
    }
    parts.emplace_back(text.substr(start, found - start));
    start = found + separator.size();
  }
}

}  // namespace harness
