// What the dynamic loader does when it loads a vendor library's own
// dependencies, told without loading anything: for explaining a failed load.
#include <dlfcn.h>
#include <glob.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "runtime/platform.hpp"

namespace orvelapi::runtime::platform {
namespace {

// The folders listed in an ld.so.conf file and the files it includes, in
// their order, as ldconfig reads them into the loader's cache. Includes nest
// at most 8 deep.
void read_loader_configuration(  // NOLINT(misc-no-recursion)
    const std::filesystem::path& file, int depth, std::vector<std::string>& folders) {
  std::ifstream lines(file);
  std::string line;
  while (depth < 8 && std::getline(lines, line)) {
    line = line.substr(0, line.find('#'));
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) {
      continue;
    }
    line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
    if (line.starts_with("include") && line.size() > 7 && (line[7] == ' ' || line[7] == '\t')) {
      std::string pattern = line.substr(line.find_first_not_of(" \t", 7));
      if (!pattern.starts_with('/')) {
        pattern = (file.parent_path() / pattern).string();
      }
      glob_t matches{};
      if (glob(pattern.c_str(), 0, nullptr, &matches) == 0) {
        for (std::size_t i = 0; i < matches.gl_pathc; ++i) {
          read_loader_configuration(matches.gl_pathv[i], depth + 1, folders);
        }
      }
      globfree(&matches);
    } else if (line.starts_with('/')) {
      folders.push_back(line.substr(0, line.find_first_of(" \t=,:")));
    }
  }
}

std::string folder_of_libc() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<const void*>(&std::getenv), &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  return std::filesystem::path(info.dli_fname).parent_path().string();
}

}  // namespace

// LD_LIBRARY_PATH, every entry as the loader takes it (an empty one is the
// working folder); the library's DT_RUNPATH; then the folders of the loader's
// cache and its own default folders.
DependencySearch dependency_search(const std::string& /*library_file*/) {
  DependencySearch search;
  if (const auto list = environment("LD_LIBRARY_PATH")) {
    std::size_t start = 0;
    while (start <= list->size()) {
      const std::size_t end = std::min(list->find_first_of(":;", start), list->size());
      const std::string folder = list->substr(start, end - start);
      search.before_run_path.push_back({"LD_LIBRARY_PATH", folder.empty() ? "." : folder});
      start = end + 1;
    }
  }
  std::vector<std::string> system;
  read_loader_configuration("/etc/ld.so.conf", 0, system);
  for (const char* folder : {"/lib64", "/usr/lib64"}) {
    if (sizeof(void*) == 8 && std::filesystem::is_directory(folder)) {
      system.emplace_back(folder);
    }
  }
  system.push_back(folder_of_libc());
  system.emplace_back("/lib");
  system.emplace_back("/usr/lib");
  std::set<std::string> seen;
  for (const std::string& folder : system) {
    if (!folder.empty() && seen.insert(folder).second) {
      search.after_run_path.push_back({"system folder", folder});
    }
  }
  return search;
}

// A library the process has loaded already satisfies a library that needs it
// by that name.
bool provided_without_search(std::string_view library_name) {
  struct Search {
    std::string_view name;
    bool found;
  } search{library_name, false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
        auto& wanted = *static_cast<Search*>(data);
        const std::string_view path = info->dlpi_name != nullptr ? info->dlpi_name : "";
        const std::size_t slash = path.rfind('/');
        wanted.found = wanted.found || (!path.empty() && path.substr(slash + 1) == wanted.name);
        return wanted.found ? 1 : 0;
      },
      &search);
  return search.found;
}

std::string program_file() {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/self/exe", error).string();
}

}  // namespace orvelapi::runtime::platform
