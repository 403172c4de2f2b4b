#pragma once

#include <string_view>

namespace orvelapi::marshal {

// Decoded, a request or a reply is fields joined by the delimiter and closed
// by the end marker.
inline constexpr std::string_view kFieldDelimiter = "<@#DELIMIT#@>";
inline constexpr std::string_view kEndMarker = "<@#FIMSTR#@>";

// Library codes that the bridge answers itself with fixed texts: its version,
// and the receipt printer library's code. No vendor library may take them.
inline constexpr std::string_view kVersionQuery = "999";
inline constexpr std::string_view kReceiptCodeQuery = "997";
inline constexpr std::string_view kCodesAnsweredByTheBridge[] = {kVersionQuery, kReceiptCodeQuery};

}  // namespace orvelapi::marshal
