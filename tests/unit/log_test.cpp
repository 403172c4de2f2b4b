#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace rt = orvelapi::runtime;

TEST(Log, EscapesControlBytes) {
  EXPECT_EQ(rt::escape_for_log("a\\b\nc\rd\te"), "a\\\\b\\nc\\rd\\te");
  EXPECT_EQ(rt::escape_for_log(std::string("\x01\x1F\x7F\x00 ~\xC3\xA7", 8)), "\\x01\\x1F\\x7F\\x00 ~\xC3\xA7");
}

TEST(Log, LineHasTimeStampAndThreadId) {
  const std::string line = rt::format_log_line("hello\nworld");
  EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d+\] hello\\nworld\n)")))
      << line;
}

TEST(Log, AppendsOneLinePerWriteFromManyThreads) {
  harness::ScopedLog scoped("log-threads");
  const rt::Log log(scoped.path().string());
  {
    const rt::Log earlier(scoped.path().string());
    earlier.write("first");
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      const rt::Log own = rt::Log::from_environment();
      for (int i = 0; i < 50; ++i) {
        own.write("thread " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  const auto texts = scoped.texts();
  ASSERT_EQ(texts.size(), 201U);
  EXPECT_EQ(texts.front(), "first");
  for (const auto& text : texts) {
    EXPECT_TRUE(text == "first" || std::regex_match(text, std::regex(R"(thread \d line \d+)"))) << text;
  }
}

TEST(Log, DisabledOrUnwritableLogNeverFails) {
  const rt::Log disabled;
  EXPECT_FALSE(disabled.enabled());
  disabled.write("nothing");
  const rt::Log unwritable((harness::executable_directory() / "no-such-folder" / "x.log").string());
  EXPECT_TRUE(unwritable.enabled());
  unwritable.write("lost");
  EXPECT_FALSE(std::filesystem::exists(harness::executable_directory() / "no-such-folder"));
}
