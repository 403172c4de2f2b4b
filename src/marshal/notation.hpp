#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "marshal/kinds.hpp"

// Compile-time reading of the vendor tables' notation, so a table row reads
// like the vendor's documentation and a malformed row does not compile:
//   arguments  "f3 buf, f4:n int*, Left(f11, 2) buf" or "none",
//              "space(550) buf", "size(Trim(f7), 20000) buf", "len(f3) int",
//              "nil int", "1 int", optionally "; result text" or "; result void"
//   log names  "CCNPJ, CNOME" (one per buf argument, in order)
//   reply      "ret D out(f3) D num(f4) F", "trim(ret) F",
//              "\"1\" D out(7th) D piece(4th, 5, 15) D enc(f8) F"
namespace orvelapi::marshal::notation {

// A malformed row calls one of these while the compiler reads it. None is
// constexpr, so the build stops with a message that names the fault.
namespace row_error {
inline void unknown_argument_kind() {}
inline void argument_needs_a_source_and_a_kind() {}
inline void field_reference_expected() {}
inline void arguments_start_at_field_3() {}
inline void number_expected() {}
inline void buffer_source_for_a_number_kind() {}
inline void number_source_for_a_buffer_kind() {}
inline void pointer_kind_needs_a_number_field() {}
inline void too_many_arguments() {}
inline void one_log_name_per_buffer() {}
inline void unknown_result_kind() {}
inline void unknown_reply_item() {}
inline void unterminated_literal() {}
inline void ordinal_expected() {}
inline void reply_names_no_argument() {}
inline void reply_names_no_buffer() {}
inline void reply_names_no_number() {}
inline void ret_of_a_text_result() {}
inline void ret_of_a_void_result() {}
inline void trimmed_ret_of_a_number_result() {}
inline void duplicate_request_name() {}
}  // namespace row_error

// The most arguments one export takes.
inline constexpr std::size_t kMaxArguments = 32;

template <std::size_t N>
struct Text {
  char text[N]{};
  consteval Text(const char (&source)[N]) {  // NOLINT(google-explicit-constructor): used as a literal
    for (std::size_t i = 0; i < N; ++i) {
      text[i] = source[i];
    }
  }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

constexpr std::string_view trim(std::string_view text) {
  while (!text.empty() && text.front() == ' ') {
    text.remove_prefix(1);
  }
  while (!text.empty() && text.back() == ' ') {
    text.remove_suffix(1);
  }
  return text;
}

// Parts of `text` split at `separator`; separators inside parentheses or
// double quotes do not count. With a blank separator, runs of blanks count
// once and no part is empty.
constexpr std::size_t count_parts(std::string_view text, char separator) {
  text = trim(text);
  std::size_t count = 0;
  int depth = 0;
  bool quoted = false;
  bool in_part = false;
  for (const char c : text) {
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted) {
      depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    }
    const bool splits = c == separator && depth == 0 && !quoted;
    if (separator == ' ') {
      count += !splits && !in_part ? 1 : 0;
      in_part = !splits;
    } else {
      count += splits ? 1 : 0;
    }
  }
  if (separator != ' ' && !text.empty()) {
    ++count;
  }
  return count;
}

constexpr std::string_view part_at(std::string_view text, char separator, std::size_t index) {
  text = trim(text);
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  std::size_t current = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const bool end = i == text.size();
    if (!end) {
      if (text[i] == '"') {
        quoted = !quoted;
      } else if (!quoted) {
        depth += text[i] == '(' ? 1 : text[i] == ')' ? -1 : 0;
      }
    }
    if (end || (text[i] == separator && depth == 0 && !quoted)) {
      const std::string_view part = trim(text.substr(start, i - start));
      if (!part.empty() || separator != ' ') {
        if (current == index) {
          return part;
        }
        ++current;
      }
      start = i + 1;
    }
  }
  return {};
}

// Plain loops rather than std::string_view::find: GCC's sanitizer builds
// cannot evaluate the library's pointer tests at compile time.
constexpr std::size_t position_of(std::string_view text, char c) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == c) {
      return i;
    }
  }
  return std::string_view::npos;
}

constexpr std::size_t last_position_of(std::string_view text, char c) {
  for (std::size_t i = text.size(); i > 0; --i) {
    if (text[i - 1] == c) {
      return i - 1;
    }
  }
  return std::string_view::npos;
}

constexpr bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

constexpr std::size_t parse_count(std::string_view digits) {
  digits = trim(digits);
  if (digits.empty()) {
    row_error::number_expected();
  }
  std::size_t value = 0;
  for (const char c : digits) {
    if (!is_digit(c)) {
      row_error::number_expected();
    }
    value = value * 10 + static_cast<std::size_t>(c - '0');
  }
  return value;
}

constexpr std::int32_t parse_constant(std::string_view text) {
  const bool negative = text.starts_with('-');
  const auto magnitude = static_cast<std::int32_t>(parse_count(negative ? text.substr(1) : text));
  return negative ? -magnitude : magnitude;
}

