#pragma once

#include <cstdint>
#include <string_view>

namespace orvelapi::marshal {

// How one export argument is passed.
enum class ArgKind : std::uint8_t {
  buf,        // char*: a scratch buffer holding the decoded field
  int32,      // std::int32_t by value
  int32_ref,  // std::int32_t*, read back after the call
  int16,      // std::int16_t by value (low 16 bits)
  int16_ref,  // std::int16_t*, read back and sign-extended
};

// What the export returns.
enum class ResultKind : std::uint8_t {
  number,  // std::int32_t
  text,    // const char*, owned by the vendor library
  none,    // void
};

// Where an argument's value comes from in the request.
enum class Source : std::uint8_t {
  field_text,    // fN: the field's bytes, carried as base64
  field_number,  // fN:n: the field read as a number
  field_left,    // Left(fN, k): the field's first k bytes, carried as base64
};

struct Arg {
  ArgKind kind;
  Source source;
  int field;                  // request field number, from 3
  int length;                 // k of Left(fN, k)
  std::string_view log_name;  // stem of a buffer's log checkpoints
};

enum class ReplyPart : std::uint8_t {
  result,          // ret: the result number as trimmed text
  trimmed_result,  // trim(ret): the result text trimmed
  delimiter,       // D
  end_marker,      // F
  out,             // out(fN): the buffer's bytes after the call
  num,             // num(fN): the argument's number after the call
  enc,             // enc(fN): the buffer's base64 text after the call
};

struct ReplyItem {
  ReplyPart part;
  int argument;  // index into the row's arguments, for out, num and enc
};

inline constexpr std::string_view kFieldDelimiter = "<@#DELIMIT#@>";
inline constexpr std::string_view kEndMarker = "<@#FIMSTR#@>";

}  // namespace orvelapi::marshal
