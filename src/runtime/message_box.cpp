#include "runtime/message_box.hpp"

#include <cstdio>
#include <string>

namespace orvelapi::runtime {

MessageBoxes MessageBoxes::from_environment() {
  const auto setting = platform::environment(kEnvironmentVariable);
  if (setting == "none") {
    return MessageBoxes(Mode::none);
  }
  if (setting == "stderr") {
    return MessageBoxes(Mode::standard_error);
  }
  return MessageBoxes(Mode::native);
}

void MessageBoxes::show(std::string_view title, std::string_view text, platform::BoxIcon icon, const Log& log) const {
  std::string logged = "MSGBOX [";
  logged.append(title).append("] ").append(text);
  log.write(logged);
  if (mode_ == Mode::none) {
    return;
  }
  if (mode_ == Mode::native && platform::show_native_message_box(title, text, icon)) {
    return;
  }
  std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
               text.data());
  std::fflush(stderr);
}

}  // namespace orvelapi::runtime
