#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge_parts.hpp"
#include "harness.hpp"
#include "marshal/dispatcher.hpp"
#include "runtime/runtime_error.hpp"

namespace {

using namespace orvelapi;
using marshal::row;

// Mirrors tests/probe/probe.rows, from which the ProbeVendor.dll stand-in is
// built, plus rows whose export or library does not exist.
constexpr marshal::Row kProbeRows[] = {
    row<"f3:n short, f4:n short*, f5 buf, f6:n int, f7:n int*, f8 buf", "PDATA, PSENHA",
        "ret D num(f3) D num(f4) D out(f5) D num(f6) D num(f7) D enc(f8) F">("Probe_Mixed"),
    row<"f3 buf; result text", "CODIGODEATIVACAO", "trim(ret) F">("Probe_Text"),
    row<"f3:n int, f4 buf; result void", "PDATA", "\"1\" D out(f4) F">("Probe_Void"),
    row<"none", "", "ret F">("Probe_None"),
    row<"none", "", "ret F">("Probe_Missing"),
    row<"none", "", "ret F">("Probe_NoLibrary").exports("Probe_None").from("NoSuchVendor.dll"),
    row<"f3 buf", "PDATA", "ret D out(f3) F">("Probe_Buffer"),
};

constexpr std::string_view kMasked[] = {"PSENHA", "CODIGODEATIVACAO"};
constexpr marshal::Library kProbe =
    marshal::library<kProbeRows>("99", "ProbeVendor.dll", "Function not found in Probe -> ", "Library Probe", kMasked);

const std::string D(harness::kDelimiter);
const std::string F(harness::kEnd);

class Marshal : public testing::Test {
 protected:
  Marshal() : log_(scoped_log_.path().string()) { standin_.reset(); }

  std::string run(const std::vector<std::string>& fields) {
    const bridge_parts::OwnedFields request(fields);
    return bridge_parts::dispatch(kProbe, std::string(request.get().header(2)), request.get(), services_);
  }
  std::vector<std::string> log_texts() const { return scoped_log_.texts(); }

