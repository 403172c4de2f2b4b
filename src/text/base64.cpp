#include "text/base64.hpp"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

namespace orvelapi::runtime::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::uint8_t kNotInAlphabet = 0xFF;

constexpr std::array<std::uint8_t, 256> make_sextets() {
  std::array<std::uint8_t, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr std::array<std::uint8_t, 256> kSextets = make_sextets();

// Where decoding stands. Sextets that do not yet make a whole byte wait in
// `bits`; with none waiting, the next four characters of the alphabet make
// three whole bytes, which is what the fast paths rely on.
struct Decoding {
  const char* in;
  const char* in_end;
  char* out;
  char* out_end;
  std::uint32_t bits = 0;
  int bit_count = 0;

  bool aligned() const { return bit_count == 0; }
  std::size_t characters_left() const { return static_cast<std::size_t>(in_end - in); }
  std::size_t room_left() const { return static_cast<std::size_t>(out_end - out); }
};

// The lenient rule for one character: outside the alphabet it is skipped.
void decode_one(Decoding& d) {
  const std::uint8_t sextet = kSextets[static_cast<unsigned char>(*d.in++)];
  if (sextet == kNotInAlphabet) {
    return;
  }
  d.bits = (d.bits << 6) | sextet;
  d.bit_count += 6;
  if (d.bit_count >= 8) {
    d.bit_count -= 8;
    *d.out++ = static_cast<char>((d.bits >> d.bit_count) & 0xFF);
  }
}

// Groups of four characters of the alphabet, until a group holds any other
// byte or the input or the room runs short.
void decode_groups(Decoding& d) {
  while (d.characters_left() >= 4 && d.room_left() >= 3) {
    const auto* group = reinterpret_cast<const unsigned char*>(d.in);
    const std::uint32_t a = kSextets[group[0]];
    const std::uint32_t b = kSextets[group[1]];
    const std::uint32_t c = kSextets[group[2]];
    const std::uint32_t e = kSextets[group[3]];
    if (((a | b | c | e) & 0x80U) != 0) {
      return;
    }
    const std::uint32_t bytes = (a << 18) | (b << 12) | (c << 6) | e;
    d.out[0] = static_cast<char>(bytes >> 16);
    d.out[1] = static_cast<char>((bytes >> 8) & 0xFF);
    d.out[2] = static_cast<char>(bytes & 0xFF);
    d.in += 4;
    d.out += 3;
  }
}

// 32 characters of the alphabet at a time make 24 bytes; stops before the
// first block holding any other byte. The classification and translation
// tables are indexed by the characters' high and low nibbles. Only called
// where the processor has AVX2.
__attribute__((target("avx2"))) void decode_blocks_avx2(Decoding& d) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A,
                       0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_offset = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                                              -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i slash = _mm256_set1_epi8('/');
  const __m256i merge_pairs = _mm256_set1_epi32(0x01400140);
  const __m256i merge_quads = _mm256_set1_epi32(0x00011000);
  const __m256i pack_lanes = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4,
                                              10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i join_lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);

  while (d.characters_left() >= 32 && d.room_left() >= 24) {
    const __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(d.in));
    const __m256i hi_nibbles = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i lo_nibbles = _mm256_and_si256(text, nibble);
    // A character is in the alphabet when its two class masks share no bit.
    const __m256i hi_class = _mm256_shuffle_epi8(lut_hi, hi_nibbles);
    const __m256i lo_class = _mm256_shuffle_epi8(lut_lo, lo_nibbles);
    if (_mm256_testz_si256(lo_class, hi_class) == 0) {
      return;
    }
    // '/' shares its high nibble with '+': it takes the offset one before.
    const __m256i is_slash = _mm256_cmpeq_epi8(text, slash);
    const __m256i offsets = _mm256_shuffle_epi8(lut_offset, _mm256_add_epi8(is_slash, hi_nibbles));
    const __m256i sextets = _mm256_add_epi8(text, offsets);
    // Four sextets to three bytes within each 32-bit word, then the words'
    // bytes in order and the two lanes' 12 bytes each side by side.
    const __m256i pairs = _mm256_maddubs_epi16(sextets, merge_pairs);
    const __m256i words = _mm256_madd_epi16(pairs, merge_quads);
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack_lanes), join_lanes);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d.out), _mm256_castsi256_si128(packed));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(d.out + 16), _mm256_extracti128_si256(packed, 1));
    d.in += 32;
    d.out += 24;
  }
}

// No function-local static: see LibraryRegistry::process_wide.
bool has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}

