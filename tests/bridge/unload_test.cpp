#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "process_resources.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// A host that loads orvelapi, calls it and frees it again, over and over, as
// some point-of-sale programs do around every operation; and what freeing
// orvelapi does to the vendor libraries it loaded. The orvelapi in unload/
// sits beside a stand-in BemaFI64.DLL that only answers and records
// nothing, so that what a cycle leaves behind is orvelapi's own.
namespace {

constexpr int kWarmUpCycles = 20;
// Enough for a leak of one slot, one handle or a few hundred bytes a cycle
// to show; ORVELAPI_TEST_CYCLES asks for more.
constexpr int kDefaultCycles = 100;
// Committed memory moves by whole pages as the heap grows and shrinks: this
// much per cycle, on average, is noise rather than a leak.
constexpr std::int64_t kNoiseBytesPerCycle = 256;
// Windows commits a growing heap 64 KiB at a time, and eight threads may
// make the heap grow once while the cycles run: one such step is no leak.
constexpr std::int64_t kHeapGrowthStep = 64 * 1024;

int measured_cycles() {
  const char* cycles = std::getenv("ORVELAPI_TEST_CYCLES");
  return cycles != nullptr && std::atoi(cycles) > 0 ? std::atoi(cycles) : kDefaultCycles;
}

std::filesystem::path unload_directory() {
  return harness::executable_directory() / "unload";
}

std::filesystem::path missing_dependency_directory() {
  return harness::executable_directory() / "field" / "cases" / "missing_dependency";
}

// What a cycle does between loading orvelapi and freeing it; true when the
// calls answered as they should.
using CycleBody = bool (*)(const harness::Bridge&);

struct CycleKind {
  const char* name;
  std::filesystem::path (*directory)();
  CycleBody body;
  // What the system itself does in a cycle, when what it leaves behind is
  // none of orvelapi's doing.
  void (*system_part)() = nullptr;
};

bool no_call(const harness::Bridge& /*bridge*/) {
  return true;
}

bool served_call(const harness::Bridge& bridge) {
  return bridge.call_from_thread({"2", "Bematech_FI_NumeroSerieMFD", "abc"}).status == 1;
}

// The bridge throws inside and answers -8888.
bool refused_call(const harness::Bridge& bridge) {
  char reply[64];
  testing::internal::CaptureStdout();
  const int status = bridge.exec()(0, nullptr, reply, sizeof reply);
  testing::internal::GetCapturedStdout();
  return status == -8888;
}

// A thread that lives for one call, as a host's worker would.
bool call_from_a_thread_of_its_own(const harness::Bridge& bridge) {
  bool answered = false;
  std::thread([&] { answered = served_call(bridge); }).join();
  return answered;
}

// Eight threads at once, each handling an exception inside orvelapi and
// then ending.
bool refused_calls_from_eight_threads(const harness::Bridge& bridge) {
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  testing::internal::CaptureStdout();
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      char reply[64];
      refused += bridge.exec()(0, nullptr, reply, sizeof reply) == -8888 ? 1 : 0;
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  testing::internal::GetCapturedStdout();
  return refused == 8;
}

// The SAT library does not load: its dependency is missing, which the
// diagnosis explains.
bool failed_load(const harness::Bridge& bridge) {
  testing::internal::CaptureStdout();
  const int status = bridge.call_from_thread({"12", "ConsultarSAT", "1"}).status;
  testing::internal::GetCapturedStdout();
  return status == -8888;
}

// Wine keeps about 800 bytes of every failed load for itself.
void load_the_library_that_fails() {
  try {
    harness::Module(missing_dependency_directory() / "dllsat.dll").unload();
  } catch (const std::runtime_error&) {
    // As expected: the load fails.
  }
}

const CycleKind kCycleKinds[] = {
    {"NoCall", unload_directory, no_call},
    {"ServedCall", unload_directory, served_call},
    {"RefusedCall", unload_directory, refused_call},
    {"CallFromAThreadOfItsOwn", unload_directory, call_from_a_thread_of_its_own},
    {"RefusedCallsFromEightThreads", unload_directory, refused_calls_from_eight_threads},
    {"FailedLoad", missing_dependency_directory, failed_load, load_the_library_that_fails},
};

class LoadCallFree : public testing::TestWithParam<CycleKind> {
 protected:
  // glibc gives threads that allocate at once malloc arenas of their own,
  // up to eight per processor, created as contention happens to arise: a
  // growth that stops, but not within any fixed warm-up. One arena keeps
  // the count of what a cycle leaves behind exact.
  static void SetUpTestSuite() {
#if defined(__GLIBC__)
    mallopt(M_ARENA_MAX, 1);
#endif
  }
};

// How much committed memory `cycles` runs of what the system does in a
// cycle leave behind, after a few to warm up.
std::int64_t system_growth(const CycleKind& kind, int cycles) {
  if (kind.system_part == nullptr) {
    return 0;
  }
  for (int i = 0; i < kWarmUpCycles; ++i) {
    kind.system_part();
  }
  const std::int64_t before = harness::process_resources().private_bytes;
  for (int i = 0; i < cycles; ++i) {
    kind.system_part();
  }
  return harness::process_resources().private_bytes - before;
}

// Runs `cycles` cycles; returns how many did not answer as they should.
int run_cycles(const CycleKind& kind, int cycles) {
  int wrong = 0;
  for (int i = 0; i < cycles; ++i) {
    harness::Bridge bridge(harness::orvelapi_path(kind.directory()));
    wrong += kind.body(bridge) ? 0 : 1;
    bridge.unload();
  }
  return wrong;
}

TEST_P(LoadCallFree, LeavesNothingBehind) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep freed memory and a freed library's shadow for themselves";
#endif
  const CycleKind& kind = GetParam();
  harness::QuietMessageBoxes quiet;
  harness::ScopedLog log(std::string("load-call-free-") + kind.name);
  ASSERT_EQ(run_cycles(kind, kWarmUpCycles), 0);
  const harness::ProcessResources before = harness::process_resources();
  const int cycles = measured_cycles();
  ASSERT_EQ(run_cycles(kind, cycles), 0);
  const harness::ProcessResources after = harness::process_resources();
  const std::int64_t system_bytes = system_growth(kind, cycles);

