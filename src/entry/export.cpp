#include <cstdio>
#include <new>
#include <span>
#include <string>

#include "entry/request.hpp"
#include "orvelapi.h"
#include "platform/platform.hpp"
#include "runtime/reasons.hpp"
#include "runtime/runtime_error.hpp"
#include "text/scan.hpp"

namespace {

using namespace orvelapi;

constexpr int kStatusDone = 1;
constexpr int kStatusFailed = -8888;

// "reason 143 (request has too few fields): <text>"
std::string reason_line(runtime::Reason reason, std::string_view text) {
  return "reason " + std::to_string(runtime::code_of(reason)) + " (" + std::string(runtime::info(reason).title) +
         "): " + std::string(text);
}

// The host's support staff look for this text on standard output. Never
// throws: with memory run out, even the reason's text may be lost, but the
// call still ends as failed instead of taking the host down.
void report_failure(const runtime::Log& log, runtime::CallReport& report, runtime::Reason reason,
                    const char* text) noexcept {
  std::fputs("SAIU PELO CATCH.....", stdout);
  std::fflush(stdout);
  try {
    report.note(reason, text);
  } catch (...) {
    report.note(reason, std::string());  // the reason without its text
  }
  try {
    log.write("call failed: " + reason_line(report.reason(), report.text()));
  } catch (...) {
    // Nothing left to report with.
  }
}

// Keeps the call's reason for the thread's next "996" question, and logs a
// reason that left the call undone though it ran to its end.
void conclude(const runtime::Log& log, const runtime::CallReport& report, bool failed) noexcept {
  if (report.is_question()) {
    return;
  }
  if (!failed && report.reason() != runtime::Reason::done) {
    try {
      log.write(reason_line(report.reason(), report.text()));
    } catch (...) {
      // The reason is still kept below.
    }
  }
  runtime::ThreadReasons::process_wide().record(runtime::platform::current_thread_key(), report.reason(),
                                                report.text());
}

}  // namespace

extern "C" int ExecInClientDLL(int nFunc, const char* params, char* outBuf, int outLen) {
  static_cast<void>(nFunc);  // what runs is named inside the request
  runtime::Log log;
  runtime::CallReport report;
  int status = kStatusFailed;
  try {
    log = runtime::Log::from_environment();
    if (params == nullptr || (outBuf == nullptr && outLen > 0)) {
      throw runtime::RuntimeError(
          runtime::Reason::request_null_pointer,
          params == nullptr ? "the request (params) is a null pointer"
                            : "the reply buffer (outBuf) is a null pointer, with outLen " + std::to_string(outLen));
    }
    const runtime::MessageBoxes message_boxes = runtime::MessageBoxes::from_environment();
    const marshal::Services services{log, message_boxes, runtime::LibraryRegistry::process_wide(),
                                     &runtime::BlockCache::process_wide(), &report};
    const std::string_view request(params, runtime::scan::length(params));
    entry::handle_request(request, std::span<char>(outBuf, outLen > 0 ? static_cast<std::size_t>(outLen) : 0),
                          services);
    status = kStatusDone;
  } catch (const runtime::RuntimeError& error) {
    report_failure(log, report, error.reason(), error.what());
  } catch (const std::bad_alloc&) {
    report_failure(log, report, runtime::Reason::out_of_memory, "no memory left for the call");
  } catch (const std::exception& error) {
    report_failure(log, report, runtime::Reason::internal_error, error.what());
  } catch (...) {
    report_failure(log, report, runtime::Reason::internal_error, "an exception of unknown type");
  }
  conclude(log, report, status != kStatusDone);
  return status;
}
