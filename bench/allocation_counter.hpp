#pragma once

#include <cstdint>

// Heap bytes in use, counted at the C allocator so that the bridge's
// allocations count as well as the caller's. Native builds only.
namespace bench::allocations {

std::int64_t in_use();

// Starts a new peak at the bytes in use now.
void reset_peak();
std::int64_t peak();

}  // namespace bench::allocations
