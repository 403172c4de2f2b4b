/*
 * Checks the bridge's exported entry point as a caller sees it: how a reply is copied into the
 * caller's buffer within outLen, that the function number changes nothing, and how null pointers,
 * a missing request field, a missing export and an unserved library code are answered. It also
 * checks that loading and unloading reach the log. Most tests share one Bridge built on first use.
 * Two tests load their own copies of orvelapi from other folders, so those copies load and fail
 * apart from the shared one.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using harness::Bridge;

const std::string D(harness::kDelimiter);
const std::string F(harness::kEnd);
const std::string kVersionReply = "1" + D + "2.0.0.0" + F;

// The function-local static builds the Bridge once, on the first test that asks, and every later
// test reuses it.
const Bridge& bridge() {
  static const Bridge instance;
  return instance;
}

#if defined(_WIN32)
TEST(Envelope, ExportIsReachableByNameAndByOrdinalOne) {
  // The export is found at ordinal 1 at the very address exec uses, and nothing answers at ordinal
  // 2.
  EXPECT_EQ(bridge().module().symbol_by_ordinal(1), reinterpret_cast<void*>(bridge().exec()));
  EXPECT_EQ(bridge().module().symbol_by_ordinal(2), nullptr);
}
#endif

// The "999" request answers kVersionReply, whose base64 is copied up to out_length bytes. Zero or
// a negative length leaves the buffer untouched, an exact length gets no terminator, and a larger
// one is zero-filled behind the reply.
TEST(Envelope, CopiesTheReplyWithinOutLen) {
  const std::string encoded = harness::base64_encode(kVersionReply);
  const int size = static_cast<int>(encoded.size());
  const std::string untouched(64, harness::kUntouched);
  const struct {
    int out_length;
    std::string raw;
  } cases[] = {
      {0, ""},                                       // untouched
      {-5, ""},                                      // untouched
      {size, encoded},                               // exactly: no terminator
      {20, encoded.substr(0, 20)},                   // cut, no terminator
      {size + 30, encoded + std::string(30, '\0')},  // zero-filled behind
  };
  for (const auto& c : cases) {
    const auto outcome = bridge().call_raw(harness::base64_encode("999" + F), c.out_length);
    EXPECT_EQ(outcome.status, 1) << c.out_length;
    EXPECT_EQ(outcome.raw, c.raw) << c.out_length;
    EXPECT_TRUE(outcome.guard_intact) << c.out_length;
    EXPECT_EQ(outcome.stdout_text, "");
  }
}

TEST(Envelope, FunctionNumberHasNoEffect) {
  // Values from 0 to INT_MAX all give the same "997" reply.
  for (const int nfunc : {0, -1, 7, 2147483647}) {
    const auto outcome = bridge().call_raw(harness::base64_encode("997" + F), 100, nfunc);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.reply, "1" + D + "11" + F);
  }
}

TEST(Envelope, NullPointersFailWithoutWriting) {
  const auto exec = bridge().exec();
  char buffer[8] = {'#', '#', '#', '#', '#', '#', '#', '#'};
  testing::internal::CaptureStdout();
  // Each null pointer makes exec return -8888 and print the catch line once, and the out buffer
  // keeps its '#' bytes.
  EXPECT_EQ(exec(0, nullptr, buffer, 8), -8888);
  EXPECT_EQ(exec(0, "OTk5", nullptr, 8), -8888);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SAIU PELO CATCH.....SAIU PELO CATCH.....");
  EXPECT_EQ(std::string(buffer, 8), "########");
  EXPECT_EQ(exec(0, "OTk5", nullptr, 0), 1);  // nothing to write into
}

TEST(Envelope, MissingArgumentFieldFailsAndSaysWhichField) {
  harness::QuietMessageBoxes quiet;
  harness::ScopedLog log("envelope-missing-field");
  harness::Standin standin("BemaFI64.DLL");
  standin.reset();
  const auto outcome = bridge().call({"2", "Bematech_FI_CGC_IE", "only field 3"}, 64);
  EXPECT_EQ(outcome.status, -8888);
  EXPECT_EQ(outcome.stdout_text, "SAIU PELO CATCH.....");
  EXPECT_EQ(outcome.raw, std::string(64, harness::kUntouched));
  EXPECT_EQ(standin.call_count(), 0);
  // Nothing was bound or logged for the export; the failure names the field.
  const auto texts = log.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_NE(texts.back().find("request field 4 is missing"), std::string::npos) << texts.back();
  // No log line is just the export's name, so the call was never logged as made.
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "Bematech_FI_CGC_IE"), texts.end());
}

// A second copy of orvelapi sits beside a BemaFI64.DLL without
// Bematech_FI_LeituraX. (A missing library is tried with orvelapi-call.)
const Bridge& isolated_bridge() {
  static const Bridge instance(harness::orvelapi_path(harness::executable_directory() / "isolated"));
  return instance;
}

TEST(Envelope, MissingExportShowsAlertAndFails) {
  harness::QuietMessageBoxes quiet;
  harness::ScopedLog log("envelope-missing-export");
  const auto outcome = isolated_bridge().call({"2", "Bematech_FI_LeituraX"}, 64);
  EXPECT_EQ(outcome.status, -8888);
  EXPECT_EQ(outcome.stdout_text, "SAIU PELO CATCH.....");
  EXPECT_EQ(outcome.raw, std::string(64, harness::kUntouched));
  const auto texts = log.texts();
  // With message boxes quiet, the alert reaches the log as an MSGBOX line.
  EXPECT_NE(std::find(texts.begin(), texts.end(),
                      "MSGBOX [Alert] Function <Bematech_FI_LeituraX> not found in DLL <BemaFI64.DLL>!"),
            texts.end());
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "Bematech_FI_LeituraX"), texts.end());
}

TEST(Envelope, LoadAndUnloadNotificationsReachTheLog) {
  // A private copy, so that this test loads and unloads it alone.
  const auto folder = harness::executable_directory() / "lifecycle";
  std::filesystem::create_directories(folder);
  const auto copy = harness::orvelapi_path(folder);
  std::filesystem::remove(copy);  // overwrite_existing fails under mingw's libstdc++
  std::filesystem::copy_file(harness::orvelapi_path(), copy);
  harness::ScopedLog log("envelope-lifecycle");
  // Loading the copy logs exactly one line, and unloading adds the detach line after it.
  harness::Module library(copy);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"orvelapi attached"});
  library.unload();
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"orvelapi attached", "orvelapi detached"}));
}

TEST(Envelope, UnservedLibraryCodeRepliesWithTheEncodedEmptyBuffer) {
  // None of these codes names a served library. Each still answers 1 with base64 of out_length
  // zero bytes, cut to out_length: for out_length 1, one zero byte encodes to "AA==", cut to "A".
  for (const std::string code : {"02", "2.0", "3", "", "abc"}) {
    for (const int out_length : {1, 2, 3, 4, 50, 65536}) {
      const auto outcome = bridge().call({code, "Bematech_FI_NumeroSerieMFD", "x"}, out_length);
      EXPECT_EQ(outcome.status, 1);
      // base64 of outLen zero bytes, cut to outLen: only 'A's.
      EXPECT_EQ(outcome.raw, std::string(static_cast<std::size_t>(out_length), 'A')) << code << ' ' << out_length;
      EXPECT_TRUE(outcome.guard_intact);
    }
  }
}

}  // namespace
