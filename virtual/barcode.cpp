#include "barcode.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <ranges>
#include <vector>

namespace virtual_device::barcodes {
namespace {

constexpr std::string_view kDigits = "0123456789";

// A character as an error message shows it: itself when printable, else its
// byte in hexadecimal.
std::string shown(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte >= 0x20 && byte < 0x7f) {
    return std::string("'") + c + "'";
  }
  constexpr std::string_view kHex = "0123456789ABCDEF";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 0xF];
}

Symbol refused(std::string error) {
  return {.modules = {}, .text = {}, .error = std::move(error)};
}

// Appends elements given as widths, dark first: "2113" is 11 0 1 000.
void append_widths(std::string& modules, std::string_view widths, bool dark_first = true) {
  bool dark = dark_first;
  for (const char width : widths) {
    modules.append(static_cast<std::size_t>(width - '0'), dark ? '1' : '0');
    dark = !dark;
  }
}

// Appends elements given as narrow 'n' and wide 'w', dark first; a wide
// element is three modules.
void append_narrow_wide(std::string& modules, std::string_view elements) {
  bool dark = true;
  for (const char element : elements) {
    modules.append(element == 'w' ? 3 : 1, dark ? '1' : '0');
    dark = !dark;
  }
}

// EAN and UPC --------------------------------------------------------------

// The left-hand odd-parity (set A) digits; set C is their complement and set
// B set C reversed.
constexpr std::array<std::string_view, 10> kEanSetA = {"0001101", "0011001", "0010011", "0111101", "0100011",
                                                       "0110001", "0101111", "0111011", "0110111", "0001011"};
// Which of the six left-hand digits of an EAN-13 use set B, by the first
// digit, which the symbol carries in nothing but this choice.
constexpr std::array<std::string_view, 10> kEan13Parity = {"AAAAAA", "AABABB", "AABBAB", "AABBBA", "ABAABB",
                                                           "ABBAAB", "ABBBAA", "ABABAB", "ABABBA", "ABBABA"};

std::string ean_digit(char digit, char set) {
  std::string pattern(kEanSetA[static_cast<std::size_t>(digit - '0')]);
  if (set == 'A') {
    return pattern;
  }
  for (char& module : pattern) {
    module = module == '1' ? '0' : '1';
  }
  if (set == 'B') {
    return {pattern.rbegin(), pattern.rend()};
  }
  return pattern;
}

// Checks digits-only data of `length` digits with its check digit, or
// `length` - 1 to which the check digit is added; the whole code in `code`.
std::string checked_ean(std::string_view data, std::size_t length, std::string_view name, std::string& code) {
  if (const std::size_t bad = data.find_first_not_of(kDigits); bad != std::string_view::npos) {
    return std::string(name) + " takes digits only, not " + shown(data[bad]);
  }
  if (data.size() != length && data.size() != length - 1) {
    return std::string(name) + " takes " + std::to_string(length - 1) + " digits, or " + std::to_string(length) +
           " with the check digit, not " + std::to_string(data.size());
  }
  const char check = ean_check_digit(data.substr(0, length - 1));
  if (data.size() == length && data.back() != check) {
    return "the check digit of " + std::string(data.substr(0, length - 1)) + " is " + check + ", not " + data.back();
  }
  code = std::string(data.substr(0, length - 1)) + check;
  return {};
}

// An EAN-13 of 13 digits, the first carried by the left half's parities.
std::string ean13_modules(std::string_view code) {
  std::string modules = "101";
  const std::string_view parity = kEan13Parity[static_cast<std::size_t>(code[0] - '0')];
  for (std::size_t i = 1; i <= 6; ++i) {
    modules += ean_digit(code[i], parity[i - 1]);
  }
  modules += "01010";
  for (std::size_t i = 7; i <= 12; ++i) {
    modules += ean_digit(code[i], 'C');
  }
  return modules + "101";
}

Symbol encode_ean(Symbology symbology, std::string_view data) {
  const std::size_t length = symbology == Symbology::ean8 ? 8 : symbology == Symbology::upca ? 12 : 13;
  std::string code;
  if (std::string error = checked_ean(data, length, name(symbology), code); !error.empty()) {
    return refused(std::move(error));
  }
  if (symbology == Symbology::upca) {
    return {.modules = ean13_modules("0" + code), .text = code, .error = {}};
  }
  if (symbology == Symbology::ean13) {
    return {.modules = ean13_modules(code), .text = code, .error = {}};
  }
  std::string modules = "101";
  for (std::size_t i = 0; i < 8; ++i) {
    modules += ean_digit(code[i], i < 4 ? 'A' : 'C');
    if (i == 3) {
      modules += "01010";
    }
  }
  return {.modules = modules + "101", .text = code, .error = {}};
}

// Code 39 ------------------------------------------------------------------

