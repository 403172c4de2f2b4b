#include "runtime/log.hpp"

#include <array>
#include <charconv>
#include <cstdint>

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

namespace {

// `value` in decimal, with leading zeros up to `width` digits, as "%0*d"
// writes it.
void append_padded(std::string& line, std::uint64_t value, std::size_t width) {
  std::array<char, 20> digits{};
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  const auto count = static_cast<std::size_t>(end - digits.data());
  if (count < width) {
    line.append(width - count, '0');
  }
  line.append(digits.data(), count);
}

}  // namespace

std::string format_log_line(std::string_view text) {
  const platform::LocalTime now = platform::local_time_now();
  const auto field = [](int value) { return static_cast<std::uint64_t>(value); };
  std::string line;
  line.reserve(48 + text.size());
  append_padded(line, field(now.year), 4);
  line += '-';
  append_padded(line, field(now.month), 2);
  line += '-';
  append_padded(line, field(now.day), 2);
  line += ' ';
  append_padded(line, field(now.hour), 2);
  line += ':';
  append_padded(line, field(now.minute), 2);
  line += ':';
  append_padded(line, field(now.second), 2);
  line += '.';
  append_padded(line, field(now.millisecond), 3);
  line += " [";
  append_padded(line, platform::current_thread_id(), 1);
  line += "] ";
  line += escape_for_log(text);
  line += '\n';
  return line;
}

void Log::write(std::string_view text) const noexcept {
  if (recorder_ != nullptr) {
    try {
      recorder_->log_line(text);
    } catch (...) {
      // As a file's line: lost, and the call goes on.
    }
    return;
  }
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
