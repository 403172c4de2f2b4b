// The vendor host: serves one vendor library's calls for one orvelapi, in a
// process of its own, so that the vendor's crashes, hangs and 32-bit DLLs
// stay out of the caller's program. It runs each call through the same
// tables and the same dispatcher as orvelapi itself, on its one thread, one
// call at a time, and sends back what the call logged and showed rather than
// doing it: the caller logs and shows it in its own process.
#include <chrono>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "loading/library_registry.hpp"
#include "marshal/dispatcher.hpp"
#include "marshal/fields.hpp"
#include "platform/process.hpp"
#include "runtime/log.hpp"
#include "runtime/message_box.hpp"
#include "runtime/reasons.hpp"
#include "runtime/runtime_error.hpp"
#include "vendors/libraries.hpp"
#include "wire/exchange.hpp"

namespace {

using namespace orvelapi;
namespace platform = runtime::platform;

constexpr std::int32_t kStatusDone = 1;
constexpr std::int32_t kStatusFailed = -8888;
// Guard bytes behind each output buffer: an export that writes past its
// room lands there, and the call fails instead of passing on damage.
constexpr std::size_t kBufferGuard = 256;
constexpr auto kHandshakeLimit = std::chrono::seconds(30);

// Exit codes, for the caller's log.
enum ExitCode : int { kDone = 0, kBadArguments = 2, kRefused = 3, kOutOfStep = 4 };

class EventRecorder final : public runtime::Recorder {
 public:
  explicit EventRecorder(std::vector<wire::Event>& events) : events_(events) {}
  void log_line(std::string_view text) override { events_.push_back(wire::LogLine{std::string(text)}); }
  void message_box(std::string_view title, std::string_view text, platform::BoxIcon icon) override {
    events_.push_back(wire::MessageBox{std::string(title), std::string(text), static_cast<std::uint8_t>(icon)});
  }

 private:
  std::vector<wire::Event>& events_;
};

class TextWriter final : public marshal::ReplyWriter {
 public:
  explicit TextWriter(std::string& text) : text_(text) {}
  void write(std::string_view text) override { text_.append(text); }

 private:
  std::string& text_;
};

const marshal::Library* library_of(std::string_view code) {
  for (const marshal::Library* library : vendors::served_libraries()) {
    if (library->code == code) {
      return library;
    }
  }
  return nullptr;
}

void fail(wire::CallReply& reply, runtime::Reason reason, std::string text) {
  reply.status = kStatusFailed;
  reply.reply.clear();
  reply.reason = static_cast<std::uint16_t>(runtime::code_of(reason));
  reply.reason_text = std::move(text);
}

wire::CallReply serve(const wire::CallRequestView& request, std::string_view served_code,
                      runtime::BlockCache& buffers) {
  wire::CallReply reply;
  EventRecorder recorder(reply.events);
  const runtime::Log log(recorder, request.log);
  const runtime::MessageBoxes boxes(recorder);
  runtime::CallReport report;
  try {
    const marshal::Library* library = library_of(request.library_code);
    if (library == nullptr || request.library_code != served_code) {
      throw runtime::RuntimeError(runtime::Reason::internal_error, "the host of library " + std::string(served_code) +
                                                                       " was asked for library " +
                                                                       std::string(request.library_code));
    }
    const marshal::Fields fields(std::pmr::vector<std::string_view>(request.fields.begin(), request.fields.end()), {});
    marshal::Services services{log, boxes, runtime::LibraryRegistry::process_wide(), nullptr, &report};
    services.buffer_guard = kBufferGuard;
    services.blocks = &buffers;
    TextWriter writer(reply.reply);
    marshal::dispatch(*library, request.function_name, fields, services, writer);
    reply.status = kStatusDone;
    reply.reason = static_cast<std::uint16_t>(runtime::code_of(report.reason()));
    reply.reason_text = report.text();
  } catch (const runtime::RuntimeError& error) {
    fail(reply, error.reason(), error.what());
  } catch (const std::bad_alloc&) {
    fail(reply, runtime::Reason::out_of_memory, "no memory left for the call in the vendor host");
  } catch (const std::exception& error) {
    fail(reply, runtime::Reason::internal_error, error.what());
  }
  return reply;
}

platform::SteadyTime far_away() {
  return std::chrono::steady_clock::now() + std::chrono::hours(24);
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view token;
  std::string_view code;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument.starts_with("--channel=")) {
      token = argument.substr(10);
    } else if (argument.starts_with("--library=")) {
      code = argument.substr(10);
    }
  }
  std::string error;
  const std::unique_ptr<platform::Channel> channel =
      token.empty() ? nullptr : platform::take_inherited_channel(token, error);
  if (!channel || code.empty()) {
    std::fprintf(stderr,
                 "orvelapi-host: %s\norvelapi-host runs only when orvelapi starts it "
                 "(--library=<code> --channel=<token>)\n",
                 channel ? "no library code" : error.c_str());
    return kBadArguments;
  }

  const wire::Handshake hello{wire::kProtocolVersion, wire::kThisBitness, std::string(vendors::build_identity())};
  wire::FrameDecoder decoder;
  if (wire::send(*channel, hello, std::chrono::steady_clock::now() + kHandshakeLimit).outcome != wire::Outcome::done) {
    return kOutOfStep;
  }
  const wire::Exchange answer = wire::receive(*channel, decoder, std::chrono::steady_clock::now() + kHandshakeLimit);
  const auto* verdict = answer.message ? std::get_if<wire::HandshakeAnswer>(&*answer.message) : nullptr;
  if (verdict == nullptr || !verdict->accepted) {
    if (verdict != nullptr) {
      std::fprintf(stderr, "orvelapi-host: refused: %s\n", verdict->reason.c_str());
    }
    return kRefused;
  }

  // Kept from one call for the next: a large request's memory is not
  // taken fresh, page by page, on every call. The request's fields are read
  // where they arrived, in the decoder's buffer.
  wire::CallRequestView request;
  wire::Bytes outgoing;
  runtime::BlockCache buffers;
  for (;;) {
    const wire::Exchange next = wire::receive_frame(*channel, decoder, far_away());
    if (next.outcome == wire::Outcome::timed_out) {
      continue;
    }
    if (next.outcome == wire::Outcome::ended) {
      return kDone;
    }
    if (!next.frame || next.frame->type != wire::MessageType::call_request ||
        wire::decode_call_request(next.frame->payload, request)) {
      return kOutOfStep;
    }
    const wire::CallReply reply = serve(request, code, buffers);
    if (wire::send(*channel, reply, outgoing, far_away()).outcome != wire::Outcome::done) {
      return kOutOfStep;
    }
  }
}
