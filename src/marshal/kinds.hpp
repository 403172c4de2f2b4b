#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvelapi::marshal {

// How one export argument is passed.
enum class ArgKind : std::uint8_t {
  buf,        // char*: a scratch buffer holding the argument's bytes
  int32,      // std::int32_t by value
  int32_ref,  // std::int32_t*, read back after the call
  int16,      // std::int16_t by value (low 16 bits)
  int16_ref,  // std::int16_t*, read back and sign-extended
};

constexpr bool is_buffer(ArgKind kind) {
  return kind == ArgKind::buf;
}

// What the export returns.
enum class ResultKind : std::uint8_t {
  number,  // std::int32_t
  text,    // const char*, owned by the vendor library
  none,    // void
};

// Where an argument's value comes from.
enum class Source : std::uint8_t {
  field_text,     // fN: the field's bytes
  field_number,   // fN:n: the field read as a number
  field_left,     // Left(fN, k): the field's first k bytes
  field_trimmed,  // Trim(fN): the field without blanks around it
  space,          // space(n): n bytes of room, nothing in them
  field_length,   // len(fN): the number of bytes of the field
  constant,       // a number written in the row
  nil,            // nil: 0
};

struct Arg {
  ArgKind kind = ArgKind::buf;
  Source source = Source::field_text;
  int field = 0;                // request field number, from 3; 0 when no field is read
  std::size_t left = 0;         // k of Left(fN, k)
  std::size_t min_room = 0;     // room of space(n), least room of size(…, n)
  std::int32_t constant = 0;    // value of a constant
  std::string_view log_name{};  // stem of a buffer's log checkpoints
};

enum class ReplyPart : std::uint8_t {
  result,          // ret: the result number as trimmed text
  trimmed_result,  // trim(ret): the result text trimmed
  literal,         // "text"
  delimiter,       // D
  end_marker,      // F
  out,             // out(fN): the buffer's bytes after the call
  num,             // num(fN): the argument's number after the call
  enc,             // enc(fN): the buffer's base64 text after the call
  piece,           // piece(ref, start, count): part of the trimmed buffer
};

struct ReplyItem {
  ReplyPart part = ReplyPart::delimiter;
  int argument = -1;           // index into the row's arguments
  std::string_view literal{};  // the text of a literal
  std::size_t start = 0;       // piece: 1-based first character
  std::size_t count = 0;       // piece: at most this many characters
};

}  // namespace orvelapi::marshal
