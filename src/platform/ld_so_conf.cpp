#include "platform/ld_so_conf.hpp"

#include <glob.h>
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>

#include "platform/platform.hpp"

namespace orvelapi::runtime::platform {
namespace {

// Bounds far beyond any real configuration, on what a hostile one can make
// a search read: files in all, bytes of a file, bytes of a line, and the
// depth of includes.
constexpr std::size_t kMaxFiles = 256;
constexpr std::uint64_t kMaxFileBytes = std::uint64_t{64} << 10U;
constexpr std::size_t kMaxLineBytes = 4096;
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

// The text of one configuration file, at most kMaxFileBytes of it; empty
// when it cannot be read or is no regular file (a FIFO, a device).
std::string file_text(const std::string& name) {
  std::string why;
  const auto file = InputFile::open(name, why);
  if (!file) {
    return {};
  }
  std::string text(static_cast<std::size_t>(std::min<std::uint64_t>(file->size(), kMaxFileBytes)), '\0');
  const auto got = file->read_at(0, std::span(reinterpret_cast<unsigned char*>(text.data()), text.size()));
  text.resize(got ? *got : 0);
  return text;
}

// Where a file is stored, so that a file reached by two names is still
// read once.
std::string identity(const std::string& name) {
  std::error_code error;
  const auto canonical = std::filesystem::canonical(name, error);
  return error ? name : canonical.string();
}

struct OpenFile {
  std::string name;
  std::string text;
  std::size_t next = 0;  // where the next line begins
  int depth;
};

// The next line of `file` without its end; lines longer than kMaxLineBytes
// are passed over whole.
std::optional<std::string_view> next_line(OpenFile& file) {
  while (file.next < file.text.size()) {
    const std::string_view rest = std::string_view(file.text).substr(file.next);
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    file.next += end + 1;
    if (end <= kMaxLineBytes) {
      return rest.substr(0, end);
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> ld_so_conf_folders(const std::string& file, std::size_t* files_read) {
  std::vector<std::string> folders;
  std::set<std::string> seen;
  std::size_t read = 0;
  // The files being read, the one read now last: an include's files go on
  // top, so that their folders come where the include stands. Each file is
  // read once in a search, however often it is included.
  std::vector<std::unique_ptr<OpenFile>> reading;
  const auto open = [&](const std::string& name, int depth) {
    if (read < kMaxFiles && seen.insert(identity(name)).second) {
      ++read;
      reading.push_back(std::make_unique<OpenFile>(OpenFile{name, file_text(name), 0, depth}));
    }
  };
  open(file, 0);
  while (!reading.empty()) {
    OpenFile& current = *reading.back();
    const auto raw = next_line(current);
    if (!raw) {
      reading.pop_back();
      continue;
    }
    std::string_view line = trimmed(raw->substr(0, raw->find('#')));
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
      open(name, depth);
    }
  }
  if (files_read != nullptr) {
    *files_read = read;
  }
  return folders;
}

}  // namespace orvelapi::runtime::platform
