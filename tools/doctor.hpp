#pragma once

#include <cstdio>
#include <string>
#include <vector>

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

}  // namespace orvelapi::tools
