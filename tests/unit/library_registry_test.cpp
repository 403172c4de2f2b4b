#include "loading/library_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using orvelapi::runtime::LibraryRegistry;

std::string library_name(int thread, int index) {
  return "library-" + std::to_string(thread) + "-" + std::to_string(index) + ".dll";
}

// Every call of the process shares the registry's memory of crashed
// libraries: each crash is kept, whole, as first told, and other libraries
// are never taken for crashed.
TEST(CrashedLibrariesConcurrency, EightThreadsMarkAndCheckAtOnce) {
  LibraryRegistry registry;
  constexpr int kThreads = 8;
  constexpr int kLibrariesPerThread = 200;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry, &wrong, t] {
      for (int i = 0; i < kLibrariesPerThread; ++i) {
        const std::string name = library_name(t, i);
        wrong += registry.crash(name).has_value() ? 1 : 0;
        registry.mark_crashed(name, "first crash of " + name);
        registry.mark_crashed(name, "second crash of " + name);
        wrong += registry.crash(name) == "first crash of " + name ? 0 : 1;
        // Another thread's library: not crashed yet, or crashed as it was told.
        const std::string other = library_name((t + 1) % kThreads, i);
        const std::optional<std::string> seen = registry.crash(other);
        wrong += !seen || *seen == "first crash of " + other ? 0 : 1;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLibrariesPerThread; ++i) {
      EXPECT_EQ(registry.crash(library_name(t, i)), "first crash of " + library_name(t, i));
    }
  }
  EXPECT_EQ(registry.crash("library-0-0.DLL.other"), std::nullopt);
  EXPECT_EQ(registry.crash(""), std::nullopt);
}

}  // namespace
