#include "reference.hpp"

#include <algorithm>
#include <set>

#include "marshal/protocol.hpp"
#include "runtime/reasons.hpp"
#include "text/base64.hpp"
#include "text/text.hpp"
#include "vendors/libraries.hpp"

namespace orvelapi::tools {
namespace {

using marshal::Arg;
using marshal::ArgKind;
using marshal::Library;
using marshal::ReplyItem;
using marshal::ReplyPart;
using marshal::ResultKind;
using marshal::Row;
using marshal::Source;

std::string code(std::string_view text) {
  return "`" + std::string(text) + "`";
}

std::string number(std::size_t value) {
  return std::to_string(value);
}

std::string c_type(ArgKind kind) {
  switch (kind) {
    case ArgKind::buf:
      return "char*";
    case ArgKind::int32:
      return "int";
    case ArgKind::int32_ref:
      return "int*";
    case ArgKind::int16:
      return "short";
    case ArgKind::int16_ref:
      return "short*";
  }
  return "?";
}

std::string result_type(ResultKind kind) {
  switch (kind) {
    case ResultKind::number:
      return "int";
    case ResultKind::text:
      return "const char*";
    case ResultKind::none:
      return "void";
  }
  return "?";
}

std::string_view dll_of(const Library& library, const Row& row) {
  return row.dll.empty() ? library.dll : row.dll;
}

bool is_masked(const Library& library, std::string_view log_name) {
  return std::find(library.masked_log_names.begin(), library.masked_log_names.end(), log_name) !=
         library.masked_log_names.end();
}

bool reads_field(const Arg& arg) {
  return arg.source != Source::space && arg.source != Source::constant && arg.source != Source::nil;
}

// The C declaration the export is called through.
std::string signature(const Row& row) {
  std::string text = result_type(row.result) + " " + std::string(row.export_name) + "(";
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    text += i > 0 ? ", " : "";
    text += c_type(row.args[i].kind);
    if (!row.args[i].log_name.empty()) {
      text += " " + std::string(row.args[i].log_name);
    }
  }
  return text + (row.args.empty() ? "void)" : ")");
}

// The request fields a row reads, in order, each once.
std::vector<int> fields_read(const Row& row) {
  std::set<int> fields;
  for (const Arg& arg : row.args) {
    if (reads_field(arg)) {
      fields.insert(arg.field);
    }
  }
  return {fields.begin(), fields.end()};
}

std::string field_list(const Row& row) {
  const std::vector<int> fields = fields_read(row);
  if (fields.empty()) {
    return "none";
  }
  std::string text;
  for (const int field : fields) {
    text += (text.empty() ? "" : ", ") + std::to_string(field);
  }
  return text;
}

// What the argument is passed, from where.
std::string passed_as(const Arg& arg) {
  const std::string field = "field " + std::to_string(arg.field);
  std::string bytes;
  switch (arg.source) {
    case Source::field_text:
      bytes = "the bytes of " + field;
      break;
    case Source::field_left:
      bytes = "the first " + number(arg.left) + " bytes of " + field;
      break;
    case Source::field_trimmed:
      bytes = "the bytes of " + field + " without blanks around them";
      break;
    case Source::space:
      return "an empty buffer (no field)";
    case Source::field_number:
      return arg.kind == ArgKind::int32_ref || arg.kind == ArgKind::int16_ref
                 ? "a pointer to " + field + " read as a number; the export may change it"
                 : field + " read as a number";
    case Source::field_length:
      return "the length of " + field + " in bytes";
    case Source::constant:
      return "always " + std::to_string(arg.constant) + " (no field)";
    case Source::nil:
      return "always 0 (no field)";
  }
  return bytes + ", then a zero byte";
}

std::string room_of(const Arg& arg) {
  if (arg.kind != ArgKind::buf) {
    return "";
  }
  if (arg.source == Source::space) {
    return number(arg.min_room) + " bytes";
  }
  if (arg.min_room > 0) {
    return "at least " + number(arg.min_room) + " bytes, more for a longer text";
  }
  return "its base64 length";
}

// The argument's kind, in words.
std::string kind_in_words(ArgKind kind) {
  switch (kind) {
    case ArgKind::buf:
      return "a text buffer";
    case ArgKind::int32:
      return "a 32-bit whole number";
    case ArgKind::int32_ref:
      return "a pointer to a 32-bit whole number";
    case ArgKind::int16:
      return "a 16-bit whole number";
    case ArgKind::int16_ref:
      return "a pointer to a 16-bit whole number";
  }
  return "?";
}

bool reply_carries(const Row& row, std::size_t argument) {
  return std::any_of(row.reply.begin(), row.reply.end(), [&](const ReplyItem& item) {
    return (item.part == ReplyPart::out || item.part == ReplyPart::enc || item.part == ReplyPart::num ||
            item.part == ReplyPart::piece) &&
           static_cast<std::size_t>(item.argument) == argument;
  });
}

// Which way the argument's value goes, in words.
std::string direction_of(const Row& row, std::size_t index) {
  const Arg& arg = row.args[index];
  const bool pointer = arg.kind == ArgKind::int32_ref || arg.kind == ArgKind::int16_ref;
  const bool returned = reply_carries(row, index);
  if (arg.kind == ArgKind::buf && arg.source == Source::space) {
    return returned ? "out: the export writes into it and the reply carries it"
                    : "out: what the export writes is not returned";
  }
  if (arg.kind == ArgKind::buf || pointer) {
    return returned ? "in and out: the export reads it, may change it, and the reply carries it after the call"
                    : "in: the export reads it; what it may write there is not returned";
  }
  return "in";
}

std::string log_of(const Library& library, const Arg& arg) {
  if (arg.kind != ArgKind::buf) {
    return "not logged";
  }
  return code(arg.log_name) + (is_masked(library, arg.log_name) ? ", as asterisks" : "");
}

std::string argument_name(const Row& row, int index) {
  const Arg& arg = row.args[static_cast<std::size_t>(index)];
  std::string name = "argument " + std::to_string(index + 1);
  if (reads_field(arg)) {
    name += " (field " + std::to_string(arg.field) + ")";
  }
  return name;
}

std::string reply_part(const Row& row, const ReplyItem& item) {
  switch (item.part) {
    case ReplyPart::result:
      return "the export's result, as a whole number";
    case ReplyPart::trimmed_result:
      return "the text the export returns, without blanks around it";
    case ReplyPart::literal:
      return "the text " + code(item.literal);
    case ReplyPart::out:
      return "the buffer of " + argument_name(row, item.argument) + " after the call, up to its first zero byte";
    case ReplyPart::enc:
      return "the buffer of " + argument_name(row, item.argument) +
             " after the call, up to its first zero byte, in base64";
    case ReplyPart::num: {
      const Arg& arg = row.args[static_cast<std::size_t>(item.argument)];
      const bool pointer = arg.kind == ArgKind::int32_ref || arg.kind == ArgKind::int16_ref;
      return pointer ? "the number the export left in " + argument_name(row, item.argument)
                     : "the number of " + argument_name(row, item.argument) + " as it was read from the request";
    }
    case ReplyPart::piece:
      return "characters " + number(item.start) + " to " + number(item.start + item.count - 1) + " of the buffer of " +
             argument_name(row, item.argument) + " after the call, once blanks around it are removed";
    case ReplyPart::delimiter:
    case ReplyPart::end_marker:
      break;
  }
  return "";
}

// The reply's items in order, as a numbered list; what stands between two
// delimiters is one item.
std::string reply_description(const Row& row) {
  std::vector<std::string> items(1);
  bool ends_with_marker = false;
  for (const ReplyItem& item : row.reply) {
    if (item.part == ReplyPart::delimiter) {
      items.emplace_back();
    } else if (item.part == ReplyPart::end_marker) {
      ends_with_marker = &item == &row.reply.back();
    } else {
      items.back() += (items.back().empty() ? "" : ", followed at once by ") + reply_part(row, item);
    }
  }
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    text += std::to_string(i + 1) + ". " + (items[i].empty() ? "nothing (an empty item)" : items[i]) + "\n";
  }
  text += "\n";
  text += ends_with_marker ? "The items are joined by the delimiter and closed by the end marker.\n"
                           : "**No end marker**: the reply ends with its last item.\n";
  return text;
}