constexpr std::string_view kCode39Characters = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ-. $/+%*";
// Each character's five bars and four spaces, in the order above.
constexpr std::array<std::string_view, 44> kCode39Elements = {
    "nnnwwnwnn", "wnnwnnnnw", "nnwwnnnnw", "wnwwnnnnn", "nnnwwnnnw", "wnnwwnnnn", "nnwwwnnnn", "nnnwnnwnw", "wnnwnnwnn",
    "nnwwnnwnn", "wnnnnwnnw", "nnwnnwnnw", "wnwnnwnnn", "nnnnwwnnw", "wnnnwwnnn", "nnwnwwnnn", "nnnnnwwnw", "wnnnnwwnn",
    "nnwnnwwnn", "nnnnwwwnn", "wnnnnnnww", "nnwnnnnww", "wnwnnnnwn", "nnnnwnnww", "wnnnwnnwn", "nnwnwnnwn", "nnnnnnwww",
    "wnnnnnwwn", "nnwnnnwwn", "nnnnwnwwn", "wwnnnnnnw", "nwwnnnnnw", "wwwnnnnnn", "nwnnwnnnw", "wwnnwnnnn", "nwwnwnnnn",
    "nwnnnnwnw", "wwnnnnwnn", "nwwnnnwnn", "nwnwnwnnn", "nwnwnnnwn", "nwnnnwnwn", "nnnwnwnwn", "nwnnwnwnn"};

Symbol encode_code39(std::string_view data) {
  for (const char c : data) {
    if (c == '*' || kCode39Characters.find(c) == std::string_view::npos) {
      return refused("CODE 39 has no character " + shown(c) + ": it takes 0-9, A-Z, space and - . $ / + %");
    }
  }
  std::string modules;
  const std::string framed = "*" + std::string(data) + "*";
  for (const char c : framed) {
    if (!modules.empty()) {
      modules += '0';  // the gap between characters
    }
    append_narrow_wide(modules, kCode39Elements[kCode39Characters.find(c)]);
  }
  return {.modules = modules, .text = std::string(data), .error = {}};
}

// Code 128 -----------------------------------------------------------------

