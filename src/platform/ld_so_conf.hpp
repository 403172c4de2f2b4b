#pragma once

#include <cstddef>
#include <string>
#include <vector>

// POSIX only: behind platform_posix.cpp, and its unit test.
namespace orvelapi::runtime::platform {

// The folders a dynamic-loader configuration file names, in its order, with
// the files its "include" lines name read in their place: one folder per
// line, '#' starts a comment, an include's relative pattern is taken from
// the including file's folder, "hwcap" lines are skipped. As ldconfig reads
// it. Files that cannot be read add nothing. Folders are returned as
// written; the caller keeps the absolute ones. Bounded in all it reads:
// each file once, at most 256 files and 64 KiB of each, lines up to 4 KiB
// (longer ones are passed over), includes 8 deep; FIFOs and devices are
// passed over unopened. `files_read`, when given, is set to the number of
// files opened.
std::vector<std::string> ld_so_conf_folders(const std::string& file, std::size_t* files_read = nullptr);

}  // namespace orvelapi::runtime::platform