// The reply in short, for the summary tables.
std::string reply_in_short(const Row& row) {
  std::string text;
  for (const ReplyItem& item : row.reply) {
    std::string part;
    switch (item.part) {
      case ReplyPart::result:
        part = "result";
        break;
      case ReplyPart::trimmed_result:
        part = "result text";
        break;
      case ReplyPart::literal:
        part = "\"" + std::string(item.literal) + "\"";
        break;
      case ReplyPart::delimiter:
        text += " \\|";
        continue;
      case ReplyPart::end_marker:
        text += " [end]";
        continue;
      case ReplyPart::out:
      case ReplyPart::enc:
      case ReplyPart::num:
      case ReplyPart::piece: {
        const Arg& arg = row.args[static_cast<std::size_t>(item.argument)];
        part = reads_field(arg) ? "f" + std::to_string(arg.field) : "arg " + std::to_string(item.argument + 1);
        part += item.part == ReplyPart::enc ? " (base64)" : item.part == ReplyPart::piece ? " (part)" : "";
        break;
      }
    }
    text += " " + part;
  }
  return text.empty() ? "nothing" : text.substr(1);
}

// GitHub's anchor of a heading that is one name in backticks.
std::string anchor(std::string_view name) {
  std::string text;
  for (const char c : name) {
    text += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return text;
}

std::vector<std::string_view> dlls_of(const Library& library) {
  std::vector<std::string_view> dlls{library.dll};
  for (const Row& row : library.rows) {
    if (!row.dll.empty() && std::find(dlls.begin(), dlls.end(), row.dll) == dlls.end()) {
      dlls.push_back(row.dll);
    }
  }
  return dlls;
}

std::string dll_list(const Library& library) {
  std::string text;
  for (const std::string_view dll : dlls_of(library)) {
    text += (text.empty() ? "" : ", ") + code(dll);
  }
  return text;
}

// Bytes as a reader sees them: printable ones as they are, others escaped,
// and a long text cut in the middle.
std::string readable(std::string_view bytes) {
  constexpr std::size_t kShown = 240;
  std::string text;
  for (const char c : bytes.substr(0, kShown)) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      text += "\\n";
    } else if (byte < 0x20 || byte == 0x7F) {
      constexpr std::string_view kHex = "0123456789ABCDEF";
      text += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
    } else {
      text += c;
    }
  }
  if (bytes.size() > kShown) {
    text += " ... (" + number(bytes.size()) + " bytes in all)";
  }
  return text;
}

