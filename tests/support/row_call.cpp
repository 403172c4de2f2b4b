#include "row_call.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace row_call {
namespace {

using row_cases::Item;
using row_cases::Kind;
using row_cases::Result;
using row_cases::Source;

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && is_blank(text[begin])) {
    ++begin;
  }
  while (end > begin && is_blank(text[end - 1])) {
    --end;
  }
  return text.substr(begin, end - begin);
}

std::string mark(int variant) {
  return variant != 0 ? " v" + std::to_string(variant) : std::string();
}

bool is_short(Kind kind) {
  return kind == Kind::int16 || kind == Kind::int16_ref;
}

// Distinct request values: texts of differing lengths, numbers with a
// fraction so that truncation shows, blanks around a field that is trimmed.
// The 32-bit kinds read numbers that do not fit in 16 bits (every other one
// negative) and the 16-bit kinds negative numbers, so that an argument passed
// with another width than its export takes shows as a wrong value.
std::string text_value(int field, int variant) {
  return "value of field " + std::to_string(field) + mark(variant) +
         std::string(static_cast<std::size_t>(field % 4), '.');
}
std::string number_text(const row_cases::Argument& argument, int variant) {
  const int magnitude = argument.field * 10 + variant * 100;
  if (is_short(argument.kind)) {
    return "-" + std::to_string(1000 + magnitude) + ".75";
  }
  return (argument.field % 2 == 0 ? "-" : "") + std::to_string(70000 + magnitude) + ".75";
}

// What an export of `kind` receives for the request's number `text`:
// truncated toward zero, and for a 16-bit kind its low 16 bits.
std::string machine_number(const std::string& text, Kind kind) {
  const auto truncated = static_cast<std::int32_t>(std::stod(text));
  return std::to_string(is_short(kind) ? static_cast<std::int16_t>(truncated) : truncated);
}

// What the export stores through a pointer: beyond 16 bits for an int*, a
// negative number for a short*, each the argument's own.
std::int32_t stored_number(Kind kind, int position, int variant) {
  const int own = 500 + position + 100 * variant;
  return kind == Kind::int16_ref ? -own : 100000 + own;
}

// `count` bytes that differ with `seed` and along the text: any byte but a
// zero, a blank or '<', so that they neither end a buffer's text, nor get
// trimmed, nor make a field delimiter.
std::string filler(std::size_t count, std::uint32_t seed) {
  std::string bytes(count, '\0');
  std::uint32_t state = seed * 2654435761U + 1U;
  for (char& byte : bytes) {
    state = state * 1664525U + 1013904223U;
    const auto value = static_cast<unsigned char>(0x21U + (state >> 24U) % 0xDFU);
    byte = static_cast<char>(value == '<' ? '>' : value);
  }
  return bytes;
}

std::size_t base64_size(std::size_t bytes) {
  return (bytes + 2) / 3 * 4;
}

// What one argument holds and shows on its way through the call.
struct Expected {
  std::string bytes;        // what the buffer holds before the call
  std::size_t room = 0;     // the buffer's capacity
  std::string written;      // what the stand-in writes into the buffer
  std::string number_text;  // num() after the call
  std::string machine;      // the stand-in's record of the argument
  std::int32_t stored = 0;  // what the stand-in stores through a pointer
};

}  // namespace

harness::Bridge bridge_for(const row_cases::Library& library) {
  if (!library.test_only) {
    return harness::Bridge(harness::orvelapi_path(harness::executable_directory(), "orvelapi"));
  }
  // The test copy's own vendor host lives in a folder of its own, beside a
  // copy of it: a host serves only the orvelapi of its own build.
  const char* isolate = std::getenv("ORVELAPI_ISOLATE");
  const bool in_host = isolate != nullptr && *isolate != '\0';
  return harness::Bridge(harness::orvelapi_path(
      in_host ? harness::executable_directory() / "probe_host" : harness::executable_directory(), "orvelapi_probe"));
}

std::string buffer_record(const std::string& bytes, std::size_t room) {
  std::string raw = bytes.substr(0, room);
  if (raw.size() < room) {
    raw += '\0';
    raw += std::string(room - raw.size(), '\xFF');
  }
  raw += '\0';  // the guard behind the room
  return "buf " + harness::hex(raw.substr(0, raw.find('\0'))) + " " + harness::hex(raw);
}

