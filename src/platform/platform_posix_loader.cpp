// What the dynamic loader does when it loads a vendor library's own
// dependencies, told without loading anything: for explaining a failed load.
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/ld_so_conf.hpp"
#include "platform/platform.hpp"

namespace orvelapi::runtime::platform {
namespace {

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
  for (std::string& folder : ld_so_conf_folders("/etc/ld.so.conf")) {
    if (folder.starts_with('/')) {
      system.push_back(std::move(folder));
    }
  }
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
