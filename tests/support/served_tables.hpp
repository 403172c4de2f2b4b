#pragma once

// Every vendor library's table as the bridge serves it, by the library's name
// in src/vendors/vendors.cmake (the probe library's too), generated from that
// list by tests/CMakeLists.txt.

#include <string_view>

#include "marshal/library.hpp"

namespace served_tables {

// The table of the library `name`, or null.
const orvelapi::marshal::Library* table_of(std::string_view name);

}  // namespace served_tables
