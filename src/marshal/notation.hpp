#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "marshal/kinds.hpp"

// Compile-time reading of the vendor tables' notation, so a table row reads
// like the vendor's documentation and a malformed row does not compile:
//   arguments  "f3 buf, f4:n int*, Left(f11, 2) buf" or "none"
//   log names  "CCNPJ, CNOME" (one per buf argument, in order)
//   reply      "ret D out(f3) D num(f4) F"
namespace orvelapi::marshal::notation {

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

// Items of a comma-separated list; commas inside parentheses do not count.
constexpr std::size_t count_items(std::string_view list) {
  list = trim(list);
  if (list.empty() || list == "none") {
    return 0;
  }
  std::size_t count = 1;
  int depth = 0;
  for (const char c : list) {
    depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    count += c == ',' && depth == 0 ? 1 : 0;
  }
  return count;
}

constexpr std::string_view item_at(std::string_view list, std::size_t index) {
  list = trim(list);
  int depth = 0;
  std::size_t start = 0;
  std::size_t current = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size()) {
      depth += list[i] == '(' ? 1 : list[i] == ')' ? -1 : 0;
    }
    if (i == list.size() || (list[i] == ',' && depth == 0)) {
      if (current == index) {
        return trim(list.substr(start, i - start));
      }
      ++current;
      start = i + 1;
    }
  }
  throw "list item out of range";
}

constexpr int parse_number(std::string_view digits) {
  if (digits.empty()) {
    throw "number expected";
  }
  int value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') {
      throw "digit expected";
    }
    value = value * 10 + (c - '0');
  }
  return value;
}

// "f12" gives 12.
constexpr int parse_field(std::string_view token) {
  if (token.size() < 2 || token.front() != 'f') {
    throw "field reference fN expected";
  }
  const int field = parse_number(token.substr(1));
  if (field < 3) {
    throw "arguments come from field 3 onward";
  }
  return field;
}

constexpr ArgKind parse_kind(std::string_view token) {
  if (token == "buf") return ArgKind::buf;
  if (token == "int") return ArgKind::int32;
  if (token == "int*") return ArgKind::int32_ref;
  if (token == "short") return ArgKind::int16;
  if (token == "short*") return ArgKind::int16_ref;
  throw "unknown argument kind";
}

constexpr Arg parse_arg(std::string_view item) {
  const std::size_t space = item.rfind(' ');
  if (space == std::string_view::npos) {
    throw "argument needs a source and a kind";
  }
  Arg arg{};
  arg.kind = parse_kind(item.substr(space + 1));
  const std::string_view source = trim(item.substr(0, space));
  const bool numeric = arg.kind != ArgKind::buf;
  if (source.starts_with("Left(") && source.ends_with(")")) {
    const std::string_view inner = source.substr(5, source.size() - 6);
    arg.source = Source::field_left;
    arg.field = parse_field(item_at(inner, 0));
    arg.length = parse_number(item_at(inner, 1));
  } else if (source.ends_with(":n")) {
    arg.source = Source::field_number;
    arg.field = parse_field(source.substr(0, source.size() - 2));
  } else {
    arg.source = Source::field_text;
    arg.field = parse_field(source);
  }
  if (numeric != (arg.source == Source::field_number)) {
    throw "numbers come from fN:n fields, buffers from text fields";
  }
  return arg;
}

template <Text Arguments, Text LogNames>
struct ArgumentList {
  static constexpr std::size_t size = count_items(Arguments.view());

  static constexpr std::array<Arg, size> args = [] {
    std::array<Arg, size> parsed{};
    std::size_t buffers = 0;
    for (std::size_t i = 0; i < size; ++i) {
      parsed[i] = parse_arg(item_at(Arguments.view(), i));
      if (parsed[i].kind == ArgKind::buf) {
        parsed[i].log_name = item_at(LogNames.view(), buffers++);
      }
    }
    if (buffers != count_items(LogNames.view())) {
      throw "one log name per buf argument";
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

constexpr std::size_t count_tokens(std::string_view text) {
  std::size_t count = 0;
  bool in_token = false;
  for (const char c : text) {
    if (c != ' ' && !in_token) {
      ++count;
    }
    in_token = c != ' ';
  }
  return count;
}

constexpr std::string_view token_at(std::string_view text, std::size_t index) {
  std::size_t current = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') {
      ++i;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') {
      ++i;
    }
    if (start < i && current++ == index) {
      return text.substr(start, i - start);
    }
  }
  throw "reply item out of range";
}

template <std::size_t N>
constexpr int argument_of_field(const std::array<Arg, N>& args, int field, bool want_buffer) {
  for (std::size_t i = 0; i < N; ++i) {
    if (args[i].field == field && (args[i].kind == ArgKind::buf) == want_buffer) {
      return static_cast<int>(i);
    }
  }
  throw "reply names a field that is no argument of that kind";
}

template <std::size_t N>
constexpr ReplyItem parse_reply_item(std::string_view token, const std::array<Arg, N>& args) {
  if (token == "ret") return {ReplyPart::result, -1};
  if (token == "trim(ret)") return {ReplyPart::trimmed_result, -1};
  if (token == "D") return {ReplyPart::delimiter, -1};
  if (token == "F") return {ReplyPart::end_marker, -1};
  if (token.size() > 5 && token.ends_with(")")) {
    const std::string_view field = token.substr(4, token.size() - 5);
    if (token.starts_with("out(")) return {ReplyPart::out, argument_of_field(args, parse_field(field), true)};
    if (token.starts_with("enc(")) return {ReplyPart::enc, argument_of_field(args, parse_field(field), true)};
    if (token.starts_with("num(")) return {ReplyPart::num, argument_of_field(args, parse_field(field), false)};
  }
  throw "unknown reply item";
}

template <Text Arguments, Text LogNames, Text Reply>
struct ReplyLayout {
  static constexpr std::size_t size = count_tokens(Reply.view());
  static constexpr std::array<ReplyItem, size> items = [] {
    std::array<ReplyItem, size> parsed{};
    for (std::size_t i = 0; i < size; ++i) {
      parsed[i] = parse_reply_item(token_at(Reply.view(), i), ArgumentList<Arguments, LogNames>::args);
    }
    return parsed;
  }();
};

}  // namespace orvelapi::marshal::notation
