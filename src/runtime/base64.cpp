#include "runtime/base64.hpp"

#include <array>
#include <cstdint>

namespace orvelapi::runtime::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr int kNotInAlphabet = -1;

constexpr std::array<int, 256> make_sextets() {
  std::array<int, 256> table{};
  table.fill(kNotInAlphabet);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}

constexpr std::array<int, 256> kSextets = make_sextets();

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

void BoundedEncoder::put(std::string_view bytes) {
  for (const char byte : bytes) {
    if (full()) {
      return;
    }
    if (pending_count_ < 2) {
      pending_[pending_count_++] = static_cast<unsigned char>(byte);
      continue;
    }
    emit_group(pending_[0], pending_[1], static_cast<unsigned char>(byte));
    pending_count_ = 0;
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
  std::size_t written = 0;
  std::uint32_t bits = 0;
  int bit_count = 0;
  for (const char c : text) {
    const int sextet = kSextets[static_cast<unsigned char>(c)];
    if (sextet == kNotInAlphabet) {
      continue;
    }
    bits = (bits << 6) | static_cast<std::uint32_t>(sextet);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      if (written == dst.size()) {
        return written;
      }
      dst[written++] = static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  return written;
}

std::string decode(std::string_view text) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  bytes.resize(decode_into(text, bytes));
  return bytes;
}

}  // namespace orvelapi::runtime::base64
