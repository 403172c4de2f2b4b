#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

namespace orvelapi::runtime {

// Takes what a call would log and show, in the order it happens, instead of
// doing it: a vendor host hands it to its caller, which logs and shows it.
class Recorder {
 public:
  virtual void log_line(std::string_view text) = 0;
  virtual void message_box(std::string_view title, std::string_view text, platform::BoxIcon icon) = 0;

 protected:
  Recorder() = default;
  Recorder(const Recorder&) = default;
  Recorder& operator=(const Recorder&) = default;
  ~Recorder() = default;
};

// Checkpoint log of one call. Enabled when ORVELAPI_LOG names a file; every
// line reaches the file at once, in one append, so a vendor crash still
// leaves the checkpoints that came before it, and lines from other threads
// and processes never land inside it. Writing never fails the call, not
// even when memory runs out.
class Log {
 public:
  static constexpr const char* kEnvironmentVariable = "ORVELAPI_LOG";

  static Log from_environment();
  explicit Log(std::string path) : path_(std::move(path)) {}
  // Lines go to `recorder` rather than to a file; `enabled` as the caller's log is.
  Log(Recorder& recorder, bool enabled) : recorder_(enabled ? &recorder : nullptr) {}
  Log() = default;

  bool enabled() const { return !path_.empty() || recorder_ != nullptr; }
  void write(std::string_view text) const noexcept;

 private:
  std::string path_;
  Recorder* recorder_ = nullptr;
  mutable std::unique_ptr<platform::AppendFile> file_;
  mutable bool open_failed_ = false;
};

// Backslash, LF, CR and tab as \\ \n \r \t; other control bytes and DEL as
// \xNN; everything else unchanged.
std::string escape_for_log(std::string_view text);

std::string format_log_line(std::string_view text);

}  // namespace orvelapi::runtime