std::size_t decode(std::string_view text, std::span<char> dst, bool vectorised) {
  Decoding d{text.data(), text.data() + text.size(), dst.data(), dst.data() + dst.size()};
  while (d.in != d.in_end && d.out != d.out_end) {
    if (d.aligned()) {
      if (vectorised) {
        decode_blocks_avx2(d);
      }
      decode_groups(d);
      if (d.in == d.in_end || d.out == d.out_end) {
        break;
      }
    }
    decode_one(d);
  }
  return static_cast<std::size_t>(d.out - dst.data());
}

}  // namespace

void BoundedEncoder::emit(char c) {
  if (written_ < dst_.size()) {
    dst_[written_++] = c;
  }
}

void BoundedEncoder::emit_group(unsigned char a, unsigned char b, unsigned char c) {
  const std::uint32_t group = (std::uint32_t{a} << 16) | (std::uint32_t{b} << 8) | c;
  emit(kAlphabet[(group >> 18) & 0x3F]);
  emit(kAlphabet[(group >> 12) & 0x3F]);
  emit(kAlphabet[(group >> 6) & 0x3F]);
  emit(kAlphabet[group & 0x3F]);
}

void BoundedEncoder::put_one(unsigned char byte) {
  if (pending_count_ < 2) {
    pending_[pending_count_++] = byte;
    return;
  }
  emit_group(pending_[0], pending_[1], byte);
  pending_count_ = 0;
}

void BoundedEncoder::put(std::string_view bytes) {
  const auto* next = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* const end = next + bytes.size();
  while (next != end && pending_count_ != 0 && !full()) {
    put_one(*next++);
  }
  // Whole groups while their four characters fit.
  char* out = dst_.data() + written_;
  const std::size_t groups = std::min(static_cast<std::size_t>(end - next) / 3, (dst_.size() - written_) / 4);
  for (std::size_t i = 0; i < groups; ++i, next += 3, out += 4) {
    const std::uint32_t group = (std::uint32_t{next[0]} << 16) | (std::uint32_t{next[1]} << 8) | next[2];
    out[0] = kAlphabet[group >> 18];
    out[1] = kAlphabet[(group >> 12) & 0x3F];
    out[2] = kAlphabet[(group >> 6) & 0x3F];
    out[3] = kAlphabet[group & 0x3F];
  }
  written_ += groups * 4;
  while (next != end && !full()) {
    put_one(*next++);
  }
}

void BoundedEncoder::put_zeros(std::size_t count) {
  static constexpr std::array<char, std::size_t{3} * 256> kZeros{};
  while (count > 0 && !full()) {
    const std::size_t chunk = count < kZeros.size() ? count : kZeros.size();
    put(std::string_view(kZeros.data(), chunk));
    count -= chunk;
  }
}

std::size_t BoundedEncoder::finish() {
  if (pending_count_ > 0) {
    const unsigned char second = pending_count_ == 2 ? pending_[1] : 0;
    const std::uint32_t group = (std::uint32_t{pending_[0]} << 16) | (std::uint32_t{second} << 8);
    emit(kAlphabet[(group >> 18) & 0x3F]);
    emit(kAlphabet[(group >> 12) & 0x3F]);
    emit(pending_count_ == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=');
    emit('=');
    pending_count_ = 0;
  }
  return written_;
}

std::string encode(std::string_view bytes) {
  std::string text(encoded_size(bytes.size()), '\0');
  BoundedEncoder encoder(text);
  encoder.put(bytes);
  encoder.finish();
  return text;
}

std::size_t decode_into(std::string_view text, std::span<char> dst) {
  return decode(text, dst, has_avx2());
}

std::size_t decode_into_portably(std::string_view text, std::span<char> dst) {
  return decode(text, dst, false);
}

bool decodes_vectorised() {
  return has_avx2();
}

std::string fault(std::string_view text) {
  std::size_t sextets = 0;
  std::size_t padding = 0;
  for (std::size_t at = 0; at < text.size(); ++at) {
    const char c = text[at];
    const bool in_alphabet =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (in_alphabet && padding == 0) {
      ++sextets;
      continue;
    }
    if (c == '=' || c == '\r' || c == '\n' || c == ' ' || c == '\t') {
      padding += c == '=' ? 1 : 0;
      continue;
    }
    const auto byte = static_cast<unsigned char>(c);
    char shown[48];
    std::snprintf(shown, sizeof shown, "byte 0x%02X", byte);
    std::string text_fault = shown;
    if (byte >= 0x20 && byte < 0x7F) {
      text_fault.append(" ('").append(1, c).append("')");
    }
    return text_fault + " at position " + std::to_string(at + 1) +
           (in_alphabet ? " follows the padding" : " is not base64");
  }
  if (sextets % 4 == 1) {
    return "its length is no whole number of base64 groups: one character is left over";
  }
  return {};
}

std::string decode(std::string_view text) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  bytes.resize(decode_into(text, bytes));
  return bytes;
}

}  // namespace orvelapi::runtime::base64
