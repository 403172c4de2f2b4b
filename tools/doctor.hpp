#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace orvelapi::tools {

enum class DoctorOutcome {
  ready,         // every library asked about is ready (or none was named)
  not_ready,     // a named library lacks its DLL or an export
  unknown_code,  // a named code is no library orvelapi serves
};

// Looks for the vendor libraries of `codes` (every served library when
// empty) as orvelapi looks for them, and for each row's export in them,
// without calling any export. Writes the report to `out`.
DoctorOutcome run_doctor(const std::vector<std::string>& codes, std::FILE* out);

}  // namespace orvelapi::tools
