#include "doctor.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>

#include "runtime/library_registry.hpp"
#include "runtime/load_diagnosis.hpp"
#include "runtime/platform.hpp"
#include "runtime/utf8_path.hpp"
#include "vendors/libraries.hpp"

namespace orvelapi::tools {
namespace {

namespace platform = runtime::platform;
using marshal::Library;
using marshal::Row;

struct DllState {
  platform::LibraryHandle handle = nullptr;
  std::string detail;  // where it was found, or why it was not
  bool present_but_unloadable = false;
  std::vector<std::string> causes;  // why a file that is there does not load
};

std::string folder_of(const std::string& file) {
  return runtime::utf8_of(runtime::path_from_utf8(file).parent_path());
}

// The first search place that is a loaded file's folder, by what the folder
// is rather than how its name is spelled.
std::string place_of(const std::string& file, const std::vector<platform::SearchPlace>& places) {
  const std::string folder = folder_of(file);
  for (const platform::SearchPlace& place : places) {
    std::error_code error;
    if (!place.folder.empty() &&
        (place.folder == folder ||
         std::filesystem::equivalent(runtime::path_from_utf8(folder), runtime::path_from_utf8(place.folder), error))) {
      return place.role;
    }
  }
  return places.empty() ? "" : places.back().role;
}

DllState look_for(std::string_view dll, runtime::LibraryRegistry& registry,
                  const std::vector<platform::SearchPlace>& places) {
  DllState state;
  std::string error;
  state.handle = registry.handle(dll, error);
  if (state.handle != nullptr) {
    const std::string file = platform::library_file(state.handle);
    state.detail = "found in " + folder_of(file) + " (" + place_of(file, places) + ")";
    return state;
  }
  if (const std::string file = runtime::locate_library(dll); !file.empty()) {
    state.present_but_unloadable = true;
    state.detail = "present in " + folder_of(file) + " (" + place_of(file, places) + ") but cannot be loaded: " + error;
    state.causes = runtime::load_problems(file, runtime::loader_view(file));
    return state;
  }
  state.detail = "missing (" + error + ")";
  return state;
}

std::string_view dll_of(const Library& library, const Row& row) {
  return row.dll.empty() ? library.dll : row.dll;
}

struct Verdict {
  bool ready = false;
  std::string text;
};

// Prints one library's DLLs and rows; returns its one-line verdict.
Verdict examine(const Library& library, runtime::LibraryRegistry& registry,
                const std::vector<platform::SearchPlace>& places, std::FILE* out) {
  std::fprintf(out, "library %.*s (%.*s)\n", static_cast<int>(library.code.size()), library.code.data(),
               static_cast<int>(library.dll.size()), library.dll.data());
  std::map<std::string_view, DllState> dlls;
  std::vector<std::string_view> order;
  for (const Row& row : library.rows) {
    const std::string_view dll = dll_of(library, row);
    if (!dlls.contains(dll)) {
      dlls.emplace(dll, look_for(dll, registry, places));
      order.push_back(dll);
    }
  }
  for (const std::string_view dll : order) {
    std::fprintf(out, "  %.*s: %s\n", static_cast<int>(dll.size()), dll.data(), dlls[dll].detail.c_str());
    for (const std::string& cause : dlls[dll].causes) {
      std::fprintf(out, "    why: %s\n", cause.c_str());
    }
  }

  std::set<std::pair<std::string_view, std::string_view>> missing_exports;
  std::vector<std::string_view> missing_names;
  for (const Row& row : library.rows) {
    const std::string_view dll = dll_of(library, row);
    const DllState& state = dlls[dll];
    if (state.handle == nullptr) {
      continue;
    }
    const bool present = platform::find_export(state.handle, row.export_name) != nullptr;
    std::string line = present ? "    present  " : "    MISSING  ";
    line += row.export_name;
    if (row.request != row.export_name) {
      line.append("  (request ").append(row.request).append(")");
    }
    if (dll != library.dll) {
      line.append("  in ").append(dll);
    }
    std::fprintf(out, "%s\n", line.c_str());
    if (!present && missing_exports.emplace(dll, row.export_name).second) {
      missing_names.push_back(row.export_name);
    }
  }

  const auto unchecked = std::count_if(library.rows.begin(), library.rows.end(),
                                       [&](const Row& row) { return dlls[dll_of(library, row)].handle == nullptr; });
  if (unchecked > 0) {
    std::fprintf(out, "    %zu rows not checked: their DLL is missing or cannot be loaded\n",
                 static_cast<std::size_t>(unchecked));
  }

  std::vector<std::string> faults;
  for (const std::string_view dll : order) {
    const DllState& state = dlls[dll];
    if (state.handle == nullptr && !state.present_but_unloadable) {
      faults.push_back("DLL missing: " + std::string(dll));
    } else if (state.handle == nullptr) {
      std::string fault = "DLL cannot be loaded: ";
      for (std::size_t i = 0; i < state.causes.size(); ++i) {
        fault.append(i > 0 ? "; " : "").append(state.causes[i]);
      }
      faults.push_back(state.causes.empty() ? fault + std::string(dll) : fault);
    }
  }
  if (!missing_names.empty()) {
    std::string text =
        std::to_string(missing_names.size()) + (missing_names.size() == 1 ? " export missing: " : " exports missing: ");
    for (std::size_t i = 0; i < missing_names.size(); ++i) {
      text.append(i > 0 ? ", " : "").append(missing_names[i]);
    }
    faults.push_back(text);
  }
  Verdict verdict{faults.empty(), faults.empty() ? "ready" : ""};
  for (std::size_t i = 0; i < faults.size(); ++i) {
    verdict.text.append(i > 0 ? "; " : "").append(faults[i]);
  }
  return verdict;
}

}  // namespace

DoctorOutcome run_doctor(const std::vector<std::string>& codes, std::FILE* out) {
  const auto served = vendors::served_libraries();
  std::vector<const Library*> libraries;
  for (const std::string& code : codes) {
    const auto found =
        std::find_if(served.begin(), served.end(), [&](const Library* library) { return library->code == code; });
    if (found == served.end()) {
      std::string known;
      for (const Library* library : served) {
        known.append(known.empty() ? "" : ", ").append(library->code);
      }
      std::fprintf(stderr, "orvelapi-call: no library has the code \"%s\"; the codes are %s\n", code.c_str(),
                   known.c_str());
      return DoctorOutcome::unknown_code;
    }
    if (std::find(libraries.begin(), libraries.end(), *found) == libraries.end()) {
      libraries.push_back(*found);
    }
  }
  if (codes.empty()) {
    libraries.assign(served.begin(), served.end());
  }

  const std::vector<platform::SearchPlace> places = platform::library_search_places();
  std::fprintf(out, "Vendor libraries as orvelapi finds them; no export is called.\nSearch order:");
  for (std::size_t i = 0; i < places.size(); ++i) {
    std::fprintf(out, "%s %s%s%s", i > 0 ? ";" : "", places[i].role.c_str(), places[i].folder.empty() ? "" : " ",
                 places[i].folder.c_str());
  }
  std::fprintf(out, "\n\n");

  runtime::LibraryRegistry registry;
  std::vector<std::pair<const Library*, Verdict>> verdicts;
  for (const Library* library : libraries) {
    verdicts.emplace_back(library, examine(*library, registry, places, out));
    std::fprintf(out, "\n");
  }
  bool all_ready = true;
  std::fprintf(out, "Verdict:\n");
  for (const auto& [library, verdict] : verdicts) {
    std::fprintf(out, "library %.*s (%.*s): %s\n", static_cast<int>(library->code.size()), library->code.data(),
                 static_cast<int>(library->dll.size()), library->dll.data(), verdict.text.c_str());
    all_ready = all_ready && verdict.ready;
  }
  return all_ready || codes.empty() ? DoctorOutcome::ready : DoctorOutcome::not_ready;
}

}  // namespace orvelapi::tools
