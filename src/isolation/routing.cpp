#include "isolation/routing.hpp"

#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "loading/binary_image.hpp"
#include "loading/load_diagnosis.hpp"
#include "platform/never_destroyed.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "text/text.hpp"

namespace orvelapi::isolation {
namespace {

namespace platform = runtime::platform;

constexpr int kOwnBits = static_cast<int>(sizeof(void*) * 8);

// The word size of each vendor DLL found so far; a DLL not found is looked
// for again on the next call, as the loader would, and a file found that was
// no image of this system's format is read again once it changes.
struct Found {
  int bits = 0;
  std::string file;
  std::optional<platform::FileStamp> stamp;
};
struct FoundBits {
  platform::Mutex mutex;
  std::map<std::string, Found, std::less<>> found;
};
platform::NeverDestroyed<FoundBits> process_wide_bits;

int image_bits(const std::string& file) {
  std::string why;
  const auto kind = runtime::identify_image_file(file, why);
  const runtime::ImageFormat own =
      platform::program_suffix().empty() ? runtime::ImageFormat::elf : runtime::ImageFormat::pe;
  return kind && kind->format == own ? kind->bits : 0;
}

// The word size of the vendor DLL orvelapi would load, when it is an image
// of this system's own format; 0 when none is found or it is no such image.
// Looked up under the lock: threads that call a library at once wait for one
// search and one read of its header, as they do for its loading.
int vendor_bits(std::string_view dll) {
  FoundBits& all = process_wide_bits.get();
  const std::lock_guard lock(all.mutex);
  const auto known = all.found.find(dll);
  if (known != all.found.end()) {
    if (known->second.bits != 0 || platform::file_stamp(known->second.file) == known->second.stamp) {
      return known->second.bits;
    }
    all.found.erase(known);
  }
  Found found;
  found.file = runtime::locate_library(dll);
  if (found.file.empty()) {
    return 0;
  }
  found.stamp = platform::file_stamp(found.file);
  found.bits = image_bits(found.file);
  const int bits = found.bits;
  all.found.insert_or_assign(std::string(dll), std::move(found));
  return bits;
}

}  // namespace

bool setting_names(std::string_view setting, std::string_view code) {
  setting = runtime::all_trim(setting);
  if (runtime::equals_ignoring_case(setting, "all")) {
    return true;
  }
  while (!setting.empty()) {
    const std::size_t comma = setting.find(',');
    if (runtime::all_trim(setting.substr(0, comma)) == code) {
      return true;
    }
    setting = comma == std::string_view::npos ? std::string_view() : setting.substr(comma + 1);
  }
  return false;
}

std::string host_file_name(int bits) {
  const std::string_view suffix = platform::program_suffix();
  std::string name = "orvelapi-host";
  if (!suffix.empty() || bits != kOwnBits) {
    name += std::to_string(bits);
  }
  name += suffix;
  return name;
}

Route route(const marshal::Library& library) {
  Route chosen;
  if (const auto setting = platform::environment(kIsolateVariable); setting && setting_names(*setting, library.code)) {
    chosen.in_host = true;
    chosen.bits = kOwnBits;
    chosen.why = std::string(kIsolateVariable) + "=" + *setting;
  } else if (const int bits = vendor_bits(library.dll); bits != 0 && bits != kOwnBits) {
    chosen.in_host = true;
    chosen.bits = bits;
    chosen.why = std::string(library.dll) + " is a " + std::to_string(bits) + "-bit library";
  }
  if (chosen.in_host) {
    chosen.host_file = platform::join_path(platform::own_folder(), host_file_name(chosen.bits));
    if (chosen.bits != kOwnBits && platform::path_kind(chosen.host_file) != platform::PathKind::file) {
      chosen.in_host = false;
      chosen.missing_host = std::move(chosen.host_file);
      chosen.host_file.clear();
    }
  }
  return chosen;
}

Deadline deadline_for(std::string_view code) {
  const std::string own = std::string(kDeadlineVariable) + "_" + std::string(code);
  for (const std::string& name : {own, std::string(kDeadlineVariable)}) {
    const auto value = platform::environment(name.c_str());
    if (!value) {
      continue;
    }
    const std::string_view text = runtime::all_trim(*value);
    long long seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (error == std::errc() && end == text.data() + text.size() && seconds > 0 && seconds <= 24LL * 60 * 60) {
      return {std::chrono::seconds(seconds), name};
    }
  }
  return {kDefaultDeadline, "default"};
}

void forget_routes() {
  FoundBits& all = process_wide_bits.get();
  const std::lock_guard lock(all.mutex);
  all.found.clear();
}

}  // namespace orvelapi::isolation
