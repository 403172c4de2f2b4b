#include "runtime/message_box.hpp"

#include <cstdio>
#include <string>

namespace orvelapi::runtime {

namespace {

MessageBoxes::Mode mode_from_environment() {
  const auto setting = platform::environment(MessageBoxes::kEnvironmentVariable);
  if (setting == "none") {
    return MessageBoxes::Mode::none;
  }
  if (setting == "stderr") {
    return MessageBoxes::Mode::standard_error;
  }
  return MessageBoxes::Mode::native;
}

}  // namespace

MessageBoxes MessageBoxes::from_environment() {
  MessageBoxes boxes(Mode::native);
  boxes.from_environment_ = true;
  return boxes;
}

void MessageBoxes::show(std::string_view title, std::string_view text, platform::BoxIcon icon, const Log& log) const {
  if (recorder_ != nullptr) {
    recorder_->message_box(title, text, icon);
    return;
  }
  std::string logged = "MSGBOX [";
  logged.append(title).append("] ").append(text);
  log.write(logged);
  const Mode mode = from_environment_ ? mode_from_environment() : mode_;
  if (mode == Mode::none) {
    return;
  }
  if (mode == Mode::native && platform::show_native_message_box(title, text, icon)) {
    return;
  }
  // One write of the whole line; fprintf would put an 8 KiB buffer on the
  // stack for the unbuffered standard error.
  std::string line = "[";
  line.append(title).append("] ").append(text).append("\n");
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvelapi::runtime