std::string example_text(const Example& example) {
  std::string text = example.recorded ? "Example, recorded from " + example.device + ":\n\n"
                                      : "Example request (no virtual device models this function, so no reply is "
                                        "shown):\n\n";
  text += "```text\n";
  text += "request (base64)   " + readable(example.request) + "\n";
  text += "request (decoded)  " + readable(runtime::base64::decode(example.request)) + "\n";
  if (example.recorded) {
    text += "status             " + std::to_string(example.status) + "\n";
    text += "reply (base64)     " + readable(example.reply) + "\n";
    text += "reply (decoded)    " + readable(runtime::base64::decode(example.reply)) + "\n";
  }
  return text + "```\n";
}

// The page that holds the row at `position` of its library.
std::string page_file(const ServedLibrary& served, std::size_t position) {
  return std::string(served.name) + "-" + number(position / kRowsPerPage + 1) + ".md";
}

std::size_t page_count(const ServedLibrary& served) {
  return (served.library->rows.size() + kRowsPerPage - 1) / kRowsPerPage;
}

std::string library_page(const ServedLibrary& served) {
  const Library& library = *served.library;
  std::string text = "# Library " + std::string(library.code) + ": " + std::string(served.title) + "\n\n";
  text +=
      "Generated from the table orvelapi runs on; do not edit. [All libraries](index.md), and how to read "
      "these pages.\n\n";
  text += "- Library code (field 1): " + code(library.code) + "\n";
  text += "- Vendor DLL: " + dll_list(library) + "\n";
  text += "- A request name it does not serve: a message box titled " + code(library.not_found_title) +
          ", then status 1 and the reply " + code(library.not_found_prefix) +
          " followed by the name in upper case (no delimiter, no end marker).\n";
  if (!library.masked_log_names.empty()) {
    std::string masked;
    for (const std::string_view name : library.masked_log_names) {
      masked += (masked.empty() ? "" : ", ") + code(name);
    }
    text += "- Kept out of the log (written as asterisks): " + masked + "\n";
  }
  text += "\n" + library_summary(served) + "\nThe functions in pages of " + number(kRowsPerPage) + ":";
  for (std::size_t page = 0; page < page_count(served); ++page) {
    text += " [" + number(page + 1) + "](" + page_file(served, page * kRowsPerPage) + ")";
  }
  return text + ".\n";
}

