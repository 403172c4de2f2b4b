#pragma once

// What every virtual device shares: how its exports reach its handlers, the
// state file that makes separate processes see one device, and the text
// rules of the vendors' buffers.
//
// Each device's exports are generated from the rows files (rows.py device),
// with exactly the argument types of the rows, and included at the end of
// the device's source. An export calls the device's `handle(Export<"Name">,
// arguments...)` when the device defines one, and its `fallback(...)`
// otherwise, so a device models the exports it chooses and answers the rest
// as its vendor answers a command it does not know.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#if defined(_WIN32)
#define VIRTUAL_EXPORT extern "C" __declspec(dllexport)
#else
#define VIRTUAL_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace virtual_device {

template <std::size_t N>
struct ExportName {
  char text[N]{};
  consteval ExportName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT: implicit by design
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <ExportName Name>
struct Export {
  static constexpr std::string_view name = Name.view();
};

enum class Fallback {
  unmodelled,  // the device does not model this export
  failed,      // the device could not run it (its state file, for one)
};

template <typename Result, ExportName Name, typename... Args>
Result serve(Args... args) noexcept {
  try {
    if constexpr (requires { handle(Export<Name>{}, args...); }) {
      return handle(Export<Name>{}, args...);
    } else {
      return fallback(std::type_identity<Result>{}, Export<Name>::name, Fallback::unmodelled);
    }
  } catch (...) {
    return fallback(std::type_identity<Result>{}, Export<Name>::name, Fallback::failed);
  }
}

// Whether the device has a handler for the export: it models it.
template <ExportName Name, typename... Args>
constexpr bool models() {
  return requires(Args... args) {
    handle(Export<Name>{}, args...);
  };
}

namespace state_file {
class Lock;
}

// The device's memory: `key=value` lines in the file that
// ORVELAPI_VIRTUAL_STATE names, by default orvelapi-virtual-devices.state in
// a folder of the user's own (state_file::private_folder). An object holds
// the file's lock from reading to writing, so calls from separate processes
// and threads are taken one at a time, as a device takes its commands; the
// system lets go of the lock of a process that dies. The object writes what
// changed when it goes, as a whole new file, unless it goes because the call
// failed: a call saves all of its changes or none.
//
// When the state cannot be used (the lock is not had within
// State::lock_wait, the file cannot be read or written, or the changes
// cannot be saved) the constructor throws, or the destructor at the end of
// the call, and the call answers the device's error (`Fallback::failed`).
// Each device keeps its keys under its own prefix.
class State {
 public:
  explicit State(std::string prefix);
  ~State() noexcept(false);
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  std::string text(std::string_view key, std::string_view fallback = "") const;
  std::int64_t number(std::string_view key, std::int64_t fallback = 0) const;
  void set(std::string_view key, std::string_view value);
  void set(std::string_view key, std::int64_t value);
  void erase(std::string_view key);

  static constexpr std::chrono::seconds lock_wait{10};

 private:
  std::string prefix_;
  std::filesystem::path file_;
  std::unique_ptr<state_file::Lock> lock_;
  std::map<std::string, std::string, std::less<>> values_;
  bool changed_ = false;
  int exceptions_ = 0;  // in flight when it was made; more when it goes: the call failed
};

// The number after `number` for a device's document counter of `digits`
// digits (a receipt's COO, a CF-e's number): after the largest comes 1, as
// the devices' own counters turn over. Throws, for the device's error, when
// `number` is no value of such a counter: a state no device can be in.
std::int64_t next_number(std::int64_t number, int digits);

// A caller's buffer as text: the bytes before its first zero.
std::string_view text_of(const char* buffer);

// Writes `value` into a caller's buffer. The device cannot know the buffer's
// room, only what the caller put in it: like the vendors' buffers, the caller
// fills it with as many characters as the answer may take. So at most that
// many characters are written, with a terminating zero when the value is
// shorter.
void fill(char* buffer, std::string_view value);

// A non-negative decimal with ',' or '.' before at most `decimals` digits,
// blanks around it allowed, scaled by 10^decimals; nullopt when it is no
// such number or has more than `max_digits` digits.
std::optional<std::int64_t> parse_decimal(std::string_view text, int decimals, int max_digits = 12);
// `scaled` / 10^decimals with `separator` before the decimals.
std::string format_decimal(std::int64_t scaled, int decimals, char separator);
// `value` with zeros before it up to `width` digits.
std::string zero_padded(std::int64_t value, int width);

struct Clock {
  int year, month, day, hour, minute, second;
  // The system's local time, or the time ORVELAPI_VIRTUAL_CLOCK sets as
  // YYYYMMDDhhmmss, for recordings that come out the same every time.
  static Clock now();
  std::string format(std::string_view pattern) const;  // Y: 4-digit year, y: 2-digit, m, d, H, M, S
};

}  // namespace virtual_device
