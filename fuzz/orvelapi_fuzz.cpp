// libFuzzer target: every input is one call of ExecInClientDLL with every
// vendor library's stand-in loaded and answering with varied results.
//
// An input is eight bytes of settings followed by the request:
//   byte 0     bit 0 set: the request goes in as params as it is; clear:
//              as its base64 text. Bit 1 set: outBuf is null when outLen <= 0.
//   byte 1     what outLen is (see out_length), bytes 2 and 3 its size
//   bytes 4-7  the seed of the stand-ins' varied answers
// Eight zero bytes mean: base64 of the request, outLen 4096, seed 0.
//
// Beyond not crashing (AddressSanitizer, UndefinedBehaviorSanitizer), each
// call must return 1 or -8888; print the failure text exactly when it fails;
// leave outBuf untouched when it fails or outLen <= 0; and otherwise fill
// outBuf with base64 followed by zeros only.

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "row_cases.hpp"

namespace {

constexpr std::size_t kSettingsSize = 8;
constexpr std::size_t kCanarySize = 16;
constexpr char kUntouched = '#';
constexpr std::string_view kFailureText = "SAIU PELO CATCH.....";

struct Fixture {
  harness::Bridge bridge;
  std::vector<std::unique_ptr<harness::Standin>> standins;
  int stdout_file = -1;
};

Fixture* fixture = nullptr;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "orvelapi_fuzz: %s\n", what);
  std::abort();
}

std::uint32_t read_u32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8U |
         static_cast<std::uint32_t>(bytes[2]) << 16U | static_cast<std::uint32_t>(bytes[3]) << 24U;
}

// Zero, negative, small and large lengths.
int out_length(std::uint8_t kind, std::uint16_t size) {
  switch (kind % 8) {
    case 0:
      return 4096;
    case 1:
      return 0;
    case 2:
      return -1 - static_cast<int>(size);
    case 3:
      return INT_MIN;
    case 4:
    case 5:
      return 1 + size % 512;
    case 6:
      return 1 + size;
    default:
      return 1 + size * 16;  // up to 1 MB
  }
}

bool is_base64_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Base64 text, whole when it ends before the buffer does, then zeros.
void check_reply(std::string_view written) {
  std::size_t text = 0;
  while (text < written.size() && is_base64_character(written[text])) {
    ++text;
  }
  std::size_t padding = 0;
  while (text < written.size() && written[text] == '=' && padding < 2) {
    ++text;
    ++padding;
  }
  if (text < written.size() && text % 4 != 0) {
    fault("the reply ends in the middle of a base64 group");
  }
  for (std::size_t i = text; i < written.size(); ++i) {
    if (written[i] != '\0') {
      fault("the reply is not base64 followed by zeros");
    }
  }
}

// Where standard output's file stands before a call; emptied now and then so
// that it does not grow without end.
off_t stdout_position_before_call() {
  const off_t position = lseek(fixture->stdout_file, 0, SEEK_CUR);
  if (position <= (off_t{1} << 20)) {
    return position;
  }
  if (ftruncate(fixture->stdout_file, 0) != 0 || lseek(fixture->stdout_file, 0, SEEK_SET) != 0) {
    fault("cannot empty the standard output file");
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  harness::set_environment("ORVELAPI_MSGBOX", "none");
  // Every checkpoint is formatted and written, to nowhere.
  harness::set_environment("ORVELAPI_LOG", "/dev/null");
  fixture = new Fixture{harness::Bridge(), {}, -1};
  std::set<std::string> loaded;
  for (const auto& library : row_cases::libraries()) {
    for (const auto& row : library.rows) {
      if (!library.test_only && loaded.insert(row.dll).second) {
        fixture->standins.push_back(std::make_unique<harness::Standin>(row.dll));
      }
    }
  }
  // Standard output goes to a file of our own, to see what each call prints.
  char path[] = "/tmp/orvelapi_fuzz_stdout_XXXXXX";
  const int file = mkstemp(path);
  if (file < 0 || unlink(path) != 0 || std::fflush(stdout) != 0 || dup2(file, STDOUT_FILENO) < 0 || close(file) != 0) {
    fault("cannot redirect standard output");
  }
  fixture->stdout_file = STDOUT_FILENO;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < kSettingsSize) {
    return -1;
  }
  const bool params_as_given = (data[0] & 1U) != 0;
  const bool null_when_no_room = (data[0] & 2U) != 0;
  const int length = out_length(data[1], static_cast<std::uint16_t>(data[2] | data[3] << 8U));
  const std::uint64_t seed = read_u32(data + 4);
  const std::string request(reinterpret_cast<const char*>(data + kSettingsSize), size - kSettingsSize);
  const std::string params = params_as_given ? request : harness::base64_encode(request);

  for (const auto& standin : fixture->standins) {
    standin->answer_varied(seed);
  }
  // Exactly outLen bytes, so that AddressSanitizer sees a write past them;
  // with no room, a few bytes that must stay as they are.
  const std::size_t room = length > 0 ? static_cast<std::size_t>(length) : kCanarySize;
  const std::unique_ptr<char[]> buffer(new char[room]);
  std::memset(buffer.get(), kUntouched, room);
  char* out = length <= 0 && null_when_no_room ? nullptr : buffer.get();

  const off_t printed_before = stdout_position_before_call();
  const int status = fixture->bridge.exec()(0, params.c_str(), out, length);
  const off_t printed = lseek(fixture->stdout_file, 0, SEEK_CUR) - printed_before;

  if (status != 1 && status != -8888) {
    fault("status is neither 1 nor -8888");
  }
  if (printed != (status == 1 ? 0 : static_cast<off_t>(kFailureText.size()))) {
    fault("the failure text is not printed exactly when the call fails");
  }
  if (status != 1) {
    char text[kFailureText.size()];
    if (pread(fixture->stdout_file, text, sizeof text, printed_before) != static_cast<ssize_t>(sizeof text) ||
        std::string_view(text, sizeof text) != kFailureText) {
      fault("the call failed without printing the failure text");
    }
  }
  const std::string_view written(buffer.get(), room);
  if (status != 1 || length <= 0) {
    if (written.find_first_not_of(kUntouched) != std::string_view::npos) {
      fault("outBuf was written although the call failed or had no room");
    }
  } else {
    check_reply(written);
  }
  return 0;
}
