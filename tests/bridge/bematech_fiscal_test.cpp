/*
 * Checks three edge cases of calls through the bridge into the Bematech fiscal library, served by
 * a standin for BemaFI64.DLL. A fresh fixture resets the standin, then each test sends its fields
 * through bridge_.call and checks the reply, or the last call the standin recorded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.hpp"

// Edge cases of the Bematech fiscal printer library beyond the generic row
// test.
namespace {

const std::string D(harness::kDelimiter);
const std::string F(harness::kEnd);

class BematechFiscalCases : public testing::Test {
 protected:
  // Runs before each test, so nothing the standin held from an earlier test is seen.
  BematechFiscalCases() { standin_.reset(); }
  harness::Bridge bridge_;
  harness::Standin standin_{"BemaFI64.DLL"};
  harness::QuietMessageBoxes quiet_;
};

TEST_F(BematechFiscalCases, DepartmentSalePassesAtMostTwoBytesOfField11) {
  // A seven-byte field is cut to its first two bytes; one byte and an empty field pass as they
  // are.
  for (const auto& [field11, passed] :
       std::vector<std::pair<std::string, std::string>>{{"SEVENXY", "SE"}, {"U", "U"}, {"", ""}}) {
    const std::vector<std::string> fields = {
        "2", "Bematech_FI_VendeItemDepartamento", "1", "2", "3", "4", "5", "6", "7", "8", field11};
    ASSERT_EQ(bridge_.call(fields).status, 1);
    EXPECT_EQ(standin_.last_call().back(), "buf " + harness::hex(passed));
  }
}

TEST_F(BematechFiscalCases, SaleTruncatesItsQuantityTowardZero) {
  // 2.9 and -2.9 lose their fractions toward zero. 9999999999 does not fit an int32 and arrives as
  // -2147483648.
  for (const auto& [quantity, passed] :
       std::vector<std::pair<std::string, std::string>>{{"2.9", "2"}, {"-2.9", "-2"}, {"9999999999", "-2147483648"}}) {
    const std::vector<std::string> fields = {"2", "Bematech_FI_VendeItem", "c", "d", "a", "t", "q", quantity, "u", "x",
                                             "y"};
    ASSERT_EQ(bridge_.call(fields).status, 1);
    EXPECT_EQ(standin_.last_call().at(6), "int " + passed);
  }
}

TEST_F(BematechFiscalCases, QueryWithoutRoomReturnsOnlyWhatFits) {
  // The capacity is the field's base64 length: 4 for one byte.
  standin_.write_buffer(1, "1234");
  const auto outcome = bridge_.call({"2", "Bematech_FI_NumeroSerieMFD", " "});
  // Only the four bytes that fit come back, between the leading 0 and the end marker.
  EXPECT_EQ(outcome.reply, "0" + D + "1234" + F);
}

}  // namespace
