#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"

namespace {

const std::string D(harness::kDelimiter);
const std::string F(harness::kEnd);

class Protocol : public testing::Test {
 protected:
  Protocol() { standin_.reset(); }
  harness::Bridge bridge_;
  harness::Standin standin_{"BemaFI64.DLL"};
  harness::QuietMessageBoxes quiet_;
};

TEST_F(Protocol, FixedRepliesIgnoreOtherFields) {
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"999" + F, "1" + D + "2.0.0.0" + F},
      {" 999 " + D + "anything" + D + "more" + F, "1" + D + "2.0.0.0" + F},
      {"999", "1" + D + "2.0.0.0" + F},  // no end marker: the whole text is the field
      {"997" + D + D + F, "1" + D + "11" + F},
  };
  for (const auto& c : cases) {
    const auto outcome = bridge_.call_raw(harness::base64_encode(c.request));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.reply, c.reply) << c.request;
  }
}

TEST_F(Protocol, CodeAndNameAreTrimmedAndUpperCased) {
  standin_.answer_number(1);
  standin_.write_buffer(1, std::string("SERIAL\0", 7));
  const auto outcome = bridge_.call({" 2 ", "  bematech_fi_numeroseriemfd\t", "                    "});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.reply, "1" + D + "SERIAL" + F);
  EXPECT_EQ(standin_.last_call().front(), "Bematech_FI_NumeroSerieMFD");
}

TEST_F(Protocol, NumericLookingCodesDoNotMatch) {
  for (const std::string code : {"02", "2.0", "+2"}) {
    const auto outcome = bridge_.call({code, "Bematech_FI_LeituraX"}, 8);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.raw, "AAAAAAAA");
  }
  EXPECT_EQ(standin_.call_count(), 0);
}

TEST_F(Protocol, WholeNameComparisonTellsPrefixesApart) {
  bridge_.call({"2", "bematech_fi_cancelacupom"});
  EXPECT_EQ(standin_.last_call(), std::vector<std::string>{"Bematech_FI_CancelaCupom"});
  bridge_.call({"2", "BEMATECH_FI_CANCELACUPOMMFD", "a", "b", "c"});
  EXPECT_EQ(standin_.last_call().front(), "Bematech_FI_CancelaCupomMFD");
}

TEST_F(Protocol, UnknownFunctionAnswersTheLibrarysText) {
  harness::ScopedLog log("protocol-unknown");
  const auto outcome = bridge_.call({"2", "foo"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.reply, "Function not found in ZudezedaDavizozur.DLL/SO -> FOO");
  EXPECT_EQ(log.texts(), (std::vector<std::string>{
                             "MSGBOX [Library ZudezedaDavizozur] Function not found in ZudezedaDavizozur.DLL/SO -> FOO",
                             "reason 152 (unknown function name): library 2 (BemaFI64.DLL) has no function FOO"}));
  EXPECT_EQ(standin_.call_count(), 0);
}

TEST_F(Protocol, RequestTransportIsDecodedLeniently) {
  const std::string encoded = harness::base64_encode("999" + F);
  const std::string wrapped = encoded.substr(0, 4) + "\r\n" + encoded.substr(4) + " \n";
  EXPECT_EQ(bridge_.call_raw(wrapped).reply, "1" + D + "2.0.0.0" + F);
  // Garbage decodes to some text that names no library: status 1 all the same.
  EXPECT_EQ(bridge_.call_raw("!!!!", 4).status, 1);
}

}  // namespace
