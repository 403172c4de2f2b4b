#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "marshal/library.hpp"
#include "row_cases.hpp"
#include "served_tables.hpp"

// The bridge's tables (src/vendors/*/table.cpp) and the rows files
// (rows/*.rows) transcribe each vendor's list apart from each other. Row by
// row, whatever both say must agree, so that a slip in either shows here,
// named by library, row and difference.
namespace {

using namespace orvelapi::marshal;

std::string shown(ArgKind kind) {
  switch (kind) {
    case ArgKind::buf:
      return "buf";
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

std::string shown(row_cases::Kind kind) {
  switch (kind) {
    case row_cases::Kind::buf:
      return "buf";
    case row_cases::Kind::int32:
      return "int";
    case row_cases::Kind::int32_ref:
      return "int*";
    case row_cases::Kind::int16:
      return "short";
    case row_cases::Kind::int16_ref:
      return "short*";
  }
  return "?";
}

std::string shown(Source source) {
  switch (source) {
    case Source::field_text:
      return "fN";
    case Source::field_number:
      return "fN:n";
    case Source::field_left:
      return "Left(fN, k)";
    case Source::field_trimmed:
      return "Trim(fN)";
    case Source::space:
      return "space(n)";
    case Source::field_length:
      return "len(fN)";
    case Source::constant:
      return "a constant";
    case Source::nil:
      return "nil";
  }
  return "?";
}

std::string shown(row_cases::Source source) {
  switch (source) {
    case row_cases::Source::field_text:
      return "fN";
    case row_cases::Source::field_number:
      return "fN:n";
    case row_cases::Source::field_left:
      return "Left(fN, k)";
    case row_cases::Source::field_trimmed:
      return "Trim(fN)";
    case row_cases::Source::space:
      return "space(n)";
    case row_cases::Source::field_length:
      return "len(fN)";
    case row_cases::Source::constant:
      return "a constant";
    case row_cases::Source::nil:
      return "nil";
  }
  return "?";
}

std::string shown(ResultKind result) {
  switch (result) {
    case ResultKind::number:
      return "number";
    case ResultKind::text:
      return "text";
    case ResultKind::none:
      return "void";
  }
  return "?";
}

std::string shown(row_cases::Result result) {
  switch (result) {
    case row_cases::Result::number:
      return "number";
    case row_cases::Result::text:
      return "text";
    case row_cases::Result::none:
      return "void";
  }
  return "?";
}

std::string shown(ReplyPart part) {
  switch (part) {
    case ReplyPart::result:
      return "ret";
    case ReplyPart::trimmed_result:
      return "trim(ret)";
    case ReplyPart::literal:
      return "a literal";
    case ReplyPart::delimiter:
      return "D";
    case ReplyPart::end_marker:
      return "F";
    case ReplyPart::out:
      return "out()";
    case ReplyPart::num:
      return "num()";
    case ReplyPart::enc:
      return "enc()";
    case ReplyPart::piece:
      return "piece()";
  }
  return "?";
}

std::string shown(row_cases::Item item) {
  switch (item) {
    case row_cases::Item::ret:
      return "ret";
    case row_cases::Item::trimmed_ret:
      return "trim(ret)";
    case row_cases::Item::literal:
      return "a literal";
    case row_cases::Item::delimiter:
      return "D";
    case row_cases::Item::end_marker:
      return "F";
    case row_cases::Item::out:
      return "out()";
    case row_cases::Item::num:
      return "num()";
    case row_cases::Item::enc:
      return "enc()";
    case row_cases::Item::piece:
      return "piece()";
  }
  return "?";
}

std::string shown(std::string_view text) {
  return text.empty() ? "empty" : std::string(text);
}

std::string shown(long long number) {
  return std::to_string(number);
}

std::string shown(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + name;
  }
  return "(" + text + ")";
}

// Collects the differences of one library, each named by where it lies.
class Differences {
 public:
  explicit Differences(std::string library) : library_(std::move(library)) {}

  void at(std::string place) { place_ = std::move(place); }

  template <typename Table, typename Rows>
  void compare(const std::string& what, const Table& in_table, const Rows& in_rows_file) {
    const std::string table = shown(in_table);
    const std::string rows = shown(in_rows_file);
    if (table != rows) {
      found_.push_back(library_ + place_ + ": " + what + " is " + table + " in the table, " + rows +
                       " in the rows file");
    }
  }

  const std::vector<std::string>& found() const { return found_; }

 private:
  std::string library_;
  std::string place_;
  std::vector<std::string> found_;
};

long long number(std::integral auto value) {
  return static_cast<long long>(value);
}

void compare_arguments(const Row& table, const row_cases::Row& rows, Differences& differences) {
  const std::size_t common = std::min(table.args.size(), rows.arguments.size());
  for (std::size_t i = 0; i < common; ++i) {
    const Arg& declared = table.args[i];
    const row_cases::Argument& transcribed = rows.arguments[i];
    const std::string argument = "argument " + std::to_string(i + 1);
    differences.compare(argument, declared.kind, transcribed.kind);
    differences.compare(argument + "'s source", declared.source, transcribed.source);
    differences.compare(argument + "'s field", number(declared.field), number(transcribed.field));
    differences.compare(argument + "'s room", number(declared.min_room), number(transcribed.room));
    if (declared.source == Source::field_left) {
      differences.compare(argument + "'s count of bytes", number(declared.left), number(transcribed.param));
    }
    if (declared.source == Source::constant) {
      differences.compare(argument + "'s constant", number(declared.constant), number(transcribed.param));
    }
    differences.compare(argument + "'s log name", declared.log_name, std::string_view(transcribed.log_name));
  }
}

void compare_reply(const Row& table, const row_cases::Row& rows, Differences& differences) {
  const std::size_t common = std::min(table.reply.size(), rows.reply.size());
  for (std::size_t i = 0; i < common; ++i) {
    const ReplyItem& declared = table.reply[i];
    const row_cases::ReplyItem& transcribed = rows.reply[i];
    const std::string item = "reply item " + std::to_string(i + 1);
    differences.compare(item, declared.part, transcribed.item);
    differences.compare(item + "'s argument", number(declared.argument), number(transcribed.argument));
    differences.compare(item + "'s text", declared.literal, std::string_view(transcribed.literal));
    differences.compare(item + "'s start", number(declared.start), number(transcribed.start));
    differences.compare(item + "'s count", number(declared.count), number(transcribed.count));
  }
}

void compare_row(const Library& library, const Row& table, const row_cases::Row& rows, Differences& differences) {
  differences.at(" row " + std::to_string(rows.position));
  differences.compare("the request name", table.request, std::string_view(rows.requests.at(0)));
  differences.compare("the second request name", table.alias,
                      std::string_view(rows.requests.size() > 1 ? rows.requests[1] : ""));
  differences.compare("the number of request names", number(table.alias.empty() ? 1 : 2), number(rows.requests.size()));
  differences.compare("the export", table.export_name, std::string_view(rows.export_name));
  differences.compare("the DLL", table.dll.empty() ? library.dll : table.dll, std::string_view(rows.dll));
  differences.compare("the result", table.result, rows.result);
  differences.compare("the number of arguments", number(table.args.size()), number(rows.arguments.size()));
  compare_arguments(table, rows, differences);
  differences.compare("the number of reply items", number(table.reply.size()), number(rows.reply.size()));
  compare_reply(table, rows, differences);
}

std::vector<std::string> sorted(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> differences_of(const row_cases::Library& rows_file, const Library& table) {
  Differences differences(rows_file.name);
  differences.compare("the code", table.code, std::string_view(rows_file.code));
  differences.compare("the DLL", table.dll, std::string_view(rows_file.dll));
  differences.compare("the not-found text", table.not_found_prefix, std::string_view(rows_file.not_found_prefix));
  differences.compare("the not-found title", table.not_found_title, std::string_view(rows_file.not_found_title));
  differences.compare("the masked log names", sorted({table.masked_log_names.begin(), table.masked_log_names.end()}),
                      sorted({rows_file.masked.begin(), rows_file.masked.end()}));
  differences.compare("the number of rows", number(table.rows.size()), number(rows_file.rows.size()));
  const std::size_t common = std::min(table.rows.size(), rows_file.rows.size());
  for (std::size_t i = 0; i < common; ++i) {
    compare_row(table, table.rows[i], rows_file.rows[i], differences);
  }
  return differences.found();
}

class TableAgreesWithRowsFile : public testing::TestWithParam<const row_cases::Library*> {};

TEST_P(TableAgreesWithRowsFile, RowByRow) {
  const row_cases::Library& rows_file = *GetParam();
  const Library* table = served_tables::table_of(rows_file.name);
  ASSERT_NE(table, nullptr) << rows_file.name << " has a rows file but no table";
  for (const std::string& difference : differences_of(rows_file, *table)) {
    ADD_FAILURE() << difference;
  }
}

// Both sides of the comparison can tell a difference: the same library
// against a copy of its rows file with one argument kind, one log name and
// one reply item changed.
TEST(TableComparison, NamesEachDifferenceWithItsLibraryAndRow) {
  const auto& libraries = row_cases::libraries();
  const auto probe = std::find_if(libraries.begin(), libraries.end(), [](const row_cases::Library& library) {
    return library.name == std::string("probe");
  });
  ASSERT_NE(probe, libraries.end());
  const Library* table = served_tables::table_of("probe");
  ASSERT_NE(table, nullptr);
  ASSERT_TRUE(differences_of(*probe, *table).empty());

  row_cases::Library changed = *probe;
  changed.name = "fict";
  changed.code = "77";
  changed.rows.at(0).arguments.at(0).kind = row_cases::Kind::int32;  // short in the table
  changed.rows.at(0).arguments.at(2).log_name = "PDADO";
  changed.rows.at(2).reply.at(2).item = row_cases::Item::enc;
  changed.rows.at(8).requests.push_back("Probe_Alias");
  const std::vector<std::string> expected = {
      "fict: the code is 99 in the table, 77 in the rows file",
      "fict row 1: argument 1 is short in the table, int in the rows file",
      "fict row 1: argument 3's log name is PDATA in the table, PDADO in the rows file",
      "fict row 3: reply item 3 is out() in the table, enc() in the rows file",
      "fict row 9: the second request name is empty in the table, Probe_Alias in the rows file",
      "fict row 9: the number of request names is 1 in the table, 2 in the rows file",
  };
  EXPECT_EQ(differences_of(changed, *table), expected);
}

std::vector<const row_cases::Library*> all_rows_files() {
  std::vector<const row_cases::Library*> files;
  for (const auto& library : row_cases::libraries()) {
    files.push_back(&library);
  }
  return files;
}

INSTANTIATE_TEST_SUITE_P(rows, TableAgreesWithRowsFile, testing::ValuesIn(all_rows_files()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
