#pragma once

#include <string_view>

#include "platform/platform.hpp"
#include "runtime/log.hpp"

namespace orvelapi::runtime {

// ORVELAPI_MSGBOX=none shows nothing (unattended use, tests);
// ORVELAPI_MSGBOX=stderr writes "[<title>] <text>" to standard error;
// otherwise the platform's own box (a modal box on Windows, the standard
// error line elsewhere). Every box is logged.
class MessageBoxes {
 public:
  enum class Mode { native, standard_error, none };
  static constexpr const char* kEnvironmentVariable = "ORVELAPI_MSGBOX";

  // Reads the setting when a box is shown, so that a call showing none does
  // not read it at all.
  static MessageBoxes from_environment();
  explicit MessageBoxes(Mode mode) : mode_(mode) {}
  // Boxes go to `recorder`, unlogged: the caller that shows them logs them.
  explicit MessageBoxes(Recorder& recorder) : mode_(Mode::none), recorder_(&recorder) {}

  void show(std::string_view title, std::string_view text, platform::BoxIcon icon, const Log& log) const;

 private:
  Mode mode_;
  bool from_environment_ = false;
  Recorder* recorder_ = nullptr;
};

}  // namespace orvelapi::runtime
