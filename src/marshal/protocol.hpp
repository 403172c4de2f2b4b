#pragma once

#include <string_view>

namespace orvelapi::marshal {

// Decoded, a request or a reply is fields joined by the delimiter and closed
// by the end marker.
inline constexpr std::string_view kFieldDelimiter = "<@#DELIMIT#@>";
inline constexpr std::string_view kEndMarker = "<@#FIMSTR#@>";

// Library codes that the bridge answers itself: its version, the receipt
// printer library's code, and the latest reason. No vendor library may take
// them.
inline constexpr std::string_view kVersionQuery = "999";
inline constexpr std::string_view kReceiptCodeQuery = "997";
// The calling thread's latest reason: why its most recent call other than
// this one did not do what it was asked, or 0.
inline constexpr std::string_view kLastReasonQuery = "996";
inline constexpr std::string_view kCodesAnsweredByTheBridge[] = {kVersionQuery, kReceiptCodeQuery, kLastReasonQuery};

}  // namespace orvelapi::marshal
