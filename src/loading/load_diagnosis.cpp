#include "loading/load_diagnosis.hpp"

#include <algorithm>
#include <optional>
#include <set>

namespace orvelapi::runtime {
namespace {

// Bounds on the work a broken installation, or a hostile file, can cause;
// each file is read within the bounds of open_image_file and read_image.
constexpr std::size_t kMaxLibrariesFollowed = 256;
constexpr std::size_t kMaxProblems = 16;

std::string lower_case(std::string_view text) {
  std::string lowered(text);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lowered;
}

using platform::file_name_of;
using platform::folder_of;

// Windows resolves API set names to its own DLLs, whatever the folders hold.
bool is_api_set(std::string_view name) {
  const std::string lowered = lower_case(name);
  return lowered.starts_with("api-ms-win-") || lowered.starts_with("ext-ms-");
}

std::string library_term(const ImageKind& own) {
  return own.format == ImageFormat::pe ? "DLL" : "shared library";
}

// Why a process of kind `own` cannot load an image of kind `kind`; empty
// when it can. `what` names the image.
std::string mismatch(const std::string& what, const ImageKind& kind, const ImageKind& own) {
  if (own.bits == 0) {
    return {};  // what this process is could not be read
  }
  if (kind.format != own.format) {
    return what + " is a " + describe_kind(kind) + (kind.format == ImageFormat::pe ? " for Windows" : " for Linux") +
           "; orvelapi loads " + (own.format == ImageFormat::pe ? "Windows DLLs" : "ELF shared libraries");
  }
  if (kind.bits != own.bits) {
    return what + " is a " + describe_kind(kind) + "; orvelapi is " + std::to_string(own.bits) + "-bit";
  }
  if (kind.machine != own.machine || kind.little_endian != own.little_endian) {
    return what + " is a " + describe_kind(kind) + " for " + machine_name(kind) + "; orvelapi is for " +
           machine_name(own);
  }
  return {};
}

// A run path's folder with $ORIGIN (the needing library's folder) put in;
// empty for a folder the loader only names through other variables.
std::string expand_origin(std::string folder, const std::string& origin) {
  for (const std::string_view token : {"${ORIGIN}", "$ORIGIN"}) {
    for (std::size_t at = folder.find(token); at != std::string::npos; at = folder.find(token, at + origin.size())) {
      folder.replace(at, token.size(), origin);
    }
  }
  return folder.find('$') == std::string::npos ? folder : std::string{};
}

// One library on the way down from the examined one, and how far its needs
// have been followed.
struct Link {
  std::string name;
  std::string path;
  ImageFacts facts;
  std::size_t next_need = 0;
};

// Follows every library the examined one needs, depth first, each name
// once, as the loader would find it; collects what keeps one from loading.
class DependencyWalk {
 public:
  explicit DependencyWalk(const LoaderView& loader) : loader_(loader) {}

  std::vector<std::string> walk(Link examined) {
    std::vector<Link> chain;
    chain.push_back(std::move(examined));
    while (!chain.empty() && problems_.size() < kMaxProblems && followed_ < kMaxLibrariesFollowed) {
      Link& link = chain.back();
      if (link.next_need == link.facts.needed.size()) {
        chain.pop_back();
        continue;
      }
      const std::string needed = link.facts.needed[link.next_need++];
      if ((loader_.own.format == ImageFormat::pe && is_api_set(needed)) || loader_.provided(needed)) {
        continue;
      }
      const std::string key = loader_.own.format == ImageFormat::pe ? lower_case(needed) : needed;
      if (!visited_.insert(key).second) {
        continue;
      }
      ++followed_;
      if (auto found = examine(chain, needed)) {
        chain.push_back(std::move(*found));
      }
    }
    return std::move(problems_);
  }

 private:
  // "a.dll needs b.dll, which needs c.dll"
  static std::string needs(const std::vector<Link>& chain, const std::string& needed) {
    std::string text = chain.front().name;
    for (std::size_t i = 1; i < chain.size(); ++i) {
      text.append(i == 1 ? " needs " : ", which needs ").append(chain[i].name);
    }
    return text.append(chain.size() == 1 ? " needs " : ", which needs ").append(needed);
  }

