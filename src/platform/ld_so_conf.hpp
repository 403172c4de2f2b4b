#pragma once

#include <string>
#include <vector>

// POSIX only: behind platform_posix.cpp, and its unit test.
namespace orvelapi::runtime::platform {

// The folders a dynamic-loader configuration file names, in its order, with
// the files its "include" lines name read in their place: one folder per
// line, '#' starts a comment, an include's relative pattern is taken from
// the including file's folder, "hwcap" lines are skipped. As ldconfig reads
// it. Files that cannot be read add nothing. Folders are returned as
// written; the caller keeps the absolute ones.
std::vector<std::string> ld_so_conf_folders(const std::string& file);

}  // namespace orvelapi::runtime::platform
