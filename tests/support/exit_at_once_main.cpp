// The test programs' main for the Windows build of the concurrency tests.
// Under Wine, a process that has run these tests (every thread joined) now
// and then never finishes its exit: its one thread waits on the Wine server
// for good, after the results are printed. The tests' outcome is known by
// then, so the process ends at once with it.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  static_cast<void>(std::fflush(nullptr));
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(result));
  return result;
}
