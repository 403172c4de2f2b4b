#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "marshal/kinds.hpp"

// Compile-time reading of the vendor tables' notation, so a table row reads
// like the vendor's documentation and a malformed row stops the build with
// one error that names the fault, the item and its place in the row:
//   arguments  "f3 buf, f4:n int*, Left(f11, 2) buf" or "none",
//              "space(550) buf", "size(Trim(f7), 20000) buf", "len(f3) int",
//              "nil int", "1 int", optionally "; result text" or "; result void"
//   log names  "CCNPJ, CNOME" (one per buf argument, in order)
//   reply      "ret D out(f3) D num(f4) F", "trim(ret) F",
//              "\"1\" D out(7th) D piece(4th, 5, 15) D enc(f8) F"
namespace orvelapi::marshal::notation {

namespace row_error {

// What can be wrong with a row or a table.
enum class Fault : std::uint8_t {
  none,
  unknown_argument_kind,
  argument_needs_a_source_and_a_kind,
  field_reference_expected,
  arguments_start_at_field_3,
  number_expected,
  buffer_source_for_a_number_kind,
  number_source_for_a_buffer_kind,
  pointer_kind_needs_a_number_field,
  too_many_arguments,
  one_log_name_per_buffer,
  unknown_result_kind,
  unknown_reply_item,
  unterminated_literal,
  ordinal_expected,
  reply_names_no_argument,
  reply_names_no_buffer,
  reply_names_no_number,
  ret_of_a_text_result,
  ret_of_a_void_result,
  trimmed_ret_of_a_number_result,
  duplicate_request_name,
  duplicate_library_code,
  reserved_library_code,
};

// Where a fault lies, in words: the item and its place in the row.
struct Where {
  char text[160]{};
};

// The first fault found, if any. Reading goes on after a fault with harmless
// values, so that nothing else fails to compile.
struct Finding {
  Fault fault = Fault::none;
  Where where{};
  bool placed = false;  // the item's place has been added

  constexpr bool found() const { return fault != Fault::none; }

  constexpr void add(std::string_view text) {
    std::size_t end = 0;
    while (end < sizeof where.text - 1 && where.text[end] != '\0') {
      ++end;
    }
    for (std::size_t i = 0; i < text.size() && end < sizeof where.text - 1; ++i) {
      where.text[end++] = text[i];
    }
  }
  constexpr void add_number(std::size_t number) {
    char digits[20]{};
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + number % 10);
      number /= 10;
    } while (number > 0);
    while (count > 0) {
      const char digit[1] = {digits[--count]};
      add(std::string_view(digit, 1));
    }
  }
  constexpr void quote(std::string_view text) {
    add("`");
    add(text);
    add("`");
  }

  // Notes `fault` unless one was found before: `what` names the token,
  // `token` quotes it.
  constexpr void note(Fault kind, std::string_view what, std::string_view token) {
    if (found()) {
      return;
    }
    fault = kind;
    add(what);
    if (!token.empty()) {
      add(" ");
      quote(token);
    }
  }
  // Says where the fault just noted lies: "argument 2" and its text.
  constexpr void place(std::string_view column, std::size_t number, std::string_view item) {
    if (!found() || placed) {
      return;
    }
    placed = true;
    add(where.text[0] == '\0' ? "" : " of ");
    add(column);
    add(" ");
    add_number(number);
    add(", ");
    quote(item);
  }
};

// Instantiated for a fault, it stops the build with one error, whose first
// line names the fault and where it lies:
//   In instantiation of 'struct ...row_error::Malformed<...Fault::unknown_argument_kind,
//                        ...Where{"the kind `bfu` of argument 1, `f3 bfu`"}>'
// The row or table that has the fault compiles on without it, so that no
// other error follows.
template <Fault F, Where W>
struct Malformed {
  static_assert(F == Fault::none, "a fault in a row, a table or the libraries' codes: named above, with where it lies");
};

}  // namespace row_error

using row_error::Fault;
using row_error::Finding;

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

