#include "isolation/host_client.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/never_destroyed.hpp"
#include "platform/process.hpp"
#include "runtime/reasons.hpp"
#include "runtime/runtime_error.hpp"
#include "vendors/libraries.hpp"
#include "wire/exchange.hpp"

namespace orvelapi::isolation {
namespace {

namespace platform = runtime::platform;
using Clock = std::chrono::steady_clock;
using runtime::Reason;
using runtime::RuntimeError;

// One library's host. `busy` is taken under `mutex` by the thread whose
// call runs; everything else is touched only by that thread, so the frames
// kept from one call for the next are never shared.
struct HostSlot {
  platform::Mutex mutex;
  bool busy = false;
  std::unique_ptr<platform::ChildProcess> child;
  std::unique_ptr<wire::FrameDecoder> decoder;
  wire::Bytes outgoing;  // the latest request's frame, whose memory the next one reuses
  std::string host_file;
  std::vector<Clock::time_point> crashes;  // the recent ones, oldest first
  bool state_lost = false;                 // a host ended: the next one starts without the vendor's state
};

struct HostTable {
  platform::Mutex mutex;
  std::map<std::string, std::unique_ptr<HostSlot>, std::less<>> slots;
};
// end_hosts() gives back what it holds.
platform::NeverDestroyed<HostTable> process_wide_hosts;

HostSlot& slot_of(std::string_view code) {
  HostTable& table = process_wide_hosts.get();
  const std::lock_guard lock(table.mutex);
  auto found = table.slots.find(code);
  if (found == table.slots.end()) {
    found = table.slots.emplace(std::string(code), std::make_unique<HostSlot>()).first;
  }
  return *found->second;
}

std::string seconds_text(std::chrono::seconds limit) {
  return std::to_string(limit.count()) + " s";
}

std::string did_not_return(const Deadline& deadline) {
  return "did not return within " + seconds_text(deadline.limit) + "; outcome unknown";
}

// Holds the library's host for one call, waiting behind another thread's
// call until the deadline at most. No condition variable: the C++ runtime's
// would outlive orvelapi on Windows; a waiting caller looks again after a
// short sleep instead.
class Turn {
 public:
  Turn(HostSlot& slot, Clock::time_point deadline) : slot_(slot) {
    auto pause = std::chrono::microseconds(50);
    for (;;) {
      {
        const std::lock_guard lock(slot_.mutex);
        if (!slot_.busy) {
          slot_.busy = true;
          held_ = true;
          return;
        }
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        return;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::microseconds(5000));
    }
  }
  ~Turn() {
    if (held_) {
      const std::lock_guard lock(slot_.mutex);
      slot_.busy = false;
    }
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  bool held() const { return held_; }

 private:
  HostSlot& slot_;
  bool held_ = false;
};

// Ends the host at once: its channel is never used again.
void end_host(HostSlot& slot) {
  if (slot.child) {
    slot.child->kill();
  }
  slot.child.reset();
  slot.decoder.reset();
  slot.state_lost = true;
}

std::string library_text(std::string_view code, std::string_view dll) {
  return "library " + std::string(code) + " (" + std::string(dll) + ")";
}

// A host that spoke out of turn, or not at all, is ended and the call refused.
[[noreturn]] void refuse(HostSlot& slot, std::string_view code, std::string_view dll, const std::string& why) {
  end_host(slot);
  throw RuntimeError(Reason::host_refused,
                     "the vendor host " + slot.host_file + " of " + library_text(code, dll) + " " + why);
}

void check_rest(HostSlot& slot, std::string_view code, std::string_view dll) {
  const auto now = Clock::now();
  std::erase_if(slot.crashes, [&](Clock::time_point when) { return now - when >= kCrashWindow; });
  if (static_cast<int>(slot.crashes.size()) >= kCrashesBeforeRest) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(slot.crashes.front() + kCrashWindow - now);
    throw RuntimeError(Reason::host_resting, "the vendor host of " + library_text(code, dll) + " ended during a call " +
                                                 std::to_string(slot.crashes.size()) + " times within " +
                                                 seconds_text(kCrashWindow) + "; it is started again in " +
                                                 seconds_text(left));
  }
}

void start_host(HostSlot& slot, const Route& route, std::string_view code, std::string_view dll,
                Clock::time_point call_deadline, const runtime::Log& log) {
  check_rest(slot, code, dll);
  slot.host_file = route.host_file;
  if (platform::path_kind(route.host_file) != platform::PathKind::file) {
    throw RuntimeError(Reason::host_missing, library_text(code, dll) + " runs in a vendor host (" + route.why +
                                                 "), but the host program " + route.host_file + " is missing");
  }
  std::string error;
  slot.child = platform::ChildProcess::start(route.host_file, {"--library=" + std::string(code)}, error);
  if (!slot.child) {
    throw RuntimeError(Reason::host_missing, library_text(code, dll) + " runs in a vendor host (" + route.why +
                                                 "), but its host program cannot start: " + error);
  }
  slot.decoder = std::make_unique<wire::FrameDecoder>();
  const auto started = Clock::now();
  const auto handshake_deadline = std::min(call_deadline, Clock::now() + kHandshakeLimit);
  wire::Exchange hello = wire::receive(slot.child->channel(), *slot.decoder, handshake_deadline);
  if (hello.outcome == wire::Outcome::timed_out) {
    refuse(slot, code, dll,
           "did not send its handshake within " +
               seconds_text(std::chrono::ceil<std::chrono::seconds>(handshake_deadline - started)));
  }
  if (hello.outcome == wire::Outcome::ended) {
    const auto end = slot.child->wait(Clock::now() + std::chrono::seconds(5));
    refuse(slot, code, dll, "ended before its handshake (" + (end ? end->description : "still running") + ")");
  }
  const auto* handshake = hello.message ? std::get_if<wire::Handshake>(&*hello.message) : nullptr;
  if (handshake == nullptr) {
    refuse(slot, code, dll, "sent no handshake: " + (hello.error.empty() ? "another message" : hello.error));
  }
  const auto static_refusal =
      wire::refusal_reason(*handshake, static_cast<std::uint8_t>(route.bits), vendors::build_identity());
  wire::send(slot.child->channel(), wire::HandshakeAnswer{!static_refusal, static_refusal.value_or("")},
             handshake_deadline);
  if (static_refusal) {
    refuse(slot, code, dll, "was refused: " + *static_refusal);
  }
  // The first start is not logged: a call logs the same lines in a host as
  // in-process. A new host after one that ended is.
  if (slot.state_lost) {
    log.write("vendor host " + slot.host_file + " started again for " + library_text(code, dll) + " (process " +
              std::to_string(slot.child->process_id()) + "): the vendor's state was reset, as the previous host ended");
  }
  slot.state_lost = false;
}

// The host ended while it had the call: it crashed, overflowed its stack,
// aborted or called exit().
[[noreturn]] void host_ended(HostSlot& slot, std::string_view code, std::string_view dll,
                             std::string_view export_name) {
  const auto end = slot.child->wait(Clock::now() + std::chrono::seconds(5));
  const std::string how = end ? end->description : "its channel closed";
  end_host(slot);
  slot.crashes.push_back(Clock::now());
  throw RuntimeError(Reason::host_ended, "the vendor host of " + library_text(code, dll) + " ended during " +
                                             std::string(export_name) + ": " + how +
                                             "; the call was not repeated, and the next call starts a new host "
                                             "without the vendor's state");
}

}  // namespace

wire::CallReply call_in_host(const Route& route, const wire::CallRequestView& request, std::string_view dll,
                             std::string_view export_name, const Deadline& deadline, const runtime::Log& log) {
  const Clock::time_point until = Clock::now() + deadline.limit;
  const std::string code(request.library_code);
  HostSlot& slot = slot_of(code);
  const Turn turn(slot, until);
  if (!turn.held()) {
    // The call ahead of this one still runs: its host is left alone.
    throw RuntimeError(Reason::host_deadline, std::string(dll) + ": " + std::string(export_name) + " " +
                                                  did_not_return(deadline) +
                                                  " (it waited that long behind another thread's call to " +
                                                  library_text(code, dll) + ", which still runs)");
  }
  if (slot.child && slot.host_file != route.host_file) {
    end_host(slot);  // the library's DLL changed its word size
  }
  if (!slot.child) {
    start_host(slot, route, code, dll, until, log);
  }
  wire::Exchange sent = wire::send(slot.child->channel(), request, slot.outgoing, until);
  if (sent.outcome == wire::Outcome::ended || sent.outcome == wire::Outcome::failed) {
    host_ended(slot, code, dll, export_name);
  }
  wire::Exchange answer = sent.outcome == wire::Outcome::done
                              ? wire::receive(slot.child->channel(), *slot.decoder, until)
                              : std::move(sent);
  switch (answer.outcome) {
    case wire::Outcome::done:
      break;
    case wire::Outcome::timed_out: {
      const std::uint64_t process = slot.child->process_id();
      end_host(slot);
      throw RuntimeError(Reason::host_deadline, std::string(dll) + ": " + std::string(export_name) + " " +
                                                    did_not_return(deadline) + " (" + deadline.source +
                                                    "); its vendor host, process " + std::to_string(process) +
                                                    ", was ended");
    }
    case wire::Outcome::ended:
    case wire::Outcome::failed:
      host_ended(slot, code, dll, export_name);
    case wire::Outcome::malformed:
      refuse(slot, code, dll, "sent a malformed message: " + answer.error);
  }
  auto* reply = std::get_if<wire::CallReply>(&*answer.message);
  if (reply == nullptr) {
    refuse(slot, code, dll, "answered a call with another kind of message");
  }
  if (reply->reason == runtime::code_of(Reason::buffer_overrun)) {
    // The overrun may have damaged more than the guard: a fresh host.
    end_host(slot);
  } else if (reply->reason == runtime::code_of(Reason::vendor_exception)) {
    // The host's guard caught a fault in the vendor's code (on Windows a
    // stack overflow, too). In-process that retires the library until the
    // program restarts; here a fresh host is that restart. It counts as a
    // host that ended, so a vendor that keeps faulting rests.
    end_host(slot);
    slot.crashes.push_back(Clock::now());
  }
  return std::move(*reply);
}

void end_hosts(const runtime::Log& log) {
  HostTable& table = process_wide_hosts.get();
  const std::lock_guard lock(table.mutex);
  for (auto each = table.slots.begin(); each != table.slots.end();) {
    HostSlot& slot = *each->second;
    bool busy = false;
    {
      const std::lock_guard slot_lock(slot.mutex);
      busy = slot.busy;
    }
    if (busy) {
      // A call still runs on another thread as orvelapi goes: left to it.
      ++each;
      continue;
    }
    if (slot.child) {
      log.write("vendor host of library " + each->first + " ended: orvelapi is being freed");
    }
    each = table.slots.erase(each);
  }
}

}  // namespace orvelapi::isolation
