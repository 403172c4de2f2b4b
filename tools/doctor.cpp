#include "doctor.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "isolation/routing.hpp"
#include "loading/binary_image.hpp"
#include "loading/library_registry.hpp"
#include "loading/load_diagnosis.hpp"
#include "platform/platform.hpp"
#include "reference.hpp"
#include "runtime/log.hpp"
#include "runtime/message_box.hpp"
#include "runtime/reasons.hpp"
#include "vendors/libraries.hpp"

namespace orvelapi::tools {
namespace {

namespace fs = std::filesystem;
namespace platform = runtime::platform;
using marshal::Library;
using marshal::Row;

// One setting as the check found it: a line for the summary when it is
// wrong, and a line for the details in any case.
struct SettingCheck {
  bool wrong = false;
  std::string summary;  // "ORVELAPI_LOG is not a full path ... To fix: ..."
  std::string detail;
};

std::string in_quotes(std::string_view text) {
  return "\"" + std::string(text) + "\"";
}

// Paths are UTF-8 in orvelapi. std::filesystem takes and gives UTF-8 only
// as char8_t: on Windows it reads a plain char string in the ANSI code page.
fs::path path_of(std::string_view utf8) {
  return {std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size())};
}

std::string text_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return {text.begin(), text.end()};
}

// By what the folders are, or else by how they are spelled.
bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  return a == b || fs::equivalent(a, b, error);
}

// What is wrong with the log's path; empty when orvelapi can write to it.
std::string log_path_fault(const std::string& path) {
  const fs::path file = path_of(path);
  if (!file.is_absolute()) {
    return "is not a full path: the log would land in whatever folder the program happens to run in";
  }
  if (platform::is_device_name(path)) {
    return "names a device, not a file: nothing would be kept";
  }
  std::error_code error;
  const fs::file_status status = fs::status(file, error);
  if (fs::is_directory(status)) {
    return "is a folder, not a file";
  }
  if (fs::is_fifo(status)) {
    return "is a pipe (FIFO): lines are lost, or wait, while nobody reads it";
  }
  if (fs::is_character_file(status) || fs::is_block_file(status) || fs::is_socket(status)) {
    return "is a device, not a file: nothing would be kept";
  }
  const fs::path folder = file.parent_path();
  if (!fs::is_directory(folder, error)) {
    return "is in the folder " + text_of(folder) + ", which does not exist";
  }
  const bool existed = fs::exists(status);
  if (platform::AppendFile::open(path) == nullptr) {
    return existed ? "cannot be written by this user" : "cannot be created in " + text_of(folder) + " by this user";
  }
  if (!existed) {
    fs::remove(file, error);  // made only to try; orvelapi makes it again when it logs
  }
  return {};
}

SettingCheck check_log() {
  constexpr const char* kName = runtime::Log::kEnvironmentVariable;
  const auto value = platform::environment(kName);
  if (!value || value->empty()) {
    return {false, "", std::string(kName) + " is not set: no log is written"};
  }
  const std::string fault = log_path_fault(*value);
  if (fault.empty()) {
    return {false, "", std::string(kName) + "=" + *value + ": the log is written there"};
  }
  const std::string line = std::string(kName) + "=" + *value + " " + fault;
  return {true,
          line + ". To fix: set " + kName +
              " to the full path of a file in a folder that exists and this user may write to, or unset it",
          line};
}

std::vector<SettingCheck> check_vendor_folders() {
  constexpr const char* kName = platform::kDllPathVariable;
  const auto value = platform::environment(kName);
  if (!value || value->empty()) {
    return {{false, "", std::string(kName) + " is not set: only the usual folders are searched"}};
  }
  std::vector<SettingCheck> checks;
  for (const std::string& entry : platform::split_folder_list(*value)) {
    std::string fault;
    std::error_code error;
    const fs::path folder = path_of(entry);
    if (!folder.is_absolute()) {
      fault = "is not a full path, so it is never searched";
    } else if (!fs::exists(folder, error)) {
      fault = "does not exist";
    } else if (!fs::is_directory(folder, error)) {
      fault = "is not a folder";
    }
    const std::string line = std::string(kName) + " entry " + in_quotes(entry);
    if (fault.empty()) {
      checks.push_back({false, "", line + ": searched"});
    } else {
      checks.push_back({true,
                        line + " " + fault + ". To fix: write the full path of the folder that holds the vendor's DLLs",
                        line + " " + fault});
    }
  }
  return checks;
}

SettingCheck check_message_boxes() {
  constexpr const char* kName = runtime::MessageBoxes::kEnvironmentVariable;
  const auto value = platform::environment(kName);
  if (!value) {
    return {false, "", std::string(kName) + " is not set: message boxes are shown"};
  }
  if (*value == "none" || *value == "stderr") {
    return {false, "",
            std::string(kName) + "=" + *value + ": message boxes are " +
                (*value == "none" ? "not shown" : "written to standard error")};
  }
  const std::string line = std::string(kName) + "=" + *value + " is neither none nor stderr";
  return {true, line + ". To fix: set it to none or stderr, or unset it to have message boxes shown", line};
}

