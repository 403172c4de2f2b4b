// Sends one request to orvelapi and shows the reply readably, or checks the
// vendor libraries of a workstation (--doctor). `orvelapi-call --help` says
// how.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "doctor.hpp"
#include "marshal/protocol.hpp"
#include "orvelapi.h"
#include "reference.hpp"
#include "runtime/base64.hpp"

namespace {

using orvelapi::marshal::kEndMarker;
using orvelapi::marshal::kFieldDelimiter;

// The exit statuses, as --help tells them.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotReady = 3;

constexpr int kStatusDone = 1;

// Longer replies are shown by their first and last part.
constexpr std::size_t kShortReply = 600;
constexpr std::size_t kHeadBytes = 360;
constexpr std::size_t kTailBytes = 200;

constexpr std::string_view kHelp =
    R"(usage: orvelapi-call [OPTION...] LIBRARY-CODE [FUNCTION [ARGUMENT...]]
       orvelapi-call --doctor [CODE[,CODE...]...]
       orvelapi-call --list [CODE...] | --describe NAME

Sends one request to orvelapi: the library code, the vendor function's name
and its arguments, each one field. Prints "status N" and the decoded reply
with its delimiters shown as " | " and its end marker as " [end]".

  --out-len N   size of the reply buffer (default 65536)
  --full        show a long reply whole (by default only its first and last
                part and its length)
  --raw         write the decoded reply's bytes as they are, and nothing else
  --            what follows are fields, even when they begin with "-"
  --doctor [CODES]
                check the vendor libraries (of these codes, or all): which
                DLL is found in which folder, and whether each function's
                export is there. Nothing is called. Ends with one verdict per
                library: "ready", "DLL missing: ..." or "N exports missing:
                ...".
  --list [CODES]
                list the request names of these libraries (or all), the
                fields each reads and what its reply holds
  --describe NAME
                describe the function NAME: the export it calls, each
                field and how it is passed, and the reply's items in order
  -h, --help    show this text

Exit status:
  0  the request ran (status 1), or every library checked by --doctor is
     ready (without codes: the check ran)
  1  the request failed (status -8888)
  2  usage error
  3  --doctor: a library named by its code is not ready

Settings (environment): ORVELAPI_LOG=<file> logs every call,
ORVELAPI_MSGBOX=none|stderr replaces message boxes, ORVELAPI_VIRTUAL_STATE=
<file> keeps the state of the virtual devices.
)";

int usage_error(const std::string& why) {
  std::fprintf(stderr, "orvelapi-call: %s\nTry 'orvelapi-call --help'.\n", why.c_str());
  return kExitUsage;
}

// Moves a cut point out of a delimiter or end marker it would split.
std::size_t cut_outside_markers(std::string_view reply, std::size_t cut) {
  for (const std::string_view marker : {kFieldDelimiter, kEndMarker}) {
    const std::size_t from = cut >= marker.size() ? cut - marker.size() + 1 : 0;
    const std::size_t found = reply.find(marker, from);
    if (found != std::string_view::npos && found < cut && found + marker.size() > cut) {
      return found;
    }
  }
  return cut;
}

std::string readable(std::string_view reply) {
  std::string text;
  for (std::size_t i = 0; i < reply.size();) {
    if (reply.substr(i).starts_with(kFieldDelimiter)) {
      text += " | ";
      i += kFieldDelimiter.size();
    } else if (reply.substr(i).starts_with(kEndMarker)) {
      text += " [end]";
      i += kEndMarker.size();
    } else {
      const auto byte = static_cast<unsigned char>(reply[i++]);
      if (byte < 0x20 || byte == 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        text += escaped;
      } else {
        text += static_cast<char>(byte);
      }
    }
  }
  return text;
}

void show_reply(std::string_view reply, bool full) {
  if (!reply.empty() && std::all_of(reply.begin(), reply.end(), [](char c) { return c == '\0'; })) {
    // What a library code nobody serves gets back: the buffer as it was.
    std::printf("reply %zu zero bytes (no library answered)\n", reply.size());
    return;
  }
  if (full || reply.size() <= kShortReply) {
    std::printf("reply %s\n", readable(reply).c_str());
    return;
  }
  const std::size_t head = cut_outside_markers(reply, kHeadBytes);
  const std::size_t tail = cut_outside_markers(reply, reply.size() - kTailBytes);
  std::printf("reply %s ... %s\n", readable(reply.substr(0, head)).c_str(), readable(reply.substr(tail)).c_str());
  std::printf("(%zu bytes, %zu left out; --full shows them all)\n", reply.size(), tail - head);
}

