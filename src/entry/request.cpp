#include "entry/request.hpp"

#include <algorithm>

#include "marshal/dispatcher.hpp"
#include "marshal/fields.hpp"
#include "marshal/protocol.hpp"
#include "runtime/base64.hpp"
#include "runtime/scratch.hpp"
#include "runtime/text.hpp"
#include "vendors/libraries.hpp"

namespace orvelapi::entry {
namespace {

using marshal::kEndMarker;
using marshal::kFieldDelimiter;

// "1", the delimiter, the value and the end marker.
std::string fixed_reply(std::string_view value) {
  std::string reply = "1";
  reply.append(kFieldDelimiter).append(value).append(kEndMarker);
  return reply;
}

// Beyond the decoded request, its block has room for the export's buffers,
// which are as large as their fields' base64 text, plus this much for what
// lies between the fields.
constexpr std::size_t kLayoutSlack = 256;

}  // namespace

void split_fields(std::string_view request, std::pmr::vector<std::string_view>& fields) {
  // Both markers begin with "<@#". '@' is rare in requests where '<' is not
  // (a sale is XML), so candidates are found by their '@'.
  constexpr std::string_view kMarkerStart = "<@#";
  static_assert(kFieldDelimiter.starts_with(kMarkerStart) && kEndMarker.starts_with(kMarkerStart));
  std::size_t field_start = 0;
  std::size_t end_marker = std::string_view::npos;  // the first one in the current field
  for (std::size_t at = request.find('@', 1); at != std::string_view::npos; at = request.find('@', at + 1)) {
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

std::vector<std::string> split_fields(std::string_view request) {
  std::pmr::vector<std::string_view> views;
  split_fields(request, views);
  return {views.begin(), views.end()};
}

Reply handle_request(std::string_view request_base64, int capacity, const marshal::Services& services) {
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

  for (const marshal::Library* library : vendors::served_libraries()) {
    if (runtime::equals_ignoring_case(code, library->code)) {
      return {marshal::dispatch(*library, function_name, fields, services)};
    }
  }
  if (code == "999") {
    return {fixed_reply(kVersion)};
  }
  if (code == "997") {
    return {fixed_reply("11")};
  }
  return {"", capacity > 0 ? static_cast<std::size_t>(capacity) : 0};
}

}  // namespace orvelapi::entry
