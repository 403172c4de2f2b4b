#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "harness.hpp"

// Every allocation the bridge makes can fail: this program's operator new,
// which the bridge's shared library also calls, fails on request. Whichever
// allocation fails, and whether all after it fail too, the call ends with
// -8888, the usual text on standard output and outBuf untouched, and no
// exception leaves the export.
namespace {

// Allocations of this thread still granted before they fail; negative:
// all are granted.
thread_local long granted = -1;
// Whether one failure ends the shortage.
thread_local bool fail_once = false;

// What `granted` held when the last call ended.
thread_local long granted_before_reset = -1;

void* allocate(std::size_t size) {
  if (granted == 0) {
    granted = fail_once ? -1 : 0;
    throw std::bad_alloc();
  }
  if (granted > 0) {
    --granted;
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) {
    return memory;
  }
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* memory) noexcept {
  std::free(memory);
}
void operator delete[](void* memory) noexcept {
  std::free(memory);
}
void operator delete(void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}
void operator delete[](void* memory, std::size_t /*size*/) noexcept {
  std::free(memory);
}

namespace {

const std::string D(harness::kDelimiter);
const std::string F(harness::kEnd);

struct Request {
  const char* name;
  std::vector<std::string> fields;
  int status;  // with memory enough
};

struct Outcome {
  int status = 0;
  std::string buffer;
  std::string printed;
  bool escaped = false;
};

// One call with the first `granted_allocations` allocations granted.
Outcome call(const harness::Bridge& bridge, const std::string& params, long granted_allocations, bool once) {
  Outcome outcome;
  outcome.buffer.assign(64, harness::kUntouched);
  testing::internal::CaptureStdout();
  fail_once = once;
  granted = granted_allocations;
  try {
    outcome.status = bridge.exec()(0, params.c_str(), outcome.buffer.data(), static_cast<int>(outcome.buffer.size()));
  } catch (...) {
    outcome.escaped = true;
  }
  granted_before_reset = granted;
  granted = -1;
  outcome.printed = testing::internal::GetCapturedStdout();
  return outcome;
}

class AllocationFailure : public testing::TestWithParam<bool> {};

// Whichever allocation fails, the call either ends as it would have with
// memory enough or fails cleanly.
TEST_P(AllocationFailure, AnyAllocationMayFailWithoutACrash) {
  harness::QuietMessageBoxes quiet;
  harness::ScopedLog log("allocation-failure");
  const harness::Bridge bridge;
  const harness::Standin standin("BemaFI64.DLL");
  const Request requests[] = {
      {"served row", {"2", "Bematech_FI_CGC_IE", std::string(30, ' '), std::string(30, ' ')}, 1},
      {"version", {"999"}, 1},
      {"unknown name", {"2", "No_Such_Function"}, 1},
      {"unserved code", {"55", "Anything"}, 1},
      {"missing field", {"2", "Bematech_FI_CGC_IE"}, -8888},
  };
  const std::string untouched(64, harness::kUntouched);
  for (const Request& request : requests) {
    const std::string params = harness::base64_encode(harness::request_text(request.fields));
    constexpr long kPlenty = 1L << 40;
    standin.reset();
    const Outcome full = call(bridge, params, kPlenty, false);
    const long allocations = kPlenty - granted_before_reset;
    ASSERT_EQ(full.status, request.status) << request.name;
    ASSERT_GT(allocations, 0) << request.name;
    int failed = 0;
    for (long shortage_at = 0; shortage_at < allocations; ++shortage_at) {
      standin.reset();
      const Outcome outcome = call(bridge, params, shortage_at, GetParam());
      const auto where = std::string(request.name) + ", allocation " + std::to_string(shortage_at) + " of " +
                         std::to_string(allocations);
      ASSERT_FALSE(outcome.escaped) << where << ": an exception left the export";
      if (outcome.status == full.status && outcome.buffer == full.buffer && outcome.printed == full.printed) {
        continue;
      }
      ++failed;
      ASSERT_EQ(outcome.status, -8888) << where;
      ASSERT_EQ(outcome.printed, "SAIU PELO CATCH.....") << where;
      ASSERT_EQ(outcome.buffer, untouched) << where;
    }
    if (request.status == 1) {
      EXPECT_GT(failed, 0) << request.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shortage, AllocationFailure, testing::Bool(), [](const auto& info) {
  return info.param ? "OneAllocationFails" : "AllLaterAllocationsFail";
});

}  // namespace
