#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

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

namespace {

// The lenient rule written plainly, one character at a time: every byte
// outside the alphabet is skipped and each whole byte of sextets is kept.
std::string decode_one_at_a_time(std::string_view text, std::size_t capacity) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : text) {
    const std::size_t sextet = alphabet.find(c);
    if (sextet == std::string::npos) {
      continue;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
    bit_count += 6;
    if (bit_count >= 8) {
      if (bytes.size() == capacity) {
        break;
      }
      bit_count -= 8;
      bytes += static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  return bytes;
}

// Decodes with both decoders into a destination of `capacity` bytes between
// guards, and checks each against the plain rule and the guards.
void expect_both_decoders_agree(const std::string& text, std::size_t capacity) {
  const std::string expected = decode_one_at_a_time(text, capacity);
  const auto decoders = {&base64::decode_into, &base64::decode_into_portably};
  for (const auto decoder : decoders) {
    std::string destination(capacity + 16, '#');
    const std::size_t written = decoder(text, std::span<char>(destination.data() + 8, capacity));
    ASSERT_EQ(std::string(destination.data() + 8, written), expected)
        << (decoder == &base64::decode_into_portably ? "portable" : "default") << " decoder, capacity " << capacity
        << ", text " << harness::hex(text);
    EXPECT_EQ(destination.substr(0, 8), std::string(8, '#'));
    EXPECT_EQ(destination.substr(8 + capacity), std::string(8, '#'));
  }
}

}  // namespace

TEST(Base64, FastDecodersFollowTheLenientRule) {
  std::string every_byte;
  for (int repeat = 0; repeat < 4; ++repeat) {
    for (int i = 0; i < 256; ++i) {
      every_byte += static_cast<char>(i);
    }
  }
  const std::string run = harness::base64_encode(every_byte);  // every character of the alphabet
  std::vector<std::string> cases = {run, run.substr(0, 31), run.substr(0, 32), run.substr(0, 33), run.substr(0, 64)};
  // One byte outside the alphabet at each place of the first vector blocks.
  for (std::size_t at = 0; at < 70; ++at) {
    for (const char outside : {'=', '\n', ' ', '\0', '\x80', '\xFF', '-', '_', ':'}) {
      std::string text = run;
      text[at] = outside;
      cases.push_back(text);
      cases.push_back(text.insert(at, 1, outside));
    }
  }
  std::string wrapped;  // line breaks every 76 characters
  for (std::size_t at = 0; at < run.size(); at += 76) {
    wrapped += run.substr(at, 76) + "\r\n";
  }
  cases.push_back(wrapped);
  cases.push_back("Zg==" + run);  // padding in the middle is skipped too
  cases.push_back(every_byte);
  for (const std::string& text : cases) {
    for (const std::size_t capacity : {text.size(), std::size_t{0}, std::size_t{1}, std::size_t{23}, std::size_t{24},
                                       std::size_t{25}, text.size() / 2}) {
      expect_both_decoders_agree(text, capacity);
    }
  }
}

TEST(Base64, FastDecodersFollowTheLenientRuleOnRandomText) {
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(20240611);
  for (int round = 0; round < 3000; ++round) {
    // From no byte outside the alphabet to one in two.
    const double outside_share = std::array{0.0, 0.001, 0.02, 0.5}[static_cast<std::size_t>(round % 4)];
    const std::size_t length = random() % (round % 10 == 0 ? 5000 : 200);
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
      const bool outside = std::uniform_real_distribution<double>(0.0, 1.0)(random) < outside_share;
      text += outside ? static_cast<char>(random() % 256) : alphabet[random() % 64];
    }
    const std::size_t capacity = round % 3 == 0 ? random() % (length + 1) : length;
    expect_both_decoders_agree(text, capacity);
  }
}
