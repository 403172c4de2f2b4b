#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "harness.hpp"
#include "row_cases.hpp"

// The reply buffer ends right before a page that cannot be touched, so a
// write even one byte past outLen faults at once instead of landing in
// memory nobody checks.
namespace {

const std::string D(harness::kDelimiter);
const std::string F(harness::kEnd);

constexpr std::size_t kLargest = std::size_t{1} << 20;
constexpr std::size_t kBefore = 64;  // checked bytes before the buffer

class GuardedMemory {
 public:
  GuardedMemory() {
    page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    usable_ = (kLargest + kBefore + page_ - 1) / page_ * page_;
    void* mapping = mmap(nullptr, usable_ + page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
      throw std::runtime_error("mmap failed");
    }
    base_ = static_cast<char*>(mapping);
    if (mprotect(base_ + usable_, page_, PROT_NONE) != 0) {
      throw std::runtime_error("mprotect failed");
    }
  }
  ~GuardedMemory() { munmap(base_, usable_ + page_); }
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  // The first byte that cannot be touched.
  char* guard() const { return base_ + usable_; }

  // A buffer of `length` bytes ending at the guard, and the bytes before
  // it, all untouched.
  char* buffer(std::size_t length) const {
    char* begin = guard() - length;
    std::memset(begin - kBefore, harness::kUntouched, length + kBefore);
    return begin;
  }

 private:
  std::size_t page_ = 0;
  std::size_t usable_ = 0;
  char* base_ = nullptr;
};

struct RequestKind {
  const char* name;
  std::string params;
  int status;
  // The reply's bytes for this outLen, encoded into the buffer; unused when
  // the call fails.
  std::function<std::string(std::size_t)> reply;
  std::function<void(const harness::Standin&)> script;
};

std::string not_found_prefix(const std::string& code) {
  for (const auto& library : row_cases::libraries()) {
    if (library.code == code) {
      return library.not_found_prefix;
    }
  }
  throw std::runtime_error("no library " + code);
}

std::vector<RequestKind> request_kinds() {
  const auto request = [](const std::vector<std::string>& fields) {
    return harness::base64_encode(harness::request_text(fields));
  };
  const auto fixed = [](const std::string& reply) { return [reply](std::size_t) { return reply; }; };
  const auto no_script = [](const harness::Standin&) {};
  return {
      {"served row", request({"2", "Bematech_FI_NumeroSerieMFD", std::string(20, ' ')}), 1,
       fixed("7" + D + "SERIAL 4711" + F),
       [](const harness::Standin& standin) {
         standin.answer_number(7);
         standin.write_buffer(1, std::string("SERIAL 4711") + '\0');
       }},
      {"version", request({"999"}), 1, fixed("1" + D + "2.0.0.0" + F), no_script},
      {"unknown name", request({"2", "No_Such_Function"}), 1, fixed(not_found_prefix("2") + "NO_SUCH_FUNCTION"),
       no_script},
      // Nobody serves the code: the reply is outLen zero bytes.
      {"unserved code", request({"55", "Anything"}), 1, [](std::size_t length) { return std::string(length, '\0'); },
       no_script},
      {"missing field", request({"2", "Bematech_FI_NumeroSerieMFD"}), -8888, fixed(""), no_script},
      {"not base64", "%%%% not a request %%%%", 1, [](std::size_t length) { return std::string(length, '\0'); },
       no_script},
  };
}

std::vector<std::size_t> lengths() {
  std::vector<std::size_t> all;
  for (std::size_t length = 1; length <= 300; ++length) {
    all.push_back(length);
  }
  for (const std::size_t length : {std::size_t{1000}, std::size_t{4096}, std::size_t{65537}, kLargest}) {
    all.push_back(length);
  }
  return all;
}

TEST(GuardPage, NothingIsWrittenPastOutLenForAnyRequest) {
  harness::QuietMessageBoxes quiet;
  const harness::Bridge bridge;
  const harness::Standin standin("BemaFI64.DLL");
  const GuardedMemory memory;
  for (const RequestKind& kind : request_kinds()) {
    int wrong = 0;
    for (const std::size_t length : lengths()) {
      standin.reset();
      kind.script(standin);
      char* buffer = memory.buffer(length);
      testing::internal::CaptureStdout();
      const int status = bridge.exec()(0, kind.params.c_str(), buffer, static_cast<int>(length));
      const std::string printed = testing::internal::GetCapturedStdout();

      std::string expected(length, harness::kUntouched);
      if (kind.status == 1) {
        expected = harness::base64_encode(kind.reply(length)).substr(0, length);
        expected.resize(length, '\0');
      }
      const bool right = status == kind.status && std::string(buffer, length) == expected &&
                         std::string(buffer - kBefore, kBefore) == std::string(kBefore, harness::kUntouched) &&
                         printed == (kind.status == 1 ? "" : "SAIU PELO CATCH.....");
      if (!right && wrong++ == 0) {
        ADD_FAILURE() << kind.name << " with outLen " << length << ": status " << status << ", buffer begins "
                      << std::string(buffer, std::min<std::size_t>(length, 80));
      }
    }
    EXPECT_EQ(wrong, 0) << kind.name;
  }
}

// With no room to write, outBuf may point anywhere, even at memory that
// cannot be touched.
TEST(GuardPage, NoRoomMeansOutBufIsNeverTouched) {
  harness::QuietMessageBoxes quiet;
  const harness::Bridge bridge;
  const harness::Standin standin("BemaFI64.DLL");
  const GuardedMemory memory;
  for (const RequestKind& kind : request_kinds()) {
    for (const int length : {0, -1, -4096, INT_MIN}) {
      standin.reset();
      kind.script(standin);
      testing::internal::CaptureStdout();
      EXPECT_EQ(bridge.exec()(0, kind.params.c_str(), memory.guard(), length), kind.status)
          << kind.name << " with outLen " << length;
      testing::internal::GetCapturedStdout();
    }
  }
}

}  // namespace

// The request itself may end right before memory that cannot be touched:
// its terminating zero is the last byte that can be read. Line breaks after
// it, which decoding skips, move its start through every alignment.
TEST(GuardPage, ARequestEndingAtAnUntouchablePageIsReadWhole) {
  harness::QuietMessageBoxes quiet;
  const harness::Bridge bridge;
  const harness::Standin standin("BemaFI64.DLL");
  const GuardedMemory memory;
  constexpr std::size_t kReplyLength = 512;
  for (const RequestKind& kind : request_kinds()) {
    int wrong = 0;
    for (std::size_t breaks = 0; breaks <= 64; ++breaks) {
      standin.reset();
      kind.script(standin);
      const std::string params = kind.params + std::string(breaks, '\n');
      char* placed = memory.buffer(params.size() + 1);
      std::memcpy(placed, params.c_str(), params.size() + 1);
      std::string out(kReplyLength, harness::kUntouched);
      testing::internal::CaptureStdout();
      const int status = bridge.exec()(0, placed, out.data(), static_cast<int>(kReplyLength));
      testing::internal::GetCapturedStdout();

      std::string expected(kReplyLength, harness::kUntouched);
      if (kind.status == 1) {
        expected = harness::base64_encode(kind.reply(kReplyLength)).substr(0, kReplyLength);
        expected.resize(kReplyLength, '\0');
      }
      if ((status != kind.status || out != expected) && wrong++ == 0) {
        ADD_FAILURE() << kind.name << " with " << breaks << " line breaks after it: status " << status
                      << ", reply begins " << out.substr(0, 80);
      }
    }
    EXPECT_EQ(wrong, 0) << kind.name;
  }
}
