#pragma once

#include <cstdint>

// Heap bytes allocated and not yet freed between start() and stop(),
// counted at the C allocator so that the bridge's allocations count as well
// as the caller's. Outside that span the allocator is not slowed down, so
// timings are not skewed against code that allocates. Native builds only.
namespace bench::allocations {

void start();
void stop();
// The most bytes in use at any moment since start().
std::int64_t peak();

}  // namespace bench::allocations