  // Where the loader looks for what the last library of `chain` needs. An ELF
  // library's DT_RPATH counts, and so do those of the libraries above it,
  // unless it has a DT_RUNPATH, which counts for its own needs only.
  std::vector<platform::SearchPlace> places_for(const std::vector<Link>& chain) const {
    std::vector<platform::SearchPlace> places;
    const auto add_run_path = [&](const Link& link) {
      for (const std::string& folder : link.facts.run_path) {
        const std::string expanded = expand_origin(folder, folder_of(link.path));
        if (!expanded.empty()) {
          places.push_back({"run path of " + link.name, expanded});
        }
      }
    };
    const Link& needing = chain.back();
    if (!needing.facts.run_path_is_runpath) {
      for (auto link = chain.rbegin(); link != chain.rend(); ++link) {  // NOLINT(modernize-loop-convert): nearest first
        if (!link->facts.run_path_is_runpath) {
          add_run_path(*link);
        }
      }
    }
    places.insert(places.end(), loader_.search.before_run_path.begin(), loader_.search.before_run_path.end());
    if (needing.facts.run_path_is_runpath) {
      add_run_path(needing);
    }
    places.insert(places.end(), loader_.search.after_run_path.begin(), loader_.search.after_run_path.end());
    std::set<std::string> seen;
    std::erase_if(places, [&](const platform::SearchPlace& place) {
      return place.folder.empty() || !seen.insert(place.folder).second;
    });
    return places;
  }

  // "/opt/sat (run path of dllsat.dll); system folders /usr/lib, /lib": the
  // folders of one role side by side after it, as the search order reads.
  static std::string place_list(const std::vector<platform::SearchPlace>& places) {
    std::string text;
    for (std::size_t i = 0; i < places.size();) {
      std::size_t end = i + 1;
      while (end < places.size() && places[end].role == places[i].role) {
        ++end;
      }
      text.append(text.empty() ? "" : "; ");
      if (end == i + 1) {
        text.append(places[i].folder).append(" (").append(places[i].role).append(")");
      } else {
        text.append(places[i].role).append(places[i].role.ends_with("folder") ? "s " : " ");
        for (std::size_t k = i; k < end; ++k) {
          text.append(k > i ? ", " : "").append(places[k].folder);
        }
      }
      i = end;
    }
    return text.empty() ? "no folder" : text;
  }

  // The library the loader takes for `needed`, to be followed in turn;
  // nullopt, with the problem noted, when there is none it can load.
  std::optional<Link> examine(const std::vector<Link>& chain, const std::string& needed) {
    const std::vector<platform::SearchPlace> places = places_for(chain);
    std::string found;
    std::string skipped;
    for (const platform::SearchPlace& place : places) {
      const std::string candidate = platform::join_path(place.folder, needed);
      if (platform::path_kind(candidate) != platform::PathKind::file) {
        continue;
      }
      if (loader_.own.format == ImageFormat::elf) {
        // The ELF loader passes over a file it cannot use and searches on.
        std::string why;
        const auto kind = identify_image_file(candidate, why);
        if (!kind || !mismatch(candidate, *kind, loader_.own).empty()) {
          skipped.append(skipped.empty() ? "" : "; ")
              .append(candidate)
              .append(kind ? ", a " + describe_kind(*kind) : ", unusable: " + why);
          continue;
        }
      }
      found = candidate;
      break;
    }
    if (found.empty()) {
      problems_.push_back(needs(chain, needed) + ", found in none of: " + place_list(places) +
                          (skipped.empty() ? "" : " (passed over: " + skipped + ")"));
      return std::nullopt;
    }
    std::string why;
    const auto file = open_image_file(found, why);
    if (!file) {
      problems_.push_back(needs(chain, needed) + ", and " + found + " cannot be read: " + why);
      return std::nullopt;
    }
    auto facts = read_image(*file, why);
    if (!facts) {
      problems_.push_back(needs(chain, needed) + ", and " + found + " is not a valid " + library_term(loader_.own) +
                          ": " + why);
      return std::nullopt;
    }
    if (const std::string wrong = mismatch(found, facts->kind, loader_.own); !wrong.empty()) {
      problems_.push_back(needs(chain, needed) + ", and " + wrong);
      return std::nullopt;
    }
    return Link{needed, found, std::move(*facts)};
  }

