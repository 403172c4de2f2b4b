#include "entry/request.hpp"

#include "marshal/dispatcher.hpp"
#include "marshal/fields.hpp"
#include "marshal/protocol.hpp"
#include "runtime/base64.hpp"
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

}  // namespace

std::vector<std::string> split_fields(std::string_view request) {
  std::vector<std::string> fields;
  for (;;) {
    const std::size_t delimiter = request.find(kFieldDelimiter);
    if (delimiter == std::string_view::npos) {
      fields.emplace_back(request.substr(0, request.find(kEndMarker)));
      return fields;
    }
    fields.emplace_back(request.substr(0, delimiter));
    request.remove_prefix(delimiter + kFieldDelimiter.size());
  }
}

Reply handle_request(std::string_view request_base64, int capacity, const marshal::Services& services) {
  const marshal::Fields fields(split_fields(runtime::base64::decode(request_base64)));
  const std::string code = runtime::upper(runtime::all_trim(fields.header(1)));
  const std::string function_name = runtime::upper(runtime::all_trim(fields.header(2)));

  for (const marshal::Library* library : vendors::served_libraries()) {
    if (code == library->code) {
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