struct Options {
  int out_length = 65536;
  bool full = false;
  bool raw = false;
  bool doctor = false;
  bool list = false;
  std::optional<std::string> describe;
  std::vector<std::string> fields;
};

// Parses the command line; returns an exit status when done already.
std::optional<int> parse(int argc, char** argv, Options& options) {
  bool fields_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (fields_only || !options.fields.empty() || !argument.starts_with("-") || argument == "-") {
      options.fields.emplace_back(argument);
    } else if (argument == "--") {
      fields_only = true;
    } else if (argument == "--help" || argument == "-h") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return kExitDone;
    } else if (argument == "--full") {
      options.full = true;
    } else if (argument == "--raw") {
      options.raw = true;
    } else if (argument == "--doctor") {
      options.doctor = true;
      fields_only = true;
    } else if (argument == "--list") {
      options.list = true;
      fields_only = true;
    } else if (argument == "--describe") {
      if (i + 1 >= argc) {
        return usage_error("--describe needs a function name");
      }
      options.describe = argv[++i];
    } else if (argument == "--out-len") {
      if (i + 1 >= argc) {
        return usage_error("--out-len needs a number");
      }
      const std::string_view number = argv[++i];
      const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), options.out_length);
      if (error != std::errc{} || end != number.data() + number.size() || options.out_length < 0) {
        return usage_error("--out-len needs a number of bytes, not \"" + std::string(number) + "\"");
      }
    } else {
      return usage_error("unknown option " + std::string(argument));
    }
  }
  if (!options.doctor && !options.list && !options.describe && options.fields.empty()) {
    return usage_error("a library code is needed");
  }
  return std::nullopt;
}

int doctor(const std::vector<std::string>& lists) {
  std::vector<std::string> codes;
  for (const std::string& list : lists) {
    std::size_t start = 0;
    while (start <= list.size()) {
      const std::size_t comma = std::min(list.find(',', start), list.size());
      if (comma > start) {
        codes.push_back(list.substr(start, comma - start));
      }
      start = comma + 1;
    }
  }
  switch (orvelapi::tools::run_doctor(codes, stdout)) {
    case orvelapi::tools::DoctorOutcome::ready:
      return kExitDone;
    case orvelapi::tools::DoctorOutcome::not_ready:
      return kExitNotReady;
    case orvelapi::tools::DoctorOutcome::unknown_code:
      return kExitUsage;
  }
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const auto done = parse(argc, argv, options)) {
    return *done;
  }
  if (options.doctor) {
    return doctor(options.fields);
  }
  if (options.list) {
    return orvelapi::tools::print_list(options.fields, stdout);
  }
  if (options.describe) {
    return orvelapi::tools::print_description(*options.describe, stdout);
  }

  std::string request;
  for (std::size_t i = 0; i < options.fields.size(); ++i) {
    request += i > 0 ? std::string(kFieldDelimiter) : "";
    request += options.fields[i];
  }
  request += kEndMarker;
  const std::string params = orvelapi::runtime::base64::encode(request);

  std::string out(static_cast<std::size_t>(options.out_length), '\0');
  const int status = ExecInClientDLL(0, params.c_str(), out.data(), options.out_length);
  std::fflush(stdout);
  const std::string encoded = out.substr(0, out.find('\0'));
  const std::string reply = orvelapi::runtime::base64::decode(encoded);
  if (options.raw) {
    if (status == kStatusDone) {
      std::fwrite(reply.data(), 1, reply.size(), stdout);
    }
    return status == kStatusDone ? kExitDone : kExitFailed;
  }
  // The failure text is already on standard output, without a line end.
  std::printf("%sstatus %d\n", status == kStatusDone ? "" : "\n", status);
  if (status == kStatusDone) {
    show_reply(reply, options.full);
    if (options.out_length > 0 && encoded.size() == out.size() && reply.find('\0') == std::string::npos) {
      std::printf("(the reply filled all %d bytes of its buffer and may be cut; --out-len sets a larger one)\n",
                  options.out_length);
    }
  }
  return status == kStatusDone ? kExitDone : kExitFailed;
}
