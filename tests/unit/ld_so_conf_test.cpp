/*
 * Checks the ld.so.conf reader against files written into a folder beside the test program. Before
 * each test the fixture empties that folder and recreates it with a conf.d subfolder. The tests
 * then write files under it and pass the path of one of them to ld_so_conf_folders. The expected
 * lists fix the order the reader must keep: each include is expanded where the directive stands,
 * with glob matches in name order.
 */
#include "platform/ld_so_conf.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace rt = orvelapi::runtime;

namespace {

class LdSoConf : public testing::Test {
 protected:
  void SetUp() override {
    // Removing first keeps files left by an earlier run, or by the other test, out of the expected
    // lists.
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
  // The expected list follows from this text. Comments, hwcap lines in either case and unmatched
  // includes yield nothing. The tab-separated include expands a.conf, with its nested.conf, and
  // b.conf before extra.conf. Surrounding whitespace and \r are trimmed, but a trailing slash is
  // kept. Relative entries stay as written, and "includes" is not taken for the directive.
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
  // This file does not match *.conf, so /opt/not-read must not appear.
  write("conf.d/ignored.txt", "/opt/not-read\n");
  write("nested.conf", "/opt/nested");
  write("extra.conf", "/opt/extra\n");
  EXPECT_EQ(folders("ld.so.conf"),
            (std::vector<std::string>{"/opt/first", "/opt/a", "/opt/nested", "/opt/b", "/opt/extra",
                                      "/opt/after-include/", "includes/not-a-directive", "relative/folder"}));
}

TEST_F(LdSoConf, MissingFilesAndIncludeLoopsEndQuietly) {
  EXPECT_TRUE(folders("absent.conf").empty());
  // The file includes itself, so the reader must stop instead of recursing; what it returns may
  // repeat /opt/loop but holds nothing else.
  write("loop.conf", "/opt/loop\ninclude loop.conf\n");
  const auto found = folders("loop.conf");
  ASSERT_FALSE(found.empty());
  for (const std::string& folder : found) {
    EXPECT_EQ(folder, "/opt/loop");
  }
}
