#pragma once

#include <span>
#include <string_view>

#include "marshal/library.hpp"

namespace orvelapi::vendors {

// The vendor libraries this build serves, in the order their codes are
// tried. The list is generated from src/vendors/vendors.cmake.
std::span<const marshal::Library* const> served_libraries();

// In the same order: each library's name (its folder in src/vendors/) and
// the title that says what it drives.
std::span<const std::string_view> served_library_names();
std::span<const std::string_view> served_library_titles();

// The version and a hash of the sources that decide what a call does and
// what travels to a vendor host, these tables among them: a vendor host
// serves only the orvelapi of its own build.
std::string_view build_identity();

}  // namespace orvelapi::vendors
