#include "loading/library_registry.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"
#include "platform/platform.hpp"

namespace {

using orvelapi::runtime::LibraryRegistry;
using orvelapi::runtime::LoadFailure;
using orvelapi::runtime::Reason;
namespace fs = std::filesystem;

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

// A library that is not there, called from eight threads at once: every
// call fails with one reason, the same whole text, from one memory.
TEST(RememberedFailures, EightThreadsShareTheReasonOfAMissingLibrary) {
  LibraryRegistry registry;
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 100;
  LoadFailure first{Reason::done, {}};
  ASSERT_EQ(registry.handle("no-such-vendor-library.dll", first), nullptr);
  ASSERT_EQ(first.reason, Reason::dll_not_found);
  ASSERT_NE(first.text.find("no-such-vendor-library.dll"), std::string::npos) << first.text;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&registry, &wrong, &first] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        LoadFailure failure{Reason::done, {}};
        const bool loaded = registry.handle("no-such-vendor-library.dll", failure) != nullptr;
        wrong += !loaded && failure.reason == first.reason && failure.text == first.text ? 0 : 1;
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrong.load(), 0);
}

// A broken library's failure is kept while its file stays as it was, even
// when its bytes change behind an unchanged size and time: the file is not
// read again. Once the file changes, it is.
TEST(RememberedFailures, AFailureHoldsUntilTheFileChanges) {
  const fs::path folder = harness::executable_directory() / "remembered-failure";
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path library = folder / "remembered-vendor.dll";
  const auto write = [&library](const std::string& bytes) {
    std::ofstream(library, std::ios::binary | std::ios::trunc) << bytes;
  };
  const std::string first_bytes = "<html>no library</html>";
  write(first_bytes);
  const harness::ScopedSetting vendor_folders(orvelapi::runtime::platform::kDllPathVariable, folder.string());
  LibraryRegistry registry;

  const auto started = std::chrono::steady_clock::now();
  LoadFailure failure{Reason::done, {}};
  ASSERT_EQ(registry.handle("remembered-vendor.dll", failure), nullptr);
  EXPECT_EQ(failure.reason, Reason::dll_damaged);
  EXPECT_NE(failure.text.find("the file is no PE or ELF image"), std::string::npos) << failure.text;
  const LoadFailure remembered = failure;

  // Other bytes of the same size, written back to the same time.
  std::string other_bytes =
      "\x7F"
      "ELF";
  other_bytes.resize(first_bytes.size(), 'x');
  const fs::file_time_type written = fs::last_write_time(library);
  write(other_bytes);
  ASSERT_EQ(fs::file_size(library), first_bytes.size());
  fs::last_write_time(library, written);
  LoadFailure again{Reason::done, {}};
  EXPECT_EQ(registry.handle("remembered-vendor.dll", again), nullptr);
  if (std::chrono::steady_clock::now() - started >= LibraryRegistry::kFailureKept) {
    GTEST_SKIP() << "the machine took longer than the failure is kept";
  }
#if !defined(_WIN32)
  // Windows' stamp also holds what a rewrite changes beyond size and write
  // time, so there the rewritten file is rightly read again.
  EXPECT_EQ(again.reason, remembered.reason);
  EXPECT_EQ(again.text, remembered.text) << "the unchanged file was read again";
#endif

  write(
      "\x7F"
      "ELF");
  LoadFailure changed{Reason::done, {}};
  EXPECT_EQ(registry.handle("remembered-vendor.dll", changed), nullptr);
  EXPECT_EQ(changed.reason, Reason::dll_damaged);
  EXPECT_NE(changed.text.find("its ELF header is cut short"), std::string::npos) << changed.text;
  fs::remove_all(folder);
}

}  // namespace