constexpr std::size_t parse_count(std::string_view digits, Finding& finding) {
  digits = trim(digits);
  std::size_t value = 0;
  bool valid = !digits.empty();
  for (const char c : digits) {
    valid = valid && is_digit(c);
    value = is_digit(c) ? value * 10 + static_cast<std::size_t>(c - '0') : value;
  }
  if (!valid) {
    finding.note(Fault::number_expected, "the number", digits);
    return 0;
  }
  return value;
}

constexpr std::int32_t parse_constant(std::string_view text, Finding& finding) {
  const bool negative = text.starts_with('-');
  const auto magnitude = static_cast<std::int32_t>(parse_count(negative ? text.substr(1) : text, finding));
  return negative ? -magnitude : magnitude;
}

// "f12" gives 12.
constexpr int parse_field(std::string_view token, Finding& finding) {
  token = trim(token);
  if (token.size() < 2 || token.front() != 'f' || !is_digit(token[1])) {
    finding.note(Fault::field_reference_expected, "the field", token);
    return 3;
  }
  const auto field = static_cast<int>(parse_count(token.substr(1), finding));
  if (field < 3) {
    finding.note(Fault::arguments_start_at_field_3, "the field", token);
    return 3;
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

constexpr ArgKind parse_kind(std::string_view token, Finding& finding) {
  if (token == "buf") return ArgKind::buf;
  if (token == "int") return ArgKind::int32;
  if (token == "int*") return ArgKind::int32_ref;
  if (token == "short") return ArgKind::int16;
  if (token == "short*") return ArgKind::int16_ref;
  finding.note(Fault::unknown_argument_kind, "the kind", token);
  return ArgKind::int32;
}

// fN, Left(fN, k) or Trim(fN): the sources that carry a field's bytes.
constexpr Arg parse_bytes_source(std::string_view source, Finding& finding) {
  Arg arg{};
  if (is_call(source, "Left")) {
    const std::string_view inside = call_inside(source, "Left");
    arg.source = Source::field_left;
    arg.field = parse_field(part_at(inside, ',', 0), finding);
    arg.left = parse_count(part_at(inside, ',', 1), finding);
  } else if (is_call(source, "Trim")) {
    arg.source = Source::field_trimmed;
    arg.field = parse_field(call_inside(source, "Trim"), finding);
  } else {
    arg.source = Source::field_text;
    arg.field = parse_field(source, finding);
  }
  return arg;
}

constexpr bool carries_bytes(Source source) {
  return source == Source::field_text || source == Source::field_left || source == Source::field_trimmed ||
         source == Source::space;
}

constexpr Arg parse_arg(std::string_view item, Finding& finding) {
  const std::size_t blank = last_position_of(item, ' ');
  if (blank == std::string_view::npos) {
    finding.note(Fault::argument_needs_a_source_and_a_kind, "", "");
    return {ArgKind::int32, Source::nil};
  }
  const ArgKind kind = parse_kind(item.substr(blank + 1), finding);
  const std::string_view source = trim(item.substr(0, blank));
  Arg arg{};
  if (is_call(source, "size")) {
    const std::string_view inside = call_inside(source, "size");
    arg = parse_bytes_source(part_at(inside, ',', 0), finding);
    arg.min_room = parse_count(part_at(inside, ',', 1), finding);
  } else if (is_call(source, "space")) {
    arg.source = Source::space;
    arg.min_room = parse_count(call_inside(source, "space"), finding);
  } else if (is_call(source, "len")) {
    arg.source = Source::field_length;
    arg.field = parse_field(call_inside(source, "len"), finding);
  } else if (source == "nil") {
    arg.source = Source::nil;
  } else if (!source.empty() && (is_digit(source.front()) || source.front() == '-')) {
    arg.source = Source::constant;
    arg.constant = parse_constant(source, finding);
  } else if (source.ends_with(":n")) {
    arg.source = Source::field_number;
    arg.field = parse_field(source.substr(0, source.size() - 2), finding);
  } else {
    arg = parse_bytes_source(source, finding);
  }
  arg.kind = kind;
  if (is_buffer(kind) && !carries_bytes(arg.source)) {
    finding.note(Fault::number_source_for_a_buffer_kind, "the source", source);
  }
  if (!is_buffer(kind) && carries_bytes(arg.source)) {
    finding.note(Fault::buffer_source_for_a_number_kind, "the source", source);
  }
  if ((kind == ArgKind::int32_ref || kind == ArgKind::int16_ref) && arg.source != Source::field_number) {
    finding.note(Fault::pointer_kind_needs_a_number_field, "the source", source);
  }
  return arg;
}

// "f3 buf, f4 buf; result text" gives "f3 buf, f4 buf" and "text".
constexpr std::string_view argument_items(std::string_view arguments) {
  const std::size_t semicolon = position_of(arguments, ';');
  arguments = trim(arguments.substr(0, semicolon));
  return arguments == "none" ? std::string_view() : arguments;
}

constexpr ResultKind parse_result(std::string_view arguments, Finding& finding) {
  const std::size_t semicolon = position_of(arguments, ';');
  if (semicolon == std::string_view::npos) {
    return ResultKind::number;
  }
  const std::string_view clause = trim(arguments.substr(semicolon + 1));
  if (clause == "result text") return ResultKind::text;
  if (clause == "result void") return ResultKind::none;
  if (clause == "result number") return ResultKind::number;
  finding.note(Fault::unknown_result_kind, "the result clause", clause);
  return ResultKind::number;
}

template <Text Arguments, Text LogNames>
struct ArgumentList {
  static constexpr std::string_view items = argument_items(Arguments.view());
  static constexpr std::size_t size = count_parts(items, ',');

  struct Parsed {
    std::array<Arg, size> args{};
    ResultKind result = ResultKind::number;
    Finding finding{};
  };

  static constexpr Parsed parsed = [] {
    Parsed list{};
    std::size_t buffers = 0;
    for (std::size_t i = 0; i < size; ++i) {
      const std::string_view item = part_at(items, ',', i);
      if (i == kMaxArguments) {
        list.finding.note(Fault::too_many_arguments, "", "");
        list.finding.place("argument", i + 1, item);
      }
      list.args[i] = parse_arg(item, list.finding);
      list.finding.place("argument", i + 1, item);
      if (is_buffer(list.args[i].kind)) {
        list.args[i].log_name = part_at(LogNames.view(), ',', buffers++);
      }
    }
    list.result = parse_result(Arguments.view(), list.finding);
    const std::size_t names = count_parts(LogNames.view(), ',');
    if (buffers != names && !list.finding.found()) {
      list.finding.note(Fault::one_log_name_per_buffer, "the log names", LogNames.view());
      list.finding.add(": ");
      list.finding.add_number(names);
      list.finding.add(names == 1 ? " name for " : " names for ");
      list.finding.add_number(buffers);
      list.finding.add(buffers == 1 ? " buffer" : " buffers");
    }
    return list;
  }();

  static constexpr std::array<Arg, size> args = parsed.args;
  static constexpr ResultKind result = parsed.result;
  static constexpr Finding finding = parsed.finding;

  static constexpr std::array<ArgKind, size> kinds = [] {
    std::array<ArgKind, size> result{};
    for (std::size_t i = 0; i < size; ++i) {
      result[i] = args[i].kind;
    }
    return result;
  }();
};

// "7th" gives argument index 6.
constexpr int parse_ordinal(std::string_view token, Finding& finding) {
  std::size_t digits = 0;
  while (digits < token.size() && is_digit(token[digits])) {
    ++digits;
  }
  const std::string_view suffix = token.substr(digits);
  if (digits == 0) {
    finding.note(Fault::ordinal_expected, "the ordinal", token);
    return -1;
  }
  const std::size_t number = parse_count(token.substr(0, digits), finding);
  const std::size_t last = number % 10;
  const bool teen = number % 100 >= 11 && number % 100 <= 13;
  const std::string_view expected = teen ? "th" : last == 1 ? "st" : last == 2 ? "nd" : last == 3 ? "rd" : "th";
  if (number == 0 || suffix != expected) {
    finding.note(Fault::ordinal_expected, "the ordinal", token);
    return -1;
  }
  return static_cast<int>(number) - 1;
}

// The argument that "fN" or "Nth" names, which must be a buffer or a number
// as `want_buffer` says.
template <std::size_t N>
constexpr int referenced_argument(const std::array<Arg, N>& args, std::string_view reference, bool want_buffer,
                                  Finding& finding) {
  reference = trim(reference);
  int index = -1;
  if (reference.starts_with('f')) {
    const int field = parse_field(reference, finding);
    for (std::size_t i = 0; i < N && index < 0; ++i) {
      const bool reads_field =
          args[i].field == field && (carries_bytes(args[i].source) || args[i].source == Source::field_number);
      if (reads_field && is_buffer(args[i].kind) == want_buffer) {
        index = static_cast<int>(i);
      }
    }
  } else {
    index = parse_ordinal(reference, finding);
    if (index >= static_cast<int>(N)) {
      finding.note(Fault::reply_names_no_argument, "the argument", reference);
      return -1;
    }
    if (index >= 0 && is_buffer(args[static_cast<std::size_t>(index)].kind) != want_buffer) {
      index = -1;
    }
  }
  if (index < 0) {
    if (want_buffer) {
      finding.note(Fault::reply_names_no_buffer, "the buffer argument", reference);
    } else {
      finding.note(Fault::reply_names_no_number, "the number argument", reference);
    }
  }
  return index;
}

template <std::size_t N>
constexpr ReplyItem parse_reply_item(std::string_view token, const std::array<Arg, N>& args, ResultKind result,
                                     Finding& finding) {
  if (token == "ret") {
    if (result == ResultKind::text) finding.note(Fault::ret_of_a_text_result, "", "");
    if (result == ResultKind::none) finding.note(Fault::ret_of_a_void_result, "", "");
    return {ReplyPart::result};
  }
  if (token == "trim(ret)") {
    if (result == ResultKind::number) finding.note(Fault::trimmed_ret_of_a_number_result, "", "");
    if (result == ResultKind::none) finding.note(Fault::ret_of_a_void_result, "", "");
    return {ReplyPart::trimmed_result};
  }
  if (token == "D") return {ReplyPart::delimiter};
  if (token == "F") return {ReplyPart::end_marker};
  if (token.starts_with('"')) {
    if (token.size() < 2 || !token.ends_with('"')) {
      finding.note(Fault::unterminated_literal, "", "");
      return {ReplyPart::delimiter};
    }
    return {ReplyPart::literal, -1, token.substr(1, token.size() - 2)};
  }
  if (is_call(token, "out")) {
    return {ReplyPart::out, referenced_argument(args, call_inside(token, "out"), true, finding)};
  }
  if (is_call(token, "enc")) {
    return {ReplyPart::enc, referenced_argument(args, call_inside(token, "enc"), true, finding)};
  }
  if (is_call(token, "num")) {
    return {ReplyPart::num, referenced_argument(args, call_inside(token, "num"), false, finding)};
  }
  if (is_call(token, "piece")) {
    const std::string_view inside = call_inside(token, "piece");
    return {ReplyPart::piece,
            referenced_argument(args, part_at(inside, ',', 0), true, finding),
            {},
            parse_count(part_at(inside, ',', 1), finding),
            parse_count(part_at(inside, ',', 2), finding)};
  }
  finding.note(Fault::unknown_reply_item, "", "");
  return {ReplyPart::delimiter};
}

template <Text Arguments, Text LogNames, Text Reply>
struct ReplyLayout {
  static constexpr std::size_t size = count_parts(Reply.view(), ' ');

  struct Parsed {
    std::array<ReplyItem, size> items{};
    Finding finding{};
  };

  static constexpr Parsed parsed = [] {
    using List = ArgumentList<Arguments, LogNames>;
    Parsed layout{};
    for (std::size_t i = 0; i < size; ++i) {
      const std::string_view token = part_at(Reply.view(), ' ', i);
      layout.items[i] = parse_reply_item(token, List::args, List::result, layout.finding);
      layout.finding.place("reply item", i + 1, token);
    }
    return layout;
  }();

  static constexpr std::array<ReplyItem, size> items = parsed.items;
  static constexpr Finding finding = parsed.finding;
};

// The first fault of a row: its arguments are read before its reply.
template <Text Arguments, Text LogNames, Text Reply>
constexpr Finding row_finding() {
  return ArgumentList<Arguments, LogNames>::finding.found() ? ArgumentList<Arguments, LogNames>::finding
                                                            : ReplyLayout<Arguments, LogNames, Reply>::finding;
}

}  // namespace orvelapi::marshal::notation
