#include "entry/request.hpp"

#include <algorithm>

#include "marshal/dispatcher.hpp"
#include "marshal/fields.hpp"
#include "marshal/protocol.hpp"
#include "runtime/base64.hpp"
#include "runtime/scan.hpp"
#include "runtime/scratch.hpp"
#include "runtime/text.hpp"
#include "vendors/libraries.hpp"

namespace orvelapi::entry {
namespace {

using marshal::kEndMarker;
using marshal::kFieldDelimiter;

// Encodes the reply into the caller's buffer as it comes, dropping what
// does not fit.
class EncodingWriter final : public marshal::ReplyWriter {
 public:
  explicit EncodingWriter(std::span<char> out) : encoder_(out) {}
  void write(std::string_view text) override { encoder_.put(text); }
  runtime::base64::BoundedEncoder& encoder() { return encoder_; }

 private:
  runtime::base64::BoundedEncoder encoder_;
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

}  // namespace

void split_fields(std::string_view request, std::pmr::vector<std::string_view>& fields) {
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
}

void handle_request(std::string_view request_base64, std::span<char> out, const marshal::Services& services) {
  // The request is decoded once into one block, and the fields are views
  // into it; the block is large enough for the export's buffers to be laid
  // out in it after the fields have been read.
  runtime::Scratch scratch(services.blocks);
  const std::size_t decoded_bound = request_base64.size() / 4 * 3 + 3;
  const std::span<char> block = scratch.bytes(decoded_bound + decoded_bound / 3 + kLayoutSlack);
  const std::size_t decoded = runtime::base64::decode_into(request_base64, block.first(decoded_bound));
  std::pmr::vector<std::string_view> views(scratch.resource());
  split_fields(std::string_view(block.data(), decoded), views);
  const marshal::Fields fields(std::move(views), block);

  const std::string_view code = runtime::all_trim(fields.header(1));
  std::pmr::string function_name(runtime::all_trim(fields.header(2)), scratch.resource());
  std::transform(function_name.begin(), function_name.end(), function_name.begin(), runtime::to_upper);

  EncodingWriter reply(out);
  const auto served = vendors::served_libraries();
  const auto library = std::find_if(served.begin(), served.end(), [&](const marshal::Library* candidate) {
    return runtime::equals_ignoring_case(code, candidate->code);
  });
  if (library != served.end()) {
    marshal::dispatch(**library, function_name, fields, services, reply);
  } else if (code == marshal::kVersionQuery) {
    write_fixed_reply(kVersion, reply);
  } else if (code == marshal::kReceiptCodeQuery) {
    write_fixed_reply("11", reply);
  } else {
    reply.encoder().put_zeros(out.size());
  }
  const std::size_t written = reply.encoder().finish();
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(written), out.end(), '\0');
}

}  // namespace orvelapi::entry
