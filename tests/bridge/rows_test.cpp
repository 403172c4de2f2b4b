#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "harness.hpp"
#include "row_call.hpp"
#include "row_cases.hpp"

// Runs every row of every vendor library through ExecInClientDLL against the
// recording stand-ins, under each of its request names. The expectations come
// from the rows files (rows/*.rows), each vendor's list transcribed apart from
// the bridge's tables, never from the tables themselves.
namespace {

using row_call::bridge_for;

struct RowCase {
  const row_cases::Library* library;
  const row_cases::Row* row;
  std::string request;
};

// Keeps test listings readable.
void PrintTo(const RowCase& row_case, std::ostream* out) {
  *out << row_case.library->name << " row " << row_case.row->position << " as " << row_case.request;
}

std::vector<RowCase> all_row_cases() {
  std::vector<RowCase> cases;
  for (const auto& library : row_cases::libraries()) {
    for (const auto& row : library.rows) {
      for (const char* request : row.requests) {
        cases.push_back({&library, &row, request});
      }
    }
  }
  return cases;
}

class VendorRow : public testing::TestWithParam<RowCase> {
 protected:
  harness::QuietMessageBoxes quiet_;
};

TEST_P(VendorRow, CallsItsExportAndReplies) {
  const row_cases::Library& library = *GetParam().library;
  const row_cases::Row& row = *GetParam().row;
  const harness::Bridge bridge = bridge_for(library);
  const harness::Standin standin(row.dll);
  standin.reset();
  harness::ScopedLog log(std::string(library.name) + "-" + std::to_string(row.position) + "-" + GetParam().request);
  const row_call::RowCall expected = row_call::prepare(library, row, GetParam().request, standin);

  const auto outcome = bridge.call(expected.fields);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.reply, expected.reply);
  EXPECT_EQ(standin.call_count(), 1);
  EXPECT_EQ(standin.last_call(), expected.standin_call);
  EXPECT_EQ(log.texts(), expected.log);
}

std::string case_name(const testing::TestParamInfo<RowCase>& info) {
  return std::string(info.param.library->name) + "_Row" + std::to_string(info.param.row->position) + "_" +
         info.param.request;
}

INSTANTIATE_TEST_SUITE_P(rows, VendorRow, testing::ValuesIn(all_row_cases()), case_name);

class VendorLibrary : public testing::TestWithParam<const row_cases::Library*> {
 protected:
  harness::QuietMessageBoxes quiet_;
};

TEST_P(VendorLibrary, UnknownNameAnswersTheNotFoundTextAndCallsNothing) {
  const row_cases::Library& library = *GetParam();
  const harness::Bridge bridge = bridge_for(library);
  const harness::Standin standin(library.dll);
  standin.reset();
  harness::ScopedLog log(std::string(library.name) + "-unknown");

  const std::string expected = std::string(library.not_found_prefix) + "NO_SUCH_FUNCTION";
  const auto outcome = bridge.call({library.code, " no_such_Function\t", "x", "y"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.reply, expected);
  EXPECT_EQ(standin.call_count(), 0);
  // The box as it always was, then the reason that 996 answers with.
  const std::vector<std::string> lines{"MSGBOX [" + std::string(library.not_found_title) + "] " + expected,
                                       "reason 152 (unknown function name): library " + std::string(library.code) +
                                           " (" + std::string(library.dll) + ") has no function NO_SUCH_FUNCTION"};
  EXPECT_EQ(log.texts(), lines);
}

TEST_P(VendorLibrary, NamesMatchInAnyCaseWithBlanksAround) {
  const row_cases::Library& library = *GetParam();
  const harness::Bridge bridge = bridge_for(library);
  for (const auto& row : library.rows) {
    if (!row.arguments.empty()) {
      continue;
    }
    const harness::Standin standin(row.dll);
    for (std::string request : row.requests) {
      std::transform(request.begin(), request.end(), request.begin(),
                     [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
      standin.reset();
      EXPECT_EQ(bridge.call({library.code, "  " + request + " \t"}).status, 1);
      EXPECT_EQ(standin.call_count(), 1) << request;
      EXPECT_EQ(standin.last_call(), std::vector<std::string>{row.export_name}) << request;
    }
  }
}

std::vector<const row_cases::Library*> all_libraries() {
  std::vector<const row_cases::Library*> libraries;
  for (const auto& library : row_cases::libraries()) {
    libraries.push_back(&library);
  }
  return libraries;
}

INSTANTIATE_TEST_SUITE_P(rows, VendorLibrary, testing::ValuesIn(all_libraries()),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
