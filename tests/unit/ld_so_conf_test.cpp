#include "platform/ld_so_conf.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "platform/platform.hpp"

namespace rt = orvelapi::runtime;

namespace {

class LdSoConf : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "conf.d");
  }
  void write(const std::string& name, const std::string& content) const {
    std::ofstream(root_ / name, std::ios::binary) << content;
  }
  std::vector<std::string> folders(const std::string& name) const {
    return rt::platform::ld_so_conf_folders((root_ / name).string());
  }

  std::filesystem::path root_ = harness::executable_directory() / "test-ld-so-conf";
};

}  // namespace

TEST_F(LdSoConf, ReadsFoldersAndIncludesInTheirPlaceAsTheLoaderDoes) {
  write("ld.so.conf",
        "# the system's own\n"
        "/opt/first   # behind a comment\n"
        "include conf.d/*.conf\t" +
            (root_ / "extra.conf").string() +
            "\n"
            "\t/opt/after-include/  \r\n"
            "hwcap 1 nosegneg\n"
            "HWCAP 0 x\n"
            "include /no/such/folder/*.conf\n"
            "includes/not-a-directive\n"
            "relative/folder\n");
  write("conf.d/b.conf", "/opt/b\n");
  write("conf.d/a.conf", "/opt/a\ninclude ../nested.conf\n");  // relative to conf.d/
  write("conf.d/ignored.txt", "/opt/not-read\n");
  write("nested.conf", "/opt/nested");
  write("extra.conf", "/opt/extra\n");
  EXPECT_EQ(folders("ld.so.conf"),
            (std::vector<std::string>{"/opt/first", "/opt/a", "/opt/nested", "/opt/b", "/opt/extra",
                                      "/opt/after-include/", "includes/not-a-directive", "relative/folder"}));
}

TEST_F(LdSoConf, MissingFilesAndIncludeLoopsEndQuietly) {
  EXPECT_TRUE(folders("absent.conf").empty());
  write("loop.conf", "/opt/loop\ninclude loop.conf\n");
  const auto found = folders("loop.conf");
  ASSERT_FALSE(found.empty());
  for (const std::string& folder : found) {
    EXPECT_EQ(folder, "/opt/loop");
  }
}

// The system's own /etc/ld.so.conf.d, in a mount namespace of the test's
// own: six files that each include the whole folder, one that includes
// /dev/zero, and a FIFO. Each file is read once, and the search as the
// bridge runs it ends with every folder named.
namespace {

constexpr int kNamespaceUnavailable = 77;

// In a child process, so that the mounts go with it; returns its exit
// status. A bound missed shows on standard error.
int fan_out_in_own_namespace() {
  const pid_t child = fork();
  if (child == 0) {
    alarm(60);  // a search without bounds takes minutes: fail, do not hang
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/etc/ld.so.conf.d", "tmpfs", 0, nullptr) != 0) {
      _exit(kNamespaceUnavailable);
    }
    constexpr int kFanOut = 6;
    for (int i = 0; i < kFanOut; ++i) {
      std::ofstream("/etc/ld.so.conf.d/fan-" + std::to_string(i) + ".conf")
          << "include /etc/ld.so.conf.d/*.conf\n/opt/fan-" << i << "\n";
    }
    std::ofstream("/etc/ld.so.conf.d/zero.conf") << "include /dev/zero\n/opt/after-zero\n";
    mkfifo("/etc/ld.so.conf.d/fifo.conf", 0600);
    std::ofstream("/etc/ld.so.conf.d/top") << "include /etc/ld.so.conf.d/*.conf\n";
    if (mount("/etc/ld.so.conf.d/top", "/etc/ld.so.conf", nullptr, MS_BIND, nullptr) != 0) {
      _exit(kNamespaceUnavailable);
    }
    std::size_t files_read = 0;
    const auto folders = rt::platform::ld_so_conf_folders("/etc/ld.so.conf", &files_read);
    int wrong = 0;
    // ld.so.conf, the six, zero.conf, and /dev/zero and the FIFO passed over unread.
    if (files_read > 1 + kFanOut + 3) {
      std::fprintf(stderr, "%zu files read\n", files_read);
      ++wrong;
    }
    std::vector<std::string> expected;
    for (int i = 0; i < kFanOut; ++i) {
      expected.push_back("/opt/fan-" + std::to_string(i));
    }
    expected.emplace_back("/opt/after-zero");
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> sorted = folders;
    std::sort(sorted.begin(), sorted.end());
    if (sorted != expected) {
      std::fprintf(stderr, "%zu folders, not the %zu expected\n", folders.size(), expected.size());
      ++wrong;
    }
    // The bridge's own search reads the same configuration.
    const auto places = rt::platform::library_search_places();
    if (std::none_of(places.begin(), places.end(), [](const auto& place) { return place.folder == "/opt/fan-5"; })) {
      std::fprintf(stderr, "the search has no /opt/fan-5\n");
      ++wrong;
    }
    _exit(wrong);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

TEST(LdSoConfInOwnMountNamespace, FanOutAndEndlessIncludesReadEachFileOnce) {
  const int status = fan_out_in_own_namespace();
  if (status == kNamespaceUnavailable) {
    GTEST_SKIP() << "no private mount namespace here (unshare(CLONE_NEWNS) needs root or a user namespace): "
                    "the fan-out of /etc/ld.so.conf.d is not tested";
  }
  EXPECT_EQ(status, 0) << "(142 is SIGALRM: the search ran for a minute)";
}