// The rows from `first` on, up to a page's worth, with their examples.
std::string rows_page(const ServedLibrary& served, std::size_t first, const ExampleSource& examples) {
  const auto rows = served.library->rows;
  const std::size_t page = first / kRowsPerPage;
  const std::size_t last = std::min(first + kRowsPerPage, rows.size());
  std::string text = "# Library " + std::string(served.library->code) + ": " + std::string(served.title) + ", page " +
                     number(page + 1) + " of " + number(page_count(served)) + "\n\n";
  text += "[The library's functions](" + std::string(served.name) + ".md)";
  if (page > 0) {
    text += " · [previous page](" + page_file(served, first - kRowsPerPage) + ")";
  }
  if (last < rows.size()) {
    text += " · [next page](" + page_file(served, last) + ")";
  }
  text += " · [all libraries](index.md)\n\n";
  for (std::size_t position = first; position < last; ++position) {
    const std::optional<Example> example = examples ? examples(served, rows[position]) : std::nullopt;
    text += row_section(served, rows[position], example ? &*example : nullptr) + "\n";
  }
  return text;
}

std::string index_page(const std::vector<ServedLibrary>& libraries) {
  std::string text =
      "# Function reference\n\n"
      "Generated from the tables orvelapi runs on; do not edit. `orvelapi-call --list [CODE]` "
      "and `orvelapi-call --describe NAME` print the same from the orvelapi at hand. "
      "[The integrator's guide](../integrating.md) explains the call, the request and the reply.\n\n"
      "| Code | Library | Vendor DLL | Request names | Page |\n"
      "|---|---|---|---|---|\n";
  for (const ServedLibrary& served : libraries) {
    std::size_t names = 0;
    for (const Row& row : served.library->rows) {
      names += row.alias.empty() ? 1 : 2;
    }
    text += "| " + code(served.library->code) + " | " + std::string(served.title) + " | " + dll_list(*served.library) +
            " | " + number(names) + " | [" + std::string(served.name) + ".md](" + std::string(served.name) + ".md) |\n";
  }
  text += "| " + code(marshal::kVersionQuery) +
          " | orvelapi's version | none | any | answered by orvelapi: `1`, delimiter, the version, end marker |\n";
  text += "| " + code(marshal::kReceiptCodeQuery) +
          " | receipt printer code | none | any | answered by orvelapi: `1`, delimiter, `11`, end marker |\n";
  text += "| " + code(marshal::kLastReasonQuery) +
          " | the latest reason | none | any | answered by orvelapi: the reason of the calling thread's previous call, "
          "delimiter, its text, end marker ([reasons.md](reasons.md)) |\n";
  text +=
      "\nAny other code is served by no library: status 1, and the reply is the reply buffer as orvelapi prepares "
      "it, `outLen` zero bytes, base64-encoded and cut at `outLen`: the caller's buffer is filled with `A`, the "
      "base64 text of zero bytes (a `996` request then answers reason 151).\n\n"
      "## How to read a page\n\n"
      "A request is field 1 (the library code), field 2 (the request name, in any case), then the fields "
      "from 3 on that the row reads; fields it does not read may be left out or sent empty, and a field it "
      "reads but the request lacks fails the call (-8888). Each row says:\n\n"
      "- **Calls**: the C declaration of the export as orvelapi calls it, and the DLL it is bound in. "
      "Buffer arguments carry the name under which the log shows them.\n"
      "- **Arguments**: for each argument of the export, in order, its kind, which way its value goes "
      "(*in*: the export reads it; *out*: the export writes it; *in and out*: both), the field it comes "
      "from and how it is passed. A *text buffer* holds the field's bytes unchanged, then a zero byte; its *room* (how "
      "many "
      "bytes the export may write) is *its base64 length*, the length of its bytes' base64 text (4 for every 3 "
      "bytes, rounded up), unless the row sets one, so a "
      "query that fills a buffer needs a field as long as the answer (for example blanks). A number is "
      "read from the field like this: blanks, a sign, digits and a decimal part, anything after them ignored, "
      "no digits giving 0; it is passed truncated toward zero, and a number outside the 32-bit range is "
      "passed as -2147483648 (a `short` gets the low 16 bits of that). A pointer argument points to that "
      "number, and the value the export leaves there can come back in the reply.\n"
      "- **Log**: the name of a buffer's lines in the log (`ORVELAPI_LOG`); numbers are not logged. Names "
      "marked *as asterisks* are kept out of the log: only as many `*` as the buffer had bytes.\n"
      "- **Reply**: its items in order. Items are joined by the delimiter `<@#DELIMIT#@>`; the end marker "
      "`<@#FIMSTR#@>` closes the reply where the row says so.\n"
      "- **Example**: a request, in base64 as it is sent and decoded, and, where a virtual device models the "
      "function, the status and the reply it gave, recorded from it with its clock at "
      "05/01/2026 10:30:00. Long texts are cut in the middle of the page, and bytes that are not printable "
      "are shown as `\\xNN`.\n";
  return text;
}

