#pragma once

#include <chrono>
#include <string_view>

#include "isolation/routing.hpp"
#include "runtime/log.hpp"
#include "wire/messages.hpp"

// The caller's side of the vendor hosts: one host per library per process,
// started on first use, kept across calls so that the vendor's state (an
// open port) persists, one call at a time.
namespace orvelapi::isolation {

inline constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// A library whose host ends during a call this many times within the
// window is not started again until the window has passed.
inline constexpr int kCrashesBeforeRest = 3;
inline constexpr auto kCrashWindow = std::chrono::seconds(60);

// Runs one call in the host of `route`. What the host did besides the reply
// comes back in the reply's events, for the caller to replay. A call that
// the host could not answer (it ended, missed the deadline, could not be
// started or spoke out of turn) throws a runtime::RuntimeError; it is never
// sent again. `export_name` is for the log. The request's fields are
// copied once, straight into the frame that goes to the host.
wire::CallReply call_in_host(const Route& route, const wire::CallRequestView& request, std::string_view dll,
                             std::string_view export_name, const Deadline& deadline, const runtime::Log& log);

// Ends every host that is not in a call, when orvelapi is freed.
void end_hosts(const runtime::Log& log);

}  // namespace orvelapi::isolation
