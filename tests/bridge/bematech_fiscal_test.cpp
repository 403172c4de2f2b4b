#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"

// Drives every Bematech fiscal export through ExecInClientDLL against the
// stand-ins. The expectations come from the printer library's own export
// list (test-data/bematech_fiscal.rows), read here independently of the
// bridge's table.
namespace {

const std::string D = "<@#DELIMIT#@>";
const std::string F = "<@#FIMSTR#@>";

struct Argument {
  std::string kind;  // buf, int, int*
  int field = 0;
  int left = -1;  // Left(fN, k): k
};

struct ExportRow {
  int position = 0;
  std::string request, export_name, dll;
  std::vector<Argument> arguments;
  std::vector<std::string> log_names;
  std::vector<std::string> reply;
};

std::string trim(const std::string& text) {
  const auto begin = text.find_first_not_of(' ');
  const auto end = text.find_last_not_of(' ');
  return begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
}

Argument parse_argument(const std::string& item) {
  Argument argument;
  const auto space = item.rfind(' ');
  argument.kind = item.substr(space + 1);
  std::string source = item.substr(0, space);
  if (source.starts_with("Left(f")) {
    argument.field = std::stoi(source.substr(6));
    argument.left = std::stoi(source.substr(source.find(',') + 1));
  } else {
    argument.field = std::stoi(source.substr(1));
  }
  return argument;
}

std::vector<ExportRow> load_rows() {
  std::ifstream file(harness::executable_directory() / BEMATECH_ROWS_FILE);
  std::vector<ExportRow> rows;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const auto columns = harness::split(line, " | ");
    ExportRow row;
    row.position = std::stoi(columns.at(0));
    row.request = columns.at(1);
    row.export_name = columns.at(2);
    row.dll = columns.at(3);
    if (columns.at(4) != "none") {
      std::string items = columns.at(4);
      // "Left(f11, 2)" holds the only comma inside parentheses.
      const auto left = items.find("Left(");
      if (left != std::string::npos) {
        items.replace(items.find(", ", left), 2, ";");
      }
      for (std::string item : harness::split(items, ", ")) {
        const auto mark = item.find(';');
        if (mark != std::string::npos) {
          item.replace(mark, 1, ", ");
        }
        row.arguments.push_back(parse_argument(trim(item)));
      }
    }
    if (!trim(columns.at(5)).empty()) {
      row.log_names = harness::split(trim(columns.at(5)), ", ");
    }
    row.reply = harness::split(trim(columns.at(6)), " ");
    rows.push_back(row);
  }
  return rows;
}

const std::vector<ExportRow>& rows() {
  static const std::vector<ExportRow> all = load_rows();
  return all;
}

// Distinct request values: texts of differing lengths, numbers with a
// fraction so that truncation shows.
std::string text_value(int field) {
  return "v" + std::to_string(field) + std::string(field % 5, '-') + "|";
}
std::string number_text(int field) {
  return std::to_string(field * 10) + ".75";
}
std::string left_value() {
  return "SEVENXY";
}

class BematechFiscal : public testing::TestWithParam<int> {
 protected:
  harness::Bridge bridge_;
  harness::QuietMessageBoxes quiet_;
};

TEST(BematechFiscalTable, ListsAllNinetyEightExports) {
  ASSERT_EQ(rows().size(), 98U);
  for (std::size_t i = 0; i < rows().size(); ++i) {
    EXPECT_EQ(rows()[i].position, static_cast<int>(i) + 1);
  }
}

