#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.hpp"

#if !defined(_WIN32)
#include <unistd.h>
#endif

// Vendor libraries come from the folders orvelapi trusts and never from the
// working folder, which in these tests holds every stand-in.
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