  const auto per_cycle = [&](std::int64_t grown) { return static_cast<double>(grown) / cycles; };
  std::printf(
      "%s, %d cycles, growth per cycle: %.3f thread slots, %.3f handles, %.3f threads, %.3f modules, "
      "%.1f private bytes (%.1f of them the system's own), %.1f heap bytes\n",
      kind.name, cycles, per_cycle(after.first_free_thread_slot - before.first_free_thread_slot),
      per_cycle(after.handles - before.handles), per_cycle(after.threads - before.threads),
      per_cycle(after.modules - before.modules), per_cycle(after.private_bytes - before.private_bytes),
      per_cycle(system_bytes), per_cycle(after.heap_bytes_used - before.heap_bytes_used));
  EXPECT_EQ(after.first_free_thread_slot, before.first_free_thread_slot);
  EXPECT_EQ(after.handles, before.handles);
  EXPECT_EQ(after.threads, before.threads);
  EXPECT_EQ(after.modules, before.modules);
  EXPECT_LE(after.private_bytes - before.private_bytes, system_bytes + kNoiseBytesPerCycle * cycles + kHeapGrowthStep);
  EXPECT_LE(after.heap_bytes_used - before.heap_bytes_used, kNoiseBytesPerCycle * cycles);
}

INSTANTIATE_TEST_SUITE_P(Unload, LoadCallFree, testing::ValuesIn(kCycleKinds),
                         [](const testing::TestParamInfo<CycleKind>& info) { return std::string(info.param.name); });

// Freeing orvelapi frees the vendor library it loaded, and a reload starts
// from one reference again: with the test's own reference added, freeing
// orvelapi leaves the library loaded, and freeing the test's unloads it.
TEST(Unload, FreesTheVendorLibrariesItLoaded) {
  const std::string vendor = "BemaFI64.DLL";
  ASSERT_FALSE(harness::library_is_loaded(vendor));
  {
    harness::Bridge bridge(harness::orvelapi_path(unload_directory()));
    ASSERT_TRUE(served_call(bridge));
    EXPECT_TRUE(harness::library_is_loaded(vendor));
    bridge.unload();
    EXPECT_FALSE(harness::library_is_loaded(vendor));
  }
  harness::Bridge bridge(harness::orvelapi_path(unload_directory()));
  ASSERT_TRUE(served_call(bridge));
  harness::Module own_reference(unload_directory() / vendor);
  bridge.unload();
  EXPECT_TRUE(harness::library_is_loaded(vendor));
  own_reference.unload();
  EXPECT_FALSE(harness::library_is_loaded(vendor));
}

#if defined(_WIN32)
// A vendor library that crashed stays loaded when orvelapi is freed: freeing
// it would run its code, whose state may be corrupt. The others are freed.
TEST(Unload, LeavesACrashedLibraryLoaded) {
  harness::QuietMessageBoxes quiet;
  ASSERT_FALSE(harness::library_is_loaded("FaultyVendor.dll"));
  ASSERT_FALSE(harness::library_is_loaded("BemaFI64.DLL"));
  harness::Bridge bridge(harness::orvelapi_path(unload_directory(), "orvelapi_probe"));
  testing::internal::CaptureStdout();
  EXPECT_EQ(bridge.call_from_thread({"98", "Fault_WriteNull", "1"}).status, -8888);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(served_call(bridge));
  bridge.unload();
  EXPECT_TRUE(harness::library_is_loaded("FaultyVendor.dll"));
  EXPECT_FALSE(harness::library_is_loaded("BemaFI64.DLL"));
}
#endif

}  // namespace
