/*
 * Tests the load diagnosis, which turns a library path and a LoaderView into readable problems,
 * using prebuilt broken parts from FIELD_PARTS and, off Windows, FIELD_PE_PARTS. Each Flavour
 * pairs a folder of parts with a loader view: either the platform's own, or a modelled Windows
 * search used to examine PE files on other systems. The parametrised fixture gives each test
 * instance an emptied folder. install copies parts into that folder, and problems runs
 * load_problems with the flavour's view for the given path. Further tests run read_image on cut
 * and randomly changed bytes, and query the platform's loader facts.
 */
#include "loading/load_diagnosis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "harness.hpp"
#include "loading/binary_image.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// Why a vendor library will not load, read from real files that the build
// makes broken as workstations break them (tests/field/): in this build's
// own format with this platform's loader, and natively also as Windows DLLs
// with Windows' search modelled.
namespace {

namespace fs = std::filesystem;
using orvelapi::runtime::ImageFormat;
using orvelapi::runtime::load_problems;
using orvelapi::runtime::LoaderView;

// An unopenable path yields an empty vector, because the stream iterators are equal at once.
std::vector<unsigned char> file_bytes(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Truncating means a shorter case written later in a loop never keeps bytes of a longer earlier
// one.
void write_bytes(const fs::path& path, const std::vector<unsigned char>& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// One way of building and loading libraries: where its parts are, and the
// loader that examines a library in an installation's folder.
struct Flavour {
  std::string name;
  fs::path parts;
  std::string library_term;  // what the messages call a library
  // Builds, for one library path, the search places and system-provided names that load_problems
  // checks that library's dependencies against.
  LoaderView (*loader)(const std::string& library);
};

// Lets gtest print a parameter by its name rather than by its bytes.
void PrintTo(const Flavour& flavour, std::ostream* out) {
  *out << flavour.name;
}

LoaderView platform_loader(const std::string& library) {
  return orvelapi::runtime::loader_view(library);
}

#if !defined(_WIN32)
// Folds only ASCII letters, without depending on the locale, so that the modelled system-DLL
// lookup ignores case.
std::string lower_case(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text;
}

// Windows' search for a 64-bit process: the library's own folder, and the
// system's own DLLs without search.
LoaderView modelled_windows_loader(const std::string& library) {
  LoaderView view;
  // Describes the loading process as a 64-bit PE image; 0x8664 is the PE machine value for x86-64,
  // so a 32-bit DLL is reported as the other word size.
  view.own = {ImageFormat::pe, 64, 0x8664, true, true};
  // Only the library's own folder is searched. Its role label matches the one the Windows
  // LoaderFacts test expects from the real platform, so expected messages agree between flavours.
  view.search.before_run_path = {
      {"beside " + fs::path(library).filename().string(), fs::path(library).parent_path().string()}};
  // These three names count as system DLLs needing no search; any other dependency must be found
  // beside the library.
  view.provided = [](std::string_view name) {
    const std::string lowered = lower_case(std::string(name));
    return lowered == "kernel32.dll" || lowered == "msvcrt.dll" || lowered == "user32.dll";
  };
  return view;
}
#endif

// On Windows only the native flavour runs. Elsewhere the PE flavour is added only when the build
// supplied PE parts, which it signals with a non-empty FIELD_PE_PARTS.
std::vector<Flavour> flavours() {
#if defined(_WIN32)
  return {{"windows", FIELD_PARTS, "DLL", platform_loader}};
#else
  std::vector<Flavour> all = {{"linux", FIELD_PARTS, "shared library", platform_loader}};
  if (!std::string_view(FIELD_PE_PARTS).empty()) {
    all.push_back({"windows_dlls", FIELD_PE_PARTS, "DLL", modelled_windows_loader});
  }
  return all;
#endif
}

class LoadDiagnosis : public testing::TestWithParam<Flavour> {
 protected:
  LoadDiagnosis() {
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    // A parametrised test name such as "NamesAFileItCannotRead/linux" contains '/', replaced so
    // each flavour gets one folder of its own, here NamesAFileItCannotRead-linux.
    std::string name = std::string(test->name());
    std::replace(name.begin(), name.end(), '/', '-');
    folder_ = harness::executable_directory() / "load-diagnosis" / name;
    fs::remove_all(folder_);
    fs::create_directories(folder_);
  }

  // Copies a part into the installation, under its own name or `as`.
  std::string install(const std::string& part, const std::string& as = "") const {
    const fs::path from = GetParam().parts / part;
    // An empty as keeps the part's file name, so 32bit/BemaFI64.DLL lands as BemaFI64.DLL;
    // overwriting lets a test install again over an earlier copy.
    const fs::path to = folder_ / (as.empty() ? from.filename() : fs::path(as));
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return to.string();
  }
  std::vector<std::string> problems(const std::string& library) const {
    // The view is built for this path, so its own folder is the installation folder.
    return load_problems(library, GetParam().loader(library));
  }
  std::string in_folder(const std::string& name) const { return (folder_ / name).string(); }

  fs::path folder_;
};

TEST_P(LoadDiagnosis, NamesALibraryBuiltForTheOtherWordSize) {
  // Despite the 64 in its name, this part is a 32-bit image; the message uses the flavour's word
  // for a library.
  const std::string library = install("32bit/BemaFI64.DLL");
  EXPECT_EQ(problems(library),
            std::vector<std::string>{"BemaFI64.DLL is a 32-bit " + GetParam().library_term + "; orvelapi is 64-bit"});
}

TEST_P(LoadDiagnosis, NamesADependencyFoundNowhereAndWhereItWasLookedFor) {
  const std::string library = install("dllsat_needs_zlibwapi/dllsat.dll");
  const auto found = problems(library);
  ASSERT_EQ(found.size(), 1U);
  // Only the start is fixed: the installation folder comes first, then a parenthesised label; the
  // label's wording and any later folders differ by platform.
  EXPECT_TRUE(found[0].starts_with("dllsat.dll needs zlibwapi.dll, found in none of: " + folder_.string() + " ("))
      << found[0];
}

TEST_P(LoadDiagnosis, FindsNothingWrongWhenTheDependencyIsBesideIt) {
  const std::string library = install("dllsat_needs_zlibwapi/dllsat.dll");
  install("zlibwapi.dll");
  EXPECT_EQ(problems(library), std::vector<std::string>{});
}

TEST_P(LoadDiagnosis, FollowsDependenciesDownToTheMissingOne) {
  const std::string library = install("dllsat_needs_satcomm/dllsat.dll");
  install("satcomm.dll");
  const auto found = problems(library);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_TRUE(found[0].starts_with("dllsat.dll needs satcomm.dll, which needs zlibwapi.dll, found in none of: " +
                                   folder_.string()))
      << found[0];

  install("zlibwapi.dll");
  EXPECT_EQ(problems(library), std::vector<std::string>{});
}

// Windows stops at the first file of the name; Linux passes over a file of
// the wrong class and searches on.
TEST_P(LoadDiagnosis, NamesADependencyBuiltForTheOtherWordSize) {
  const std::string library = install("dllsat_needs_zlibwapi/dllsat.dll");
  install("32bit/BemaFI64.DLL", "zlibwapi.dll");
  const std::string term = GetParam().library_term;
  // With the DLL term, the first zlibwapi.dll found is the answer and is named as wrong-sized.
  // Otherwise that file only appears in a passed-over note inside the not-found message.
  const std::string expected =
      term == "DLL"
          ? "dllsat.dll needs zlibwapi.dll, and " + in_folder("zlibwapi.dll") + " is a 32-bit DLL; orvelapi is 64-bit"
          : "(passed over: " + in_folder("zlibwapi.dll") + ", a 32-bit shared library)";
  const auto found = problems(library);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_NE(found[0].find(expected), std::string::npos) << found[0];
}

TEST_P(LoadDiagnosis, NamesAFileItCannotRead) {
  // A folder in place of the library exists under the name but cannot be read as a file, so the
  // problem is "cannot be read" rather than missing or invalid.
  fs::create_directory(folder_ / "dllsat.dll");
  const auto found = problems(in_folder("dllsat.dll"));
  ASSERT_EQ(found.size(), 1U);
  EXPECT_TRUE(found[0].starts_with("dllsat.dll cannot be read: ")) << found[0];
}

TEST_P(LoadDiagnosis, NamesAFileThatIsNoLibraryOrIsDamaged) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string expected;
  };
  const auto whole = file_bytes(GetParam().parts / "dllsat_needs_zlibwapi/dllsat.dll");
  const std::string invalid = "dllsat.dll is not a valid " + GetParam().library_term + ": ";
  // Three damaged inputs: no bytes, bytes of no image format, and the first 40 bytes of a real
  // library. For the cut copy only the shared prefix is checked, because its reason depends on the
  // format.
  const std::vector<Case> cases = {
      {{}, invalid + "the file is empty"},
      {{'<', 'h', 't', 'm', 'l', '>'}, invalid + "the file is no PE or ELF image"},
      {{whole.begin(), whole.begin() + 40}, invalid},  // a copy cut short
  };
  for (const Case& c : cases) {
    write_bytes(folder_ / "dllsat.dll", c.bytes);
    const auto found = problems(in_folder("dllsat.dll"));
    ASSERT_EQ(found.size(), 1U);
    EXPECT_TRUE(found[0].starts_with(c.expected)) << found[0];
  }
}

INSTANTIATE_TEST_SUITE_P(Files, LoadDiagnosis, testing::ValuesIn(flavours()),
                         [](const auto& info) { return info.param.name; });

// Keeps only the flavours that examine PE files, natively on Windows or through the modelled
// loader elsewhere, since API set names exist only there.
std::vector<Flavour> windows_flavours() {
  auto all = flavours();
  std::erase_if(all, [](const Flavour& flavour) { return flavour.library_term != "DLL"; });
  return all;
}

using WindowsDllDiagnosis = LoadDiagnosis;

// Windows maps API set names to its own DLLs: a library importing one
// needs no file of that name. The import's name is changed in place.
TEST_P(WindowsDllDiagnosis, TakesApiSetNamesAsTheSystemsOwn) {
  auto bytes = file_bytes(GetParam().parts / "dllsat_needs_zlibwapi/dllsat.dll");
  const std::string from = "zlibwapi.dll";
  // Finds the import's name in the copied bytes; each later rewrite reuses this position.
  const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
  ASSERT_NE(at, bytes.end());
  for (const auto& [name, missing] :
       std::vector<std::pair<std::string, bool>>{{"ext-ms-x", false}, {"zlib2.dll", true}}) {
    // Zeroing the full old length terminates the shorter replacement and also clears the previous
    // round's name. "ext-ms-x" is an API set name and yields no problem; "zlib2.dll" is found
    // nowhere and yields one.
    std::fill(at, at + static_cast<std::ptrdiff_t>(from.size()), '\0');
    std::copy(name.begin(), name.end(), at);
    write_bytes(folder_ / "dllsat.dll", bytes);
    EXPECT_EQ(problems(in_folder("dllsat.dll")).size(), missing ? 1U : 0U) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, WindowsDllDiagnosis, testing::ValuesIn(windows_flavours()),
                         [](const auto& info) { return info.param.name; });

// The reader on every prefix of a real library, and on copies with bytes
// changed at random: it answers with facts or a reason, and reads nothing
// outside the bytes (which the sanitizers check).
TEST(BinaryImage, ReadsCutAndChangedFilesWithinTheirBytes) {
  std::vector<fs::path> files;
  for (const Flavour& flavour : flavours()) {
    // Both parts of every flavour, so a build with PE parts exercises the ELF and PE readers
    // alike.
    files.push_back(flavour.parts / "dllsat_needs_satcomm/dllsat.dll");
    files.push_back(flavour.parts / "32bit/BemaFI64.DLL");
  }
  // A fixed seed makes the changed bytes the same on every run, so a failure can be repeated.
  std::mt19937 random(20240613);
  for (const fs::path& file : files) {
    const auto whole = file_bytes(file);
    std::string why;
    const auto facts = orvelapi::runtime::read_image(whole, why);
    ASSERT_TRUE(facts) << file << ": " << why;
    // The step grows with the length: every length below 64, then every second length up to 128,
    // and after 640 a step of 11. Short prefixes, where headers end, are covered densely.
    for (std::size_t length = 0; length < whole.size(); length += 1 + length / 64) {
      why.clear();
      const auto part = orvelapi::runtime::read_image(std::span(whole).first(length), why);
      // A cut image may still read if the remaining bytes hold the needed facts; otherwise it must
      // give a reason.
      EXPECT_TRUE(part || !why.empty()) << length;
    }
    // Where the headers and tables are: the first pages.
    auto changed = whole;
    // Changes stay within the first 8192 bytes, or the whole file when it is smaller.
    const std::size_t reach = std::min<std::size_t>(changed.size(), 8192);
    for (int round = 0; round < 3000; ++round) {
      std::array<std::size_t, 4> at{};
      for (std::size_t& position : at) {
        position = random() % reach;
        changed[position] = static_cast<unsigned char>(random());
      }
      why.clear();
      const auto read = orvelapi::runtime::read_image(changed, why);
      EXPECT_TRUE(read || !why.empty());
      // Restoring the four positions gives every round fresh damage on the intact file instead of
      // accumulated damage.
      for (const std::size_t position : at) {
        changed[position] = whole[position];
      }
    }
  }
}

TEST(BinaryImage, ReadsTheNeedsAndKindOfRealLibraries) {
  for (const Flavour& flavour : flavours()) {
    std::string why;
    const auto needing = orvelapi::runtime::read_image(file_bytes(flavour.parts / "satcomm.dll"), why);
    ASSERT_TRUE(needing) << why;
    EXPECT_EQ(needing->kind.bits, 64);
    EXPECT_TRUE(needing->kind.library);
    EXPECT_NE(std::find(needing->needed.begin(), needing->needed.end(), "zlibwapi.dll"), needing->needed.end())
        << flavour.name;
    const auto old = orvelapi::runtime::read_image(file_bytes(flavour.parts / "32bit/BemaFI64.DLL"), why);
    ASSERT_TRUE(old) << why;
    EXPECT_EQ(old->kind.bits, 32);
    // 32-bit and 64-bit parts must map to these machine names on both formats.
    EXPECT_EQ(orvelapi::runtime::machine_name(old->kind), "x86");
    EXPECT_EQ(orvelapi::runtime::machine_name(needing->kind), "x86-64");
  }
}

// What the platform tells of its loader.
TEST(LoaderFacts, KnowsWhatTheProcessHasLoadedAndWhereDependenciesAreSought) {
#if defined(_WIN32)
  EXPECT_TRUE(orvelapi::runtime::platform::provided_without_search("kernel32.dll"));
  // On Windows, the first place searched for a dependency is the library's own folder, labelled
  // with the library's file name.
  const auto search = orvelapi::runtime::platform::dependency_search("C:\\vendor\\sat\\dllsat.dll");
  ASSERT_FALSE(search.before_run_path.empty());
  EXPECT_EQ(search.before_run_path.front().folder, "C:\\vendor\\sat");
  EXPECT_EQ(search.before_run_path.front().role, "beside dllsat.dll");
#else
  EXPECT_TRUE(orvelapi::runtime::platform::provided_without_search("libc.so.6"));
  // Set only around dependency_search, so later tests do not see the variable.
  harness::set_environment("LD_LIBRARY_PATH", "/opt/vendor::relative");
  const auto search = orvelapi::runtime::platform::dependency_search("/opt/vendor/dllsat.dll");
  harness::unset_environment("LD_LIBRARY_PATH");
  std::vector<std::string> folders;
  for (const auto& place : search.before_run_path) {
    folders.push_back(place.folder);
  }
  // The three entries of LD_LIBRARY_PATH in order: the empty one becomes "." and the relative one
  // is kept as written.
  EXPECT_EQ(folders, (std::vector<std::string>{"/opt/vendor", ".", "relative"}));
  EXPECT_FALSE(search.after_run_path.empty());
#endif
  // A vendor name is never reported as system-provided on either platform.
  EXPECT_FALSE(orvelapi::runtime::platform::provided_without_search("zlibwapi.dll"));
}

#if defined(_WIN32)
// A name among the session manager's known DLLs is the system's own, in
// any case. Wine lists none, so the test lists one for its duration.
TEST(LoaderFacts, TakesTheKnownDllsAsTheSystemsOwn) {
  const wchar_t* const kKey = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\KnownDLLs";
  HKEY key = nullptr;
  DWORD disposition = 0;
  // The key is created if absent and deleted afterwards only when this test created it. Apart from
  // the one value, which is removed before the checks, an existing KnownDLLs list is left as it
  // was.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_QUERY_VALUE, nullptr, &key,
                            &disposition),
            ERROR_SUCCESS);
  const std::wstring value = L"fieldknown.dll";
  RegSetValueExW(key, L"FieldKnown", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  // Asked in a different case from the stored fieldknown.dll, so the lookup must ignore case.
  const bool known = orvelapi::runtime::platform::provided_without_search("FieldKnown.DLL");
  const bool unknown = orvelapi::runtime::platform::provided_without_search("fieldunknown.dll");
  RegDeleteValueW(key, L"FieldKnown");
  RegCloseKey(key);
  if (disposition == REG_CREATED_NEW_KEY) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, kKey);
  }
  EXPECT_TRUE(known);
  EXPECT_FALSE(unknown);
}