// "f12" gives 12.
constexpr int parse_field(std::string_view token) {
  token = trim(token);
  if (token.size() < 2 || token.front() != 'f' || !is_digit(token[1])) {
    row_error::field_reference_expected();
  }
  const auto field = static_cast<int>(parse_count(token.substr(1)));
  if (field < 3) {
    row_error::arguments_start_at_field_3();
  }
  return field;
}

// The text inside "name(...)", or an empty view when `text` is no such call.
constexpr bool is_call(std::string_view text, std::string_view name) {
  return text.size() > name.size() + 1 && text.starts_with(name) && text[name.size()] == '(' && text.ends_with(')');
}
constexpr std::string_view call_inside(std::string_view text, std::string_view name) {
  return text.substr(name.size() + 1, text.size() - name.size() - 2);
}

constexpr ArgKind parse_kind(std::string_view token) {
  if (token == "buf") return ArgKind::buf;
  if (token == "int") return ArgKind::int32;
  if (token == "int*") return ArgKind::int32_ref;
  if (token == "short") return ArgKind::int16;
  if (token == "short*") return ArgKind::int16_ref;
  row_error::unknown_argument_kind();
  return ArgKind::buf;
}

// fN, Left(fN, k) or Trim(fN): the sources that carry a field's bytes.
constexpr Arg parse_bytes_source(std::string_view source) {
  Arg arg{};
  if (is_call(source, "Left")) {
    const std::string_view inside = call_inside(source, "Left");
    arg.source = Source::field_left;
    arg.field = parse_field(part_at(inside, ',', 0));
    arg.left = parse_count(part_at(inside, ',', 1));
  } else if (is_call(source, "Trim")) {
    arg.source = Source::field_trimmed;
    arg.field = parse_field(call_inside(source, "Trim"));
  } else {
    arg.source = Source::field_text;
    arg.field = parse_field(source);
  }
  return arg;
}

constexpr bool carries_bytes(Source source) {
  return source == Source::field_text || source == Source::field_left || source == Source::field_trimmed ||
         source == Source::space;
}

constexpr Arg parse_arg(std::string_view item) {
  const std::size_t blank = last_position_of(item, ' ');
  if (blank == std::string_view::npos) {
    row_error::argument_needs_a_source_and_a_kind();
    return {};
  }
  const ArgKind kind = parse_kind(item.substr(blank + 1));
  const std::string_view source = trim(item.substr(0, blank));
  Arg arg{};
  if (is_call(source, "size")) {
    const std::string_view inside = call_inside(source, "size");
    arg = parse_bytes_source(part_at(inside, ',', 0));
    arg.min_room = parse_count(part_at(inside, ',', 1));
  } else if (is_call(source, "space")) {
    arg.source = Source::space;
    arg.min_room = parse_count(call_inside(source, "space"));
  } else if (is_call(source, "len")) {
    arg.source = Source::field_length;
    arg.field = parse_field(call_inside(source, "len"));
  } else if (source == "nil") {
    arg.source = Source::nil;
  } else if (!source.empty() && (is_digit(source.front()) || source.front() == '-')) {
    arg.source = Source::constant;
    arg.constant = parse_constant(source);
  } else if (source.ends_with(":n")) {
    arg.source = Source::field_number;
    arg.field = parse_field(source.substr(0, source.size() - 2));
  } else {
    arg = parse_bytes_source(source);
  }
  arg.kind = kind;
  if (is_buffer(kind) && !carries_bytes(arg.source)) {
    row_error::number_source_for_a_buffer_kind();
  }
  if (!is_buffer(kind) && carries_bytes(arg.source)) {
    row_error::buffer_source_for_a_number_kind();
  }
  if ((kind == ArgKind::int32_ref || kind == ArgKind::int16_ref) && arg.source != Source::field_number) {
    row_error::pointer_kind_needs_a_number_field();
  }
  return arg;
}

// "f3 buf, f4 buf; result text" gives "f3 buf, f4 buf" and "text".
constexpr std::string_view argument_items(std::string_view arguments) {
  const std::size_t semicolon = position_of(arguments, ';');
  arguments = trim(arguments.substr(0, semicolon));
  return arguments == "none" ? std::string_view() : arguments;
}

constexpr ResultKind parse_result(std::string_view arguments) {
  const std::size_t semicolon = position_of(arguments, ';');
  if (semicolon == std::string_view::npos) {
    return ResultKind::number;
  }
  const std::string_view clause = trim(arguments.substr(semicolon + 1));
  if (clause == "result text") return ResultKind::text;
  if (clause == "result void") return ResultKind::none;
  if (clause == "result number") return ResultKind::number;
  row_error::unknown_result_kind();
  return ResultKind::number;
}

template <Text Arguments, Text LogNames>
struct ArgumentList {
  static constexpr std::string_view items = argument_items(Arguments.view());
  static constexpr std::size_t size = count_parts(items, ',');
  static constexpr ResultKind result = parse_result(Arguments.view());