TEST_P(BematechFiscal, RowCallsItsExportAndReplies) {
  const ExportRow& row = rows().at(static_cast<std::size_t>(GetParam()) - 1);
  const harness::Standin standin(row.dll);
  standin.reset();
  harness::ScopedLog log("bematech-" + std::to_string(row.position));

  // The request: every field the row reads holds a value of its own.
  int last_field = 2;
  for (const Argument& argument : row.arguments) {
    last_field = std::max(last_field, argument.field);
  }
  std::vector<std::string> fields = {"2", row.request};
  for (int field = 3; field <= last_field; ++field) {
    fields.push_back(text_value(field));
  }
  for (const Argument& argument : row.arguments) {
    if (argument.kind != "buf") {
      fields[static_cast<std::size_t>(argument.field - 1)] = number_text(argument.field);
    } else if (argument.left >= 0) {
      fields[static_cast<std::size_t>(argument.field - 1)] = left_value();
    }
  }
  fields.push_back("an extra field nobody reads");

  // The stand-in's answer and what it receives.
  const std::int32_t result = 1000 + row.position;
  standin.answer_number(result);
  std::vector<std::string> expected_call = {row.export_name};
  std::vector<std::string> expected_log = {row.export_name};
  std::map<int, std::string> reply_values;  // by field
  for (std::size_t i = 0; i < row.arguments.size(); ++i) {
    const Argument& argument = row.arguments[i];
    const int position = static_cast<int>(i) + 1;
    if (argument.kind == "buf") {
      const std::string& field = fields[static_cast<std::size_t>(argument.field - 1)];
      const std::string passed = argument.left >= 0 ? field.substr(0, static_cast<std::size_t>(argument.left)) : field;
      const auto capacity = harness::base64_encode(passed).size();
      standin.expect_capacity(position, static_cast<int>(capacity));
      std::string raw = passed + '\0';
      raw += std::string(capacity - raw.size(), '\xFF');
      raw += '\0';  // the guard behind the capacity
      expected_call.push_back("buf " + harness::hex(passed) + " " + harness::hex(raw));
      expected_log.push_back(passed);
      const std::string written = "w" + std::to_string(position);
      standin.write_buffer(position, written + '\0');
      reply_values[argument.field] = written;
    } else if (argument.kind == "int") {
      expected_call.push_back("int " + std::to_string(argument.field * 10));
      reply_values[argument.field] = number_text(argument.field);
    } else {
      ASSERT_EQ(argument.kind, "int*");
      expected_call.push_back("int* " + std::to_string(argument.field * 10));
      standin.store_number(position, 500 + position);
      reply_values[argument.field] = std::to_string(500 + position);
    }
  }
  for (const std::string& name : row.log_names) {
    for (int step = 1; step <= 7; ++step) {
      expected_log.push_back(name + "_" + std::to_string(step));
    }
  }
  expected_log.push_back("ret_obj_2");

  std::string expected_reply;
  for (const std::string& item : row.reply) {
    if (item == "ret") {
      expected_reply += std::to_string(result);
    } else if (item == "D") {
      expected_reply += D;
    } else if (item == "F") {
      expected_reply += F;
    } else {
      ASSERT_TRUE(item.starts_with("out(f") || item.starts_with("num(f")) << item;
      expected_reply += reply_values.at(std::stoi(item.substr(5)));
    }
  }

  const auto outcome = bridge_.call(fields);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.reply, expected_reply);
  EXPECT_EQ(standin.call_count(), 1);
  EXPECT_EQ(standin.last_call(), expected_call);
  EXPECT_EQ(log.texts(), expected_log);
}

INSTANTIATE_TEST_SUITE_P(AllRows, BematechFiscal, testing::Range(1, 99), [](const auto& info) {
  return "Row" + std::to_string(info.param) + "_" + rows().at(static_cast<std::size_t>(info.param) - 1).request;
});

class BematechFiscalCases : public testing::Test {
 protected:
  BematechFiscalCases() { standin_.reset(); }
  harness::Bridge bridge_;
  harness::Standin standin_{"BemaFI64.DLL"};
  harness::QuietMessageBoxes quiet_;
};

TEST_F(BematechFiscalCases, DepartmentSalePassesAtMostTwoBytesOfField11) {
  for (const auto& [field11, passed] :
       std::vector<std::pair<std::string, std::string>>{{"SEVENXY", "SE"}, {"U", "U"}, {"", ""}}) {
    const std::vector<std::string> fields = {
        "2", "Bematech_FI_VendeItemDepartamento", "1", "2", "3", "4", "5", "6", "7", "8", field11};
    ASSERT_EQ(bridge_.call(fields).status, 1);
    EXPECT_EQ(standin_.last_call().back(), "buf " + harness::hex(passed));
  }
}

TEST_F(BematechFiscalCases, SaleTruncatesItsQuantityTowardZero) {
  for (const auto& [quantity, passed] :
       std::vector<std::pair<std::string, std::string>>{{"2.9", "2"}, {"-2.9", "-2"}, {"9999999999", "-2147483648"}}) {
    const std::vector<std::string> fields = {"2", "Bematech_FI_VendeItem", "c", "d", "a", "t", "q", quantity, "u", "x",
                                             "y"};
    ASSERT_EQ(bridge_.call(fields).status, 1);
    EXPECT_EQ(standin_.last_call().at(6), "int " + passed);
  }
}

TEST_F(BematechFiscalCases, QueryWithoutRoomReturnsOnlyWhatFits) {
  // The capacity is the field's base64 length: 4 for one byte.
  standin_.write_buffer(1, "1234");
  const auto outcome = bridge_.call({"2", "Bematech_FI_NumeroSerieMFD", " "});
  EXPECT_EQ(outcome.reply, "0" + D + "1234" + F);
}

}  // namespace
