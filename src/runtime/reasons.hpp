#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/platform.hpp"

// Why a call did not do what it was asked: one stable number per cause,
// the same on every system. The host reads the number and a one-line text
// with the "996" request, the log carries both, and orvelapi-call and the
// function reference explain each number from the one table below.
namespace orvelapi::runtime {

// Hosts and technicians keep these numbers: never renumber or reuse one.
enum class Reason : std::uint16_t {
  done = 0,
  dll_not_found = 101,
  dll_wrong_machine = 102,
  dll_dependency_missing = 103,
  dll_initialisation_failed = 104,
  dll_import_missing = 105,
  dll_damaged = 106,
  dll_refused = 107,
  export_missing = 111,
  vendor_exception = 121,
  vendor_retired = 122,
  buffer_overrun = 123,
  host_ended = 131,
  host_deadline = 132,
  host_missing = 133,
  host_refused = 134,
  host_resting = 135,
  request_not_base64 = 141,
  request_no_end_mark = 142,
  request_field_missing = 143,
  request_null_pointer = 144,
  unknown_library_code = 151,
  unknown_function = 152,
  reply_cut = 161,
  out_of_memory = 171,
  internal_error = 199,
};

constexpr int code_of(Reason reason) {
  return static_cast<int>(reason);
}

struct ReasonInfo {
  Reason reason;
  std::string_view title;        // a few words, as the log line and the summary show it
  std::string_view explanation;  // what happened, for someone who never read the code
  std::string_view action;       // what to do about it
};

// Every reason, in the order of their numbers.
std::span<const ReasonInfo> reasons();

// nullptr when no reason has this number.
const ReasonInfo* find_reason(int code);

const ReasonInfo& info(Reason reason);

// What went wrong in one call, as the layers find it on the way. A cause
// that ends the call or leaves it undone outweighs one that let it go on
// (no end mark, a reply cut short); otherwise the first cause noted stays.
class CallReport {
 public:
  void note(Reason reason, std::string text);
  Reason reason() const { return reason_; }
  const std::string& text() const { return text_; }

  // The call was the "996" question itself, which reports and is not
  // reported.
  void mark_as_question() { question_ = true; }
  bool is_question() const { return question_; }

 private:
  Reason reason_ = Reason::done;
  std::string text_;
  bool question_ = false;
};

// Whether `reason` still let the call do what it was asked.
constexpr bool lets_the_call_go_on(Reason reason) {
  return reason == Reason::done || reason == Reason::request_no_end_mark || reason == Reason::reply_cut;
}

// The latest reason of each thread, by platform::current_thread_key(), for
// the "996" question.
// Bounded: the threads that called least recently give way to new ones
// when it is full. A fixed table made at load, so recording allocates
// nothing, and shared by threads in small groups, each behind its own lock,
// so that threads seldom wait for one another.
class ThreadReasons {
 public:
  static constexpr std::size_t kGroups = 16;
  static constexpr std::size_t kSlotsPerGroup = 8;
  static constexpr std::size_t kMaxText = 1000;  // a longer text is cut, marked by "..."

  static ThreadReasons& process_wide();

  ThreadReasons() = default;
  ThreadReasons(const ThreadReasons&) = delete;
  ThreadReasons& operator=(const ThreadReasons&) = delete;

  void record(std::uint64_t thread, Reason reason, std::string_view text) noexcept;

  struct Latest {
    Reason reason = Reason::done;
    std::string text;
  };
  // Reason::done with "no call yet on this thread" for a thread that has
  // not called, or whose record gave way to newer threads.
  Latest latest(std::uint64_t thread) const;

 private:
  struct Slot {
    std::uint64_t thread = 0;
    std::uint64_t used = 0;  // when it was last written; 0: free
    Reason reason = Reason::done;
    std::uint16_t length = 0;
    std::array<char, kMaxText> text{};
  };
  struct Group {
    mutable platform::Mutex mutex;
    std::uint64_t clock = 0;
    std::array<Slot, kSlotsPerGroup> slots{};
  };
  static std::size_t group_of(std::uint64_t thread);

  std::array<Group, kGroups> groups_{};
};

}  // namespace orvelapi::runtime