// A text as a Markdown table cell or paragraph.
std::string escaped(std::string_view text) {
  std::string cell;
  for (const char c : text) {
    cell += c == '|' ? std::string("\\|") : std::string(1, c);
  }
  return cell;
}

std::string reasons_page() {
  std::string text =
      "# Reasons\n\n"
      "`orvelapi-call --explain CODE` prints the same.\n\n"
      "When a call does not do what it was asked, orvelapi keeps its reason: a number from this page and one line "
      "naming the cause and what it concerns (file, folder, export, field, exception code). The numbers are the same "
      "on Windows and Linux and never change meaning.\n\n"
      "- The request `996` (field 1; further fields are ignored) answers `<code>` delimiter `<text>` end marker "
      "about the calling thread's most recent call other than `996`, with status 1. `<code>` is `0` when that call "
      "did what it was asked. Each thread has its own: two tills in one program never see each other's reasons. "
      "The text is one line: control characters are written as `\\n`, `\\xNN`, a backslash as `\\\\`, "
      "and `<@#` as `<@ #`, so that it never holds the delimiter or the end marker.\n"
      "- The log (`ORVELAPI_LOG`) has a line `call failed: reason <code> (<title>): <text>` for a call that "
      "returned -8888, and `reason <code> (<title>): <text>` for one that returned 1 but did not do what it was "
      "asked.\n"
      "- `orvelapi-call` shows the reason of the call it made, with what to do.\n\n"
      "The message boxes, `SAIU PELO CATCH.....` and the statuses stay as they always were.\n\n"
      "| Code | Reason |\n|---|---|\n";
  for (const runtime::ReasonInfo& reason : runtime::reasons()) {
    const std::string number_text = std::to_string(runtime::code_of(reason.reason));
    text += "| [" + number_text + "](#reason-" + number_text + ") | " + escaped(reason.title) + " |\n";
  }
  for (const runtime::ReasonInfo& reason : runtime::reasons()) {
    const std::string number_text = std::to_string(runtime::code_of(reason.reason));
    text += "\n## Reason " + number_text + "\n\n**" + escaped(reason.title) + ".** " + escaped(reason.explanation) +
            "\n\n**What to do:** " + escaped(reason.action) + "\n";
  }
  return text;
}

}  // namespace

std::vector<ServedLibrary> served() {
  const auto libraries = vendors::served_libraries();
  const auto names = vendors::served_library_names();
  const auto titles = vendors::served_library_titles();
  std::vector<ServedLibrary> list;
  for (std::size_t i = 0; i < libraries.size(); ++i) {
    list.push_back({names[i], titles[i], libraries[i]});
  }
  return list;
}

std::string library_files(const Library& library) {
  std::string text;
  for (const std::string_view dll : dlls_of(library)) {
    text += (text.empty() ? "" : ",") + std::string(dll);
  }
  return text;
}

std::string library_summary(const ServedLibrary& served, bool links) {
  const Library& library = *served.library;
  std::string text = "| Request name | Fields read | Reply |\n|---|---|---|\n";
  for (std::size_t position = 0; position < library.rows.size(); ++position) {
    const Row& row = library.rows[position];
    text += links ? "| [" + code(row.request) + "](" + page_file(served, position) + "#" + anchor(row.request) + ")"
                  : "| " + code(row.request);
    if (!row.alias.empty()) {
      text += ", " + code(row.alias);
    }
    text += " | " + field_list(row) + " | " + reply_in_short(row) + " |\n";
  }
  return text;
}

