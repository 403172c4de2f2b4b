// A vendor host that cannot serve: missing, of another build, no program,
// silent, or speaking garbage. Each call fails with a clear reason, and
// the calling program goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

namespace fs = std::filesystem;
const std::string D(harness::kDelimiter);
const std::string kBlanks(20, ' ');

class Isolated {
 public:
  explicit Isolated(const std::string& deadline = "20") {
    harness::set_environment("ORVELAPI_ISOLATE", "2");
    harness::set_environment("ORVELAPI_CALL_DEADLINE", deadline);
  }
  ~Isolated() {
    harness::unset_environment("ORVELAPI_ISOLATE");
    harness::unset_environment("ORVELAPI_CALL_DEADLINE");
  }
  Isolated(const Isolated&) = delete;
  Isolated& operator=(const Isolated&) = delete;
};

// The Bematech call fails, 996 gives `reason` and a text holding `part`,
// and the version still answers.
void expect_refused(const harness::Bridge& bridge, int reason, const std::string& part) {
  const harness::Outcome call = bridge.call({"2", "Bematech_FI_NumeroSerieMFD", kBlanks});
  EXPECT_EQ(call.status, -8888);
  const harness::Outcome why = bridge.call({"996"});
  EXPECT_TRUE(why.reply.starts_with(std::to_string(reason) + D)) << why.reply;
  EXPECT_NE(why.reply.find(part), std::string::npos) << why.reply;
  EXPECT_EQ(bridge.call({"999"}).status, 1);
}

TEST(HostRefusal, AMissingHostIsNamed) {
  const Isolated isolated;
  const harness::QuietMessageBoxes quiet;
  const fs::path folder = harness::executable_directory() / "isolated";
  const harness::Bridge bridge(harness::orvelapi_path(folder));
#if defined(_WIN32)
  expect_refused(bridge, 133, "orvelapi-host64.exe is missing");
#else
  expect_refused(bridge, 133, (folder / "orvelapi-host").string() + " is missing");
#endif
}

TEST(HostRefusal, AHostOfAnotherBuildIsRefused) {
  const Isolated isolated;
  const harness::QuietMessageBoxes quiet;
  // The test copy of orvelapi, beside the product's host: other tables.
  const harness::Bridge bridge(harness::orvelapi_path(harness::executable_directory(), "orvelapi_probe"));
  expect_refused(bridge, 134, "install the host that came with this orvelapi");
}

#if !defined(_WIN32)
// A copy of orvelapi and the Bematech stand-in beside `host`, a shell script
// that stands in for the host (or, when `executable` is false, a file that
// is no program).
fs::path install_with_host(const std::string& name, const std::string& host, bool executable = true) {
  const fs::path folder = harness::executable_directory() / "test-logs" / "hosts" / name;
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(harness::orvelapi_path(), folder / harness::orvelapi_path().filename());
  fs::copy_file(harness::executable_directory() / "BemaFI64.DLL", folder / "BemaFI64.DLL");
  std::ofstream(folder / "orvelapi-host") << host;
  fs::permissions(folder / "orvelapi-host",
                  executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
  return folder;
}

struct BadHost {
  const char* name;
  const char* script;
  bool executable;
  int reason;
  const char* part;
};

class BadHostTest : public testing::TestWithParam<BadHost> {};

TEST_P(BadHostTest, IsRefusedWithAReason) {
  const Isolated isolated("2");
  const harness::QuietMessageBoxes quiet;
  const fs::path folder = install_with_host(GetParam().name, GetParam().script, GetParam().executable);
  const harness::Bridge bridge(harness::orvelapi_path(folder));
  expect_refused(bridge, GetParam().reason, GetParam().part);
}

INSTANTIATE_TEST_SUITE_P(
    HostRefusal, BadHostTest,
    testing::Values(BadHost{"NoProgram", "just text\n", false, 133, "cannot start"},
                    BadHost{"Silent", "#!/bin/sh\nexec sleep 60\n", true, 134, "did not send its handshake within 2 s"},
                    BadHost{"Garbage", "#!/bin/sh\nprintf 'NOT A FRAME AT ALL' >&3\nexec sleep 60\n", true, 134,
                            "sent no handshake"},
                    BadHost{"Oversized",
                            "#!/bin/sh\nprintf 'ORVP\\001\\000\\001\\000\\377\\377\\377\\377' >&3\nexec sleep 60\n",
                            true, 134, "sent no handshake"},
                    BadHost{"EndsAtOnce", "#!/bin/sh\nexit 9\n", true, 134, "exit code 9"}),
    [](const testing::TestParamInfo<BadHost>& info) { return info.param.name; });
#endif

}  // namespace
