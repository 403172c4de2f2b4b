#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace orvelapi::runtime::base64 {

// Standard alphabet, '=' padding, no line breaks.
std::string encode(std::string_view bytes);

// Number of characters encode() produces for `byte_count` bytes.
constexpr std::size_t encoded_size(std::size_t byte_count) {
  return (byte_count + 2) / 3 * 4;
}

// Lenient decoding: every byte outside the alphabet (CR, LF, blanks, '=' and
// anything else) is skipped, missing padding is accepted, and a trailing
// single sextet is dropped. Writes at most dst.size() bytes and returns how
// many it wrote. Never fails. Long runs of the alphabet are decoded 32
// characters at a time where the processor has AVX2.
std::size_t decode_into(std::string_view text, std::span<char> dst);
std::string decode(std::string_view text);

// The same result without vector instructions, and whether decode_into uses
// them on this processor: for tests that compare the two.
std::size_t decode_into_portably(std::string_view text, std::span<char> dst);
bool decodes_vectorised();

// What makes `text` no clean base64, as a technician reads it ("byte 0x3C
// ('<') at position 1 is not base64"); empty when it is: only the alphabet,
// '=' padding at the end, and line breaks and blanks anywhere.
std::string fault(std::string_view text);

// Streams base64 into a fixed destination, dropping whatever does not fit.
// Lets a caller encode a long input without holding its encoding in memory.
class BoundedEncoder {
 public:
  explicit BoundedEncoder(std::span<char> dst) : dst_(dst) {}
  void put(std::string_view bytes);
  // Puts `count` zero bytes without allocating them.
  void put_zeros(std::size_t count);
  // Flushes the pending bytes with padding. Returns the characters written.
  std::size_t finish();
  bool full() const { return written_ == dst_.size(); }

 private:
  void put_one(unsigned char byte);
  void emit(char c);
  void emit_group(unsigned char a, unsigned char b, unsigned char c);

  std::span<char> dst_;
  std::size_t written_ = 0;
  unsigned char pending_[2] = {0, 0};
  std::size_t pending_count_ = 0;
};

}  // namespace orvelapi::runtime::base64