// Each value's three bars and three spaces, as module widths; 106 is the
// stop, with its final bar.
constexpr std::array<std::string_view, 107> kCode128Widths = {
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213", "221312",
    "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132", "221231", "213212",
    "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211", "212123", "212321", "232121",
    "111323", "131123", "131321", "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331",
    "132131", "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131", "311123",
    "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111", "111224", "111422", "121124",
    "121421", "141122", "141221", "112214", "112412", "122114", "122411", "142112", "142211", "241211", "221114",
    "413111", "241112", "134111", "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112",
    "421211", "212141", "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

constexpr int kShift = 98;
constexpr int kStop = 106;
enum CodeSet : std::uint8_t { set_a, set_b, set_c };
constexpr std::array<int, 3> kStartOf = {103, 104, 105};
constexpr std::array<int, 3> kSwitchTo = {101, 100, 99};

bool in_set(char c, CodeSet set) {
  const auto byte = static_cast<unsigned char>(c);
  return set == set_a ? byte < 96 : byte >= 32 && byte < 128;
}

int value_in(char c, CodeSet set) {
  const auto byte = static_cast<int>(static_cast<unsigned char>(c));
  return set == set_a && byte < 32 ? byte + 64 : byte - 32;
}

bool digit_pair_at(std::string_view data, std::size_t at) {
  return at + 1 < data.size() && kDigits.find(data[at]) != std::string_view::npos &&
         kDigits.find(data[at + 1]) != std::string_view::npos;
}

// The shortest sequence of values for `data`, start character first,
// without the check and the stop. `cost[i][s]` is the fewest values that
// encode data[i..] when code set s is in force at i; one step is a pair of
// digits in C, a character in A or B, a character shifted into the other of
// A and B, or a switch of set followed by one of the others.
std::vector<int> code128_values(std::string_view data) {
  constexpr int kNever = std::numeric_limits<int>::max() / 4;
  const std::size_t size = data.size();
  std::vector<std::array<int, 3>> cost(size + 1, {kNever, kNever, kNever});
  cost[size] = {0, 0, 0};
  // The cost of encoding data[i..] starting with a character in `set` itself.
  const auto direct = [&](std::size_t i, CodeSet set) {
    if (set == set_c) {
      return digit_pair_at(data, i) ? 1 + cost[i + 2][set_c] : kNever;
    }
    const auto other = set == set_a ? set_b : set_a;
    return in_set(data[i], set) ? 1 + cost[i + 1][set] : in_set(data[i], other) ? 2 + cost[i + 1][set] : kNever;
  };
  for (std::size_t i = size; i-- > 0;) {
    for (const CodeSet set : {set_a, set_b, set_c}) {
      int best = direct(i, set);
      for (const CodeSet next : {set_b, set_a, set_c}) {
        if (next != set) {
          best = std::min(best, 1 + direct(i, next));
        }
      }
      cost[i][set] = best;
    }
  }
  // Walks the cheapest path, preferring to stay in the set in force, then B,
  // A and C.
  CodeSet set = set_b;
  for (const CodeSet start : {set_a, set_c}) {
    if (direct(0, start) < direct(0, set)) {
      set = start;
    }
  }
  std::vector<int> values = {kStartOf[set]};
  for (std::size_t i = 0; i < size;) {
    if (direct(i, set) != cost[i][set]) {
      for (const CodeSet next : {set_b, set_a, set_c}) {
        if (next != set && 1 + direct(i, next) == cost[i][set]) {
          values.push_back(kSwitchTo[next]);
          set = next;
          break;
        }
      }
    }
    if (set == set_c) {
      values.push_back((data[i] - '0') * 10 + (data[i + 1] - '0'));
      i += 2;
    } else if (in_set(data[i], set)) {
      values.push_back(value_in(data[i++], set));
    } else {
      values.push_back(kShift);
      values.push_back(value_in(data[i], set == set_a ? set_b : set_a));
      ++i;
    }
  }
  return values;
}

Symbol encode_code128(std::string_view data) {
  for (const char c : data) {
    if (static_cast<unsigned char>(c) >= 128) {
      return refused("CODE 128 takes ASCII characters only, not " + shown(c));
    }
  }
  std::vector<int> values = code128_values(data);
  int sum = values[0];
  for (std::size_t i = 1; i < values.size(); ++i) {
    sum += static_cast<int>(i) * values[i];
  }
  values.push_back(sum % 103);
  values.push_back(kStop);
  std::string modules;
  for (const int value : values) {
    append_widths(modules, kCode128Widths[static_cast<std::size_t>(value)]);
  }
  return {.modules = modules, .text = std::string(data), .error = {}};
}

// ITF ----------------------------------------------------------------------

constexpr std::array<std::string_view, 10> kItfElements = {"nnwwn", "wnnnw", "nwnnw", "wwnnn", "nnwnw",
                                                           "wnwnn", "nwwnn", "nnnww", "wnnwn", "nwnwn"};

Symbol encode_itf(std::string_view data) {
  if (const std::size_t bad = data.find_first_not_of(kDigits); bad != std::string_view::npos) {
    return refused("ITF takes digits only, not " + shown(data[bad]));
  }
  if (data.size() % 2 != 0) {
    return refused("ITF takes an even number of digits, not " + std::to_string(data.size()));
  }
  std::string modules;
  append_narrow_wide(modules, "nnnn");
  for (std::size_t i = 0; i < data.size(); i += 2) {
    // The first digit of a pair in the bars, the second in the spaces.
    const std::string_view bars = kItfElements[static_cast<std::size_t>(data[i] - '0')];
    const std::string_view spaces = kItfElements[static_cast<std::size_t>(data[i + 1] - '0')];
    std::string pair;
    for (std::size_t k = 0; k < 5; ++k) {
      pair += bars[k];
      pair += spaces[k];
    }
    append_narrow_wide(modules, pair);
  }
  append_narrow_wide(modules, "wnn");
  return {.modules = modules, .text = std::string(data), .error = {}};
}

}  // namespace

std::string_view name(Symbology symbology) {
  switch (symbology) {
    case Symbology::ean13:
      return "EAN-13";
    case Symbology::ean8:
      return "EAN-8";
    case Symbology::upca:
      return "UPC-A";
    case Symbology::code39:
      return "CODE 39";
    case Symbology::code128:
      return "CODE 128";
    case Symbology::itf:
      return "ITF";
  }
  return "?";
}

char ean_check_digit(std::string_view digits) {
  int sum = 0;
  int weight = 3;
  for (const char digit : std::views::reverse(digits)) {
    sum += (digit - '0') * weight;
    weight = 4 - weight;
  }
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

Symbol encode(Symbology symbology, std::string_view data) {
  if (data.empty()) {
    return refused(std::string(name(symbology)) + " has no data to encode");
  }
  if (data.size() > kMaxData) {
    return refused(std::string(name(symbology)) + " takes at most " + std::to_string(kMaxData) + " characters, not " +
                   std::to_string(data.size()));
  }
  switch (symbology) {
    case Symbology::ean13:
    case Symbology::ean8:
    case Symbology::upca:
      return encode_ean(symbology, data);
    case Symbology::code39:
      return encode_code39(data);
    case Symbology::code128:
      return encode_code128(data);
    case Symbology::itf:
      return encode_itf(data);
  }
  return refused("unknown symbology");
}

}  // namespace virtual_device::barcodes
