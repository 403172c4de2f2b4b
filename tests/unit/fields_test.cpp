#include "marshal/fields.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_parts.hpp"
#include "harness.hpp"
#include "runtime/runtime_error.hpp"

using bridge_parts::split_fields;
using Fields = std::vector<std::string>;

TEST(FieldSplitter, FollowsTheDelimiterFirstOrder) {
  const std::string D(harness::kDelimiter);
  const std::string F(harness::kEnd);
  const struct {
    std::string request;
    Fields fields;
  } cases[] = {
      {"2" + D + "Name" + D + "abc" + F, {"2", "Name", "abc"}},
      {"2" + D + "Name" + D + F, {"2", "Name", ""}},                              // D then F: a last, empty field
      {"2" + D + D + "x" + F, {"2", "", "x"}},                                    // consecutive delimiters
      {"999" + F + "ignored" + D + "tail" + F, {"999" + F + "ignored", "tail"}},  // F before D stays inside
      {"2" + D + "a" + F + "after" + F, {"2", "a"}},  // text after the end marker is dropped
      {"no markers at all", {"no markers at all"}},   // the whole remaining text
      {"2" + D + "last without end", {"2", "last without end"}},
      {F, {""}},
      {"", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_fields(c.request), c.fields) << c.request;
  }
}

TEST(Fields, HeadersDefaultToEmptyButMissingArgumentsFail) {
  const bridge_parts::OwnedFields owned(Fields{"2", "Name", "third"});
  const orvelapi::marshal::Fields& fields = owned.get();
  EXPECT_EQ(fields.header(1), "2");
  EXPECT_EQ(fields.argument(3), "third");
  const bridge_parts::OwnedFields only_code(Fields{"999"});
  EXPECT_EQ(only_code.get().header(2), "");
  try {
    static_cast<void>(fields.argument(4));
    FAIL() << "a missing field 4 must fail";
  } catch (const orvelapi::runtime::RuntimeError& error) {
    EXPECT_NE(std::string(error.what()).find("field 4"), std::string::npos) << error.what();
  }
}
