#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

#if !defined(_WIN32)
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// What sits in a vendor library's place is anyone's file: a FIFO, a link to
// an endless device, a file of gigabytes, an ELF file whose headers lie.
// None of them may hang or crash the caller, and each failed call's log
// line says what is wrong. Each case runs orvelapi-call in a process of its
// own, from a folder of its own with orvelapi beside it.
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
const char* const kLibraryFile = "orvelapi.dll";
#else
const char* const kLibraryFile = "liborvelapi.so";
#endif

using harness::ScopedSetting;

// The start of the log line of a call whose library is no library.
const std::string kDamaged = "cannot load dllsat.dll: reason 106 (vendor DLL unreadable or damaged): ";

std::string file_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// A folder with orvelapi and orvelapi-call and no SAT library beside them.
class Install {
 public:
  explicit Install(const std::string& name) : folder_(harness::executable_directory() / "hostile" / name) {
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    fs::copy_file(harness::executable_directory() / kLibraryFile, folder_ / kLibraryFile);
    fs::copy_file(harness::program_path("orvelapi-call"), folder_ / harness::program_path("orvelapi-call").filename());
  }
  fs::path sat_library() const { return folder_ / "dllsat.dll"; }
  const fs::path& folder() const { return folder_; }

  struct Run {
    std::optional<int> exit_code;  // none: it ran for a minute
    std::string log;
  };
  // One SAT call, or --doctor; its log.
  Run call(const std::vector<std::string>& arguments = {"12", "ConsultarSAT", "1"}) const {
    const fs::path log = folder_ / "orvelapi.log";
    fs::remove(log);
    const ScopedSetting log_setting("ORVELAPI_LOG", log.string());
    const ScopedSetting boxes("ORVELAPI_MSGBOX", "none");
    harness::ChildProcess child(folder_ / harness::program_path("orvelapi-call").filename(), arguments);
    Run run;
    run.exit_code = child.wait_for(std::chrono::seconds(60));
    run.log = file_text(log);
    return run;
  }

 private:
  fs::path folder_;
};

}  // namespace

// A file of 2 GiB (sparse: nothing is written) in the library's place is
// refused by its size, without reading it.
TEST(HostileVendorFiles, AHugeFileIsRefusedForItsSize) {
  const Install install("huge");
  { std::ofstream(install.sat_library(), std::ios::binary) << "MZ"; }
  fs::resize_file(install.sat_library(), std::uintmax_t{2} << 30U);
  const auto run = install.call();
  ASSERT_TRUE(run.exit_code.has_value()) << "the call ran for a minute";
  EXPECT_EQ(*run.exit_code, 1);
  EXPECT_NE(run.log.find(kDamaged), std::string::npos) << run.log;
  EXPECT_NE(run.log.find("dllsat.dll cannot be read: it is too large for a library (2048 MiB; at most 1024 MiB)"),
            std::string::npos)
      << run.log;
}

#if !defined(_WIN32)
// A FIFO and a link to /dev/zero are no libraries: passed over by the
// search, and named in the reason as what is in the library's place, without waiting for a writer or reading
// the device.
TEST(HostileVendorFiles, AFifoOrADeviceInTheLibrarysPlaceIsPassedOverAndNamed) {
  struct Case {
    std::string name;
    std::string kind;
  };
  for (const Case& c : {Case{"fifo", "a FIFO"}, Case{"device", "a character device"}}) {
    const Install install(c.name);
    if (c.name == "fifo") {
      ASSERT_EQ(mkfifo(install.sat_library().c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", install.sat_library());
    }
    const auto run = install.call();
    ASSERT_TRUE(run.exit_code.has_value()) << c.name << ": the call ran for a minute";
    EXPECT_EQ(*run.exit_code, 1) << c.name;
    EXPECT_NE(run.log.find(kDamaged), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(" cannot be loaded: dllsat.dll cannot be read: it is " + c.kind + ", not a regular file"),
              std::string::npos)
        << run.log;
  }
}

// The SAT stand-in with one offset changed so that the system loader would
// read outside what it mapped, and fault: refused with the reason, by the
// call and by --doctor alike.
TEST(HostileVendorFiles, AnElfFileWithInconsistentHeadersIsRefusedBeforeLoading) {
  struct Case {
    std::string name;
    std::uint64_t tag;  // the dynamic entry moved, or 0: the dynamic section itself
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"string-table", 5, "an entry of its dynamic section points outside what is loaded of it"},
      {"dynamic-section", 0, "its dynamic section lies outside what is loaded of it"},
  };
  const std::string whole = file_text(harness::executable_directory() / "dllsat.dll");
  ASSERT_GT(whole.size(), 64U);
  for (const Case& c : cases) {
    std::string bytes = whole;
    const auto number = [&](std::size_t at) {
      std::uint64_t value = 0;
      std::memcpy(&value, bytes.data() + at, sizeof value);
      return value;
    };
    const auto put = [&](std::size_t at, std::uint64_t value) { std::memcpy(bytes.data() + at, &value, sizeof value); };
    constexpr std::uint64_t kFarAway = 0x7FF000000000;
    const std::uint64_t headers = number(32);
    const std::uint64_t count = number(56) & 0xFFFFU;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::size_t header = headers + i * 56;
      if ((number(header) & 0xFFFFFFFFU) != 2) {  // PT_DYNAMIC
        continue;
      }
      if (c.tag == 0) {
        put(header + 16, kFarAway);
        continue;
      }
      for (std::size_t entry = number(header + 8); number(entry) != 0; entry += 16) {
        if (number(entry) == c.tag) {
          put(entry + 8, kFarAway);
        }
      }
    }
    ASSERT_NE(bytes, whole);
    const Install install("malformed-" + c.name);
    std::ofstream(install.sat_library(), std::ios::binary) << bytes;
    const std::string expected = "dllsat.dll is not a valid shared library: " + c.reason;

    const auto run = install.call();
    ASSERT_TRUE(run.exit_code.has_value()) << c.name << ": the call ran for a minute";
    EXPECT_EQ(*run.exit_code, 1) << c.name << ": a crash ends it otherwise";
    EXPECT_NE(run.log.find(kDamaged), std::string::npos) << run.log;
    EXPECT_NE(run.log.find(" cannot be loaded: " + expected), std::string::npos) << run.log;

    const auto doctor = install.call({"--doctor", "12"});
    ASSERT_TRUE(doctor.exit_code.has_value()) << c.name << ": --doctor ran for a minute";
    EXPECT_EQ(*doctor.exit_code, 3) << c.name << ": --doctor ends with 3 for a library that is not ready";
  }
}

