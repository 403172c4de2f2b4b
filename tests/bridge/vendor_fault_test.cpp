/*
 * Runs calls into a deliberately faulty vendor library and checks what happens to the call, the
 * library, the log and the calling process. run_in_own_process starts a request_sequence child for
 * each sequence of requests, waits for it, and reads its transcript back into Answer records, one
 * per answered call. The first group calls the library in-process and expects a crash to fail the
 * call, retire the library, and leave the other library and the version answering; on POSIX it
 * expects the host's own signal handlers to run instead. The second group uses ThroughTheHost
 * environment variables so library 98 runs in a vendor host process, and checks that state
 * survives calls, that crashes, hangs, exits and overruns reset the host, and that a host rests or
 * dies with its caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#endif

// Vendor exports that crash, and one that raises and handles an exception of
// its own. A crashed library stays retired for the life of its process, so
// every sequence of requests goes to the test copy of orvelapi from a process
// of its own (request_sequence), beside the faulty vendor library that
// really does what its export names say.
namespace {

const std::string D(harness::kDelimiter);
const std::string F(harness::kEnd);
// The standard output text of a call that failed; expect_failed pairs it with status -8888.
const std::string kFailed = "SAIU PELO CATCH.....";

// The probe copy of orvelapi is resolved in this directory, and on Windows FaultyVendor.dll is
// loaded from it.
std::filesystem::path faults_directory() {
  return harness::executable_directory() / "faults";
}

// One decoded transcript line: the call's status, what it wrote on standard output, and its reply
// text.
struct Answer {
  int status = 0;
  std::string stdout_text;
  std::string reply;
};

// The result of one child run: its exit code, the answers in transcript order, and every
// transcript line that is not an answer.
struct Sequence {
  int exit_code = 0;
  std::vector<Answer> answers;
  std::vector<std::string> other_lines;  // what a host's signal handler wrote
};

struct Options {
  bool host_signal_handlers = false;  // POSIX: the process handles SIGSEGV and SIGFPE as a host might
  int threads = 1;                    // each request sent from this many threads at once
};

// Builds the child's command line as the optional --host-signal-handlers flag, "--threads N", the
// probe path, the transcript path, then one argument per request. The child's answers are read
// only after it exits, so the transcript is complete when it is parsed.
Sequence run_in_own_process(const std::string& name, const std::vector<std::vector<std::string>>& requests,
                            const Options& options = {}) {
  const std::filesystem::path transcript = harness::executable_directory() / "test-logs" / (name + ".transcript");
  std::filesystem::create_directories(transcript.parent_path());
  // Removing the transcript first keeps lines from an earlier run under the same name from being
  // read as answers of this one.
  std::filesystem::remove(transcript);
  std::vector<std::string> arguments;
  if (options.host_signal_handlers) {
    arguments.emplace_back("--host-signal-handlers");
  }
  arguments.emplace_back("--threads");
  arguments.push_back(std::to_string(options.threads));
  arguments.push_back(harness::orvelapi_path(faults_directory(), "orvelapi_probe").string());
  arguments.push_back(transcript.string());
  for (const auto& fields : requests) {
    std::string request;
    for (const std::string& field : fields) {
      // Fields are joined with '|' and no trailing separator, so {"98", "Fault_CountCalls", "0"}
      // becomes "98|Fault_CountCalls|0".
      request += (request.empty() ? "" : "|") + field;
    }
    arguments.push_back(request);
  }
  Sequence run;
  harness::ChildProcess child(harness::program_path("request_sequence"), arguments);
  // Waiting before the transcript is opened is what makes every line the child wrote visible to
  // the loop below.
  run.exit_code = child.wait();
  std::ifstream file(transcript, std::ios::binary);
  for (std::string line; std::getline(file, line);) {
    const std::vector<std::string> parts = harness::split(line, " ");
    // An answer line has three space-separated parts: a decimal status and the base64 of standard
    // output and of the reply. A line such as "signal 11" splits into two parts, and any line
    // starting with "signal" is kept in other_lines even with three parts.
    if (parts.size() == 3 && !parts[0].starts_with("signal")) {
      run.answers.push_back({std::stoi(parts[0]), harness::base64_decode(parts[1]), harness::base64_decode(parts[2])});
    } else {
      run.other_lines.push_back(line);
    }
  }
  return run;
}

// Keeps, in order, each line that contains text anywhere; the tests count log lines by a fragment
// such as "reason 121 (".
std::vector<std::string> containing(const std::vector<std::string>& lines, const std::string& text) {
  std::vector<std::string> found;
  std::copy_if(lines.begin(), lines.end(), std::back_inserter(found),
               [&](const std::string& line) { return line.find(text) != std::string::npos; });
  return found;
}

// Twenty blanks sent as the serial-number buffer to library 2; its expected reply is "0" then
// these same twenty blanks.
const std::string kBlanks(20, ' ');
const std::string kRoom(16, '.');  // for the "caught N" of Fault_HandledException

// The export throws and catches inside itself on each call, so all three calls succeed and the
// library is never retired. The catch counter keeps rising across calls, which shows the same
// loaded library answered each time.
TEST(VendorFault, ExceptionsTheExportHandlesItselfAreLeftAlone) {
  const harness::ScopedLog log("fault-handled-exception");
  const Sequence run = run_in_own_process("fault-handled-exception", {
                                                                         {"98", "Fault_HandledException", "7", kRoom},
                                                                         {"98", "Fault_HandledException", "8", kRoom},
                                                                         {"98", "Fault_HandledException", "9", kRoom},
                                                                         {"999"},
                                                                     });

  EXPECT_EQ(run.exit_code, 0);
  ASSERT_EQ(run.answers.size(), 4U);
  // For i = 1 the expected reply is "8" + D + "caught 2" + F: the argument echoed, then the second
  // catch.
  for (int i = 0; i < 3; ++i) {
    const Answer& answer = run.answers[static_cast<std::size_t>(i)];
    EXPECT_EQ(answer.status, 1);
    EXPECT_EQ(answer.stdout_text, "");
    // Each call threw and caught once more inside the export.
    EXPECT_EQ(answer.reply, std::to_string(7 + i) + D + "caught " + std::to_string(i + 1) + F);
  }
  // Request 999 answers with the version, which shows the process still serves calls after the
  // three exceptions.
  EXPECT_EQ(run.answers[3].reply, "1" + D + "2.0.0.0" + F);
  const std::vector<std::string> texts = log.texts();
  // Each call leaves one log line naming the export, three in all, and no line reports a crash or
  // a failed call.
  EXPECT_EQ(containing(texts, "Fault_HandledException").size(), 3U);
  EXPECT_TRUE(containing(texts, "crashed").empty());
  EXPECT_TRUE(containing(texts, "call failed").empty());
}

#if defined(__SANITIZE_ADDRESS__)
// True when this test binary is built with AddressSanitizer: GCC defines __SANITIZE_ADDRESS__,
// Clang reports it through __has_feature, and the nested check keeps __has_feature away from
// compilers that lack it. The host test takes this to mean the vendor host was built the same way.
constexpr bool host_has_address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool host_has_address_sanitizer = true;
#else
constexpr bool host_has_address_sanitizer = false;
#endif
#else
constexpr bool host_has_address_sanitizer = false;
#endif

// Every failed call, whatever its cause (crash, refusal, ended host, missed deadline), answers
// with status -8888 and the fixed failure text.
void expect_failed(const Answer& answer) {
  EXPECT_EQ(answer.status, -8888);
  EXPECT_EQ(answer.stdout_text, kFailed);
}

// Another library and the version still answer after a library failed.
void expect_others_answer(const Answer& bematech, const Answer& version) {
  EXPECT_EQ(bematech.status, 1);
  EXPECT_EQ(bematech.reply, "0" + D + kBlanks + F);
  EXPECT_EQ(version.status, 1);
  EXPECT_EQ(version.reply, "1" + D + "2.0.0.0" + F);
}

// An exception that the export lets out, of every kind a vendor runtime
// throws or raises: the call fails, one log line names the DLL, the export
// and the exception, the library is retired, and everything else answers.
struct LeftException {
  const char* export_name;
  std::string exception;  // a pattern for what the log line says of it
};

// Google Test prints a parameter with this overload when a case fails, so a case shows as its
// export name rather than raw bytes.
void PrintTo(const LeftException& left, std::ostream* out) {
  *out << left.export_name;
}

#if defined(_WIN32)
// Raised by RaiseException, so the address lies in the system's libraries.
std::string raised(const std::string& code_and_kind) {
  // A pattern for the part of the crash text after "exception": the code and its kind, a
  // sixteen-digit hex address, and any module name plus offset, since the raising happens outside
  // FaultyVendor.dll.
  return "exception " + code_and_kind + " at 0x[0-9A-F]{16} in [^ ]+\\+0x[0-9A-F]+";
}

// Two exports throw C++ exceptions, which show with the code labelled GCC; two raise codes
// directly. The patterns are escaped for std::regex.
const LeftException kLeftExceptions[] = {
    {"Fault_ThrowThroughDestructors", raised("0x20474343 \\(C\\+\\+ exception \\(GCC\\)\\)")},
    {"Fault_ThrowWithoutDestructors", raised("0x20474343 \\(C\\+\\+ exception \\(GCC\\)\\)")},
    {"Fault_RaiseCppCode", raised("0xE06D7363 \\(C\\+\\+ exception \\(Visual C\\+\\+\\)\\)")},
    {"Fault_RaiseOwnCode", raised("0xE0564E44")},
};
#else
// On POSIX the log names the C++ type, and for std::runtime_error also its what() text. Because
// the test uses regex_match on the whole line, each message must match exactly as listed.
const LeftException kLeftExceptions[] = {
    {"Fault_ThrowThroughDestructors", "C\\+\\+ exception std::runtime_error: vendor failure 5"},
    {"Fault_ThrowWithoutDestructors", "C\\+\\+ exception std::runtime_error: vendor failure"},
    {"Fault_RaiseCppCode", "C\\+\\+ exception VendorError"},
    {"Fault_RaiseOwnCode", "C\\+\\+ exception int"},
};
#endif

// Each instance runs one row of kLeftExceptions through FailsTheCallAndRetiresOnlyItsLibrary.
class LeftExceptionTest : public testing::TestWithParam<LeftException> {};

// The sequence is: crash, ask the cause (996), call again and be refused, ask the cause again,
// then call library 2 and ask the version. The child must exit 0 and answer all six requests.
TEST_P(LeftExceptionTest, FailsTheCallAndRetiresOnlyItsLibrary) {
  const std::string export_name = GetParam().export_name;
  const harness::ScopedLog log("fault-" + export_name);
  const Sequence run = run_in_own_process("fault-" + export_name, {
                                                                      {"98", export_name, "5"},
                                                                      {"996"},
                                                                      {"98", export_name, "5"},
                                                                      {"996"},
                                                                      {"2", "Bematech_FI_NumeroSerieMFD", kBlanks},
                                                                      {"999"},
                                                                  });

  EXPECT_EQ(run.exit_code, 0) << "the host process died";
  // If fewer answers arrive, the message shows other_lines, such as a signal line the child wrote
  // before dying.
  ASSERT_EQ(run.answers.size(), 6U) << testing::PrintToString(run.other_lines);
  expect_failed(run.answers[0]);
  expect_failed(run.answers[2]);
  expect_others_answer(run.answers[4], run.answers[5]);

  // The program reads the same cause with 996 as the log gets.
  const std::string crash = "FaultyVendor\\.dll crashed in " + export_name + ": " + GetParam().exception +
                            "; it is not called again until the program is restarted";
  // Request 996 returns the last failure's reason and text: 121 with the full crash text after the
  // crash, and 122 naming the earlier crash after the refused call.
  EXPECT_TRUE(std::regex_match(run.answers[1].reply, std::regex("121" + D + crash + F))) << run.answers[1].reply;
  EXPECT_TRUE(run.answers[3].reply.starts_with("122" + D + "FaultyVendor.dll crashed earlier (in " + export_name))
      << run.answers[3].reply;

  const std::vector<std::string> texts = log.texts();
  // The log has exactly one crash line and one refusal line, and each carries the same cause text
  // that 996 returned.
  const std::vector<std::string> crashes = containing(texts, "reason 121 (");
  ASSERT_EQ(crashes.size(), 1U) << testing::PrintToString(texts);
  EXPECT_TRUE(
      std::regex_match(crashes[0], std::regex("call failed: reason 121 \\(the vendor DLL crashed\\): " + crash)))
      << crashes[0];
  const std::vector<std::string> refusals = containing(texts, "reason 122 (");
  ASSERT_EQ(refusals.size(), 1U) << testing::PrintToString(texts);
  EXPECT_TRUE(
      refusals[0].starts_with("call failed: reason 122 (vendor DLL not called since it crashed): "
                              "FaultyVendor.dll crashed earlier (in " +
                              export_name + ": "))
      << refusals[0];
  EXPECT_TRUE(refusals[0].ends_with(") and is not called again: restart the program to use it")) << refusals[0];
}

// The name generator uses the export name as the test name, for example
// FailsTheCallAndRetiresOnlyItsLibrary/Fault_RaiseOwnCode. This works because the export names
// contain only letters and underscores.
INSTANTIATE_TEST_SUITE_P(VendorFault, LeftExceptionTest, testing::ValuesIn(kLeftExceptions),
                         [](const testing::TestParamInfo<LeftException>& info) { return info.param.export_name; });

#if defined(_WIN32)

// Where an export lies in its DLL, which is the same in every process.
std::uintptr_t export_offset(const char* export_name) {
  // The static Module loads the DLL once per test process. Subtracting the module base, found by
  // address, gives the export's offset: a base of 0x180000000 and an entry of 0x180001230 give
  // 0x1230. Because of UNCHANGED_REFCOUNT, the lookup leaves no reference to release.
  static const harness::Module faulty(faults_directory() / "FaultyVendor.dll");
  const void* entry = faulty.symbol(export_name);
  HMODULE module = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     static_cast<LPCWSTR>(entry), &module);
  return reinterpret_cast<std::uintptr_t>(entry) - reinterpret_cast<std::uintptr_t>(module);
}

// The log line of the crash names the DLL, the export, the exception code and
// the address, which must lie in the export.
void expect_crash_line(const std::vector<std::string>& texts, const std::string& export_name,
                       const std::string& code_and_kind) {
  // Captures two things from the crash line: the absolute address and the offset inside
  // FaultyVendor.dll. The offset must fall within 64 bytes of the export's entry, which places the
  // fault inside that export. Modules load at page-aligned bases, so the address and the offset
  // must share their low twelve bits; an offset of 0x1234 needs an address ending in 0x234.
  const std::vector<std::string> crashes = containing(texts, "reason 121 (");
  ASSERT_EQ(crashes.size(), 1U) << testing::PrintToString(texts);
  const std::regex pattern("call failed: reason 121 \\(the vendor DLL crashed\\): FaultyVendor\\.dll crashed in " +
                           export_name + ": exception " + code_and_kind +
                           " at 0x([0-9A-F]{16}) in FaultyVendor\\.dll\\+0x([0-9A-F]+); "
                           "it is not called again until the program is restarted");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(crashes[0], match, pattern)) << crashes[0];
  const std::uintptr_t address = std::stoull(match[1].str(), nullptr, 16);
  const std::uintptr_t offset = std::stoull(match[2].str(), nullptr, 16);
  const std::uintptr_t entry = export_offset(export_name.c_str());
  EXPECT_GE(offset, entry) << crashes[0];
  EXPECT_LT(offset, entry + 64) << crashes[0];
  EXPECT_EQ(address % 4096, offset % 4096) << "the address and the offset disagree: " << crashes[0];
}

// Requires exactly count refusal lines. Each must name the original crash and end with the restart
// advice, so every refusal points back to that one crash.
void expect_refusals(const std::vector<std::string>& texts, std::size_t count, const std::string& crash) {
  const std::vector<std::string> refusals = containing(texts, "reason 122 (");
  ASSERT_EQ(refusals.size(), count) << testing::PrintToString(texts);
  for (const std::string& refusal : refusals) {
    EXPECT_TRUE(refusal.starts_with(
        "call failed: reason 122 (vendor DLL not called since it crashed): FaultyVendor.dll crashed earlier (in " +
        crash))
        << refusal;
    EXPECT_TRUE(refusal.ends_with(") and is not called again: restart the program to use it")) << refusal;
  }
}

// After the crash, both a second call to the same export and a call to Fault_HandledException in
// the same library are refused. This shows the whole library is retired, not just the export that
// crashed, while library 2 still answers.
TEST(VendorFault, WriteToAddressZeroFailsTheCallAndRetiresOnlyItsLibrary) {
  const harness::ScopedLog log("fault-write-null");
  const Sequence run = run_in_own_process("fault-write-null", {
                                                                  {"98", "Fault_WriteNull", "5"},
                                                                  {"996"},
                                                                  {"98", "Fault_WriteNull", "5"},
                                                                  {"996"},
                                                                  {"98", "Fault_HandledException", "1", kRoom},
                                                                  {"2", "Bematech_FI_NumeroSerieMFD", kBlanks},
                                                                  {"999"},
                                                              });

  EXPECT_EQ(run.exit_code, 0) << "the host process died";
  ASSERT_EQ(run.answers.size(), 7U);
  expect_failed(run.answers[0]);
  // The program reads the cause: the exception, where, and in which module.
  EXPECT_TRUE(run.answers[1].reply.starts_with(
      "121" + D +
      "FaultyVendor.dll crashed in Fault_WriteNull: exception 0xC0000005 (access violation writing "
      "0x0000000000000000) at 0x"))
      << run.answers[1].reply;
  // The module and offset follow the address, whose value changes from run to run, so the reply is
  // only searched for this fragment.
  EXPECT_NE(run.answers[1].reply.find(" in FaultyVendor.dll+0x"), std::string::npos) << run.answers[1].reply;
  expect_failed(run.answers[2]);
  EXPECT_TRUE(run.answers[3].reply.starts_with("122" + D + "FaultyVendor.dll crashed earlier (in Fault_WriteNull: "))
      << run.answers[3].reply;
  expect_failed(run.answers[4]);
  expect_others_answer(run.answers[5], run.answers[6]);

  const std::vector<std::string> texts = log.texts();
  expect_crash_line(texts, "Fault_WriteNull", "0xC0000005 \\(access violation writing 0x0000000000000000\\)");
  expect_refusals(texts, 2, "Fault_WriteNull: exception 0xC0000005 (access violation writing 0x0000000000000000)");
  // Refused before anything is bound: the export's own checkpoint shows once.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Fault_WriteNull"), 1);
  // Fault_HandledException's checkpoint never appears because its call was refused before it
  // reached the library.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Fault_HandledException"), 0);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Bematech_FI_NumeroSerieMFD"), 1);
}

// There are no 996 requests here, so the second call's refusal is the only one logged.
TEST(VendorFault, DivisionByZeroFailsTheCallAndRetiresItsLibrary) {
  const harness::ScopedLog log("fault-divide-by-zero");
  const Sequence run = run_in_own_process("fault-divide-by-zero", {
                                                                      {"98", "Fault_DivideByZero", "5"},
                                                                      {"98", "Fault_DivideByZero", "5"},
                                                                      {"2", "Bematech_FI_NumeroSerieMFD", kBlanks},
                                                                      {"999"},
                                                                  });

  EXPECT_EQ(run.exit_code, 0) << "the host process died";
  ASSERT_EQ(run.answers.size(), 4U);
  expect_failed(run.answers[0]);
  expect_failed(run.answers[1]);
  EXPECT_EQ(run.answers[2].reply, "0" + D + kBlanks + F);
  EXPECT_EQ(run.answers[3].reply, "1" + D + "2.0.0.0" + F);

  const std::vector<std::string> texts = log.texts();
  expect_crash_line(texts, "Fault_DivideByZero", "0xC0000094 \\(integer division by zero\\)");
  expect_refusals(texts, 1, "Fault_DivideByZero: exception 0xC0000094 (integer division by zero)");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Fault_DivideByZero"), 1);
}

// Each thread's crash or refusal fails only its own request; one of them at
// least crashed, and the library stays retired.
TEST(VendorFault, CrashesOnEightThreadsAtOnceFailOnlyTheirOwnRequests) {
  const harness::ScopedLog log("fault-eight-threads");
  // With eight threads, each of the three requests is sent from eight threads at once. The test
  // reads the answers in blocks of eight per request: 0–7 Fault_WriteNull, 8–15
  // Fault_HandledException, 16–23 library 2.
  const Sequence run = run_in_own_process("fault-eight-threads",
                                          {
                                              {"98", "Fault_WriteNull", "5"},
                                              {"98", "Fault_HandledException", "1", kRoom},
                                              {"2", "Bematech_FI_NumeroSerieMFD", kBlanks},
                                          },
                                          {.threads = 8});

  EXPECT_EQ(run.exit_code, 0) << "the host process died";
  ASSERT_EQ(run.answers.size(), 24U);
  for (std::size_t i = 0; i < 16; ++i) {
    EXPECT_EQ(run.answers[i].status, -8888) << i;
  }
  for (std::size_t i = 16; i < 24; ++i) {
    EXPECT_EQ(run.answers[i].reply, "0" + D + kBlanks + F) << i;
  }
  const std::vector<std::string> texts = log.texts();
  const std::vector<std::string> crashes = containing(texts, "reason 121 (");
  const std::vector<std::string> refusals = containing(texts, "reason 122 (");
  EXPECT_GE(crashes.size(), 1U);
  // Every one of the sixteen failed calls logs either a crash or a refusal. More than one crash
  // may appear when several threads enter the export before the library is retired.
  EXPECT_EQ(crashes.size() + refusals.size(), 16U);
  for (const std::string& crash : crashes) {
    EXPECT_TRUE(crash.starts_with(
        "call failed: reason 121 (the vendor DLL crashed): FaultyVendor.dll crashed in Fault_WriteNull: "
        "exception 0xC0000005 (access violation writing 0x0000000000000000) at 0x"))
        << crash;
  }
  for (const std::string& refusal : refusals) {
    EXPECT_TRUE(refusal.ends_with(") and is not called again: restart the program to use it")) << refusal;
  }
}

#else

// On POSIX a crash in vendor code raises a signal, and the host's own
// handler decides what becomes of it: orvelapi takes none over.
TEST(VendorFault, SignalsOfAVendorCrashGoToTheHostsOwnHandlers) {
  // Each case runs in its own child with the host signal handlers installed. The child is expected
  // to write "signal N" for the signal raised and end with exit code 3 before any answer is
  // written, so no answers appear, not even the version request's.
  const struct {
    const char* export_name;
    int signal;
  } cases[] = {{"Fault_WriteNull", SIGSEGV}, {"Fault_DivideByZero", SIGFPE}};
  for (const auto& c : cases) {
    const Sequence run = run_in_own_process(std::string("fault-signal-") + c.export_name,
                                            {{"98", c.export_name, "5"}, {"999"}}, {.host_signal_handlers = true});
    EXPECT_EQ(run.exit_code, 3) << c.export_name;
    EXPECT_TRUE(run.answers.empty()) << c.export_name;
    EXPECT_EQ(run.other_lines, std::vector<std::string>{"signal " + std::to_string(c.signal)}) << c.export_name;
  }
}

#endif

// ---- Through the vendor host ------------------------------------------------

// Sends the faulty library's calls to its vendor host for the life of the
// object, with this deadline.
class ThroughTheHost {
 public:
  // The environment is inherited by each child started while this object lives: library 98 is
  // isolated in a vendor host with this call deadline in seconds.
  explicit ThroughTheHost(int deadline_seconds) {
    harness::set_environment("ORVELAPI_ISOLATE", "98");
    harness::set_environment("ORVELAPI_CALL_DEADLINE_98", std::to_string(deadline_seconds));
  }
  // Unsetting both variables keeps later tests calling library 98 in-process. Copying is deleted
  // so only one destructor unsets them.
  ~ThroughTheHost() {
    harness::unset_environment("ORVELAPI_ISOLATE");
    harness::unset_environment("ORVELAPI_CALL_DEADLINE_98");
  }
  ThroughTheHost(const ThroughTheHost&) = delete;
  ThroughTheHost& operator=(const ThroughTheHost&) = delete;
};

// How many lines contain text.
std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
  return containing(lines, text).size();
}

// With a deadline of 3 s, the count goes 1, 2 in one host. After the stack overflow a fresh host
// counts 1. After the hang and the exit with code 7, another fresh host counts 1 again. The three
// failed calls match three state resets in the log.
TEST(VendorHost, KeepsStateAndOutlivesTheVendorsCrashHangAndExit) {
  const ThroughTheHost host(3);
  const harness::ScopedLog log("host-sequence");
  const Sequence run = run_in_own_process("host-sequence", {
                                                               {"98", "Fault_CountCalls", "0"},
                                                               {"98", "Fault_CountCalls", "0"},
                                                               {"98", "Fault_OverflowStack", "0"},
                                                               {"98", "Fault_CountCalls", "0"},
                                                               {"98", "Fault_NeverReturn", "0"},
                                                               {"98", "Fault_CallExit", "7"},
                                                               {"98", "Fault_CountCalls", "0"},
                                                               {"2", "Bematech_FI_NumeroSerieMFD", kBlanks},
                                                               {"999"},
                                                           });

  EXPECT_EQ(run.exit_code, 0) << "the calling process died";
  ASSERT_EQ(run.answers.size(), 9U);
  // The vendor's state lives on across calls to one host...
  EXPECT_EQ(run.answers[0].status, 1);
  EXPECT_EQ(run.answers[0].reply, "1" + F);
  EXPECT_EQ(run.answers[1].reply, "2" + F);
  // ...and is lost with it: each fresh host counts from one.
  expect_failed(run.answers[2]);
  EXPECT_EQ(run.answers[3].status, 1);
  EXPECT_EQ(run.answers[3].reply, "1" + F);
  expect_failed(run.answers[4]);
  expect_failed(run.answers[5]);
  EXPECT_EQ(run.answers[6].status, 1);
  EXPECT_EQ(run.answers[6].reply, "1" + F);
  expect_others_answer(run.answers[7], run.answers[8]);
  // Only the overflow, the hang and the exit fail; every other call succeeds.
  EXPECT_EQ(std::count_if(run.answers.begin(), run.answers.end(), [](const Answer& a) { return a.status == -8888; }),
            3);

  const std::vector<std::string> texts = log.texts();
#if defined(_WIN32)
  // The host keeps room on its stack for its guard to catch the overflow,
  // under Wine too: the call fails at once, and a fresh host serves the next.
  EXPECT_EQ(count_containing(texts,
                             "reason 121 (the vendor DLL crashed): FaultyVendor.dll crashed in "
                             "Fault_OverflowStack: exception 0xC00000FD (stack overflow) at "),
            1U)
      << testing::PrintToString(texts);
  // The overflow fails at once rather than being reported at the deadline as a hang.
  EXPECT_EQ(count_containing(texts, "Fault_OverflowStack did not return"), 0U) << testing::PrintToString(texts);
#else
  // A host built with AddressSanitizer reports the overflow itself and
  // exits; any other host dies of the signal.
  const std::string host_ended =
      "reason 131 (the vendor host ended during the call): the vendor host of library "
      "98 (FaultyVendor.dll) ended during Fault_OverflowStack: ";
  EXPECT_EQ(count_containing(texts, host_ended), 1U) << testing::PrintToString(texts);
  if (!host_has_address_sanitizer) {
    EXPECT_EQ(count_containing(texts, host_ended + "signal 11 (SIGSEGV)"), 1U) << testing::PrintToString(texts);
  }
#endif
  // The 3 s in the text comes from ThroughTheHost(3).
  EXPECT_EQ(count_containing(texts,
                             "reason 132 (the vendor call did not return in time): FaultyVendor.dll: "
                             "Fault_NeverReturn did not return within 3 s; outcome unknown"),
            1U)
      << testing::PrintToString(texts);
  EXPECT_EQ(count_containing(texts, "ended during Fault_CallExit: exit code 7"), 1U) << testing::PrintToString(texts);
  EXPECT_EQ(count_containing(texts, "the vendor's state was reset"), 3U) << testing::PrintToString(texts);
}

// Fault_Abort, Fault_CallExit and Fault_Abort end the host three times within 60 s, so the fourth
// call fails without a host being started. The 996 answer then gives reason 135.
TEST(VendorHost, AHostThatEndsThreeTimesWithinAMinuteRests) {
  const ThroughTheHost host(30);
  const harness::ScopedLog log("host-rest");
  const Sequence run = run_in_own_process("host-rest", {
                                                           {"98", "Fault_Abort", "0"},
                                                           {"98", "Fault_CallExit", "0"},
                                                           {"98", "Fault_Abort", "0"},
                                                           {"98", "Fault_CountCalls", "0"},
                                                           {"996"},
                                                           {"2", "Bematech_FI_NumeroSerieMFD", kBlanks},
                                                           {"999"},
                                                       });
  EXPECT_EQ(run.exit_code, 0) << "the calling process died";
  ASSERT_EQ(run.answers.size(), 7U);
  // All four calls fail: the first three because the host ended, the fourth because the host is
  // resting.
  for (std::size_t i = 0; i < 4; ++i) {
    expect_failed(run.answers[i]);
  }
  EXPECT_TRUE(run.answers[4].reply.starts_with(
      "135" + D + "the vendor host of library 98 (FaultyVendor.dll) ended during a call 3 times within 60 s"))
      << run.answers[4].reply;
  expect_others_answer(run.answers[5], run.answers[6]);
  // Resting, the host was not started: the export was never reached.
  const std::vector<std::string> texts = log.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Fault_CountCalls"), 0);
}

// A vendor that ends the host's calling thread alone ends the host: the
// call fails at once, not at the deadline, and a fresh host takes the next.
TEST(VendorHost, AVendorThatEndsTheCallingThreadEndsTheHost) {
  // The 60 s deadline is far longer than the test needs. The log must show the host ended and must
  // not show that the call missed its deadline.
  const ThroughTheHost host(60);
  const harness::ScopedLog log("host-thread-ended");
  const Sequence run = run_in_own_process("host-thread-ended", {
                                                                   {"98", "Fault_EndThread", "9"},
                                                                   {"98", "Fault_CountCalls", "0"},
                                                               });
  EXPECT_EQ(run.exit_code, 0) << "the calling process died";
  ASSERT_EQ(run.answers.size(), 2U);
  expect_failed(run.answers[0]);
  EXPECT_EQ(run.answers[1].status, 1);
  EXPECT_EQ(run.answers[1].reply, "1" + F);
  const std::vector<std::string> texts = log.texts();
#if defined(_WIN32)
  // Windows reports the thread's exit code, the 9 passed as the argument; on POSIX only the prefix
  // is checked.
  const std::string ended = "ended during Fault_EndThread: exit code 9";
#else
  const std::string ended = "ended during Fault_EndThread: ";
#endif
  EXPECT_EQ(count_containing(texts, ended), 1U) << testing::PrintToString(texts);
  EXPECT_EQ(count_containing(texts, "Fault_EndThread did not return"), 0U) << testing::PrintToString(texts);
}

// An exception the host's guard catches fails the call as in-process; the
// library is not refused for good, as it would be in-process: a fresh host,
// without the faulted vendor's state, takes the next call.
TEST(VendorHost, AFaultTheGuardCatchesStartsAFreshHost) {
  const ThroughTheHost host(30);
  const harness::ScopedLog log("host-guarded");
  const Sequence run = run_in_own_process("host-guarded", {
                                                              {"98", "Fault_CountCalls", "0"},
                                                              {"98", "Fault_ThrowThroughDestructors", "0"},
                                                              {"98", "Fault_CountCalls", "0"},
                                                          });
  EXPECT_EQ(run.exit_code, 0) << "the calling process died";
  ASSERT_EQ(run.answers.size(), 3U);
  // The count is 1 before the fault and 1 after it, so the call after the fault reached a fresh
  // host without the earlier count.
  EXPECT_EQ(run.answers[0].reply, "1" + F);
  expect_failed(run.answers[1]);
  EXPECT_EQ(run.answers[2].status, 1);
  EXPECT_EQ(run.answers[2].reply, "1" + F);
  const std::vector<std::string> texts = log.texts();
  EXPECT_EQ(count_containing(texts, "reason 121"), 1U) << testing::PrintToString(texts);
  EXPECT_EQ(count_containing(texts, "the vendor's state was reset"), 1U) << testing::PrintToString(texts);
}

TEST(VendorHost, AWritePastABufferFailsTheCallAndResetsTheHost) {
  const ThroughTheHost host(30);
  const harness::ScopedLog log("host-overrun");
  const std::string field(12, '.');  // a room of 16 bytes
  const Sequence run = run_in_own_process("host-overrun", {
                                                              {"98", "Fault_CountCalls", "0"},
                                                              {"98", "Fault_WritePastBuffer", "16", field},
                                                              {"98", "Fault_WritePastBuffer", "17", field},
                                                              {"996"},
                                                              {"98", "Fault_CountCalls", "0"},
                                                          });
  EXPECT_EQ(run.exit_code, 0) << "the calling process died";
  ASSERT_EQ(run.answers.size(), 5U);
  EXPECT_EQ(run.answers[0].reply, "1" + F);
  // Its whole room is the export's: no overrun.
  EXPECT_EQ(run.answers[1].status, 1);
  // Writing exactly 16 bytes fills the buffer and succeeds, and the reply returns sixteen X's.
  EXPECT_EQ(run.answers[1].reply, "16" + D + std::string(16, 'X') + F);
  // Writing 17 bytes passes the end by one. The call fails, and 996 reports reason 123, naming the
  // buffer PDATA as argument 2.
  expect_failed(run.answers[2]);
  EXPECT_EQ(run.answers[3].reply,
            "123" + D +
                "FaultyVendor.dll: Fault_WritePastBuffer wrote past the 16 bytes of its buffer PDATA (argument 2)" + F);
  // The count is 1 rather than 2, which shows the host that saw the overrun was replaced.
  EXPECT_EQ(run.answers[4].reply, "1" + F) << "a host that saw an overrun is replaced";
}

TEST(VendorHost, EightThreadsCallingAtOnceEachGetTheirOwnReply) {
  // Both libraries are isolated and no deadline is set. The variable is unset by hand once the
  // child has finished, since ThroughTheHost covers only library 98.
  harness::set_environment("ORVELAPI_ISOLATE", "98,2");
  std::vector<std::vector<std::string>> requests;
  // There are 25 rounds of two requests, 50 in all; with eight threads each, that gives 400
  // answers in blocks of eight per request.
  for (int round = 0; round < 25; ++round) {
    requests.push_back({"98", "Fault_CountCalls", "0"});
    requests.push_back({"2", "Bematech_FI_NumeroSerieMFD", kBlanks});
  }
  Options options;
  options.threads = 8;
  const Sequence run = run_in_own_process("host-eight-threads", requests, options);
  harness::unset_environment("ORVELAPI_ISOLATE");

  EXPECT_EQ(run.exit_code, 0) << "the calling process died";
  ASSERT_EQ(run.answers.size(), 8U * 50U);
  std::vector<int> counts;
  for (std::size_t i = 0; i < run.answers.size(); ++i) {
    const Answer& answer = run.answers[i];
    ASSERT_EQ(answer.status, 1) << i;
    // Even-numbered blocks of eight answer Fault_CountCalls: indices 0–7 are counts and 8–15 are
    // library 2. std::stoi reads the leading number of a reply such as "17" + F.
    if ((i / 8) % 2 == 0) {
      counts.push_back(std::stoi(answer.reply));
    } else {
      EXPECT_EQ(answer.reply, "0" + D + kBlanks + F) << i;
    }
  }
  // One host ran them one at a time: every count from 1 to 200 once.
  std::sort(counts.begin(), counts.end());
  std::vector<int> expected(200);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(counts, expected);
}

// On Windows, a process that has exited can still be opened while a handle to it exists, so the
// zero-timeout wait is used: WAIT_TIMEOUT means it is still running. On POSIX, kill with signal 0
// sends nothing and reports only whether the process can be signalled.
bool process_exists(std::int64_t id) {
#if defined(_WIN32)
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(id));
  if (process == nullptr) {
    return false;
  }
  const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return running;
#else
  return ::kill(static_cast<pid_t>(id), 0) == 0;
#endif
}

// The 600 s deadline keeps the hanging call from ending while the test runs. The caller is started
// directly, without --threads, so the test can watch its transcript while the caller is still
// alive.
TEST(VendorHost, NoHostOutlivesItsKilledCaller) {
  const ThroughTheHost host(600);
  const std::filesystem::path transcript = harness::executable_directory() / "test-logs" / "host-killed.transcript";
  std::filesystem::create_directories(transcript.parent_path());
  std::filesystem::remove(transcript);
  harness::ChildProcess caller(harness::program_path("request_sequence"),
                               {harness::orvelapi_path(faults_directory(), "orvelapi_probe").string(),
                                transcript.string(), "98|Fault_ProcessId|0", "98|Fault_NeverReturn|0"});
  // The first answer names the host's process; the second call never ends.
  std::int64_t host_process = 0;
  // Polls the transcript every 10 ms, up to 3000 times (30 s), for the first answer line.
  for (int tries = 0; tries < 3000 && host_process == 0; ++tries) {
    std::ifstream file(transcript, std::ios::binary);
    std::string line;
    if (std::getline(file, line)) {
      const std::vector<std::string> parts = harness::split(line, " ");
      ASSERT_EQ(parts.size(), 3U) << line;
      // The reply of Fault_ProcessId is decoded and split on D, and its first field is the host's
      // process id.
      host_process = std::stoll(harness::split(harness::base64_decode(parts[2]), D).front());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_GT(host_process, 0) << "no answer from the host";
  ASSERT_TRUE(process_exists(host_process));
  // The caller is killed while its second call hangs in the host. The host must then disappear
  // within the same 30 s of polling.
  caller.kill();
  bool gone = false;
  for (int tries = 0; tries < 3000 && !gone; ++tries) {
    gone = !process_exists(host_process);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "vendor host " << host_process << " outlived its killed caller";
}

}  // namespace
