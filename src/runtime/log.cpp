#include "runtime/log.hpp"

#include <cinttypes>
#include <cstdio>

namespace orvelapi::runtime {

Log Log::from_environment() {
  auto path = platform::environment(kEnvironmentVariable);
  return path ? Log(std::move(*path)) : Log();
}

std::string escape_for_log(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '\n':
        escaped += "\\n";
        break;
      case '\r':
        escaped += "\\r";
        break;
      case '\t':
        escaped += "\\t";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          escaped += "\\x";
          escaped += kHex[byte >> 4];
          escaped += kHex[byte & 0x0F];
        } else {
          escaped += c;
        }
    }
  }
  return escaped;
}

std::string format_log_line(std::string_view text) {
  const platform::LocalTime now = platform::local_time_now();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%" PRIu64 "] ", now.year, now.month, now.day,
                now.hour, now.minute, now.second, now.millisecond, platform::current_thread_id());
  std::string line(stamp);
  line += escape_for_log(text);
  line += '\n';
  return line;
}

void Log::write(std::string_view text) const noexcept {
  if (!enabled() || open_failed_) {
    return;
  }
  try {
    if (!file_) {
      file_ = platform::AppendFile::open(path_);
      if (!file_) {
        open_failed_ = true;
        return;
      }
    }
    file_->append(format_log_line(text));
  } catch (...) {
    // Out of memory for the line: the checkpoint is lost, the call goes on.
  }
}

}  // namespace orvelapi::runtime
