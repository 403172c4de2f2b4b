#include "runtime/reasons.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

// Each reason, reached by a fault planted as workstations and programs
// plant it, and read back with the "996" request on the thread that made
// the call.
namespace {

using orvelapi::runtime::Reason;

const std::string D(harness::kDelimiter);
const std::string F(harness::kEnd);

struct LatestReason {
  int code = -1;
  std::string text;
};

// The "996" answer, split into its two fields; fails the test when it is
// not `<code>` D `<text>` F.
LatestReason ask(const harness::Bridge& bridge) {
  const harness::Outcome answer = bridge.call({"996"});
  EXPECT_EQ(answer.status, 1);
  const std::size_t delimiter = answer.reply.find(D);
  EXPECT_NE(delimiter, std::string::npos) << answer.reply;
  EXPECT_TRUE(answer.reply.ends_with(F)) << answer.reply;
  if (delimiter == std::string::npos || !answer.reply.ends_with(F)) {
    return {};
  }
  LatestReason latest;
  latest.code = std::stoi(answer.reply.substr(0, delimiter));
  latest.text = answer.reply.substr(delimiter + D.size(), answer.reply.size() - F.size() - delimiter - D.size());
  return latest;
}

// One planted fault: which copy of orvelapi receives the request (a folder
// of the build holding one, with the vendor files that make the fault), the
// request, and what must come of it.
struct PlantedFault {
  const char* name;
  const char* folder;  // "" for the build folder
  std::string params;  // base64, as the program sends it
  int out_length;
  int status;
  Reason reason;
  std::vector<std::string> text_holds;
  const char* absent_dll = nullptr;  // the vendor DLL the case needs to be not loaded
};

// Windows hands a program the DLL of a name it has already loaded, from
// whatever folder: once another test of this process loaded it, a copy of
// orvelapi cannot miss it. orvelapi-call's field cases reach these reasons
// in processes of their own.
bool loaded_in_this_process([[maybe_unused]] const char* dll) {
#if defined(_WIN32)
  return dll != nullptr && GetModuleHandleA(dll) != nullptr;
#else
  return false;
#endif
}

std::string encoded(const std::vector<std::string>& fields) {
  return harness::base64_encode(harness::request_text(fields));
}

const std::vector<std::string> kMfd2Request = {"2", "BemaGeraRegistrosTipoE",
                                               "a", "b",
                                               "c", "d",
                                               "e", "f",
                                               "g", "h",
                                               "i", "j",
                                               "k", "l",
                                               "m", "n",
                                               "o", "p",
                                               "q", "r",
                                               "s", "t",
                                               "u"};

std::vector<PlantedFault> planted_faults() {
  return {
      {"Done", "", encoded({"999"}), 8192, 1, Reason::done, {}},
      {"DllNotFound",
       "isolated",
       encoded(kMfd2Request),
       8192,
       -8888,
       Reason::dll_not_found,
       {"BemaMFD2.DLL is in none of the folders searched: ", "(beside orvelapi)"},
       "BemaMFD2.DLL"},
      {"DllForAnotherMachine",
       "field/cases/wrong_machine",
       encoded({"2", "Bematech_FI_LeituraX"}),
       8192,
       -8888,
       Reason::dll_wrong_machine,
       {"BemaFI64.DLL cannot be loaded: BemaFI64.DLL is a 32-bit", "orvelapi is 64-bit"}},
      {"DependencyMissing",
       "field/cases/missing_dependency",
       encoded({"12", "ConsultarSAT", "1"}),
       8192,
       -8888,
       Reason::dll_dependency_missing,
       {"dllsat.dll cannot be loaded: dllsat.dll needs zlibwapi.dll, found in none of"}},
      {"DependencyMissingTwoDown",
       "field/cases/missing_two_down",
       encoded({"12", "ConsultarSAT", "1"}),
       8192,
       -8888,
       Reason::dll_dependency_missing,
       {"dllsat.dll needs satcomm.dll, which needs zlibwapi.dll"}},
      {"DllUnreadable",
       "field/cases/unreadable",
       encoded({"12", "ConsultarSAT", "1"}),
       8192,
       -8888,
       Reason::dll_damaged,
       {"dllsat.dll cannot be read: "},
       "dllsat.dll"},
      {"ExportMissing",
       "isolated",
       encoded({"2", "Bematech_FI_LeituraX"}),
       8192,
       -8888,
       Reason::export_missing,
       {"BemaFI64.DLL (", "has no export Bematech_FI_LeituraX"}},
      {"TooFewFields",
       "",
       encoded({"2", "Bematech_FI_VendeItem", "7891234"}),
       8192,
       -8888,
       Reason::request_field_missing,
       {"Bematech_FI_VendeItem: request field 4 is missing (the request has 3 fields)"}},
      {"NotBase64",
       "",
       "Zm9v!YmFy",
       8192,
       1,
       Reason::request_not_base64,
       {"byte 0x21 ('!') at position 5 is not base64", "fails as reason 151"}},
      {"PlainTextInsteadOfBase64",
       "",
       "2<@#DELIMIT#@>Bematech_FI_LeituraX<@#FIMSTR#@>",
       8192,
       1,
       Reason::request_not_base64,
       {"byte 0x3C ('<') at position 2 is not base64", "fails as reason 151"}},
      {"NoEndMark",
       "",
       harness::base64_encode("2" + D + "Bematech_FI_NumeroSerieMFD" + D + "____"),
       8192,
       1,
       Reason::request_no_end_mark,
       {"lacks its end mark; its last field, field 3, was taken whole (4 bytes)"}},
      {"UnknownLibraryCode",
       "",
       encoded({"02", "Bematech_FI_LeituraX"}),
       8192,
       1,
       Reason::unknown_library_code,
       {"no library has the code \"02\" (field 1)"}},
      {"UnknownFunction",
       "",
       encoded({"2", "Bematech_FI_Nothing"}),
       8192,
       1,
       Reason::unknown_function,
       {"library 2 (BemaFI64.DLL) has no function BEMATECH_FI_NOTHING"}},
      {"ReplyCut",
       "",
       encoded({"999"}),
       8,
       1,
       Reason::reply_cut,
       {"the reply is 44 bytes of base64 and the reply buffer holds 8 (outLen)"}},
  };
}

class PlantedFaultTest : public testing::TestWithParam<PlantedFault> {};

// Copies of orvelapi in their folders, each loaded once for the whole run.
const harness::Bridge& bridge_in(const std::string& folder) {
  static std::map<std::string, std::unique_ptr<harness::Bridge>> bridges;
  auto& bridge = bridges[folder];
  if (!bridge) {
    const std::filesystem::path directory =
        folder.empty() ? harness::executable_directory() : harness::executable_directory() / folder;
    bridge = std::make_unique<harness::Bridge>(harness::orvelapi_path(directory));
  }
  return *bridge;
}

TEST_P(PlantedFaultTest, NineNineSixNamesTheCause) {
  const PlantedFault& fault = GetParam();
  if (loaded_in_this_process(fault.absent_dll)) {
    GTEST_SKIP() << fault.absent_dll << " is loaded in this process already";
  }
  const harness::Bridge& bridge = bridge_in(fault.folder);
  // Another reason first, which the call must replace.
  bridge.call({"2", "Bematech_FI_EarlierCall"});
  const harness::Outcome outcome = bridge.call_raw(fault.params, fault.out_length);
  EXPECT_EQ(outcome.status, fault.status);
  // The boxes and the failure text stay as the program knows them.
  EXPECT_EQ(outcome.stdout_text, fault.status == 1 ? "" : "SAIU PELO CATCH.....");

  const LatestReason latest = ask(bridge);
  EXPECT_EQ(latest.code, orvelapi::runtime::code_of(fault.reason)) << latest.text;
  for (const std::string& part : fault.text_holds) {
    EXPECT_NE(latest.text.find(part), std::string::npos) << "'" << part << "' not in: " << latest.text;
  }
  EXPECT_EQ(latest.text.find('\n'), std::string::npos);
  // The question reports and is not reported: asked again, the same.
  const LatestReason again = ask(bridge);
  EXPECT_EQ(again.code, latest.code);
  EXPECT_EQ(again.text, latest.text);
}

INSTANTIATE_TEST_SUITE_P(Reasons, PlantedFaultTest, testing::ValuesIn(planted_faults()),
                         [](const testing::TestParamInfo<PlantedFault>& info) { return info.param.name; });

TEST(Reasons, NullRequestIsReported) {
  const harness::Bridge bridge;
  char buffer[16] = {};
  testing::internal::CaptureStdout();
  EXPECT_EQ(bridge.exec()(0, nullptr, buffer, sizeof buffer), -8888);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "SAIU PELO CATCH.....");
  const LatestReason latest = ask(bridge);
  EXPECT_EQ(latest.code, orvelapi::runtime::code_of(Reason::request_null_pointer));
  EXPECT_NE(latest.text.find("the request (params) is a null pointer"), std::string::npos) << latest.text;
}

