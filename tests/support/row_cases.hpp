#pragma once

// The vendors' export lists as the rows files transcribe them (rows/*.rows),
// generated into C++ by rows/rows.py.

#include <ostream>
#include <vector>

namespace row_cases {

enum class Kind { buf, int32, int32_ref, int16, int16_ref };
enum class Source { field_text, field_number, field_left, field_trimmed, space, field_length, constant, nil };
enum class Result { number, text, none };
enum class Item { ret, trimmed_ret, literal, delimiter, end_marker, out, num, enc, piece };

struct Argument {
  Kind kind;
  Source source;
  int field;  // 0 when no field is read
  int param;  // k of Left(fN, k); a constant's value
  int room;   // n of space(n) and size(…, n)
  const char* log_name;
};

struct ReplyItem {
  Item item;
  int argument;  // index into the row's arguments
  const char* literal;
  int start;
  int count;
};

struct Row {
  int position;
  std::vector<const char*> requests;
  const char* export_name;
  const char* dll;
  Result result;
  std::vector<Argument> arguments;
  std::vector<ReplyItem> reply;
};

struct Library {
  const char* name;
  const char* code;
  const char* dll;
  const char* not_found_prefix;
  const char* not_found_title;
  std::vector<const char*> masked;
  bool test_only;  // served only by the test copy of orvelapi
  std::vector<Row> rows;
};

const std::vector<Library>& libraries();

// Names a library in test listings.
inline void PrintTo(const Library* library, std::ostream* out) {
  *out << library->name;
}

}  // namespace row_cases
