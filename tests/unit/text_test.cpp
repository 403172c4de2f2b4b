#include "text/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace rt = orvelapi::runtime;

TEST(Text, TrimAndUpper) {
  EXPECT_EQ(rt::all_trim("  2 \t\r\n"), "2");
  EXPECT_EQ(rt::all_trim("   "), "");
  EXPECT_EQ(rt::all_trim("a b"), "a b");
  EXPECT_EQ(rt::upper("Bematech_fi_\xE7x9"), "BEMATECH_FI_\xE7X9");  // only ASCII letters change
  EXPECT_TRUE(rt::equals_ignoring_case("Bematech_FI_CancelaCupom", "BEMATECH_FI_CANCELACUPOM"));
  EXPECT_FALSE(rt::equals_ignoring_case("Bematech_FI_CancelaCupom", "BEMATECH_FI_CANCELACUPOMMFD"));
}

TEST(Text, ValReadsALeadingDecimalNumber) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"2.9", 2.9},
      {"-2.9", -2.9},
      {"  42abc", 42},
      {"+7", 7},
      {"5.", 5},
      {".5", 0.5},
      {"-.25", -0.25},
      {"1.2.3", 1.2},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {" - 5", 0},
      {"1e5", 1},
      {"007", 7},
      {"3,5", 3},
      {"\t12", 12},
      {"4294967296", 4294967296.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt::val(c.text), c.value) << '"' << c.text << '"';
  }
  EXPECT_TRUE(std::isinf(rt::val(std::string(400, '9'))));
}

TEST(Text, StrGivesIntegerTextOrShortestRoundTrip) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-42, "-42"},
      {2147483647, "2147483647"},
      {2.9, "2.9"},
      {-2.9, "-2.9"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e-7, "0.0000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt::str(c.value), c.text) << c.value;
  }
  for (const double value : {0.3, 1.0 / 3.0, 123456.789, -98765.4321}) {
    EXPECT_EQ(rt::val(rt::str(value)), value);
  }
}

TEST(Text, NumberConversionsTruncateAndSaturateWithoutUndefinedBehaviour) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const struct {
    double value;
    std::int32_t int32;
    std::int16_t int16;
  } cases[] = {
      {2.9, 2, 2},
      {-2.9, -2, -2},
      {2147483647.9, 2147483647, -1},
      {-2147483648.9, kMin, 0},
      {2147483648.0, kMin, 0},
      {-2147483649.0, kMin, 0},
      {1e300, kMin, 0},
      {std::numeric_limits<double>::infinity(), kMin, 0},
      {std::numeric_limits<double>::quiet_NaN(), kMin, 0},
      {65535, 65535, -1},
      {32768, 32768, -32768},
      {70000.5, 70000, 4464},
      {-1, -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rt::to_int32(c.value), c.int32) << c.value;
    EXPECT_EQ(rt::to_int16(c.value), c.int16) << c.value;
  }
}
