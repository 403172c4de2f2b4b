#include "runtime/reasons.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "text/base64.hpp"

namespace {

using orvelapi::runtime::CallReport;
using orvelapi::runtime::code_of;
using orvelapi::runtime::Reason;
using orvelapi::runtime::ThreadReasons;

// Hosts keep these numbers: a change of one is a change of the interface.
struct KeptNumber {
  Reason reason;
  int code;
};
constexpr KeptNumber kKeptNumbers[] = {
    {Reason::done, 0},
    {Reason::dll_not_found, 101},
    {Reason::dll_wrong_machine, 102},
    {Reason::dll_dependency_missing, 103},
    {Reason::dll_initialisation_failed, 104},
    {Reason::dll_import_missing, 105},
    {Reason::dll_damaged, 106},
    {Reason::dll_refused, 107},
    {Reason::export_missing, 111},
    {Reason::vendor_exception, 121},
    {Reason::vendor_retired, 122},
    {Reason::buffer_overrun, 123},
    {Reason::host_ended, 131},
    {Reason::host_deadline, 132},
    {Reason::host_missing, 133},
    {Reason::host_refused, 134},
    {Reason::host_resting, 135},
    {Reason::request_not_base64, 141},
    {Reason::request_no_end_mark, 142},
    {Reason::request_field_missing, 143},
    {Reason::request_null_pointer, 144},
    {Reason::unknown_library_code, 151},
    {Reason::unknown_function, 152},
    {Reason::reply_cut, 161},
    {Reason::out_of_memory, 171},
    {Reason::internal_error, 199},
};

TEST(ReasonTable, EveryReasonKeepsItsNumberAndIsExplained) {
  for (const KeptNumber& kept : kKeptNumbers) {
    EXPECT_EQ(code_of(kept.reason), kept.code);
    const orvelapi::runtime::ReasonInfo* info = orvelapi::runtime::find_reason(kept.code);
    ASSERT_NE(info, nullptr) << kept.code;
    EXPECT_EQ(info->reason, kept.reason);
  }
  std::set<int> codes;
  for (const orvelapi::runtime::ReasonInfo& info : orvelapi::runtime::reasons()) {
    EXPECT_TRUE(codes.insert(code_of(info.reason)).second) << code_of(info.reason);
    EXPECT_FALSE(info.title.empty());
    EXPECT_FALSE(info.explanation.empty());
    EXPECT_FALSE(info.action.empty());
    EXPECT_EQ(info.title.find('\n'), std::string_view::npos);
  }
  EXPECT_EQ(codes.size(), std::size(kKeptNumbers)) << "a reason without its kept number above";
  EXPECT_EQ(orvelapi::runtime::find_reason(100), nullptr);
}

TEST(CallReport, CauseThatStopsTheCallOutweighsOneThatLetItGoOn) {
  CallReport report;
  report.note(Reason::request_no_end_mark, "no end");
  report.note(Reason::reply_cut, "cut");
  EXPECT_EQ(report.reason(), Reason::request_no_end_mark);
  report.note(Reason::export_missing, "export");
  EXPECT_EQ(report.reason(), Reason::export_missing);
  EXPECT_EQ(report.text(), "export");
  report.note(Reason::unknown_function, "later");
  EXPECT_EQ(report.reason(), Reason::export_missing);
  report.note(Reason::reply_cut, "cut");
  EXPECT_EQ(report.text(), "export");
}

TEST(ThreadReasons, EachThreadKeepsItsLatest) {
  auto table_holder = std::make_unique<ThreadReasons>();
  ThreadReasons& table = *table_holder;
  table.record(7, Reason::export_missing, "first");
  table.record(8, Reason::unknown_function, "other thread");
  table.record(7, Reason::reply_cut, "second");
  EXPECT_EQ(table.latest(7).reason, Reason::reply_cut);
  EXPECT_EQ(table.latest(7).text, "second");
  EXPECT_EQ(table.latest(8).text, "other thread");
  EXPECT_EQ(table.latest(9).reason, Reason::done);
  EXPECT_EQ(table.latest(9).text, "no call yet on this thread");
}

// More threads than the table holds: the least recent give way, the
// recent ones keep their own, and nothing grows.
TEST(ThreadReasons, LeastRecentThreadsGiveWay) {
  auto table = std::make_unique<ThreadReasons>();
  constexpr std::uint64_t kThreads = ThreadReasons::kGroups * ThreadReasons::kSlotsPerGroup * 4;
  for (std::uint64_t thread = 1; thread <= kThreads; ++thread) {
    table->record(thread, Reason::unknown_function, "thread " + std::to_string(thread));
  }
  std::size_t kept = 0;
  for (std::uint64_t thread = 1; thread <= kThreads; ++thread) {
    const ThreadReasons::Latest latest = table->latest(thread);
    if (latest.reason == Reason::unknown_function) {
      EXPECT_EQ(latest.text, "thread " + std::to_string(thread));
      ++kept;
    }
  }
  EXPECT_LE(kept, ThreadReasons::kGroups * ThreadReasons::kSlotsPerGroup);
  // The last thread to record always finds its own.
  EXPECT_EQ(table->latest(kThreads).text, "thread " + std::to_string(kThreads));
}

TEST(ThreadReasons, LongTextIsCutAndMarked) {
  auto table_holder = std::make_unique<ThreadReasons>();
  ThreadReasons& table = *table_holder;
  table.record(1, Reason::dll_not_found, std::string(5000, 'x'));
  const std::string text = table.latest(1).text;
  EXPECT_EQ(text.size(), ThreadReasons::kMaxText);
  EXPECT_TRUE(text.ends_with("...")) << text.substr(text.size() - 10);
}

struct EncodingCase {
  const char* text;
  const char* fault;  // "" for clean base64
};
class Base64Fault : public testing::TestWithParam<EncodingCase> {};

TEST_P(Base64Fault, NamesTheFirstForeignByte) {
  EXPECT_EQ(orvelapi::runtime::base64::fault(GetParam().text), GetParam().fault);
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, Base64Fault,
    testing::Values(EncodingCase{"Zm9vYmFy", ""}, EncodingCase{"Zm9v\r\nYmE=", ""}, EncodingCase{"Zm9vYg==", ""},
                    EncodingCase{"Zm9v!YmFy", "byte 0x21 ('!') at position 5 is not base64"},
                    EncodingCase{"2<", "byte 0x3C ('<') at position 2 is not base64"},
                    EncodingCase{"Zg==Zm9v", "byte 0x5A ('Z') at position 5 follows the padding"},
                    EncodingCase{"Zm9vY", "its length is no whole number of base64 groups: one character is left over"},
                    EncodingCase{"Zm\x01v", "byte 0x01 at position 3 is not base64"}));

}  // namespace
