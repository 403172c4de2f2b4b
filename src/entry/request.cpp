#include "entry/request.hpp"

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "isolation/host_client.hpp"
#include "isolation/routing.hpp"
#include "marshal/dispatcher.hpp"
#include "marshal/fields.hpp"
#include "marshal/protocol.hpp"
#include "platform/platform.hpp"
#include "runtime/log.hpp"
#include "runtime/reasons.hpp"
#include "runtime/runtime_error.hpp"
#include "text/base64.hpp"
#include "text/scan.hpp"
#include "text/scratch.hpp"
#include "text/text.hpp"
#include "vendors/libraries.hpp"

namespace orvelapi::entry {
namespace {

using marshal::kEndMarker;
using marshal::kFieldDelimiter;

// Encodes the reply into the caller's buffer as it comes, dropping what
// does not fit, and counts the reply's bytes.
class EncodingWriter final : public marshal::ReplyWriter {
 public:
  explicit EncodingWriter(std::span<char> out) : encoder_(out) {}
  void write(std::string_view text) override {
    encoder_.put(text);
    bytes_ += text.size();
  }
  runtime::base64::BoundedEncoder& encoder() { return encoder_; }
  std::size_t bytes() const { return bytes_; }

 private:
  runtime::base64::BoundedEncoder encoder_;
  std::size_t bytes_ = 0;
};

// "1", the delimiter, the value and the end marker.
void write_fixed_reply(std::string_view value, marshal::ReplyWriter& reply) {
  reply.write("1");
  reply.write(kFieldDelimiter);
  reply.write(value);
  reply.write(kEndMarker);
}

// The export's buffers are as large as their fields' base64 text, a third
// more than the field. The request's block has that third beyond the decoded
// text, and this much more, so that a row's buffers fit in it as a rule;
// when they do not, they get a block of their own.
constexpr std::size_t kLayoutSlack = 256;

// The reason's text as one reply field: on one line, and never holding the
// delimiter or the end marker, whose common start is broken up.
std::string as_reply_field(std::string_view text) {
  std::string field = runtime::escape_for_log(text);
  for (std::size_t at = field.find("<@#"); at != std::string::npos; at = field.find("<@#", at + 4)) {
    field.insert(at + 2, 1, ' ');
  }
  return field;
}

// How much of an unknown library code the reason shows.
constexpr std::size_t kShownCode = 40;

// "996": the calling thread's latest reason.
void write_latest_reason(marshal::ReplyWriter& reply) {
  const runtime::ThreadReasons::Latest latest =
      runtime::ThreadReasons::process_wide().latest(runtime::platform::current_thread_key());
  reply.write(std::to_string(runtime::code_of(latest.reason)));
  reply.write(kFieldDelimiter);
  reply.write(as_reply_field(latest.text));
  reply.write(kEndMarker);
}

// A request that is not base64 decodes to something else, which then fails
// in its own way: the encoding is the cause to report.
bool may_come_from_the_encoding(runtime::Reason reason) {
  using runtime::Reason;
  return reason == Reason::request_no_end_mark || reason == Reason::request_field_missing ||
         reason == Reason::unknown_library_code || reason == Reason::unknown_function;
}

std::string encoding_fault(std::string_view request_base64, runtime::Reason reason, std::string_view then) {
  std::string fault = runtime::base64::fault(request_base64);
  if (fault.empty()) {
    return fault;
  }
  return "the request is not base64: " + fault + "; decoded as it stands, it fails as reason " +
         std::to_string(runtime::code_of(reason)) + ": " + std::string(then);
}

// What the host did besides the reply, done here in the same order: the
// caller sees what it would see in-process.
void replay(const std::vector<wire::Event>& events, const marshal::Services& services) {
  for (const wire::Event& event : events) {
    if (const auto* line = std::get_if<wire::LogLine>(&event)) {
      services.log.write(line->text);
    } else if (const auto* box = std::get_if<wire::MessageBox>(&event)) {
      const auto icon = box->icon == static_cast<std::uint8_t>(runtime::platform::BoxIcon::stop)
                            ? runtime::platform::BoxIcon::stop
                            : runtime::platform::BoxIcon::none;
      services.message_boxes.show(box->title, box->text, icon, services.log);
    } else if (const auto* output = std::get_if<wire::StandardOutput>(&event)) {
      std::fwrite(output->text.data(), 1, output->text.size(), stdout);
      std::fflush(stdout);
    }
  }
}

runtime::Reason reason_of(std::uint16_t code) {
  const runtime::ReasonInfo* found = runtime::find_reason(code);
  return found != nullptr ? found->reason : runtime::Reason::internal_error;
}

// Runs the request in the library's vendor host.
void call_through_host(const isolation::Route& route, const marshal::Library& library, std::string_view function_name,
                       const marshal::Fields& fields, const marshal::Services& services, marshal::ReplyWriter& reply) {
  wire::CallRequestView request{library.code, function_name, {}, services.log.enabled()};
  request.fields.reserve(fields.count());
  for (std::size_t number = 1; number <= fields.count(); ++number) {
    const int field = static_cast<int>(number);
    request.fields.push_back(number <= 2 ? fields.header(field) : fields.argument(field));
  }
  const marshal::Row* row = library.find(function_name);
  const std::string_view dll = row != nullptr && !row->dll.empty() ? row->dll : library.dll;
  const std::string_view export_name = row != nullptr ? row->export_name : function_name;
  const wire::CallReply answer =
      isolation::call_in_host(route, request, dll, export_name, isolation::deadline_for(library.code), services.log);
  replay(answer.events, services);
  if (answer.status != 1) {
    throw runtime::RuntimeError(reason_of(answer.reason), answer.reason_text);
  }
  reply.write(answer.reply);
  if (answer.reason != 0) {
    marshal::note(services, reason_of(answer.reason), [&] { return answer.reason_text; });
  }
}

// In-process, or in the library's vendor host when it runs in one.
void run_library(const marshal::Library& library, std::string_view function_name, const marshal::Fields& fields,
                 const marshal::Services& services, marshal::ReplyWriter& reply) {
  const isolation::Route route = isolation::route(library);
  if (!route.missing_host.empty()) {
    services.log.write(route.why + ", for which orvelapi needs the vendor host " + route.missing_host +
                       ", which is missing: install the host that came with this orvelapi beside it");
  }
  if (route.in_host) {
    call_through_host(route, library, function_name, fields, services, reply);
  } else {
    marshal::dispatch(library, function_name, fields, services, reply);
  }
}

}  // namespace

bool split_fields(std::string_view request, std::pmr::vector<std::string_view>& fields) {
  // Both markers begin with "<@#". '@' is rare in requests where '<' is not
  // (a sale is XML), so candidates are found by their '@'.
  constexpr std::string_view kMarkerStart = "<@#";
  static_assert(kFieldDelimiter.starts_with(kMarkerStart) && kEndMarker.starts_with(kMarkerStart));
  std::size_t field_start = 0;
  std::size_t end_marker = std::string_view::npos;  // the first one in the current field
  for (std::size_t at = runtime::scan::find(request, '@', 1); at != runtime::scan::npos;
       at = runtime::scan::find(request, '@', at + 1)) {
    const std::string_view rest = request.substr(at - 1);
    if (!rest.starts_with(kMarkerStart)) {
      continue;
    }
    if (rest.starts_with(kFieldDelimiter)) {
      fields.push_back(request.substr(field_start, at - 1 - field_start));
      field_start = at - 1 + kFieldDelimiter.size();
      end_marker = std::string_view::npos;
      at = field_start;
    } else if (end_marker == std::string_view::npos && rest.starts_with(kEndMarker)) {
      end_marker = at - 1;
    }
  }
  const std::size_t field_end = end_marker == std::string_view::npos ? request.size() : end_marker;
  fields.push_back(request.substr(field_start, field_end - field_start));
  return end_marker != std::string_view::npos;
}

void handle_request(std::string_view request_base64, std::span<char> out, const marshal::Services& services) {
  try {
    serve_request(request_base64, out, services);
  } catch (const runtime::RuntimeError& error) {
    if (may_come_from_the_encoding(error.reason())) {
      if (std::string fault = encoding_fault(request_base64, error.reason(), error.what()); !fault.empty()) {
        throw runtime::RuntimeError(runtime::Reason::request_not_base64, fault);
      }
    }
    throw;
  }
  // The call is done and its reply in the caller's buffer: a shortage of
  // memory here keeps the reason noted so far rather than fail the call.
  runtime::CallReport* report = services.report;
  if (report != nullptr && may_come_from_the_encoding(report->reason())) {
    try {
      if (std::string fault = encoding_fault(request_base64, report->reason(), report->text()); !fault.empty()) {
        *report = {};
        report->note(runtime::Reason::request_not_base64, std::move(fault));
      }
    } catch (const std::bad_alloc&) {
      // The reason stays as it was noted.
    }
  }
}

void serve_request(std::string_view request_base64, std::span<char> out, const marshal::Services& services) {
  // The request is decoded once into one block, and the fields are views
  // into it; the block is large enough for the export's buffers to be laid
  // out in it after the fields have been read.
  runtime::Scratch scratch(services.blocks);
  const std::size_t decoded_bound = request_base64.size() / 4 * 3 + 3;
  const std::span<char> block = scratch.bytes(decoded_bound + decoded_bound / 3 + kLayoutSlack);
  const std::size_t decoded = runtime::base64::decode_into(request_base64, block.first(decoded_bound));
  std::pmr::vector<std::string_view> views(scratch.resource());
  const bool ended = split_fields(std::string_view(block.data(), decoded), views);
  const marshal::Fields fields(std::move(views), block);

  const std::string_view code = runtime::all_trim(fields.header(1));
  if (code == marshal::kLastReasonQuery && services.report != nullptr) {
    services.report->mark_as_question();
  }
  if (!ended) {
    const std::string_view last = fields.header(static_cast<int>(fields.count()));
    marshal::note(services, runtime::Reason::request_no_end_mark, [&] {
      return "the request lacks its end mark; its last field, field " + std::to_string(fields.count()) +
             ", was taken whole (" + std::to_string(last.size()) + " bytes)";
    });
  }
  std::pmr::string function_name(runtime::all_trim(fields.header(2)), scratch.resource());
  std::transform(function_name.begin(), function_name.end(), function_name.begin(), runtime::to_upper);

  EncodingWriter reply(out);
  const auto served = vendors::served_libraries();
  const auto library = std::find_if(served.begin(), served.end(), [&](const marshal::Library* candidate) {
    return runtime::equals_ignoring_case(code, candidate->code);
  });
  bool replied = true;
  if (library != served.end()) {
    run_library(**library, function_name, fields, services, reply);
  } else if (code == marshal::kVersionQuery) {
    write_fixed_reply(kVersion, reply);
  } else if (code == marshal::kReceiptCodeQuery) {
    write_fixed_reply("11", reply);
  } else if (code == marshal::kLastReasonQuery) {
    write_latest_reason(reply);
  } else {
    replied = false;
    reply.encoder().put_zeros(out.size());
    marshal::note(services, runtime::Reason::unknown_library_code, [&] {
      return "no library has the code \"" + runtime::escape_for_log(code.substr(0, kShownCode)) +
             (code.size() > kShownCode ? "...\"" : "\"") + " (field 1)";
    });
  }
  const std::size_t written = reply.encoder().finish();
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(), '\0');
  if (replied && runtime::base64::encoded_size(reply.bytes()) > out.size()) {
    marshal::note(services, runtime::Reason::reply_cut, [&] {
      return "the reply is " + std::to_string(runtime::base64::encoded_size(reply.bytes())) +
             " bytes of base64 and the reply buffer holds " + std::to_string(out.size()) +
             " (outLen): only the first " + std::to_string(out.size()) + " arrived";
    });
  }
}

}  // namespace orvelapi::entry
