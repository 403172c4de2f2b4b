#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "platform/platform.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

// Stores install orvelapi, and vendors their libraries, in folders named in
// the store's language, under a user's own folder, and deep down: the log,
// the vendor folders of ORVELAPI_DLL_PATH and orvelapi's own folder work
// there as anywhere, and --doctor tells of them in UTF-8, naming the
// setting that found each library.
namespace {

namespace fs = std::filesystem;
namespace platform = orvelapi::runtime::platform;
using harness::ScopedSetting;

// Paths in the bridge are UTF-8; std::filesystem takes and gives UTF-8 only
// as char8_t.
fs::path path_from_utf8(std::string_view text) {
  return {std::u8string_view(reinterpret_cast<const char8_t*>(text.data()), text.size())};
}

std::string utf8_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

int process_id() {
#if defined(_WIN32)
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

std::string executable(const std::string& name) {
#if defined(_WIN32)
  return name + ".exe";
#else
  return name;
#endif
}

// Where a store's folders begin: the system drive on Windows, the build
// folder elsewhere.
fs::path root() {
#if defined(_WIN32)
  return "C:\\";
#else
  return harness::executable_directory() / "folder-names";
#endif
}

// The vendor host of this build's word size.
std::string orvelapi_host_name() {
#if defined(_WIN32)
  return "orvelapi-host64";
#else
  return "orvelapi-host";
#endif
}

struct Folder {
  const char* name;
  std::string relative;  // UTF-8, below root()
};

std::string deep_folder() {
  std::string relative = "PDV";
  while (relative.size() < 300) {
    relative += "/Loja 0001 - Caixa 01 - Área de Vendas 0123456789";
  }
  return relative;
}

void PrintTo(const Folder& folder, std::ostream* out) {
  *out << folder.name;
}

const Folder kFolders[] = {
    {"UserDesktop", "Usuários/João/Área de Trabalho/PDV Caixa 1"},
    {"PolishAndChinese", "Caixa Łódź 收银台"},
    {"Deep", deep_folder()},
};

std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Whether `text` is well-formed UTF-8: no stray byte, no overlong form, no
// surrogate, nothing beyond U+10FFFF.
bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xBF;
    if (lead < 0x80) {
      ++i;
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      low = lead == 0xE0 ? 0xA0 : 0x80;
      high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      low = lead == 0xF0 ? 0x90 : 0x80;
      high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
      return false;
    }
    if (i + length > text.size()) {
      return false;
    }
    for (std::size_t k = 1; k < length; ++k) {
      const auto byte = static_cast<unsigned char>(text[i + k]);
      if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// Whether this process has loaded the library in `file`.
bool is_loaded(const fs::path& file) {
#if defined(_WIN32)
  return GetModuleHandleW(file.c_str()) != nullptr;
#else
  void* handle = dlopen(file.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) {
    dlclose(handle);
  }
  return handle != nullptr;
#endif
}

struct ProgramRun {
  int exit_code = -1;
  std::string output;  // standard output and error
};

class FolderNames : public testing::TestWithParam<Folder> {
 protected:
  void SetUp() override {
    folder_ = (root() / path_from_utf8(GetParam().relative)).make_preferred();
    folder_text_ = utf8_of(folder_);
    fs::create_directories(folder_);
  }

  // The file copied into the folder, unless a copy of the same size is
  // there already: a library that another test process has loaded cannot
  // be replaced.
  void install(const fs::path& file) const {
    const fs::path copy = folder_ / file.filename();
    std::error_code error;
    if (fs::file_size(copy, error) != fs::file_size(file)) {
      fs::copy_file(file, copy, fs::copy_options::overwrite_existing);
    }
  }

  // `program` with `arguments`, its output gathered, with Windows' line
  // ends as '\n'.
  static ProgramRun run(const fs::path& program, const std::vector<std::string>& arguments) {
    // A file of its own for each run: under Wine the last one may still be
    // held for a moment after its program ended.
    static int runs = 0;
    const fs::path output = harness::executable_directory() / "test-logs" /
                            ("folder-names-" + std::to_string(process_id()) + "-" + std::to_string(++runs) + ".out");
    fs::create_directories(output.parent_path());
    ProgramRun result;
    {
      harness::ChildProcess child(program, arguments, output);
      result.exit_code = child.wait();
    }
    result.output = read_all(output);
    std::erase(result.output, '\r');
    std::error_code ignored;
    fs::remove(output, ignored);
    return result;
  }

  fs::path folder_;
  std::string folder_text_;  // UTF-8
};

// Each folder is the case it stands for.
TEST_P(FolderNames, FolderIsTheCaseItStandsFor) {
  const std::string_view name = GetParam().name;
  EXPECT_TRUE(fs::is_directory(folder_));
  if (name == "Deep") {
    EXPECT_GE(folder_.native().size(), 300U);
  }
#if defined(_WIN32)
  if (name == "PolishAndChinese") {
    const std::wstring wide = folder_.wstring();
    std::string ansi(wide.size() * 4 + 1, '\0');
    BOOL lost = FALSE;
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), -1, ansi.data(), static_cast<int>(ansi.size()),
                        nullptr, &lost);
    EXPECT_TRUE(lost) << "the name fits the ANSI code page " << GetACP();
  }
#endif
}

TEST_P(FolderNames, LogIsWrittenThere) {
  const fs::path log = folder_ / ("orvelapi-" + std::to_string(process_id()) + ".log");
  fs::remove(log);
  {
    const ScopedSetting setting("ORVELAPI_LOG", utf8_of(log));
    const harness::Bridge bridge;
    const auto outcome = bridge.call({"2", "Bematech_FI_NumeroSerieMFD", "abc"});
    EXPECT_EQ(outcome.status, 1);
  }
  const std::string lines = read_all(log);
  fs::remove(log);
  EXPECT_NE(lines.find("Bematech_FI_NumeroSerieMFD"), std::string::npos)
      << "the log in " << folder_text_ << " holds: " << lines;
}

TEST_P(FolderNames, SettingsComeBackAsUtf8) {
  const ScopedSetting vendors(platform::kDllPathVariable, folder_text_);
  EXPECT_EQ(platform::environment(platform::kDllPathVariable), folder_text_);
  const auto places = platform::library_search_places();
  ASSERT_GE(places.size(), 2U);
  EXPECT_EQ(places[1].role, platform::kDllPathVariable);
  EXPECT_EQ(places[1].folder, folder_text_);
}

// isolated/ holds orvelapi, orvelapi-call and a BemaFI64.DLL but no
// BemaMFD2.DLL: the vendor folder serves it.
TEST_P(FolderNames, VendorFolderServesItsLibrary) {
  install(harness::executable_directory() / "BemaMFD2.DLL");
  const ScopedSetting vendors(platform::kDllPathVariable, folder_text_);
  const fs::path call = harness::executable_directory() / "isolated" / executable("orvelapi-call");

  std::vector<std::string> request = {"2", "BemaGeraRegistrosTipoE"};
  for (char field = 'a'; field <= 'u'; ++field) {
    request.emplace_back(1, field);
  }
  const ProgramRun called = run(call, request);
  EXPECT_EQ(called.exit_code, 0) << called.output;
  EXPECT_NE(called.output.find("status 1"), std::string::npos) << called.output;

  const ProgramRun doctor = run(call, {"--doctor", "2"});
  EXPECT_TRUE(is_utf8(doctor.output)) << doctor.output;
  EXPECT_NE(doctor.output.find("; " + std::string(platform::kDllPathVariable) + " " + folder_text_ + ";"),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(doctor.output.find("BemaMFD2.DLL:\n    found in " + folder_text_ + " (" + platform::kDllPathVariable +
                               "): this copy is used"),
            std::string::npos)
      << doctor.output;
}

// A library there that is no library at all: --doctor and a call's reason
// read the file there to tell so.
TEST_P(FolderNames, BrokenLibraryThereIsExplained) {
  {
    std::ofstream broken(folder_ / "dllsat.dll", std::ios::binary | std::ios::trunc);
    broken << "not a library";
  }
  const ScopedSetting vendors(platform::kDllPathVariable, folder_text_);
  const fs::path call = harness::executable_directory() / "isolated" / executable("orvelapi-call");

  const ProgramRun doctor = run(call, {"--doctor", "12"});
  EXPECT_TRUE(is_utf8(doctor.output)) << doctor.output;
  EXPECT_NE(doctor.output.find("another copy: " + utf8_of(folder_ / "dllsat.dll") + " (" + platform::kDllPathVariable +
                               "), not used: this is the copy the search takes"),
            std::string::npos)
      << doctor.output;
  EXPECT_NE(doctor.output.find("dllsat.dll is not a valid "), std::string::npos) << doctor.output;

  const ProgramRun called = run(call, {"12", "ConsultarSAT", "1"});
  EXPECT_EQ(called.exit_code, 1) << called.output;
  EXPECT_NE(called.output.find("dllsat.dll is not a valid "), std::string::npos) << called.output;
}

// The virtual devices keep their state and their paper there.
TEST_P(FolderNames, VirtualDevicesKeepStateAndPaperThere) {
  const std::string id = std::to_string(process_id());
  const fs::path state = folder_ / ("virtual-" + id + ".state");
  const fs::path paper = folder_ / ("paper-" + id);
  std::error_code ignored;
  fs::remove(state, ignored);
  fs::remove_all(paper, ignored);
  {
    const ScopedSetting state_setting("ORVELAPI_VIRTUAL_STATE", utf8_of(state));
    const ScopedSetting paper_setting("ORVELAPI_VIRTUAL_PAPER", utf8_of(paper));
    const harness::QuietMessageBoxes quiet;
    const harness::Bridge bridge(harness::orvelapi_path(harness::executable_directory() / "virtual"));
    for (const std::vector<std::string>& fields :
         std::vector<std::vector<std::string>>{{"11", "IniciaPorta", "USB"}, {"11", "BematechTX", "Coffee 250g"}}) {
      const auto outcome = bridge.call(fields);
      EXPECT_EQ(outcome.status, 1) << fields.at(1);
      EXPECT_TRUE(outcome.reply.starts_with("1")) << fields.at(1) << ": " << outcome.reply;
    }
  }
  EXPECT_TRUE(fs::exists(state)) << "no state in " << folder_text_;
  EXPECT_NE(read_all(paper / "bematech-receipt.txt").find("Coffee 250g"), std::string::npos)
      << "no paper in " << folder_text_;
  fs::remove(state, ignored);
  fs::remove(fs::path(state) += ".lock", ignored);
  fs::remove_all(paper, ignored);
}

// orvelapi installed there with its vendor host: the host starts from
// there, however deep, and serves the library beside it. Before anything
// loads the library into this process (BesideOrvelapiInstalledThere does).
TEST_P(FolderNames, VendorHostStartsThere) {
  const fs::path build = harness::executable_directory();
  install(build / "BemaFI64.DLL");
  install(harness::orvelapi_path());
  install(build / executable(orvelapi_host_name()));
  const fs::path vendor = folder_ / "BemaFI64.DLL";
  ASSERT_FALSE(is_loaded(vendor));

  const ScopedSetting isolate("ORVELAPI_ISOLATE", "2");
  const harness::Bridge bridge(harness::orvelapi_path(folder_));
  const auto outcome = bridge.call({"2", "Bematech_FI_NumeroSerieMFD", "abc"});
  EXPECT_EQ(outcome.status, 1) << "the host in " << folder_text_
                               << " did not serve the call: " << bridge.call({"996"}).reply;
  EXPECT_FALSE(is_loaded(vendor)) << "the library was loaded in-process, not in its host";
}

// orvelapi installed there, with the vendor libraries beside it: loaded
// there by a host, and orvelapi-call run from there.
TEST_P(FolderNames, BesideOrvelapiInstalledThere) {
  const fs::path build = harness::executable_directory();
  for (const char* file : {"BemaFI64.DLL", "BemaMFD2.DLL"}) {
    install(build / file);
  }
  install(harness::orvelapi_path());
  install(build / executable("orvelapi-call"));
  const fs::path vendor = folder_ / "BemaFI64.DLL";
  ASSERT_FALSE(is_loaded(vendor));

  const fs::path log = folder_ / ("host-" + std::to_string(process_id()) + ".log");
  fs::remove(log);
  {
    const ScopedSetting setting("ORVELAPI_LOG", utf8_of(log));
    const harness::Bridge bridge(harness::orvelapi_path(folder_));
    EXPECT_EQ(bridge.call({"2", "Bematech_FI_NumeroSerieMFD", "abc"}).status, 1);
  }
  EXPECT_TRUE(is_loaded(vendor)) << "the BemaFI64.DLL beside orvelapi was not the one loaded";
  EXPECT_NE(read_all(log).find("Bematech_FI_NumeroSerieMFD"), std::string::npos);
  fs::remove(log);

#if defined(_WIN32)
  if (folder_.native().size() >= MAX_PATH) {
    return;  // Windows starts no program from a folder this deep
  }
#endif
  const fs::path call = folder_ / executable("orvelapi-call");
  const ProgramRun called = run(call, {"2", "Bematech_FI_NumeroSerieMFD", "abc"});
  EXPECT_EQ(called.exit_code, 0) << called.output;
  EXPECT_NE(called.output.find("status 1"), std::string::npos) << called.output;

  const ProgramRun doctor = run(call, {"--doctor", "2"});
  EXPECT_EQ(doctor.exit_code, 0) << doctor.output;
  EXPECT_TRUE(is_utf8(doctor.output)) << doctor.output;
  EXPECT_NE(doctor.output.find("Search order: beside orvelapi " + folder_text_ + ";"), std::string::npos)
      << doctor.output;
  for (const char* file : {"BemaFI64.DLL", "BemaMFD2.DLL"}) {
    EXPECT_NE(doctor.output.find(std::string(file) + ":\n    found in " + folder_text_ + " (beside orvelapi)"),
              std::string::npos)
        << doctor.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, FolderNames, testing::ValuesIn(kFolders),
                         [](const testing::TestParamInfo<Folder>& info) { return std::string(info.param.name); });

}  // namespace
