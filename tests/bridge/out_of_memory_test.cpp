#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "harness.hpp"

// Running out of memory is a failed call, never a crash: in a child
// process whose address space is limited, a very large request fails with
// -8888, the usual text on standard output, and outBuf untouched.
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

constexpr std::size_t kMegabyte = std::size_t{1} << 20;

// The process's address space now, in bytes.
std::size_t address_space_in_use() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmSize:", 0) == 0) {
      return std::stoul(line.substr(7)) * 1024;
    }
  }
  return 0;
}

// Runs in the death test's child: limits the address space to what it uses
// now and `headroom` more, makes the call, and tells what came of it.
[[noreturn]] void call_with_headroom(const harness::Bridge& bridge, const std::string& params, std::size_t headroom) {
  char buffer[64];
  std::memset(buffer, harness::kUntouched, sizeof buffer);
  testing::internal::CaptureStdout();
  const rlimit limit{address_space_in_use() + headroom, address_space_in_use() + headroom};
  if (setrlimit(RLIMIT_AS, &limit) != 0) {
    std::fputs("setrlimit failed\n", stderr);
    _exit(2);
  }
  const int status = bridge.exec()(0, params.c_str(), buffer, sizeof buffer);
  const std::string printed = testing::internal::GetCapturedStdout();
  const bool untouched = std::string(buffer, sizeof buffer) == std::string(sizeof buffer, harness::kUntouched);
  std::fprintf(stderr, "status %d, printed [%s], outBuf %s\n", status, printed.c_str(),
               untouched ? "untouched" : "written");
  _exit(0);
}

class OutOfMemory : public testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    if (kSanitized) {
      GTEST_SKIP() << "a sanitizer reserves its shadow memory up front and ends the process when an allocation "
                      "fails, so an address-space limit cannot show the bridge's own behaviour";
    }
  }
  harness::QuietMessageBoxes quiet_;
};

// A 64 MB field for a served row. The headrooms let the first allocation
// that fails be the decoded request's, the fields', or the export's
// buffers'.
TEST_P(OutOfMemory, VeryLargeRequestFailsWithoutWriting) {
  const harness::Bridge bridge;
  const harness::Standin standin("BemaFI64.DLL");
  const std::string params = harness::base64_encode(
      harness::request_text({"2", "Bematech_FI_NumeroSerieMFD", std::string(64 * kMegabyte, 'x')}));
  EXPECT_EXIT(call_with_headroom(bridge, params, GetParam()), testing::ExitedWithCode(0),
              "status -8888, printed \\[SAIU PELO CATCH\\.\\.\\.\\.\\.\\], outBuf untouched");
}

INSTANTIATE_TEST_SUITE_P(Headroom, OutOfMemory, testing::Values(16 * kMegabyte, 96 * kMegabyte, 136 * kMegabyte),
                         [](const auto& info) { return std::to_string(info.param / kMegabyte) + "MB"; });

}  // namespace