// A till that keeps calling a broken library: the search and the reading
// of its file happen once, not on every call of eight threads, and every
// call still logs why; once the file changes, it is read again. The opens
// of the file are counted by inotify.
TEST(HostileVendorFiles, AFailedLoadIsRememberedUntilTheFileChanges) {
  const Install install("remembered");
  { std::ofstream(install.sat_library(), std::ios::binary) << "<html>no library</html>"; }
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  // Closes too: inotify merges an event with the one before it when the two
  // are alike, and an open is then always followed by a close.
  ASSERT_GE(inotify_add_watch(watch, install.sat_library().c_str(), IN_OPEN | IN_CLOSE_NOWRITE), 0);
  const auto opens = [watch] {
    int count = 0;
    alignas(inotify_event) char events[4096];
    for (;;) {
      const ssize_t got = read(watch, events, sizeof events);
      if (got <= 0) {
        return count;
      }
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        count += (event->mask & IN_OPEN) != 0 ? 1 : 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  };

  // The install's own copy of orvelapi, loaded here: its memory of failed
  // loads is this test's alone.
  const harness::Bridge bridge(install.folder() / kLibraryFile);
  const harness::QuietMessageBoxes quiet;
  const harness::ScopedLog log("hostile-remembered.log");
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 25;
  // Each thread's "996" answer after its last call.
  std::vector<std::string> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&bridge, &answer = answers[t]] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        bridge.call_from_thread({"12", "ConsultarSAT", "1"});
      }
      answer = bridge.call_from_thread({"996"}).reply;
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const int opened_for_all_calls = opens();
  std::printf("the file was opened %d times for %d calls\n", opened_for_all_calls, kThreads * kCallsPerThread);
  const std::string cause =
      " cannot be loaded: dllsat.dll is not a valid shared library: the file is no PE or ELF image";
  std::vector<std::string> reasons;
  for (const std::string& text : log.texts()) {
    if (text.starts_with("cannot load dllsat.dll")) {
      reasons.push_back(text);
    }
  }
  ASSERT_EQ(reasons.size(), std::size_t{kThreads * kCallsPerThread}) << "every call says why it failed";
  EXPECT_TRUE(reasons.front().starts_with(kDamaged)) << reasons.front();
  EXPECT_TRUE(reasons.front().ends_with(cause)) << reasons.front();
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), reasons.front()), kThreads * kCallsPerThread)
      << "every call gives the same reason";
  // The remembered failure carries its reason: every thread's 996 answers
  // what the log says, though only the first call read the file.
  const std::string reason_text = reasons.front().substr(kDamaged.size());
  for (const std::string& answer : answers) {
    EXPECT_EQ(answer, "106" + std::string(harness::kDelimiter) + reason_text + std::string(harness::kEnd));
  }
  // Checked before loading: once, or a few times should the memory of it
  // have run out meanwhile, but not on each of the 200 calls.
  EXPECT_LE(opened_for_all_calls, 4);

  {
    std::ofstream(install.sat_library(), std::ios::binary | std::ios::trunc) << "\x7F"
                                                                                "ELF";
  }
  opens();
  bridge.call({"12", "ConsultarSAT", "1"});
  EXPECT_GE(opens(), 1) << "the changed file is read again";
  const auto texts = log.texts();
  const auto last = std::find_if(texts.rbegin(), texts.rend(),
                                 [](const std::string& text) { return text.starts_with("cannot load dllsat.dll"); });
  ASSERT_NE(last, texts.rend());
  EXPECT_TRUE(last->starts_with(kDamaged)) << *last;
  EXPECT_TRUE(
      last->ends_with(" cannot be loaded: dllsat.dll is not a valid shared library: its ELF header is cut short"))
      << *last;

  // Replaced by a library of the other word size: its calls are now routed
  // to the vendor host of that size, which this install lacks.
  fs::copy_file(FIELD_32BIT, install.sat_library(), fs::copy_options::overwrite_existing);
  bridge.call({"12", "ConsultarSAT", "1"});
  const std::string missing_host = "dllsat.dll is a 32-bit library, for which orvelapi needs the vendor host " +
                                   (install.folder() / "orvelapi-host32").string() + ", which is missing";
  const auto after = log.texts();
  EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const std::string& text) {
    return text.starts_with(missing_host);
  })) << "the routing reads the changed file again";
  close(watch);
}
#endif
