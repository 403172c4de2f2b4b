#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <xmmintrin.h>
#endif

// The guard that stands around every call of a vendor export, run on code
// of the test's own that fails as vendor code does. Each case fails several
// times on one thread: the guard must leave the thread as able to fail
// again as before.
namespace {

using orvelapi::runtime::platform::call_guarded;
using orvelapi::runtime::platform::Fault;

std::atomic<int> destroyed{0};

struct CountsItsEnd {
  CountsItsEnd() = default;
  CountsItsEnd(const CountsItsEnd&) = delete;
  CountsItsEnd& operator=(const CountsItsEnd&) = delete;
  ~CountsItsEnd() { ++destroyed; }
};

[[gnu::noinline]] void throw_from_a_frame_with_a_destructor(int value) {
  const CountsItsEnd inner;
  throw std::runtime_error("failed with " + std::to_string(value));
}

void throw_through_destructors(void* context) {
  const CountsItsEnd outer;
  throw_from_a_frame_with_a_destructor(*static_cast<int*>(context));
}

void returns(void* context) {
  *static_cast<int*>(context) += 1;
}

TEST(Guard, ReturnsNothingWhenTheBodyReturns) {
  int value = 41;
  EXPECT_EQ(call_guarded(&returns, &value), std::nullopt);
  EXPECT_EQ(value, 42);
}

#if defined(_WIN32)

void write_null(void* /*context*/) {
  volatile std::uintptr_t address = 0;
  *reinterpret_cast<volatile int*>(address) = 1;
}

void divide_by_zero(void* context) {
  volatile int divisor = 0;
  *static_cast<int*>(context) /= divisor;
}

void raise_visual_cpp_code(void* /*context*/) {
  const ULONG_PTR parameters[4] = {0x19930520, 0, 0, 0};
  RaiseException(0xE06D7363, EXCEPTION_NONCONTINUABLE, 4, parameters);
}

void raise_own_code(void* /*context*/) {
  RaiseException(0xE0564E44, 0, 0, nullptr);
}

// Deep enough to use up any stack, in frames the compiler cannot merge.
[[gnu::noinline]] int recurse(volatile char* above, int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  frame[4095] = above != nullptr ? above[0] : 0;
  return depth <= 0 ? frame[0] : recurse(frame, depth - 1) + frame[4095];
}

void overflow_the_stack(void* context) {
  *static_cast<int*>(context) = recurse(nullptr, 1 << 30);
}

// Changes the rounding of both floating-point units, then faults.
void change_control_words_and_fault(void* /*context*/) {
  _mm_setcsr((_mm_getcsr() & ~0x6000U) | 0x6000U);  // round towards zero
  unsigned short control = 0;
  asm volatile("fnstcw %0" : "=m"(control));
  control = static_cast<unsigned short>(control | 0x0C00U);
  asm volatile("fldcw %0" : : "m"(control));
  write_null(nullptr);
}

struct Case {
  const char* name;
  void (*body)(void*);
  std::uint32_t code;
  const char* described;  // the start of the description
};

const Case kCases[] = {
    {"write_null", &write_null, 0xC0000005, "exception 0xC0000005 (access violation writing 0x0000000000000000) at 0x"},
    {"divide_by_zero", &divide_by_zero, 0xC0000094, "exception 0xC0000094 (integer division by zero) at 0x"},
    {"gcc_throw_through_destructors", &throw_through_destructors, 0x20474343,
     "exception 0x20474343 (C++ exception (GCC)) at 0x"},
    {"visual_cpp_code", &raise_visual_cpp_code, 0xE06D7363, "exception 0xE06D7363 (C++ exception (Visual C++)) at 0x"},
    {"own_code", &raise_own_code, 0xE0564E44, "exception 0xE0564E44 at 0x"},
    {"stack_overflow", &overflow_the_stack, 0xC00000FD, "exception 0xC00000FD (stack overflow) at 0x"},
};

// Values that the compiler keeps in the registers a callee must preserve,
// across a guarded call that faults.
[[gnu::noinline]] std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  return a * 31 + b;
}

TEST(Guard, EachKindOfUnhandledExceptionEndsTheCallAgainAndAgainOnOneThread) {
  for (const Case& c : kCases) {
    std::thread([&c] {
      for (int round = 0; round < 3; ++round) {
        std::uint64_t kept[6];
        for (std::uint64_t i = 0; i < 6; ++i) {
          kept[i] = mix(i, static_cast<std::uint64_t>(round));
        }
        int value = 7;
        const std::optional<Fault> fault = call_guarded(c.body, &value);
        ASSERT_TRUE(fault.has_value()) << c.name << " round " << round;
        EXPECT_EQ(fault->code, c.code) << c.name;
        EXPECT_TRUE(fault->description.starts_with(c.described)) << c.name << ": " << fault->description;
        EXPECT_EQ(fault->description.find("could not be restored"), std::string::npos) << fault->description;
        for (std::uint64_t i = 0; i < 6; ++i) {
          EXPECT_EQ(kept[i], mix(i, static_cast<std::uint64_t>(round))) << c.name;
        }
      }
    }).join();
  }
}

// The vendor's cleanups are never run: they belong to a runtime that has
// not caught what it threw.
TEST(Guard, LeavesTheCleanupsOfTheFramesInBetweenUnrun) {
  destroyed = 0;
  int value = 3;
  const std::optional<Fault> fault = call_guarded(&throw_through_destructors, &value);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(destroyed, 0);
}

TEST(Guard, PutsTheFloatingPointControlWordsBackAfterAFault) {
  const unsigned int mxcsr = _mm_getcsr();
  unsigned short control = 0;
  asm volatile("fnstcw %0" : "=m"(control));
  ASSERT_TRUE(call_guarded(&change_control_words_and_fault, nullptr).has_value());
  unsigned short after = 0;
  asm volatile("fnstcw %0" : "=m"(after));
  EXPECT_EQ(_mm_getcsr(), mxcsr);
  EXPECT_EQ(after, control);
}

TEST(Guard, FaultsOnEightThreadsAtOnceEachEndOnlyTheirOwnCall) {
  std::vector<std::thread> threads;
  std::atomic<int> faults{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&faults, t] {
      for (int round = 0; round < 50; ++round) {
        int value = t;
        const Case& c = kCases[static_cast<std::size_t>(t + round) % 5];  // all but the overflow
        if (call_guarded(c.body, &value).has_value()) {
          ++faults;
        }
        int kept = t;
        EXPECT_EQ(call_guarded(&returns, &kept), std::nullopt);
        EXPECT_EQ(kept, t + 1);
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(faults, 8 * 50);
}

#else

TEST(Guard, ACppExceptionEndsTheCallAfterTheOrdinaryUnwinding) {
  for (int round = 0; round < 3; ++round) {
    destroyed = 0;
    int value = round;
    const std::optional<Fault> fault = call_guarded(&throw_through_destructors, &value);
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->description, "C++ exception std::runtime_error: failed with " + std::to_string(round));
    EXPECT_EQ(destroyed, 2);
  }
}

void throw_a_number(void* /*context*/) {
  throw 42;
}

TEST(Guard, AnExceptionOfAnyTypeIsNamedByItsType) {
  const std::optional<Fault> fault = call_guarded(&throw_a_number, nullptr);
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->description, "C++ exception int");
}

#endif

}  // namespace
