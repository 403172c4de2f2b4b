#include <cstdio>
#include <span>
#include <string>

#include "entry/request.hpp"
#include "orvelapi.h"
#include "runtime/runtime_error.hpp"
#include "runtime/scan.hpp"

namespace {

using namespace orvelapi;

constexpr int kStatusDone = 1;
constexpr int kStatusFailed = -8888;

// The host's support staff look for this text on standard output. Never
// throws: with memory run out, even the log line may be lost, but the call
// still ends as failed instead of taking the host down.
void report_failure(const runtime::Log& log, const char* why, const runtime::RuntimeError* error) noexcept {
  std::fputs("SAIU PELO CATCH.....", stdout);
  std::fflush(stdout);
  try {
    std::string text = "call failed: ";
    if (error != nullptr) {
      text += "runtime error " + std::to_string(error->code()) + "/" + std::to_string(error->subcode()) + ": ";
    }
    text += why;
    log.write(text);
  } catch (...) {
    // Nothing left to report with.
  }
}

}  // namespace

extern "C" int ExecInClientDLL(int nFunc, const char* params, char* outBuf, int outLen) {
  static_cast<void>(nFunc);  // what runs is named inside the request
  runtime::Log log;
  try {
    log = runtime::Log::from_environment();
    if (params == nullptr || (outBuf == nullptr && outLen > 0)) {
      throw runtime::RuntimeError(runtime::kErrorBadRequest, runtime::kErrorNullPointerSubcode,
                                  "null request or reply buffer");
    }
    const runtime::MessageBoxes message_boxes = runtime::MessageBoxes::from_environment();
    const marshal::Services services{log, message_boxes, runtime::LibraryRegistry::process_wide(),
                                     &runtime::BlockCache::process_wide()};
    const std::string_view request(params, runtime::scan::length(params));
    entry::handle_request(request, std::span<char>(outBuf, outLen > 0 ? static_cast<std::size_t>(outLen) : 0),
                          services);
    return kStatusDone;
  } catch (const runtime::RuntimeError& error) {
    report_failure(log, error.what(), &error);
  } catch (const std::exception& error) {
    report_failure(log, error.what(), nullptr);
  } catch (...) {
    report_failure(log, "unknown exception", nullptr);
  }
  return kStatusFailed;
}