// One copy of a vendor DLL that the search can see.
struct Copy {
  std::string file;
  std::string place;  // the search place's role, or "working folder"
};

struct DllState {
  std::string_view name;
  bool loaded = false;
  platform::LibraryHandle handle = nullptr;
  std::string loaded_file;
  runtime::LoadFailure failure{runtime::Reason::done, {}};
  std::vector<Copy> copies;  // in search order
  std::string working_copy;  // a copy in the working folder that no search place covers
  std::vector<std::string_view> missing_exports;
};

DllState look_for(std::string_view dll, runtime::LibraryRegistry& registry,
                  const std::vector<platform::SearchPlace>& places) {
  DllState state;
  state.name = dll;
  std::error_code error;
  std::vector<fs::path> folders_seen;
  for (const platform::SearchPlace& place : places) {
    const fs::path folder = path_of(place.folder);
    if (place.folder.empty() || std::any_of(folders_seen.begin(), folders_seen.end(),
                                            [&](const fs::path& seen) { return same_folder(seen, folder); })) {
      continue;
    }
    folders_seen.push_back(folder);
    const fs::path candidate = folder / path_of(dll);
    if (fs::exists(candidate, error)) {
      state.copies.push_back({text_of(candidate), place.role});
    }
  }
  const fs::path working = fs::current_path(error);
  if (!error && std::none_of(folders_seen.begin(), folders_seen.end(),
                             [&](const fs::path& seen) { return same_folder(seen, working); })) {
    const fs::path candidate = working / path_of(dll);
    if (fs::exists(candidate, error)) {
      state.working_copy = text_of(candidate);
    }
  }
  if (const platform::LibraryHandle handle = registry.handle(dll, state.failure)) {
    state.loaded = true;
    state.handle = handle;
    state.loaded_file = platform::library_file(handle);
  }
  return state;
}

std::string_view dll_of(const Library& library, const Row& row) {
  return row.dll.empty() ? library.dll : row.dll;
}

std::string count(std::size_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

struct LibraryCheck {
  const Library* library = nullptr;
  std::string_view title;
  bool ready = false;
  std::string summary;               // the summary line after the library's name
  std::vector<std::string> details;  // the lines of its details
};

std::string place_folder_hint(const std::vector<platform::SearchPlace>& places) {
  return places.empty() || places.front().folder.empty() ? std::string("beside orvelapi")
                                                         : "beside orvelapi in " + places.front().folder;
}

std::string library_label(const Library& library) {
  return "library " + std::string(library.code) + " (" + std::string(library.dll) + ")";
}

// What is wrong with a vendor host's file: "missing", no program, or of the
// other word size; empty when it is the right program.
std::string host_file_problem(const std::string& file, int bits) {
  if (platform::path_kind(file) != platform::PathKind::file) {
    return "missing";
  }
  std::string why;
  const auto kind = runtime::identify_image_file(file, why);
  if (!kind) {
    return "no program: " + why;
  }
  if (kind->bits != bits) {
    return "a " + std::to_string(kind->bits) + "-bit program where a " + std::to_string(bits) + "-bit one is needed";
  }
  return {};
}

}  // namespace

Placement placement_of(const Library& library) {
  Placement placement;
  const isolation::Route& route = placement.route = isolation::route(library);
  const isolation::Deadline deadline = isolation::deadline_for(library.code);
  const std::string to_fix = ". To fix: install the host that came with this orvelapi beside it";
  if (route.in_host) {
    const std::string problem = host_file_problem(route.host_file, route.bits);
    const std::string state = problem.empty() ? "present" : problem == "missing" ? "MISSING" : "WRONG, " + problem;
    placement.line = "runs in the vendor host " + route.host_file + " (" + std::to_string(route.bits) + "-bit, " +
                     route.why + "): " + state + "; a call that has not returned after " +
                     std::to_string(deadline.limit.count()) + " s ends with -8888 (" + deadline.source + ")";
    if (problem == "missing") {
      placement.fault = "its calls run in a vendor host, but " + route.host_file + " is missing" + to_fix;
    } else if (!problem.empty()) {
      placement.fault = "its calls run in the vendor host " + route.host_file + ", which is " + problem + to_fix;
    }
  } else if (!route.missing_host.empty()) {
    placement.line =
        "runs in-process; " + route.why + " and needs the vendor host " + route.missing_host + ", which is MISSING";
    placement.fault = route.why + ", and its vendor host " + route.missing_host + " is missing" + to_fix;
  } else {
    placement.line = "runs in-process, without a deadline";
  }
  return placement;
}

