// The faulty vendor library of the fault tests: each export does what its
// name says, as a vendor's DLL might.

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "recorder.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <unistd.h>
#endif

namespace {

std::atomic<int> caught_so_far{0};

[[gnu::noinline]] void fail() {
  throw std::runtime_error("caught");
}

// Counts its lives, so that its destructor has work the compiler must keep:
// each frame holding one gets a cleanup in its unwind table.
std::atomic<int> alive{0};
struct Resource {
  Resource() { ++alive; }
  Resource(const Resource&) = delete;
  Resource& operator=(const Resource&) = delete;
  ~Resource() { --alive; }
};

[[gnu::noinline]] std::int32_t throw_from_inside(std::int32_t value) {
  const Resource inner;
  const std::string text = "vendor failure " + std::to_string(value);
  throw std::runtime_error(text);
}

[[gnu::noinline]] std::int32_t throw_with_nothing_to_clean(std::int32_t value) {
  throw std::runtime_error(value < 0 ? "negative" : "vendor failure");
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

// Lets a C++ exception out of the export through two frames that hold
// objects with destructors: the unwinding has cleanups to run on the way.
STANDIN_EXPORT std::int32_t Fault_ThrowThroughDestructors(std::int32_t value) {
  const Resource outer;
  return throw_from_inside(value) + alive;
}

// Lets a C++ exception out of the export with no cleanup on the way.
STANDIN_EXPORT std::int32_t Fault_ThrowWithoutDestructors(std::int32_t value) {
  return throw_with_nothing_to_clean(value);
}

#if defined(_WIN32)

// Raises the code of a Visual C++ throw by hand, with parameters that no
// runtime can make sense of.
STANDIN_EXPORT std::int32_t Fault_RaiseCppCode(std::int32_t value) {
  const ULONG_PTR parameters[4] = {0x19930520, 0, 0, 0};
  RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 4, parameters);
  return value;
}

// Raises a code of the vendor's own.
STANDIN_EXPORT std::int32_t Fault_RaiseOwnCode(std::int32_t value) {
  RaiseException(0xE0564E44, 0, 0, nullptr);
  return value;
}

#else

// POSIX has no raised codes: a thrown value of the vendor's own type, which
// no catch for std::exception takes.
struct VendorError {
  std::int32_t code;
};

STANDIN_EXPORT std::int32_t Fault_RaiseCppCode(std::int32_t value) {
  throw VendorError{value};
}

STANDIN_EXPORT std::int32_t Fault_RaiseOwnCode(std::int32_t value) {
  throw value;
}

#endif

// State kept across calls, as a vendor's open port is: the number of calls
// so far in this process, this one included.
std::atomic<std::int32_t> calls_so_far{0};
STANDIN_EXPORT std::int32_t Fault_CountCalls(std::int32_t /*value*/) {
  return ++calls_so_far;
}

namespace {
// Recursion the compiler can neither drop nor turn into a loop; the bound
// is never reached, but the compiler cannot know.
volatile std::int32_t depth_limit = INT32_MAX;
[[gnu::noinline]] std::int32_t recurse(std::int32_t depth) {
  volatile char frame[1024];
  frame[0] = static_cast<char>(depth);
  if (depth >= depth_limit) {
    return frame[0];
  }
  return recurse(depth + 1) + frame[0];
}
}  // namespace

// Recurses until the stack runs out: no guard can catch that in-process.
STANDIN_EXPORT std::int32_t Fault_OverflowStack(std::int32_t value) {
  return recurse(value);
}

// Never returns.
STANDIN_EXPORT std::int32_t Fault_NeverReturn(std::int32_t value) {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return value;
}

// Ends the process with exit code `value`.
STANDIN_EXPORT std::int32_t Fault_CallExit(std::int32_t value) {
  std::exit(value);
}

// Ends the calling thread alone, with exit code `value` on Windows.
STANDIN_EXPORT std::int32_t Fault_EndThread(std::int32_t value) {
#if defined(_WIN32)
  ExitThread(static_cast<DWORD>(value));
#else
  static_cast<void>(value);
  pthread_exit(nullptr);
#endif
}

STANDIN_EXPORT std::int32_t Fault_Abort(std::int32_t value) {
  if (value >= 0) {
    std::abort();
  }
  return value;
}

// Writes `value` bytes of 'X' from the buffer's start, whatever its room.
STANDIN_EXPORT std::int32_t Fault_WritePastBuffer(std::int32_t value, char* buffer) {
  std::memset(buffer, 'X', static_cast<std::size_t>(value));
  return value;
}

// The process the export runs in.
STANDIN_EXPORT std::int32_t Fault_ProcessId(std::int32_t /*value*/) {
#if defined(_WIN32)
  return static_cast<std::int32_t>(GetCurrentProcessId());
#else
  return static_cast<std::int32_t>(getpid());
#endif
}
