// The faulty vendor library of the fault tests: each export does what its
// name says, as a vendor's DLL might.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "recorder.hpp"

namespace {

std::atomic<int> caught_so_far{0};

[[gnu::noinline]] void fail() {
  throw std::runtime_error("caught");
}

}  // namespace

// A store to address 0, through an address the compiler cannot see, so
// that it stays a plain store.
STANDIN_EXPORT std::int32_t Fault_WriteNull(std::int32_t value) {
  volatile std::uintptr_t address = 0;
  *reinterpret_cast<volatile std::int32_t*>(address) = value;
  return value;
}

// A real integer division by a zero the compiler cannot see.
STANDIN_EXPORT std::int32_t Fault_DivideByZero(std::int32_t value) {
  volatile std::int32_t divisor = 0;
  return value / divisor;
}

// Throws an exception and catches it again, as many vendor libraries do all
// the time, then answers normally: `value`, and "caught N" in the buffer
// (at most 16 bytes), N counting the exceptions caught in this process.
STANDIN_EXPORT std::int32_t Fault_HandledException(std::int32_t value, char* buffer) {
  try {
    fail();
  } catch (const std::runtime_error& error) {
    std::snprintf(buffer, 16, "%s %d", error.what(), ++caught_so_far);
  }
  return value;
}

// Lets a C++ exception out of the function, as a vendor's code that forgot
// a catch would.
STANDIN_EXPORT std::int32_t Fault_Throw(std::int32_t value) {
  if (value >= 0) {
    fail();
  }
  return value;
}