std::optional<std::string> placement_line(std::string_view code) {
  for (const ServedLibrary& served : served()) {
    if (served.library->code == code) {
      return library_label(*served.library) + ": " + placement_of(*served.library).line;
    }
  }
  return std::nullopt;
}

namespace {

LibraryCheck check_library(const Library& library, std::string_view title, runtime::LibraryRegistry& registry,
                           const std::vector<platform::SearchPlace>& places) {
  LibraryCheck check;
  check.library = &library;
  check.title = title;
  std::vector<DllState> dlls;
  for (const Row& row : library.rows) {
    const std::string_view dll = dll_of(library, row);
    if (std::none_of(dlls.begin(), dlls.end(), [&](const DllState& state) { return state.name == dll; })) {
      dlls.push_back(look_for(dll, registry, places));
    }
  }
  std::size_t unusable = 0;
  for (const Row& row : library.rows) {
    DllState& state =
        *std::find_if(dlls.begin(), dlls.end(), [&](const DllState& s) { return s.name == dll_of(library, row); });
    if (!state.loaded) {
      ++unusable;
      continue;
    }
    if (platform::find_export(state.handle, row.export_name) == nullptr &&
        std::find(state.missing_exports.begin(), state.missing_exports.end(), row.export_name) ==
            state.missing_exports.end()) {
      state.missing_exports.push_back(row.export_name);
    }
  }

  std::vector<std::string> faults;
  const Placement placement = placement_of(library);
  const isolation::Route& route = placement.route;
  const bool other_word_size = route.bits != 0 && route.bits != static_cast<int>(sizeof(void*) * 8);
  check.details.push_back(placement.line);
  for (DllState& state : dlls) {
    // A DLL of the other word size cannot load here, but loads in its host.
    if (route.in_host && other_word_size && !state.loaded &&
        state.failure.reason == runtime::Reason::dll_wrong_machine) {
      state.loaded = true;
      state.loaded_file = runtime::locate_library(state.name);
      unusable = 0;
    }
  }
  for (const DllState& state : dlls) {
    const std::string name(state.name);
    check.details.push_back(name + ":");
    if (state.loaded) {
      const auto winner = std::find_if(state.copies.begin(), state.copies.end(), [&](const Copy& copy) {
        return same_folder(path_of(copy.file).parent_path(), path_of(state.loaded_file).parent_path());
      });
      check.details.push_back("  found in " + text_of(path_of(state.loaded_file).parent_path()) + " (" +
                              (winner != state.copies.end() ? winner->place : std::string("loaded")) +
                              "): this copy is used");
    } else {
      const runtime::ReasonInfo& reason = runtime::info(state.failure.reason);
      check.details.push_back("  not usable, reason " + std::to_string(runtime::code_of(state.failure.reason)) + " (" +
                              std::string(reason.title) + "): " + state.failure.text);
    }
    for (const Copy& copy : state.copies) {
      if (state.loaded && same_folder(path_of(copy.file).parent_path(), path_of(state.loaded_file).parent_path())) {
        continue;
      }
      check.details.push_back("  another copy: " + copy.file + " (" + copy.place + "), not used: " +
                              (state.loaded || &copy != &state.copies.front()
                                   ? "a copy earlier in the search order comes first"
                                   : "this is the copy the search takes, and it does not load"));
    }
    if (!state.working_copy.empty()) {
      check.details.push_back("  a copy in the working folder, " + state.working_copy +
                              ", is never used: orvelapi does not load vendor DLLs from the working folder");
    }
    if (!state.missing_exports.empty()) {
      std::string names;
      for (const std::string_view missing : state.missing_exports) {
        names.append(names.empty() ? "" : ", ").append(missing);
      }
      const std::string line = count(state.missing_exports.size(), "function", "functions") + " of " + name +
                               " cannot be used, " + name + " lacks " +
                               (state.missing_exports.size() == 1 ? "its export: " : "their exports: ") + names;
      check.details.push_back("  " + line);
      faults.push_back(line + ". To fix: install the version of " + name + " that has " +
                       (state.missing_exports.size() == 1 ? "it" : "them") + ", or do not use " +
                       (state.missing_exports.size() == 1 ? "it" : "them") + " on this workstation");
    }
    if (!state.loaded) {
      std::string action;
      if (state.failure.reason == runtime::Reason::dll_not_found) {
        action = "install " + name + " " + place_folder_hint(places) + ", or put its folder in " +
                 platform::kDllPathVariable;
        if (!state.working_copy.empty()) {
          action += " (the copy in the working folder does not count)";
        }
      } else {
        action = std::string(runtime::info(state.failure.reason).action);
      }
      faults.push_back("reason " + std::to_string(runtime::code_of(state.failure.reason)) + ", " +
                       std::string(runtime::info(state.failure.reason).title) + ": " + state.failure.text +
                       ". To fix: " + action);
    }
  }
  // After the DLLs' own faults.
  if (!placement.fault.empty()) {
    faults.push_back(placement.fault);
  }
  const std::size_t functions = library.rows.size();
  if (unusable == functions) {
    check.details.push_back("none of the " + count(functions, "function", "functions") +
                            " can be used until the DLL loads");
  } else if (unusable > 0) {
    check.details.push_back(count(unusable, "function", "functions") + " of " + std::to_string(functions) +
                            " cannot be used until their DLL loads");
  } else if (faults.empty()) {
    check.details.push_back("all " + count(functions, "function", "functions") + " have their export");
  }
  check.ready = faults.empty();
  check.summary = check.ready ? "ready" : "not ready: ";
  for (std::size_t i = 0; i < faults.size(); ++i) {
    check.summary.append(i > 0 ? "; " : "").append(faults[i]);
  }
  return check;
}

}  // namespace

