#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"
#include "platform/platform.hpp"

#if !defined(_WIN32)
#include <unistd.h>
#endif

// Vendor libraries come from the folders orvelapi trusts and never from the
// working folder, which in these tests holds every stand-in. The search as
// the tools see it is the one the bridge loads by: both are this code.
namespace {

namespace platform = orvelapi::runtime::platform;
using harness::ScopedSetting;

#if defined(_WIN32)
constexpr char kListSeparator = ';';
#else
constexpr char kListSeparator = ':';
#endif

std::string folder_list(const std::vector<std::string>& folders) {
  std::string list;
  for (std::size_t i = 0; i < folders.size(); ++i) {
    list += (i > 0 ? std::string(1, kListSeparator) : std::string()) + folders[i];
  }
  return list;
}

}  // namespace

TEST(LibrarySearch, VendorFoldersComeRightAfterBesideOrvelapiAndOnlyAbsoluteOnes) {
  const std::string first = (harness::executable_directory() / "isolated").string();
  const std::string second = (harness::executable_directory() / "doctor").string();
  const ScopedSetting vendor_folders(platform::kDllPathVariable,
                                     folder_list({"", "relative", first, ".", "", "..", second, ""}));
  const auto places = platform::library_search_places();
  ASSERT_GE(places.size(), 4U);
  EXPECT_EQ(places[0].role, "beside orvelapi");
  EXPECT_EQ(places[0].folder, harness::executable_directory().string());
  EXPECT_EQ(places[1].role, platform::kDllPathVariable);
  EXPECT_EQ(places[1].folder, first);
  EXPECT_EQ(places[2].role, platform::kDllPathVariable);
  EXPECT_EQ(places[2].folder, second);
  for (std::size_t i = 3; i < places.size(); ++i) {
    EXPECT_NE(places[i].role, platform::kDllPathVariable) << places[i].folder;
  }
  for (const auto& place : places) {
    EXPECT_TRUE(std::filesystem::path(place.folder).is_absolute()) << place.role << ": " << place.folder;
  }
}

// What a call to a vendor host uses to find the host program: the same
// folder as the search's first place, without the search.
TEST(LibrarySearch, OwnFolderIsTheFolderBesideOrvelapi) {
  const auto places = platform::library_search_places();
  ASSERT_FALSE(places.empty());
  ASSERT_EQ(places[0].role, "beside orvelapi");
  EXPECT_EQ(platform::own_folder(), places[0].folder);
  EXPECT_EQ(platform::own_folder(), harness::executable_directory().string());
}

#if !defined(_WIN32)
// A host that loads orvelapi by a relative name and then changes folder:
// "beside orvelapi" is still the folder it was loaded from, not "." in the
// new working folder, which holds a BemaFI64.DLL.
TEST(LibrarySearch, LoadedByRelativeNameThenFolderChangedStillLooksBesideItself) {
  const auto working_folder = std::filesystem::current_path();
  const auto alone = harness::executable_directory() / "relative-load";
  std::filesystem::remove_all(alone);
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(harness::orvelapi_path(), harness::orvelapi_path(alone));
  const harness::Standin planted("BemaFI64.DLL");
  planted.reset();
  harness::QuietMessageBoxes quiet;

  std::filesystem::current_path(alone);
  const harness::Bridge bridge(std::filesystem::path(".") / harness::orvelapi_path(alone).filename());
  std::filesystem::current_path(harness::executable_directory());
  const auto outcome = bridge.call({"2", "Bematech_FI_NumeroSerieMFD", "abc"});
  std::filesystem::current_path(working_folder);

  EXPECT_EQ(outcome.status, -8888);
  EXPECT_EQ(planted.call_count(), 0) << "the BemaFI64.DLL of the working folder was called";
}
#endif
