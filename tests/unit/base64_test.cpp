#include "runtime/base64.hpp"

#include <gtest/gtest.h>

#include <string>

#include "harness.hpp"

namespace base64 = orvelapi::runtime::base64;

TEST(Base64, EncodesWithStandardAlphabetAndPadding) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\xFB\xFF\x00", 3), "+/8A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::encode(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(base64::encoded_size(c.bytes.size()), c.text.size());
  }
  const std::string long_input(100, 'x');
  EXPECT_EQ(base64::encode(long_input).find_first_of("\r\n"), std::string::npos);
}

TEST(Base64, DecodesLeniently) {
  const struct {
    std::string text, bytes;
  } cases[] = {
      {"Zm9vYg==", "foob"},
      {"Zm9vYg", "foob"},            // missing padding
      {"Zm9v\r\nYg==\r\n", "foob"},  // line breaks
      {" Z m 9 v ", "foo"},          // blanks
      {"Zm*9v!Yg", "foob"},          // bytes outside the alphabet
      {"Zm9vY", "foo"},              // a lone trailing sextet carries no byte
      {"", ""},
      {"====", ""},
      {"+/8A", std::string("\xFB\xFF\x00", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64::decode(c.text), c.bytes) << c.text;
  }
}

TEST(Base64, DecodeNeverWritesPastItsDestination) {
  char destination[6] = {'#', '#', '#', '#', '#', '#'};
  const std::size_t written = base64::decode_into("Zm9vYmFy", std::span<char>(destination, 4));
  EXPECT_EQ(written, 4U);
  EXPECT_EQ(std::string(destination, 6), "foob##");
  EXPECT_EQ(base64::decode_into("Zm9v", std::span<char>(destination, 0)), 0U);
}

TEST(Base64, RoundTripsEveryByteValueAgainstAnIndependentCodec) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
  }
  for (std::size_t length = 0; length <= bytes.size(); length += 37) {
    const std::string part = bytes.substr(0, length);
    EXPECT_EQ(base64::encode(part), harness::base64_encode(part));
    EXPECT_EQ(base64::decode(harness::base64_encode(part)), part);
  }
}

TEST(Base64, BoundedEncoderCutsAndStreamsZeros) {
  struct Case {
    std::string text;
    std::size_t zeros;
    std::size_t capacity;
  };
  const Case cases[] = {{"abc", 0, 2}, {"abcd", 0, 100}, {"", 5, 100}, {"", 1000, 7}, {"a", 4, 3}, {"xy", 3000, 4001}};
  for (const Case& c : cases) {
    std::string expected = base64::encode(c.text + std::string(c.zeros, '\0'));
    expected.resize(std::min(expected.size(), c.capacity));
    std::string out(c.capacity, '#');
    base64::BoundedEncoder encoder(out);
    encoder.put(c.text);
    encoder.put_zeros(c.zeros);
    EXPECT_EQ(encoder.finish(), expected.size());
    EXPECT_EQ(out.substr(0, expected.size()), expected);
    EXPECT_EQ(out.substr(expected.size()), std::string(c.capacity - expected.size(), '#'));
  }
}