  harness::ScopedLog scoped_log_{testing::UnitTest::GetInstance()->current_test_info()->name()};
  runtime::Log log_;
  runtime::MessageBoxes boxes_{runtime::MessageBoxes::Mode::none};
  runtime::LibraryRegistry registry_;
  marshal::Services services_{log_, boxes_, registry_};
  harness::Standin standin_{"ProbeVendor.dll"};
};

TEST_F(Marshal, EveryArgumentKindMakesItsRoundTrip) {
  standin_.answer_number(77);
  standin_.expect_capacity(3, 8);
  standin_.store_number(2, 40000);  // a short* keeps the low 16 bits, sign-extended
  standin_.store_number(5, 123456);
  standin_.write_buffer(3, std::string("OUT\0", 4));

  const std::string reply = run({"99", "PROBE_MIXED", "70000.9", "-2.9", "data", "5.5", "-7", "secret"});

  EXPECT_EQ(reply, "77" + D + "70000.9" + D + "-25536" + D + "OUT" + D + "5.5" + D + "123456" + D +
                       harness::base64_encode("secret") + F);
  const std::vector<std::string> expected_call = {
      "Probe_Mixed",
      "short 4464",
      "short* -2",
      "buf " + harness::hex("data") + " " + harness::hex(std::string("data\0\xFF\xFF\xFF\0", 9)),
      "int 5",
      "int* -7",
      "buf " + harness::hex("secret"),
  };
  EXPECT_EQ(standin_.last_call(), expected_call);
  const std::vector<std::string> expected_log = {
      "Probe_Mixed", "data",     "******",   "PDATA_1",  "PDATA_2",  "PDATA_3",  "PDATA_4",  "PDATA_5",  "PDATA_6",
      "PDATA_7",     "PSENHA_1", "PSENHA_2", "PSENHA_3", "PSENHA_4", "PSENHA_5", "PSENHA_6", "PSENHA_7", "ret_obj_2",
  };
  EXPECT_EQ(log_texts(), expected_log);
}

TEST_F(Marshal, BufferLengthStopsAtTheFirstZeroAndNeverPassesTheCapacity) {
  const struct {
    std::string field;
    std::string written;  // what the export writes at the buffer's start
    std::string out;
  } cases[] = {
      {"ab", "", "ab"},                          // nothing written: the field comes back
      {"ab", "WXYZ", "WXYZ"},                    // fills all 4 bytes, no zero: cut at the capacity
      {"abcdef", std::string("x\0yz", 4), "x"},  // a zero ends the data
      {"", "", ""},                              // an empty field gives a buffer of capacity 0
      {std::string("a\0b", 3), "", "a"},         // an embedded zero ends the decoded field
      {"abc", std::string("\xFF\xFE", 2),
       "\xFF\xFE"
       "c"},  // high bytes are data
  };
  for (const auto& c : cases) {
    standin_.reset();
    if (!c.written.empty()) {
      standin_.write_buffer(1, c.written);
    }
    EXPECT_EQ(run({"99", "PROBE_BUFFER", c.field}), "0" + D + c.out + F) << harness::hex(c.field);
  }
}

TEST_F(Marshal, TextResultIsCopiedAndTrimmedAndSecretsAreMasked) {
  standin_.answer_text("  abc \t");
  EXPECT_EQ(run({"99", "PROBE_TEXT", "12345678"}), "abc" + F);
  const std::vector<std::string> expected_log = {
      "Probe_Text",         "********",           "CODIGODEATIVACAO_1", "CODIGODEATIVACAO_2", "CODIGODEATIVACAO_3",
      "CODIGODEATIVACAO_4", "CODIGODEATIVACAO_5", "CODIGODEATIVACAO_6", "CODIGODEATIVACAO_7", "ret_obj_2",
  };
  EXPECT_EQ(log_texts(), expected_log);
}

TEST_F(Marshal, VoidResultWritesNoResultCheckpoint) {
  standin_.answer_number(5);
  EXPECT_EQ(run({"99", "PROBE_VOID", "-3.7", "ab"}), "1" + D + "ab" + F);
  EXPECT_EQ(standin_.last_call(), (std::vector<std::string>{"Probe_Void", "int -3", "buf " + harness::hex("ab")}));
  const std::vector<std::string> expected_log = {"Probe_Void", "ab",      "PDATA_1", "PDATA_2", "PDATA_3",
                                                 "PDATA_4",    "PDATA_5", "PDATA_6", "PDATA_7"};
  EXPECT_EQ(log_texts(), expected_log);
}

TEST_F(Marshal, MissingExportOrLibraryShowsAlertAndFailsWithoutCalling) {
  const struct {
    const char* name;
    std::string alert;
    runtime::Reason reason;  // the real cause, behind the one box for both
  } cases[] = {
      {"PROBE_MISSING", "MSGBOX [Alert] Function <Probe_Missing> not found in DLL <ProbeVendor.dll>!",
       runtime::Reason::export_missing},
      {"PROBE_NOLIBRARY", "MSGBOX [Alert] Function <Probe_None> not found in DLL <NoSuchVendor.dll>!",
       runtime::Reason::dll_not_found},
  };
  for (const auto& c : cases) {
    const int calls = standin_.call_count();
    try {
      run({"99", c.name});
      ADD_FAILURE() << c.name << " must fail";
    } catch (const runtime::RuntimeError& error) {
      EXPECT_EQ(error.reason(), c.reason) << error.what();
    }
    EXPECT_EQ(standin_.call_count(), calls);
    const auto texts = log_texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.back(), c.alert);
  }
  const auto texts = log_texts();
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                          [](const std::string& text) { return text.starts_with("cannot load NoSuchVendor.dll: "); }));
}

TEST_F(Marshal, LibraryThatCrashedEarlierIsRefusedWithoutBeingCalled) {
  registry_.mark_crashed("ProbeVendor.dll", "in Probe_Void: exception 0xC0000005 at 0x1234");
  try {
    run({"99", "PROBE_NONE"});
    ADD_FAILURE() << "a crashed library must be refused";
  } catch (const runtime::RuntimeError& error) {
    EXPECT_EQ(error.reason(), runtime::Reason::vendor_retired);
    EXPECT_STREQ(error.what(),
                 "ProbeVendor.dll crashed earlier (in Probe_Void: exception 0xC0000005 at 0x1234) and is not called "
                 "again: restart the program to use it");
  }
  EXPECT_EQ(standin_.call_count(), 0);
  EXPECT_TRUE(log_texts().empty());  // not even bound
  // Another DLL of the same library is bound as ever: here it is missing.
  try {
    run({"99", "PROBE_NOLIBRARY"});
    ADD_FAILURE() << "PROBE_NOLIBRARY must fail";
  } catch (const runtime::RuntimeError& error) {
    EXPECT_EQ(error.reason(), runtime::Reason::dll_not_found);
  }
}

TEST_F(Marshal, UnknownNameAnswersTheNotFoundText) {
  EXPECT_EQ(run({"99", "FOO"}), "Function not found in Probe -> FOO");
  EXPECT_EQ(log_texts(), std::vector<std::string>{"MSGBOX [Library Probe] Function not found in Probe -> FOO"});
  EXPECT_EQ(standin_.call_count(), 0);
}

TEST_F(Marshal, MissingArgumentFieldFailsBeforeAnythingIsBound) {
  EXPECT_THROW(run({"99", "PROBE_MIXED", "1", "2", "x", "4", "5"}), runtime::RuntimeError);
  EXPECT_EQ(standin_.call_count(), 0);
  EXPECT_TRUE(log_texts().empty());
}

}  // namespace