// A thread that has made no call has nothing to report.
TEST(Reasons, FreshThreadHasNoReason) {
  const harness::Bridge bridge;
  bridge.call({"2", "Bematech_FI_Nothing"});
  LatestReason latest;
  std::thread([&] { latest = ask(bridge); }).join();
  EXPECT_EQ(latest.code, 0);
  EXPECT_EQ(latest.text, "no call yet on this thread");
}

// The text is one reply field: the markers that a request name can carry
// into it are broken up.
TEST(Reasons, TextNeverHoldsTheMarkers) {
  const harness::Bridge bridge;
  bridge.call_raw(harness::base64_encode("2" + D + "A<@#FIMSTR#@>B" + D + F));
  const harness::Outcome answer = bridge.call({"996"});
  EXPECT_EQ(answer.reply.find(D), answer.reply.rfind(D)) << answer.reply;
  EXPECT_EQ(answer.reply.find(F), answer.reply.size() - F.size()) << answer.reply;
  EXPECT_NE(answer.reply.find("A<@ #FIMSTR#@>B"), std::string::npos) << answer.reply;
}

// The log's failure line carries the number and the real cause.
TEST(Reasons, LogLineCarriesTheReason) {
  const harness::ScopedLog log("reasons-log-line");
  const harness::Bridge bridge(harness::orvelapi_path(harness::executable_directory() / "isolated"));
  bridge.call(kMfd2Request);
  bridge.call({"2", "Bematech_FI_Nothing"});
  const std::vector<std::string> texts = log.texts();
  const auto has = [&](const std::string& start) {
    return std::any_of(texts.begin(), texts.end(), [&](const std::string& text) { return text.starts_with(start); });
  };
#if !defined(_WIN32)
  // Windows may hand this process a BemaMFD2.DLL that another test loaded;
  // orvelapi-call's field case reaches reason 101 there in a process of its own.
  EXPECT_TRUE(has("call failed: reason 101 (vendor DLL not found): BemaMFD2.DLL is in none of the folders searched"));
#endif
  EXPECT_TRUE(has("reason 152 (unknown function name): library 2 (BemaFI64.DLL) has no function BEMATECH_FI_NOTHING"));
}

}  // namespace
