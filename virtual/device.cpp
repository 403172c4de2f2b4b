#include "device.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "setting.hpp"
#include "state_file.hpp"

namespace virtual_device {
namespace {

namespace fs = std::filesystem;

// Threads of one library queue here, with a wait that can end; processes,
// and the other device libraries of this process, at the file's lock.
std::timed_mutex& process_lock() {
  static std::timed_mutex lock;
  return lock;
}

fs::path state_path() {
  const fs::path file = path_setting("ORVELAPI_VIRTUAL_STATE");
  if (file.empty()) {
    return state_file::private_folder() / "orvelapi-virtual-devices.state";
  }
  // A link is followed, so that the lock and the new file that replaces the
  // state lie beside the file itself.
  return fs::is_symlink(file) ? fs::canonical(file) : file;
}

// Values are one line each: line ends and backslashes are escaped.
std::string escape(std::string_view value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) {
      const char next = value[++i];
      out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
    } else {
      out += value[i];
    }
  }
  return out;
}

}  // namespace

namespace {

// Set while this thread holds the state: a second State on the same thread
// would wait for itself.
thread_local bool holding = false;

}  // namespace

State::State(std::string prefix) : prefix_(std::move(prefix)), exceptions_(std::uncaught_exceptions()) {
  if (holding) {
    throw std::logic_error("the device state is already held by this thread");
  }
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  std::unique_lock queue(process_lock(), deadline);
  if (!queue.owns_lock()) {
    throw std::runtime_error("gave up waiting for the device state");
  }
  file_ = state_path();
  fs::path lock = file_;
  lock += ".lock";
  lock_ = std::make_unique<state_file::Lock>(lock, deadline);
  const std::optional<std::string> contents = state_file::read(file_);
  std::string_view rest = contents ? std::string_view(*contents) : std::string_view();
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    const std::size_t equals = line.find('=');
    if (equals != std::string_view::npos) {
      values_[std::string(line.substr(0, equals))] = unescape(line.substr(equals + 1));
    }
  }
  queue.release();
  holding = true;
}

State::~State() noexcept(false) {
  std::exception_ptr failure;
  if (changed_ && std::uncaught_exceptions() == exceptions_) {
    try {
      std::string contents;
      for (const auto& [key, value] : values_) {
        contents.append(key).append(1, '=').append(escape(value)).append(1, '\n');
      }
      state_file::replace(file_, contents);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  lock_.reset();
  holding = false;
  process_lock().unlock();
  if (failure) {
    std::rethrow_exception(failure);  // the call answers the device's error; the old state stands
  }
}

std::string State::text(std::string_view key, std::string_view fallback) const {
  const auto found = values_.find(prefix_ + std::string(key));
  return found == values_.end() ? std::string(fallback) : found->second;
}

std::int64_t State::number(std::string_view key, std::int64_t fallback) const {
  const std::string value = text(key);
  char* end = nullptr;
  const long long parsed = std::strtoll(value.c_str(), &end, 10);
  return value.empty() || *end != '\0' ? fallback : parsed;
}

void State::set(std::string_view key, std::string_view value) {
  values_[prefix_ + std::string(key)] = std::string(value);
  changed_ = true;
}

void State::set(std::string_view key, std::int64_t value) {
  set(key, std::to_string(value));
}

void State::erase(std::string_view key) {
  changed_ = values_.erase(prefix_ + std::string(key)) > 0 || changed_;
}

std::int64_t next_number(std::int64_t number, int digits) {
  std::int64_t largest = 9;
  for (int i = 1; i < digits; ++i) {
    largest = largest * 10 + 9;
  }
  if (number < 0 || number > largest) {
    throw std::out_of_range("no document number of " + std::to_string(digits) + " digits: " + std::to_string(number));
  }
  return number == largest ? 1 : number + 1;
}

std::string_view text_of(const char* buffer) {
  return buffer == nullptr ? std::string_view{} : std::string_view(buffer);
}

void fill(char* buffer, std::string_view value) {
  if (buffer == nullptr) {
    return;
  }
  const std::size_t sent = std::strlen(buffer);
  const std::size_t written = std::min(sent, value.size());
  std::memcpy(buffer, value.data(), written);
  if (written < sent) {
    buffer[written] = '\0';
  }
}

std::optional<std::int64_t> parse_decimal(std::string_view text, int decimals, int max_digits) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  std::int64_t scaled = 0;
  int digits = 0;
  int fraction = -1;  // digits after the separator, -1 before it
  for (const char c : text) {
    if ((c == ',' || c == '.') && fraction < 0) {
      fraction = 0;
    } else if (c >= '0' && c <= '9') {
      if (fraction >= decimals || ++digits > max_digits) {
        return std::nullopt;
      }
      scaled = scaled * 10 + (c - '0');
      fraction += fraction >= 0 ? 1 : 0;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) {
    return std::nullopt;
  }
  for (int i = std::max(fraction, 0); i < decimals; ++i) {
    scaled *= 10;
  }
  return scaled;
}

std::string format_decimal(std::int64_t scaled, int decimals, char separator) {
  std::string digits = std::to_string(scaled < 0 ? -scaled : scaled);
  if (digits.size() <= static_cast<std::size_t>(decimals)) {
    digits.insert(0, static_cast<std::size_t>(decimals) + 1 - digits.size(), '0');
  }
  if (decimals > 0) {
    digits.insert(digits.size() - static_cast<std::size_t>(decimals), 1, separator);
  }
  return (scaled < 0 ? "-" : "") + digits;
}

std::string zero_padded(std::int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (digits.size() < static_cast<std::size_t>(width)) {
    digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  }
  return digits;
}

Clock Clock::now() {
  const char* fixed = std::getenv("ORVELAPI_VIRTUAL_CLOCK");  // NOLINT(concurrency-mt-unsafe): read only
  if (fixed != nullptr && std::string_view(fixed).size() == 14 &&
      std::all_of(fixed, fixed + 14, [](char c) { return c >= '0' && c <= '9'; })) {
    const auto part = [&](int at, int size) {
      return std::stoi(std::string(fixed + at, static_cast<std::size_t>(size)));
    };
    return {part(0, 4), part(4, 2), part(6, 2), part(8, 2), part(10, 2), part(12, 2)};
  }
  const std::time_t seconds = std::time(nullptr);
  // Called with the state's lock held, so the shared result is not raced.
  const std::tm* parts = std::localtime(&seconds);  // NOLINT(concurrency-mt-unsafe)
  return {parts->tm_year + 1900, parts->tm_mon + 1, parts->tm_mday, parts->tm_hour, parts->tm_min, parts->tm_sec};
}

std::string Clock::format(std::string_view pattern) const {
  std::string out;
  for (const char c : pattern) {
    switch (c) {
      case 'Y':
        out += zero_padded(year, 4);
        break;
      case 'y':
        out += zero_padded(year % 100, 2);
        break;
      case 'm':
        out += zero_padded(month, 2);
        break;
      case 'd':
        out += zero_padded(day, 2);
        break;
      case 'H':
        out += zero_padded(hour, 2);
        break;
      case 'M':
        out += zero_padded(minute, 2);
        break;
      case 'S':
        out += zero_padded(second, 2);
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace virtual_device