std::string row_section(const ServedLibrary& served, const Row& row, const Example* example) {
  const Library& library = *served.library;
  std::string text = "## " + code(row.request) + "\n\n";
  if (!row.alias.empty()) {
    text += "Also answers to " + code(row.alias) + ".\n\n";
  }
  text += "Calls `" + signature(row) + "` in " + code(dll_of(library, row)) + ".\n\n";
  text += "Request: " + code(library.code) + ", " + code(row.request);
  const std::vector<int> fields = fields_read(row);
  if (!fields.empty()) {
    const int last = fields.back();
    for (int field = 3; field <= last; ++field) {
      const bool read = std::find(fields.begin(), fields.end(), field) != fields.end();
      text +=
          ", " + std::string(read ? "field " + std::to_string(field) : "(field " + std::to_string(field) + " unused)");
    }
  }
  text += ".\n\n";
  if (!row.args.empty()) {
    text += "Arguments:\n\n";
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      const Arg& arg = row.args[i];
      text += "- **Argument " + number(i + 1) + "**, `" + c_type(arg.kind) + "`: " + kind_in_words(arg.kind) + "; " +
              direction_of(row, i) + ". Passed: " + passed_as(arg) + ".";
      if (arg.kind == ArgKind::buf) {
        text += " Room: " + room_of(arg) + ".";
      }
      text += " Log: " + log_of(library, arg) + ".\n";
    }
    text += "\n";
  }
  text += "Reply:\n\n" + reply_description(row);
  if (example != nullptr) {
    text += "\n" + example_text(*example);
  }
  return text;
}

std::vector<Page> reference_pages(const std::vector<ServedLibrary>& libraries, const ExampleSource& examples) {
  std::vector<Page> pages{{"index.md", index_page(libraries)}, {"reasons.md", reasons_page()}};
  for (const ServedLibrary& served : libraries) {
    pages.push_back({std::string(served.name) + ".md", library_page(served)});
    for (std::size_t first = 0; first < served.library->rows.size(); first += kRowsPerPage) {
      pages.push_back({page_file(served, first), rows_page(served, first, examples)});
    }
  }
  return pages;
}

std::vector<std::string> example_fields(const Row& row, const std::vector<std::string>& given) {
  std::vector<std::string> fields;
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    const Arg& arg = row.args[i];
    if (!reads_field(arg) || arg.source == Source::field_length) {
      continue;
    }
    const auto at = static_cast<std::size_t>(arg.field - 3);
    if (fields.size() <= at) {
      fields.resize(at + 1);
    }
    if (at < given.size()) {
      fields[at] = given[at];
    } else if (arg.source == Source::field_number) {
      fields[at] = "0";
    } else if (fields[at].empty()) {
      fields[at] = reply_carries(row, i) ? std::string(10, '_') : "1";
    }
  }
  for (std::size_t at = fields.size(); at < given.size(); ++at) {
    fields.push_back(given[at]);
  }
  return fields;
}

int print_list(const std::vector<std::string>& codes, std::FILE* out) {
  const std::vector<ServedLibrary> libraries = served();
  for (const std::string& wanted : codes) {
    if (std::none_of(libraries.begin(), libraries.end(),
                     [&](const ServedLibrary& served) { return served.library->code == wanted; })) {
      std::fprintf(stderr, "orvelapi-call: no library has the code \"%s\"\n", wanted.c_str());
      return 2;
    }
  }
  bool first = true;
  for (const ServedLibrary& served : libraries) {
    if (!codes.empty() && std::find(codes.begin(), codes.end(), served.library->code) == codes.end()) {
      continue;
    }
    const std::string text = "# Library " + std::string(served.library->code) + ": " + std::string(served.title) +
                             " (" + dll_list(*served.library) + ")\n\n" + library_summary(served, false);
    std::string plain;  // no Markdown escapes on a terminal
    for (std::size_t at = 0; at < text.size(); ++at) {
      if (!(text[at] == '\\' && at + 1 < text.size() && text[at + 1] == '|')) {
        plain += text[at];
      }
    }
    std::fprintf(out, "%s%s", first ? "" : "\n", plain.c_str());
    first = false;
  }
  return 0;
}

int print_description(std::string_view name, std::FILE* out) {
  const std::string upper = runtime::upper(runtime::all_trim(name));
  bool found = false;
  for (const ServedLibrary& served : served()) {
    if (const Row* row = served.library->find(upper)) {
      const std::string text = std::string(found ? "\n" : "") + "Library " + std::string(served.library->code) + ": " +
                               std::string(served.title) + "\n\n" + row_section(served, *row);
      std::fputs(text.c_str(), out);
      found = true;
    }
  }
  if (!found) {
    std::fprintf(stderr, "orvelapi-call: no library serves the request name \"%s\"\n", std::string(name).c_str());
    return 2;
  }
  return 0;
}

}  // namespace orvelapi::tools
