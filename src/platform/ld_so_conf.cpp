#include "platform/ld_so_conf.hpp"

#include <glob.h>
#include <strings.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string_view>

namespace orvelapi::runtime::platform {
namespace {

// Deeper than any real configuration; stops a file that includes itself.
constexpr int kMaxIncludeDepth = 8;

constexpr std::string_view kBlanks = " \t";

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kSpaces = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(kSpaces);
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(kSpaces) - first + 1);
}

// "include" or "hwcap" followed by a blank.
bool is_directive(std::string_view line, std::string_view keyword) {
  return line.size() > keyword.size() && strncasecmp(line.data(), keyword.data(), keyword.size()) == 0 &&
         kBlanks.find(line[keyword.size()]) != std::string_view::npos;
}

// The files an include pattern names, in the order glob sorts them.
std::vector<std::string> included_files(const std::string& including_file, std::string_view pattern) {
  std::string full(pattern);
  const auto slash = including_file.rfind('/');
  if (full.front() != '/' && slash != std::string::npos) {
    full = including_file.substr(0, slash + 1) + full;
  }
  std::vector<std::string> files;
  glob_t matches{};
  if (glob(full.c_str(), 0, nullptr, &matches) == 0) {
    files.assign(matches.gl_pathv, matches.gl_pathv + matches.gl_pathc);
  }
  globfree(&matches);
  return files;
}

struct OpenFile {
  std::string name;
  std::ifstream lines;
  int depth;
};

}  // namespace

std::vector<std::string> ld_so_conf_folders(const std::string& file) {
  std::vector<std::string> folders;
  // The files being read, the one read now last: an include's files go on
  // top, so that their folders come where the include stands.
  std::vector<std::unique_ptr<OpenFile>> reading;
  reading.push_back(std::make_unique<OpenFile>(OpenFile{file, std::ifstream(file), 0}));
  std::string raw;
  while (!reading.empty()) {
    OpenFile& current = *reading.back();
    if (!std::getline(current.lines, raw)) {
      reading.pop_back();
      continue;
    }
    std::string_view line = raw;
    line = trimmed(line.substr(0, line.find('#')));
    if (line.empty() || is_directive(line, "hwcap")) {
      continue;
    }
    if (!is_directive(line, "include")) {
      folders.emplace_back(line);
      continue;
    }
    if (current.depth >= kMaxIncludeDepth) {
      continue;
    }
    line.remove_prefix(std::string_view("include").size());
    std::vector<std::string> included;
    while (!line.empty()) {
      const auto start = line.find_first_not_of(kBlanks);
      if (start == std::string_view::npos) {
        break;
      }
      line.remove_prefix(start);
      const auto end = std::min(line.find_first_of(kBlanks), line.size());
      for (std::string& name : included_files(current.name, line.substr(0, end))) {
        included.push_back(std::move(name));
      }
      line.remove_prefix(end);
    }
    const int depth = current.depth + 1;
    std::reverse(included.begin(), included.end());  // the first on top
    for (const std::string& name : included) {
      reading.push_back(std::make_unique<OpenFile>(OpenFile{name, std::ifstream(name), depth}));
    }
  }
  return folders;
}

}  // namespace orvelapi::runtime::platform