// A file another program holds open without sharing it.
TEST(LoadDiagnosisOnWindows, NamesAFileHeldOpenByAnotherProgram) {
  const fs::path folder = harness::executable_directory() / "load-diagnosis" / "held";
  fs::remove_all(folder);
  fs::create_directories(folder);
  fs::copy_file(fs::path(FIELD_PARTS) / "zlibwapi.dll", folder / "zlibwapi.dll", fs::copy_options::overwrite_existing);
  // Share mode 0 denies any other open while the handle lives. The handle is closed before the
  // assertions, so a failing check never leaves the file held.
  const HANDLE held = CreateFileW((folder / "zlibwapi.dll").wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string library = (folder / "zlibwapi.dll").string();
  const auto found = load_problems(library, orvelapi::runtime::loader_view(library));
  CloseHandle(held);
  ASSERT_EQ(found.size(), 1U);
  EXPECT_TRUE(found[0].starts_with("zlibwapi.dll cannot be read: ")) << found[0];
}
#else
// The files as the loader itself takes them: whether dlopen loads the
// library, against whether the diagnosis finds anything wrong, with a run
// path of either kind.
TEST(LoadDiagnosisOnLinux, AgreesWithTheLoaderOnRunPathsOfBothKinds) {
  struct Case {
    std::string name;
    std::string dllsat;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"rpath", "dllsat_rpath/dllsat.dll", true},             // serves satcomm.dll's needs too
      {"runpath", "dllsat_needs_satcomm/dllsat.dll", false},  // serves dllsat.dll's own only
  };
  for (const Case& c : cases) {
    const fs::path folder = harness::executable_directory() / "load-diagnosis" / ("run-path-" + c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path parts(FIELD_PARTS);
    fs::copy_file(parts / c.dllsat, folder / "dllsat.dll");
    fs::copy_file(parts / "plain/satcomm.dll", folder / "satcomm.dll");
    fs::copy_file(parts / "zlibwapi.dll", folder / "zlibwapi.dll");
    const std::string library = (folder / "dllsat.dll").string();

    // The real loader's verdict, against which the diagnosis is compared; dlerror explains a
    // refusal.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_EQ(handle != nullptr, c.loads) << c.name << ": " << (handle != nullptr ? "" : dlerror());
    if (handle != nullptr) {
      dlclose(handle);
    }
    // The diagnosis must agree. It finds nothing when dlopen succeeded. Otherwise it reports
    // zlibwapi.dll missing under satcomm.dll, because the runpath does not serve satcomm.dll.
    const auto found = load_problems(library, orvelapi::runtime::loader_view(library));
    if (c.loads) {
      EXPECT_EQ(found, std::vector<std::string>{}) << c.name;
    } else {
      ASSERT_EQ(found.size(), 1U) << c.name;
      EXPECT_TRUE(found[0].starts_with("dllsat.dll needs satcomm.dll, which needs zlibwapi.dll, found in none of: "))
          << found[0];
    }
  }
}

// Root reads any file, so as root the reading is done by a child process
// that runs as nobody.
TEST(LoadDiagnosisOnLinux, NamesAFileWithoutReadPermission) {
  // The pid keeps parallel runs apart. The folder is opened to everyone so that the unprivileged
  // child can reach the file inside.
  const fs::path folder = fs::temp_directory_path() / ("orvelapi-no-permission-" + std::to_string(getpid()));
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::all);
  fs::copy_file(fs::path(FIELD_PARTS) / "zlibwapi.dll", folder / "zlibwapi.dll", fs::copy_options::overwrite_existing);
  // With no permissions at all, opening the file for reading fails for any user but root.
  fs::permissions(folder / "zlibwapi.dll", fs::perms::none);
  const std::string library = (folder / "zlibwapi.dll").string();
  const auto examine = [&] {
    const auto found = load_problems(library, orvelapi::runtime::loader_view(library));
    return found.size() == 1 ? found[0] : std::string("problems: ") + std::to_string(found.size());
  };

  std::string outcome;
  if (geteuid() != 0) {
    outcome = examine();
  } else {
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(channel[0]);
      // The group is changed before the user, since after setuid the process could no longer
      // change its group. _exit skips destructors and gtest's teardown in the child.
      const std::string text = setgid(65534) == 0 && setuid(65534) == 0 ? examine() : "could not become nobody";
      const ssize_t written = write(channel[1], text.data(), text.size());
      _exit(written == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    // Closing the parent's write end lets read return 0 once the child has written and exited; the
    // child is then reaped.
    close(channel[1]);
    char buffer[512];
    ssize_t got = 0;
    while ((got = read(channel[0], buffer, sizeof buffer)) > 0) {
      outcome.append(buffer, static_cast<std::size_t>(got));
    }
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
  }
  fs::remove_all(folder);
  // The reason is the system's text for a refused open.
  EXPECT_EQ(outcome, "zlibwapi.dll cannot be read: Permission denied");
}
#endif

}  // namespace