RowCall prepare(const row_cases::Library& library, const row_cases::Row& row, const std::string& request,
                const harness::Standin& standin, int variant, std::size_t padding) {
  // The request: every field the row reads holds a value of its own, and one
  // more field follows that nobody reads.
  int last_field = 2;
  for (const auto& argument : row.arguments) {
    last_field = std::max(last_field, argument.field);
  }
  std::vector<std::string> fields = {library.code, request};
  for (int field = 3; field <= last_field; ++field) {
    fields.push_back(text_value(field, variant));
  }
  for (const auto& argument : row.arguments) {
    std::string& field = fields[static_cast<std::size_t>(std::max(argument.field, 1) - 1)];
    if (argument.source == Source::field_number) {
      field = number_text(argument, variant);
    } else if (argument.source == Source::field_left) {
      field = "SEVENXY";
    } else if (argument.source == Source::field_trimmed) {
      field = " \t trimmed " + text_value(argument.field, variant) + " \r\n";
    }
  }
  fields.push_back("an extra field nobody reads");
  if (padding > 0) {
    std::vector<int> loaded;  // the fields that buffers are loaded from, and no number
    for (const auto& argument : row.arguments) {
      if (argument.kind == Kind::buf &&
          (argument.source == Source::field_text || argument.source == Source::field_trimmed) &&
          std::find(loaded.begin(), loaded.end(), argument.field) == loaded.end()) {
        loaded.push_back(argument.field);
      }
    }
    for (const auto& argument : row.arguments) {
      if (argument.source == Source::field_number) {
        loaded.erase(std::remove(loaded.begin(), loaded.end(), argument.field), loaded.end());
      }
    }
    if (loaded.empty()) {
      fields.back() += filler(padding, static_cast<std::uint32_t>(variant));
    }
    for (const int field : loaded) {
      // Inside the blanks of a field that is trimmed.
      std::string& text = fields[static_cast<std::size_t>(field - 1)];
      const std::size_t end = text.find_last_not_of(" \t\r\n") + 1;
      text.insert(end, filler(padding / loaded.size(), static_cast<std::uint32_t>(field * 1000 + variant)));
    }
  }

  std::vector<Expected> expected(row.arguments.size());
  std::vector<std::string> expected_call = {row.export_name};
  std::vector<std::string> expected_log = {row.export_name};
  for (std::size_t i = 0; i < row.arguments.size(); ++i) {
    const auto& argument = row.arguments[i];
    Expected& arg = expected[i];
    const int position = static_cast<int>(i) + 1;
    const std::string field = argument.field > 0 ? fields[static_cast<std::size_t>(argument.field - 1)] : std::string();
    switch (argument.source) {
      case Source::field_text:
        arg.bytes = field;
        break;
      case Source::field_left:
        arg.bytes = field.substr(0, static_cast<std::size_t>(argument.param));
        break;
      case Source::field_trimmed:
        arg.bytes = trimmed(field);
        break;
      case Source::space:
        break;
      case Source::field_number:
        arg.number_text = field;
        break;
      case Source::field_length:
        arg.number_text = std::to_string(field.size());
        break;
      case Source::constant:
        arg.number_text = std::to_string(argument.param);
        break;
      case Source::nil:
        arg.number_text = "0";
        break;
    }
    const auto room_given = static_cast<std::size_t>(argument.room);
    switch (argument.kind) {
      case Kind::buf: {
        arg.room = argument.source == Source::space ? room_given
                   : room_given > 0                 ? std::max(room_given, arg.bytes.size())
                                                    : base64_size(arg.bytes.size());
        standin.expect_capacity(position, static_cast<int>(arg.room));
        const std::string loaded = arg.bytes.substr(0, std::min(arg.bytes.find('\0'), arg.room));
        expected_call.push_back(buffer_record(arg.bytes, arg.room));
        const bool masked = std::any_of(library.masked.begin(), library.masked.end(),
                                        [&](const char* name) { return std::string(name) == argument.log_name; });
        expected_log.push_back(masked ? std::string(loaded.size(), '*') : loaded);
        if (arg.room > 0) {
          const std::string text = "  out " + std::to_string(row.position) + "." + std::to_string(position) +
                                   mark(variant) + " written by the export ";
          arg.written = text.substr(0, arg.room - 1);
          if (padding > 0) {
            arg.written += filler(arg.room - 1 - arg.written.size(), static_cast<std::uint32_t>(position + variant));
          }
          standin.write_buffer(position, arg.written + '\0');
        }
        break;
      }
      case Kind::int32:
        expected_call.push_back("int " + machine_number(arg.number_text, argument.kind));
        break;
      case Kind::int16:
        expected_call.push_back("short " + machine_number(arg.number_text, argument.kind));
        break;
      case Kind::int32_ref:
      case Kind::int16_ref:
        expected_call.push_back((argument.kind == Kind::int32_ref ? "int* " : "short* ") +
                                machine_number(arg.number_text, argument.kind));
        arg.stored = stored_number(argument.kind, position, variant);
        standin.store_number(position, arg.stored);
        arg.number_text = std::to_string(arg.stored);
        break;
    }
  }
  for (const auto& argument : row.arguments) {
    for (int step = 1; argument.kind == Kind::buf && step <= 7; ++step) {
      expected_log.push_back(std::string(argument.log_name) + "_" + std::to_string(step));
    }
  }

  const std::int32_t result = 1000 + row.position + 1000 * variant;
  const std::string text_result = "  answer " + std::to_string(row.position) + mark(variant) + " \t";
  if (row.result == Result::text) {
    standin.answer_text(text_result.c_str());
  } else {
    standin.answer_number(result);
  }
  if (row.result != Result::none) {
    expected_log.push_back("ret_obj_2");
  }

  std::string expected_reply;
  for (const auto& item : row.reply) {
    const Expected* arg = item.argument >= 0 ? &expected[static_cast<std::size_t>(item.argument)] : nullptr;
    switch (item.item) {
      case Item::ret:
        expected_reply += std::to_string(result);
        break;
      case Item::trimmed_ret:
        expected_reply += trimmed(text_result);
        break;
      case Item::literal:
        expected_reply += item.literal;
        break;
      case Item::delimiter:
        expected_reply += harness::kDelimiter;
        break;
      case Item::end_marker:
        expected_reply += harness::kEnd;
        break;
      case Item::out:
        expected_reply += arg->room > 0 ? arg->written : std::string();
        break;
      case Item::enc:
        expected_reply += harness::base64_encode(arg->written);
        break;
      case Item::num:
        expected_reply += arg->number_text;
        break;
      case Item::piece: {
        const std::string text = trimmed(arg->written);
        const auto start = std::min(static_cast<std::size_t>(item.start - 1), text.size());
        expected_reply += text.substr(start, static_cast<std::size_t>(item.count));
        break;
      }
    }
  }

  return {fields, expected_reply, expected_call, expected_log};
}

}  // namespace row_call
