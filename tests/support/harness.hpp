#pragma once

// Test-side helpers: loading orvelapi and the stand-ins from the build
// folder, building requests, reading the log.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control.h"
#include "marshal/protocol.hpp"

namespace harness {

std::filesystem::path executable_directory();

// A program of the build folder, by its name without a suffix.
std::filesystem::path program_path(const std::string& name);

// A program running beside the test; waited for at the latest when the
// object goes. With `output`, its standard output and error go to that file.
class ChildProcess {
 public:
  ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::filesystem::path& output = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The exit code; -1 when the program did not end normally.
  int wait();
  // As wait(), but gives up after `limit`, kills the program and returns
  // nothing: for a program that may hang.
  std::optional<int> wait_for(std::chrono::seconds limit);
  // Ends the program at once, wherever it is, as `kill -9` or a crash
  // would; then waits for it.
  void kill();

 private:
  std::intptr_t handle_;
  std::optional<int> exit_code_;
};

// The value is UTF-8, as the bridge reads settings.
void set_environment(const char* name, const std::string& value);
void unset_environment(const char* name);

// A library loaded by full path, for the life of the test process unless
// unloaded.
class Module {
 public:
  explicit Module(const std::filesystem::path& path);
  void* symbol(const char* name) const;
#if defined(_WIN32)
  void* symbol_by_ordinal(unsigned ordinal) const;
#endif
  template <typename Function>
  Function function(const char* name) const {
    return reinterpret_cast<Function>(symbol(name));
  }
  // Unloads the library; the object is not used afterwards.
  void unload();

 private:
  void* handle_;
};

// orvelapi, or its test copy "orvelapi_probe" that also serves the probe
// library.
std::filesystem::path orvelapi_path(const std::filesystem::path& directory = executable_directory(),
                                    const std::string& name = "orvelapi");

inline constexpr std::string_view kDelimiter = orvelapi::marshal::kFieldDelimiter;
inline constexpr std::string_view kEnd = orvelapi::marshal::kEndMarker;

std::string base64_encode(std::string_view bytes);
std::string base64_decode(std::string_view text);

// The decoded request text for these fields.
std::string request_text(const std::vector<std::string>& fields);

inline constexpr char kUntouched = '#';
inline constexpr std::size_t kGuardBytes = 16;

struct Outcome {
  int status = 0;
  std::string raw;            // the outLen bytes of outBuf as the bridge left them
  bool guard_intact = false;  // nothing was written behind outLen
  std::string reply;          // the decoded reply
  std::string stdout_text;
};

using ExecFunction = int (*)(int, const char*, char*, int);

class Bridge {
 public:
  explicit Bridge(const std::filesystem::path& library = orvelapi_path());
  ExecFunction exec() const { return exec_; }
  const Module& module() const { return module_; }

  Outcome call_raw(const std::string& params_base64, int out_length = 8192, int nfunc = 0,
                   bool capture_stdout = true) const;
  Outcome call(const std::vector<std::string>& fields, int out_length = 8192) const;
  // For calls from several threads at once: standard output is not captured.
  Outcome call_from_thread(const std::vector<std::string>& fields) const;
  // Unloads orvelapi; the object is not used afterwards.
  void unload() { module_.unload(); }

 private:
  Module module_;
  ExecFunction exec_;
};

// The control side of one stand-in vendor DLL in the build folder.
class Standin {
 public:
  explicit Standin(const std::string& file_name, const std::filesystem::path& directory = executable_directory());
  void reset() const { reset_(); }
  void answer_number(std::int32_t result) const { answer_number_(result); }
  void answer_text(const char* text) const { answer_text_(text); }
  void expect_capacity(int argument, int capacity) const { expect_capacity_(argument, capacity); }
  void write_buffer(int argument, std::string_view bytes) const {
    write_buffer_(argument, bytes.data(), static_cast<int>(bytes.size()));
  }
  void store_number(int argument, std::int32_t value) const { store_number_(argument, value); }
  void answer_varied(std::uint64_t seed) const { answer_varied_(seed); }
  int call_count() const { return call_count_(); }
  // The last call as "<export>" followed by one line per argument.
  std::vector<std::string> last_call() const;

 private:
  Module module_;
  standin_reset_fn reset_;
  standin_answer_number_fn answer_number_;
  standin_answer_text_fn answer_text_;
  standin_expect_capacity_fn expect_capacity_;
  standin_write_buffer_fn write_buffer_;
  standin_store_number_fn store_number_;
  standin_answer_varied_fn answer_varied_;
  standin_call_count_fn call_count_;
  standin_last_call_fn last_call_;
};

std::string hex(std::string_view bytes);

// A setting of the environment for the life of the object, unset afterwards.
class ScopedSetting {
 public:
  ScopedSetting(const char* name, const std::string& value) : name_(name) { set_environment(name, value); }
  ~ScopedSetting() { unset_environment(name_); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  const char* name_;
};

// Points ORVELAPI_LOG at a fresh file for the life of the object.
class ScopedLog {
 public:
  explicit ScopedLog(const std::string& name);
  ~ScopedLog();
  ScopedLog(const ScopedLog&) = delete;
  ScopedLog& operator=(const ScopedLog&) = delete;

  // The lines' texts, without time stamp and thread id.
  std::vector<std::string> texts() const;
  std::vector<std::string> lines() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Message boxes silenced for the life of the object; the setting before it
// comes back afterwards.
class QuietMessageBoxes {
 public:
  QuietMessageBoxes();
  ~QuietMessageBoxes();
  QuietMessageBoxes(const QuietMessageBoxes&) = delete;
  QuietMessageBoxes& operator=(const QuietMessageBoxes&) = delete;

 private:
  std::optional<std::string> previous_;
};

std::vector<std::string> split(std::string_view text, std::string_view separator);

}  // namespace harness