  const LoaderView& loader_;
  std::vector<std::string> problems_;
  std::set<std::string> visited_;
  std::size_t followed_ = 0;
};

// What this process is, read from its program's file; empty when it
// cannot be read.
ImageKind own_kind() {
  std::string why;
  return identify_image_file(platform::program_file(), why).value_or(ImageKind{});
}

}  // namespace

LoaderView loader_view(const std::string& library_file) {
  LoaderView view;
  view.own = own_kind();
  view.search = platform::dependency_search(library_file);
  view.provided = platform::provided_without_search;
  return view;
}

std::vector<LoadProblem> diagnose_load(const std::string& library_file, const LoaderView& loader) {
  const std::string name = file_name_of(library_file);
  std::string why;
  const auto file = open_image_file(library_file, why);
  if (!file) {
    return {{Reason::dll_damaged, name + " cannot be read: " + why}};
  }
  auto facts = read_image(*file, why);
  if (!facts) {
    return {{Reason::dll_damaged, name + " is not a valid " + library_term(loader.own) + ": " + why}};
  }
  if (std::string wrong = mismatch(name, facts->kind, loader.own); !wrong.empty()) {
    return {{Reason::dll_wrong_machine, std::move(wrong)}};
  }
  if (facts->kind.format == ImageFormat::elf && !facts->kind.library) {
    return {{Reason::dll_damaged, name + " is a " + describe_kind(facts->kind)}};
  }
  std::vector<LoadProblem> problems;
  for (std::string& text : DependencyWalk(loader).walk({name, library_file, std::move(*facts)})) {
    problems.push_back({Reason::dll_dependency_missing, std::move(text)});
  }
  return problems;
}

std::vector<std::string> load_problems(const std::string& library_file, const LoaderView& loader) {
  std::vector<std::string> texts;
  for (LoadProblem& problem : diagnose_load(library_file, loader)) {
    texts.push_back(std::move(problem.text));
  }
  return texts;
}

std::optional<LoadFailure> refusal_before_loading(const std::string& library_file) noexcept {
  try {
    const std::string name = file_name_of(library_file);
    std::string why;
    const auto file = open_image_file(library_file, why);
    if (!file) {
      return LoadFailure{Reason::dll_damaged, library_file + " cannot be loaded: " + name + " cannot be read: " + why};
    }
    const auto kind = identify_image(*file, why);
    if (!kind || (kind->format == ImageFormat::elf && !read_image(*file, why))) {
      return LoadFailure{Reason::dll_damaged, library_file + " cannot be loaded: " + name + " is not a valid " +
                                                  library_term(kind ? *kind : own_kind()) + ": " + why};
    }
    return std::nullopt;  // what the header does not tell, the loader reports itself
  } catch (...) {
    return LoadFailure{Reason::out_of_memory, library_file + " could not be checked before loading: out of memory"};
  }
}

// Only a regular file is a vendor library, as the loading takes it; when
// there is none, the first thing of that name (a FIFO, a device, a folder),
// so that the diagnosis can say what is in the library's place.
std::string locate_library(std::string_view file_name) {
  std::string other;
  for (const platform::SearchPlace& place : platform::library_search_places()) {
    if (place.folder.empty()) {
      continue;
    }
    std::string candidate = platform::join_path(place.folder, file_name);
    const platform::PathKind kind = platform::path_kind(candidate);
    if (kind == platform::PathKind::file) {
      return candidate;
    }
    if (other.empty() && kind != platform::PathKind::missing) {
      other = std::move(candidate);
    }
  }
  return other;
}

std::string searched_places() {
  std::string text;
  for (const platform::SearchPlace& place : platform::library_search_places()) {
    if (place.folder.empty()) {
      continue;
    }
    text.append(text.empty() ? "" : "; ").append(place.folder).append(" (").append(place.role).append(")");
  }
  return text.empty() ? "no folder" : text;
}

LoadFailure classify_load_failure(std::string_view file_name, std::string_view loader_error) noexcept {
  const std::string name(file_name);
  try {
    const std::string file = locate_library(file_name);
    if (file.empty()) {
      return {Reason::dll_not_found, name + " is in none of the folders searched: " + searched_places()};
    }
    std::vector<LoadProblem> problems = diagnose_load(file, loader_view(file));
    if (!problems.empty()) {
      std::string text = file + " cannot be loaded: ";
      for (std::size_t i = 0; i < problems.size(); ++i) {
        text.append(i > 0 ? "; " : "").append(problems[i].text);
      }
      return {problems.front().reason, std::move(text)};
    }
    const std::string text = file + " cannot be loaded: " + std::string(loader_error);
    switch (platform::classify_loader_error(loader_error)) {
      case platform::LoaderRefusal::initialisation_failed:
        return {Reason::dll_initialisation_failed, text + " (its start-up code reported a failure)"};
      case platform::LoaderRefusal::import_missing:
        return {Reason::dll_import_missing, text};
      case platform::LoaderRefusal::dependency_missing:
        return {Reason::dll_dependency_missing, text};
      case platform::LoaderRefusal::wrong_machine:
        return {Reason::dll_wrong_machine, text};
      case platform::LoaderRefusal::other:
        break;
    }
    return {Reason::dll_refused, text};
  } catch (...) {
    return {Reason::dll_refused, name + " cannot be loaded: " + std::string(loader_error)};
  }
}

}  // namespace orvelapi::runtime
