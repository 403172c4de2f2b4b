#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "isolation/routing.hpp"
#include "marshal/library.hpp"

namespace orvelapi::tools {

enum class DoctorOutcome {
  ready,          // every library asked about is ready, and the settings are right
  not_ready,      // a library asked about lacks its DLL or an export
  setting_wrong,  // a setting is wrong (whatever the libraries)
  unknown_code,   // a named code is no library orvelapi serves
};

// Checks orvelapi's settings, and looks for the vendor libraries of `codes`
// (every served library when empty) as orvelapi looks for them, and for
// each row's export in them, without calling any export. Writes the report
// to `out`: a summary first, one line per wrong setting and per library
// with the one thing to do, then the details.
DoctorOutcome run_doctor(const std::vector<std::string>& codes, std::FILE* out);

// Where a library's calls run: in-process, or in which vendor host, whether
// that file is there and of the right word size, and the calls' deadline.
struct Placement {
  isolation::Route route;
  std::string line;   // "runs in-process", "runs in the vendor host ..."
  std::string fault;  // the host's fault and what to do; empty when none
};
Placement placement_of(const marshal::Library& library);

// "library 2 (BemaFI64.DLL): " and its placement's line, for the library
// with `code`; nullopt when no library has it.
std::optional<std::string> placement_line(std::string_view code);

}  // namespace orvelapi::tools
