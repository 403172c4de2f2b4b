#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "stack_use.hpp"

// Every virtual device answers each step of its flow within a small part of
// the caller's stack, reading and writing its state file and its paper on
// the way. The flows are the ones the tests across processes run.
namespace {

namespace fs = std::filesystem;

// The requests of a flow file: "reply <expected>;<field>;<field>...".
std::vector<std::vector<std::string>> requests_of(const fs::path& flow) {
  std::vector<std::vector<std::string>> requests;
  std::ifstream file(flow);
  for (std::string line; std::getline(file, line);) {
    if (!line.starts_with("reply ")) {
      continue;
    }
    std::vector<std::string> fields = harness::split(line, ";");
    fields.erase(fields.begin());
    requests.push_back(fields);
  }
  return requests;
}

class DeviceStackBudget : public testing::TestWithParam<const char*> {};

TEST_P(DeviceStackBudget, EachStepFitsInSixteenKilobytesOfTheCallersStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' redzones and shadow frames make every frame several times larger";
#endif
  const std::string flow = GetParam();
  const fs::path state = harness::executable_directory() / ("stack-budget-" + flow + ".state");
  const fs::path paper = harness::executable_directory() / ("stack-budget-" + flow + ".paper");
  fs::remove(state);
  fs::remove_all(paper);
  harness::set_environment("ORVELAPI_VIRTUAL_STATE", state.string());
  harness::set_environment("ORVELAPI_VIRTUAL_PAPER", paper.string());
  harness::set_environment("ORVELAPI_MSGBOX", "stderr");
  const harness::Bridge bridge(harness::orvelapi_path(harness::executable_directory() / "virtual"));
  const std::vector<std::vector<std::string>> requests =
      requests_of(fs::path(ORVELAPI_VIRTUAL_FLOWS) / (flow + ".steps"));
  ASSERT_FALSE(requests.empty());
  std::size_t most = 0;
  for (const auto& fields : requests) {
    const stack_use::CallStack use =
        stack_use::stack_of_call(bridge.exec(), harness::base64_encode(harness::request_text(fields)));
    EXPECT_EQ(use.status, 1) << fields.at(1);
    EXPECT_LE(use.bytes, stack_use::kBudget) << flow << ": " << fields.at(1);
    most = std::max(most, use.bytes);
  }
  EXPECT_TRUE(fs::exists(state)) << "the device kept no state";
  RecordProperty("stack_bytes", static_cast<int>(most));
  harness::unset_environment("ORVELAPI_VIRTUAL_STATE");
  harness::unset_environment("ORVELAPI_VIRTUAL_PAPER");
}

INSTANTIATE_TEST_SUITE_P(Flows, DeviceStackBudget,
                         testing::Values("receipt", "sat", "card_payment", "epson", "daruma", "receipt_printer"));

}  // namespace
