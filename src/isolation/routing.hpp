#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "marshal/library.hpp"

// Which vendor libraries are called in a vendor host, and with what deadline.
namespace orvelapi::isolation {

// A list of library codes ("2,12"), or "all". Unset: every library is
// called in-process, as always.
inline constexpr const char* kIsolateVariable = "ORVELAPI_ISOLATE";
// Seconds a call in a host may take; ORVELAPI_CALL_DEADLINE_<code> for one library.
inline constexpr const char* kDeadlineVariable = "ORVELAPI_CALL_DEADLINE";
inline constexpr std::chrono::seconds kDefaultDeadline{120};

struct Route {
  bool in_host = false;
  int bits = 0;           // the host's word size
  std::string host_file;  // beside orvelapi, by absolute path
  std::string why;        // why the host: the setting, or the vendor DLL's word size
  // The vendor DLL is of the other word size, but the host that would serve
  // it is missing (this file): the call stays in-process and fails as it
  // would without hosts.
  std::string missing_host;
};

// Where the calls of `library` run now. The settings are read on every
// call; a vendor DLL's word size once it has been found.
Route route(const marshal::Library& library);

// Whether the ORVELAPI_ISOLATE value names this library code.
bool setting_names(std::string_view setting, std::string_view code);

// The host program for a word size: "orvelapi-host64.exe", "orvelapi-host32.exe"
// on Windows; "orvelapi-host" (and "orvelapi-host32") elsewhere.
std::string host_file_name(int bits);

// The deadline of one library's calls, and what set it.
struct Deadline {
  std::chrono::seconds limit = kDefaultDeadline;
  std::string source;  // "default", "ORVELAPI_CALL_DEADLINE", "ORVELAPI_CALL_DEADLINE_2"
};
Deadline deadline_for(std::string_view code);

// Forgets what it found of the vendor DLLs, when orvelapi is freed.
void forget_routes();

}  // namespace orvelapi::isolation
