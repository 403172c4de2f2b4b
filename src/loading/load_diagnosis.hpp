#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "loading/binary_image.hpp"
#include "platform/platform.hpp"
#include "runtime/reasons.hpp"

// Why a vendor library will not load, told from its file and the files of
// the libraries it needs, found as the loader would find them. Nothing is
// loaded, and no export is called.
namespace orvelapi::runtime {

// This process and its loader, as far as loading a library goes.
struct LoaderView {
  ImageKind own;  // what this process is: its format, word size and machine
  // Searched for every library that the examined one needs, directly or
  // through others; an ELF library's own run path comes between the two.
  platform::DependencySearch search;
  // Libraries the loader takes without searching for them.
  std::function<bool(std::string_view)> provided;
};

// The platform's loader, for the library in `library_file`.
LoaderView loader_view(const std::string& library_file);

// What keeps the library in `library_file` from loading, each in a
// technician's words ("dllsat.dll needs zlib1.dll, found in none of: ...");
// empty when neither its file nor those of what it needs show anything
// wrong.
std::vector<std::string> load_problems(const std::string& library_file, const LoaderView& loader);

// The same, each with the reason it makes for a call.
struct LoadProblem {
  Reason reason;
  std::string text;
};
std::vector<LoadProblem> diagnose_load(const std::string& library_file, const LoaderView& loader);

// Why the vendor library `file_name` did not load, for a call's reason:
// not found (with the folders searched), or the file found and what keeps
// it from loading, read from the files first and from the loader's own
// words (`loader_error`) when the files show nothing. Never throws.
struct LoadFailure {
  Reason reason;
  std::string text;
};
LoadFailure classify_load_failure(std::string_view file_name, std::string_view loader_error) noexcept;

// The folders orvelapi searches for a vendor library, in order, with what
// each is: "/opt/orvelapi (beside orvelapi); /opt/sat (ORVELAPI_DLL_PATH)".
std::string searched_places();

// The file orvelapi's search finds for a vendor library of this name, in
// the first search place that holds one; empty when none does.
std::string locate_library(std::string_view file_name);

}  // namespace orvelapi::runtime