DoctorOutcome run_doctor(const std::vector<std::string>& codes, std::FILE* out) {
  const std::vector<ServedLibrary> served_libraries = served();
  std::vector<const ServedLibrary*> libraries;
  for (const std::string& code : codes) {
    const auto found = std::find_if(served_libraries.begin(), served_libraries.end(),
                                    [&](const ServedLibrary& served) { return served.library->code == code; });
    if (found == served_libraries.end()) {
      std::string known;
      for (const ServedLibrary& served : served_libraries) {
        known.append(known.empty() ? "" : ", ").append(served.library->code);
      }
      std::fprintf(stderr, "orvelapi-call: no library has the code \"%s\"; the codes are %s\n", code.c_str(),
                   known.c_str());
      return DoctorOutcome::unknown_code;
    }
    if (std::find(libraries.begin(), libraries.end(), &*found) == libraries.end()) {
      libraries.push_back(&*found);
    }
  }
  if (codes.empty()) {
    for (const ServedLibrary& served : served_libraries) {
      libraries.push_back(&served);
    }
  }

  std::vector<SettingCheck> settings{check_log()};
  for (SettingCheck& folder : check_vendor_folders()) {
    settings.push_back(std::move(folder));
  }
  settings.push_back(check_message_boxes());

  const std::vector<platform::SearchPlace> places = platform::library_search_places();
  runtime::LibraryRegistry registry;
  std::vector<LibraryCheck> checks;
  for (const ServedLibrary* served : libraries) {
    checks.push_back(check_library(*served->library, served->title, registry, places));
  }

  const auto ready = static_cast<std::size_t>(
      std::count_if(checks.begin(), checks.end(), [](const LibraryCheck& check) { return check.ready; }));
  const auto wrong = static_cast<std::size_t>(
      std::count_if(settings.begin(), settings.end(), [](const SettingCheck& check) { return check.wrong; }));
  std::string headline =
      count(ready, "library", "libraries") + " ready, " + std::to_string(checks.size() - ready) + " not ready";
  headline += wrong == 0 ? "; settings right" : "; " + count(wrong, "setting", "settings") + " wrong";
  std::fprintf(out, "orvelapi on this workstation: %s. Nothing was called.\n\n", headline.c_str());

  for (const SettingCheck& setting : settings) {
    if (setting.wrong) {
      std::fprintf(out, "setting wrong: %s\n", setting.summary.c_str());
    }
  }
  for (const LibraryCheck& check : checks) {
    std::fprintf(out, "%s: %s\n", library_label(*check.library).c_str(), check.summary.c_str());
  }

  std::fprintf(out, "\nDetails\n\nSettings:\n");
  for (const SettingCheck& setting : settings) {
    std::fprintf(out, "  %s%s\n", setting.wrong ? "WRONG: " : "", setting.detail.c_str());
  }
  std::fprintf(out, "\nSearch order:");
  for (std::size_t i = 0; i < places.size(); ++i) {
    std::fprintf(out, "%s %s%s%s", i > 0 ? ";" : "", places[i].role.c_str(), places[i].folder.empty() ? "" : " ",
                 places[i].folder.c_str());
  }
  std::fprintf(out, "\nThe working folder is never searched.\n");
  for (const LibraryCheck& check : checks) {
    std::fprintf(out, "\n%s, %.*s, %zu functions:\n", library_label(*check.library).c_str(),
                 static_cast<int>(check.title.size()), check.title.data(), check.library->rows.size());
    for (const std::string& line : check.details) {
      std::fprintf(out, "  %s\n", line.c_str());
    }
  }
  if (wrong > 0) {
    return DoctorOutcome::setting_wrong;
  }
  return ready == checks.size() ? DoctorOutcome::ready : DoctorOutcome::not_ready;
}

}  // namespace orvelapi::tools