  static constexpr std::array<Arg, size> args = [] {
    if (size > kMaxArguments) {
      row_error::too_many_arguments();
    }
    std::array<Arg, size> parsed{};
    std::size_t buffers = 0;
    for (std::size_t i = 0; i < size; ++i) {
      parsed[i] = parse_arg(part_at(items, ',', i));
      if (is_buffer(parsed[i].kind)) {
        parsed[i].log_name = part_at(LogNames.view(), ',', buffers++);
      }
    }
    if (buffers != count_parts(LogNames.view(), ',')) {
      row_error::one_log_name_per_buffer();
    }
    return parsed;
  }();

  static constexpr std::array<ArgKind, size> kinds = [] {
    std::array<ArgKind, size> result{};
    for (std::size_t i = 0; i < size; ++i) {
      result[i] = args[i].kind;
    }
    return result;
  }();
};

// "7th" gives argument index 6.
constexpr int parse_ordinal(std::string_view token) {
  std::size_t digits = 0;
  while (digits < token.size() && is_digit(token[digits])) {
    ++digits;
  }
  const std::string_view suffix = token.substr(digits);
  if (digits == 0) {
    row_error::ordinal_expected();
    return -1;
  }
  const std::size_t number = parse_count(token.substr(0, digits));
  const std::size_t last = number % 10;
  const bool teen = number % 100 >= 11 && number % 100 <= 13;
  const std::string_view expected = teen ? "th" : last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
  if (number == 0 || suffix != expected) {
    row_error::ordinal_expected();
  }
  return static_cast<int>(number) - 1;
}

// The argument that "fN" or "Nth" names, which must be a buffer or a number
// as `want_buffer` says.
template <std::size_t N>
constexpr int referenced_argument(const std::array<Arg, N>& args, std::string_view reference, bool want_buffer) {
  reference = trim(reference);
  int index = -1;
  if (reference.starts_with('f')) {
    const int field = parse_field(reference);
    for (std::size_t i = 0; i < N && index < 0; ++i) {
      const bool reads_field =
          args[i].field == field && (carries_bytes(args[i].source) || args[i].source == Source::field_number);
      if (reads_field && is_buffer(args[i].kind) == want_buffer) {
        index = static_cast<int>(i);
      }
    }
  } else {
    index = parse_ordinal(reference);
    if (index >= static_cast<int>(N)) {
      row_error::reply_names_no_argument();
      return -1;
    }
    if (index >= 0 && is_buffer(args[static_cast<std::size_t>(index)].kind) != want_buffer) {
      index = -1;
    }
  }
  if (index < 0) {
    if (want_buffer) {
      row_error::reply_names_no_buffer();
    } else {
      row_error::reply_names_no_number();
    }
  }
  return index;
}

template <std::size_t N>
constexpr ReplyItem parse_reply_item(std::string_view token, const std::array<Arg, N>& args, ResultKind result) {
  if (token == "ret") {
    if (result == ResultKind::text) row_error::ret_of_a_text_result();
    if (result == ResultKind::none) row_error::ret_of_a_void_result();
    return {ReplyPart::result};
  }
  if (token == "trim(ret)") {
    if (result == ResultKind::number) row_error::trimmed_ret_of_a_number_result();
    if (result == ResultKind::none) row_error::ret_of_a_void_result();
    return {ReplyPart::trimmed_result};
  }
  if (token == "D") return {ReplyPart::delimiter};
  if (token == "F") return {ReplyPart::end_marker};
  if (token.starts_with('"')) {
    if (token.size() < 2 || !token.ends_with('"')) {
      row_error::unterminated_literal();
      return {};
    }
    return {ReplyPart::literal, -1, token.substr(1, token.size() - 2)};
  }
  if (is_call(token, "out")) return {ReplyPart::out, referenced_argument(args, call_inside(token, "out"), true)};
  if (is_call(token, "enc")) return {ReplyPart::enc, referenced_argument(args, call_inside(token, "enc"), true)};
  if (is_call(token, "num")) return {ReplyPart::num, referenced_argument(args, call_inside(token, "num"), false)};
  if (is_call(token, "piece")) {
    const std::string_view inside = call_inside(token, "piece");
    return {ReplyPart::piece,
            referenced_argument(args, part_at(inside, ',', 0), true),
            {},
            parse_count(part_at(inside, ',', 1)),
            parse_count(part_at(inside, ',', 2))};
  }
  row_error::unknown_reply_item();
  return {};
}

template <Text Arguments, Text LogNames, Text Reply>
struct ReplyLayout {
  static constexpr std::size_t size = count_parts(Reply.view(), ' ');
  static constexpr std::array<ReplyItem, size> items = [] {
    using List = ArgumentList<Arguments, LogNames>;
    std::array<ReplyItem, size> parsed{};
    for (std::size_t i = 0; i < size; ++i) {
      parsed[i] = parse_reply_item(part_at(Reply.view(), ' ', i), List::args, List::result);
    }
    return parsed;
  }();
};

}  // namespace orvelapi::marshal::notation
