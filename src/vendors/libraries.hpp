#pragma once

#include <span>

#include "marshal/library.hpp"

namespace orvelapi::vendors {

// The vendor libraries this build serves, in the order their codes are
// tried. The list is generated from src/vendors/vendors.cmake.
std::span<const marshal::Library* const> served_libraries();

}  // namespace orvelapi::vendors
