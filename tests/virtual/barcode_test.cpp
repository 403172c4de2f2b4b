#include "barcode.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

// The virtual printers' bar-code encoders, against module sequences of
// published examples (as Debian's zint 2.11 draws them, its Code 39 wide
// elements widened from two modules to our three), the standards' rules,
// and any data at all.
namespace {

using virtual_device::barcodes::encode;
using virtual_device::barcodes::Symbology;

struct Known {
  Symbology symbology;
  std::string data;
  std::string text;
  std::string modules;
};

class KnownSymbol : public testing::TestWithParam<Known> {};

TEST_P(KnownSymbol, EncodesToItsPublishedModules) {
  const Known& known = GetParam();
  const auto symbol = encode(known.symbology, known.data);
  EXPECT_EQ(symbol.error, "");
  EXPECT_EQ(symbol.modules, known.modules);
  EXPECT_EQ(symbol.text, known.text);
}

INSTANTIATE_TEST_SUITE_P(
    Barcode, KnownSymbol,
    testing::Values(
        // EAN-13: the first digit only in the left half's parities (4: ABAABB).
        Known{Symbology::ean13, "400638133393", "4006381333931",
              "10100011010100111010111101111010001001011001101010100001010000101000010111010010000101100110101"},
        Known{Symbology::ean13, "4006381333931", "4006381333931",
              "10100011010100111010111101111010001001011001101010100001010000101000010111010010000101100110101"},
        Known{Symbology::ean8, "9638507", "96385074",
              "1010001011010111101111010110111010101001110111001010001001011100101"},
        // UPC-A: an EAN-13 whose first digit is 0.
        Known{Symbology::upca, "03600029145", "036000291452",
              "10100011010111101010111100011010001101000110101010110110011101001100110101110010011101101100101"},
        Known{
            Symbology::code39, "WIKI-39", "WIKI-39",
            "100010111011101011100011101010101011101000111010111010101000111010111010001110101000101011101110111011100"
            "01010101011100010111010100010111011101"},
        // Code 128, all in set B.
        Known{Symbology::code128, "Wikipedia", "Wikipedia",
              "110100100001110100011010000110100110000100101000011010010100111100101100100001000010011010000110100100"
              "10110000111100100101100011101011"},
        // Set B, to C for the eight digits, back to B.
        Known{Symbology::code128, "AB12345678cd", "AB12345678cd",
              "110100100001010001100010001011000101110111101011001110010001011000111000101101100001010010111101110100"
              "0010110010000100110101001111001100011101011"},
        // Set B with a control character shifted into A, twice.
        Known{Symbology::code128,
              std::string("X\x01"
                          "a\x02"),
              std::string("X\x01"
                          "a\x02"),
              "110100001001110001011010010110000111101000101001011000010010000110110001010001100011101011"},
        Known{Symbology::itf, "1234", "1234", "101011101000101011100011101110100010100011101"}));

// Code 128's code sets chosen for the fewest symbol characters: each is 11
// modules, and the stop 13.
struct Shortest {
  std::string data;
  std::size_t characters;  // start, data, switches and shifts, check
};

class Code128Length : public testing::TestWithParam<Shortest> {};

TEST_P(Code128Length, TakesTheFewestCharacters) {
  const auto symbol = encode(Symbology::code128, GetParam().data);
  ASSERT_EQ(symbol.error, "");
  EXPECT_EQ(symbol.modules.size(), GetParam().characters * 11 + 13) << GetParam().data;
}

INSTANTIATE_TEST_SUITE_P(Barcode, Code128Length,
                         testing::Values(Shortest{"1234", 4},      // C: 12 34
                                         Shortest{"123456", 5},    // C: 12 34 56
                                         Shortest{"12345", 6},     // one digit in B, the rest in C
                                         Shortest{"a123456b", 9},  // B a, C 12 34 56, B b
                                         Shortest{"a1234b", 8},    // as cheap in B throughout
                                         Shortest{"a\x01"
                                                  "b",
                                                  6},  // a shift, not two switches
                                         Shortest{"\x01\x02\x03"
                                                  "abc",
                                                  9},  // A, then a switch to B
                                         Shortest{"7", 3}));

TEST(Barcode, EanCheckDigitsWeighThreeAndOneFromTheRight) {
  using virtual_device::barcodes::ean_check_digit;
  EXPECT_EQ(ean_check_digit("400638133393"), '1');
  EXPECT_EQ(ean_check_digit("789123456789"), '5');
  EXPECT_EQ(ean_check_digit("9638507"), '4');
  EXPECT_EQ(ean_check_digit("03600029145"), '2');
  EXPECT_EQ(ean_check_digit("000000000000"), '0');
}

struct Refused {
  Symbology symbology;
  std::string data;
  std::string reason;  // part of the error
};

class RefusedData : public testing::TestWithParam<Refused> {};

TEST_P(RefusedData, IsRefusedWithItsReason) {
  const auto symbol = encode(GetParam().symbology, GetParam().data);
  EXPECT_NE(symbol.error.find(GetParam().reason), std::string::npos) << symbol.error;
  EXPECT_EQ(symbol.modules, "");
}

INSTANTIATE_TEST_SUITE_P(
    Barcode, RefusedData,
    testing::Values(Refused{Symbology::ean13, "4006381333932", "the check digit of 400638133393 is 1, not 2"},
                    Refused{Symbology::ean13, "40063813339", "takes 12 digits, or 13 with the check digit, not 11"},
                    Refused{Symbology::ean13, "40063813339311", "not 14"},
                    Refused{Symbology::ean13, "40063813339a", "digits only, not 'a'"},
                    Refused{Symbology::ean8, "96385070", "the check digit of 9638507 is 4, not 0"},
                    Refused{Symbology::ean8, "123", "takes 7 digits, or 8 with the check digit, not 3"},
                    Refused{Symbology::upca, "036000291453", "is 2, not 3"},
                    Refused{Symbology::code39, "lower", "no character 'l'"},
                    Refused{Symbology::code39, "A*B", "no character '*'"},
                    Refused{Symbology::code39, "A\tB", "no character byte 0x09"},
                    Refused{Symbology::code128,
                            "A\xE7"
                            "B",
                            "ASCII characters only, not byte 0xE7"},
                    Refused{Symbology::itf, "123", "an even number of digits, not 3"},
                    Refused{Symbology::itf, "12a4", "digits only, not 'a'"}, Refused{Symbology::code128, "", "no data"},
                    Refused{Symbology::itf, std::string(82, '1'), "at most 80 characters, not 82"}));

// Any bytes of any length: a symbol of whole bars and spaces, or a reason,
// never both and never a throw.
TEST(Barcode, AnyDataGivesASymbolOrAReason) {
  std::mt19937 random(2026);
  const std::vector<Symbology> all = {Symbology::ean13,  Symbology::ean8,    Symbology::upca,
                                      Symbology::code39, Symbology::code128, Symbology::itf};
  std::uniform_int_distribution<int> length(0, 90);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> digit('0', '9');
  int drawn = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string data(static_cast<std::size_t>(length(random)), '\0');
    const bool digits_only = round % 2 == 0;  // so that the numeric codes are drawn too
    for (char& c : data) {
      c = static_cast<char>(digits_only ? digit(random) : byte(random));
    }
    for (const Symbology symbology : all) {
      const auto symbol = encode(symbology, data);
      ASSERT_NE(symbol.error.empty(), symbol.modules.empty()) << symbol.error;
      if (symbol.error.empty()) {
        ++drawn;
        ASSERT_EQ(symbol.modules.find_first_not_of("01"), std::string::npos);
        ASSERT_EQ(symbol.modules.front(), '1');
        ASSERT_EQ(symbol.modules.back(), '1');
      }
    }
  }
  EXPECT_GT(drawn, 1000);
}

}  // namespace
