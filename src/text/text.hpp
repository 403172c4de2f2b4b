#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

// Text and number operations with the exact semantics the request protocol
// relies on. Texts are byte strings; only ASCII letters change case.
namespace orvelapi::runtime {

// Space, tab, CR and LF.
constexpr bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

constexpr char to_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string_view all_trim(std::string_view text);
std::string upper(std::string_view text);
bool equals_ignoring_case(std::string_view a, std::string_view b);

// Reads a leading decimal number: blanks, an optional sign, digits and an
// optional '.' with more digits. Stops at the first other byte; no digits
// gives 0.
double val(std::string_view text);

// Whole numbers as integer text, anything else as the shortest decimal text
// that reads back to the same number.
std::string str(double number);

// The text of str(), held without allocating: a reply that is already being
// written into the caller's buffer must not fail halfway.
class NumberText {
 public:
  explicit NumberText(double number);
  std::string_view view() const { return {text_.data(), size_}; }

 private:
  // Room for the longest fixed form of any double (subnormals run to about
  // 330 characters).
  std::array<char, 512> text_{};
  std::size_t size_ = 0;
};

// Truncates toward zero. NaN and values outside the 32-bit range give
// INT32_MIN, like the processor's own truncating conversion.
std::int32_t to_int32(double number);

// The low 16 bits of the truncated number.
std::int16_t to_int16(double number);

// A zero-terminated copy for C interfaces; a short text costs no allocation.
class ZeroTerminated {
 public:
  explicit ZeroTerminated(std::string_view text) {
    if (text.size() < local_.size()) {
      text.copy(local_.data(), text.size());
      local_[text.size()] = '\0';
    } else {
      long_.assign(text);
    }
  }
  ZeroTerminated(const ZeroTerminated&) = delete;
  ZeroTerminated& operator=(const ZeroTerminated&) = delete;

  const char* c_str() const { return long_.empty() ? local_.data() : long_.c_str(); }

 private:
  std::array<char, 128> local_;
  std::string long_;
};

}  // namespace orvelapi::runtime
