#pragma once

#include <string_view>

namespace orvelapi::marshal {

// Decoded, a request or a reply is fields joined by the delimiter and closed
// by the end marker.
inline constexpr std::string_view kFieldDelimiter = "<@#DELIMIT#@>";
inline constexpr std::string_view kEndMarker = "<@#FIMSTR#@>";

}  // namespace orvelapi::marshal
