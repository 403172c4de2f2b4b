#pragma once

#include <memory_resource>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "marshal/services.hpp"
#include "orvelapi_version.h"

namespace orvelapi::entry {

// Splits a decoded request into its fields. The delimiter is searched first,
// so an end marker before a delimiter stays inside its field; only in the
// last piece does the end marker end the field, and what follows it is
// dropped. A last piece without an end marker is kept whole. True when the
// last field ended at an end marker.
bool split_fields(std::string_view request, std::pmr::vector<std::string_view>& fields);

inline constexpr std::string_view kVersion = ORVELAPI_VERSION_TEXT;

// Decodes the base64 request, selects the library by field 1 and runs it,
// writing the base64 reply into `out` as the reply is built and zero bytes
// after it. A library code nobody serves fills `out` with the base64 text of
// zero bytes. What keeps the call from doing what it was asked goes into
// the services' report, or ends the call as a RuntimeError; a request that
// is no clean base64 is named as the cause of what follows from it.
void handle_request(std::string_view request_base64, std::span<char> out, const marshal::Services& services);

// The same without looking at the encoding afterwards.
void serve_request(std::string_view request_base64, std::span<char> out, const marshal::Services& services);

}  // namespace orvelapi::entry
