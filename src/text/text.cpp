/*
 * Implements the text and number helpers declared in the header: trimming, ASCII case folding and
 * comparison, a lenient leading-number reader, shortest fixed-point formatting into an owned
 * array, and saturating integer conversions. The functions share no state. str() is NumberText
 * copied into a std::string, so both always give the same text.
 */
#include "text/text.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace orvelapi::runtime {
namespace {

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::string_view all_trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_blank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    c = to_upper(c);
  }
  return result;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_upper(a[i]) != to_upper(b[i])) {
      return false;
    }
  }
  return true;
}

// Example "  -.5x": the blanks are skipped and start points at the sign. No digits come before the
// point, and ".5" adds one, so digit_count is 1 and pos stops at 'x'. The slice "-.5" is reduced
// to ".5", then widened to "0.5", and the result is -0.5. A point with no digit after it, as in
// "7.", is left out, giving 7.
double val(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size() && is_blank(text[pos])) {
    ++pos;
  }
  const std::size_t start = pos;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    ++pos;
  }
  const std::size_t digits_start = pos;
  while (pos < text.size() && is_digit(text[pos])) {
    ++pos;
  }
  std::size_t digit_count = pos - digits_start;
  if (pos + 1 < text.size() && text[pos] == '.' && is_digit(text[pos + 1])) {
    ++pos;
    while (pos < text.size() && is_digit(text[pos])) {
      ++pos;
      ++digit_count;
    }
  }
  if (digit_count == 0) {
    return 0.0;
  }
  // from_chars rejects a leading '+', and reads ".5" as 0.5 only with a digit
  // before the point, so the number is handed over without its sign.
  std::string number(text.substr(start, pos - start));
  const bool negative = number.front() == '-';
  if (number.front() == '+' || number.front() == '-') {
    number.erase(0, 1);
  }
  if (number.front() == '.') {
    number.insert(0, 1, '0');
  }
  double value = 0.0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error == std::errc::result_out_of_range) {
    value = std::numeric_limits<double>::infinity();
  }
  return negative ? -value : value;
}

NumberText::NumberText(double number) {
  if (number == 0.0) {
    text_[0] = '0';  // also for -0
    size_ = 1;
    return;
  }
  // Fixed format with no precision gives the shortest digits that read back exactly, never in
  // exponent form: 0.0025 stays "0.0025", and 1e21 becomes twenty-two characters.
  const auto result = std::to_chars(text_.data(), text_.data() + text_.size(), number, std::chars_format::fixed);
  size_ = static_cast<std::size_t>(result.ptr - text_.data());
}

std::string str(double number) {
  return std::string(NumberText(number).view());
}

std::int32_t to_int32(double number) {
  constexpr double kLowerExclusive = -2147483649.0;
  constexpr double kUpperExclusive = 2147483648.0;
  // The negated test also catches NaN, which fails both comparisons. Each bound lies one past the
  // int32 range, so -2147483648.9 truncates to INT32_MIN and 2147483647.9 to INT32_MAX.
  if (!(number > kLowerExclusive && number < kUpperExclusive)) {
    return std::numeric_limits<std::int32_t>::min();
  }
  return static_cast<std::int32_t>(number);
}

std::int16_t to_int16(double number) {
  // Wraps modulo 2^16: 70000 gives 4464 and 40000 gives -25536. Out-of-range input is already
  // INT32_MIN here, whose low 16 bits make 0.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(to_int32(number))));
}

}  // namespace orvelapi::runtime
