#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "harness.hpp"
#include "stack_use.hpp"

// Every path of a call fits in a small part of the caller's stack: a host
// may call from a thread with little stack left. Each path runs in a copy of
// orvelapi of its own, so that its first call, which loads the vendor
// library, is measured too; once in-process, and once with the library in a
// vendor host, where the caller's side (starting the host, sending the
// request, reading the answer) must fit alike.
namespace {

namespace fs = std::filesystem;

struct Path {
  const char* name;
  std::vector<std::string> fields;
  bool logged;
  int status;
  const char* logged_text;  // a log line that shows the path was taken, or empty
};

const std::string kBlanks(20, ' ');

const Path kPaths[] = {
    {"version", {"999"}, false, 1, ""},
    {"success", {"2", "Bematech_FI_NumeroSerieMFD", kBlanks}, false, 1, ""},
    {"success_logged", {"2", "Bematech_FI_NumeroSerieMFD", kBlanks}, true, 1, "CNSERIE_7"},
    {"not_found_message_box", {"2", "NoSuchFunction"}, false, 1, ""},
    {"not_found_logged", {"2", "NoSuchFunction"}, true, 1, ""},
    {"missing_export_message_box", {"2", "Bematech_FI_LeituraX"}, false, -8888, ""},
    {"missing_export_logged", {"2", "Bematech_FI_LeituraX"}, true, -8888, "call failed: reason 111 ("},
    {"missing_field_logged", {"2", "Bematech_FI_NumeroSerieMFD"}, true, -8888, "call failed: "},
    {"missing_library_logged",
     {"4", "ConfiguraIntSiTefInterativo", "127.0.0.1", "00000000", "SE000001", "0"},
     true,
     -8888,
     "cannot load CliSiTEF64i.DLL: "},
    {"unloadable_library_diagnosed", {"12", "ConsultarSAT", "100001"}, true, -8888, "cannot load dllsat.dll: "},
};

void PrintTo(const Path& path, std::ostream* out) {
  *out << path.name;
}

// orvelapi beside a card-payment library that lacks one export, without
// the SiTef library, and with a SAT library that is no library at all; and
// beside its vendor host when the calls go there.
fs::path install_for(const std::string& name, bool with_host) {
  const fs::path directory = harness::executable_directory() / "stack-budget" / name;
  fs::remove_all(directory);
  fs::create_directories(directory);
  const fs::path bridge = harness::orvelapi_path();
  fs::copy_file(bridge, directory / bridge.filename());
  fs::copy_file(harness::executable_directory() / "isolated" / "BemaFI64.DLL", directory / "BemaFI64.DLL");
  std::ofstream(directory / "dllsat.dll") << std::string(100000, 'x');
  if (with_host) {
    fs::copy_file(harness::executable_directory() / "orvelapi-host", directory / "orvelapi-host");
  }
  return directory;
}

void expect_within_budget(const Path& path, const std::string& install_name, bool isolated) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' redzones and shadow frames make every frame several times larger";
#endif
  harness::set_environment("ORVELAPI_MSGBOX", "stderr");
  std::unique_ptr<harness::ScopedLog> log;
  if (path.logged) {
    log = std::make_unique<harness::ScopedLog>("stack-budget-" + install_name);
  }
  const harness::Bridge bridge(harness::orvelapi_path(install_for(install_name, isolated)));
  std::size_t most = 0;
  for (int call = 0; call < 2; ++call) {  // the first call loads the library, or starts its host
    const stack_use::CallStack use =
        stack_use::stack_of_call(bridge.exec(), harness::base64_encode(harness::request_text(path.fields)));
    EXPECT_EQ(use.status, path.status);
    most = std::max(most, use.bytes);
  }
  testing::Test::RecordProperty("stack_bytes", static_cast<int>(most));
  EXPECT_LE(most, stack_use::kBudget) << path.name;
  if (path.logged && path.logged_text[0] != '\0') {
    const std::vector<std::string> texts = log->texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
      return text.starts_with(path.logged_text);
    })) << testing::PrintToString(texts);
  }
}

class StackBudget : public testing::TestWithParam<Path> {};

TEST_P(StackBudget, EveryPathOfACallFitsInSixteenKilobytesOfTheCallersStack) {
  expect_within_budget(GetParam(), GetParam().name, false);
}

// Every library in a vendor host: the same paths, the same budget.
class StackBudgetThroughTheHost : public testing::TestWithParam<Path> {
 protected:
  const harness::ScopedSetting isolate_{"ORVELAPI_ISOLATE", "all"};
};

TEST_P(StackBudgetThroughTheHost, TheCallersSideOfEveryPathFitsInSixteenKilobytes) {
  expect_within_budget(GetParam(), std::string("host_") + GetParam().name, true);
}

const auto kPathName = [](const testing::TestParamInfo<Path>& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Paths, StackBudget, testing::ValuesIn(kPaths), kPathName);
INSTANTIATE_TEST_SUITE_P(Paths, StackBudgetThroughTheHost, testing::ValuesIn(kPaths), kPathName);

}  // namespace
