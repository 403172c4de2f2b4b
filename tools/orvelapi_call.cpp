// Sends one request to orvelapi and shows the reply readably, or checks the
// vendor libraries of a workstation (--doctor). `orvelapi-call --help` says
// how.

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "doctor.hpp"
#include "marshal/protocol.hpp"
#include "orvelapi.h"
#include "platform/platform.hpp"
#include "reference.hpp"
#include "runtime/log.hpp"
#include "runtime/reasons.hpp"
#include "text/base64.hpp"
#include "text/text.hpp"

namespace {

namespace platform = orvelapi::runtime::platform;
using orvelapi::marshal::kEndMarker;
using orvelapi::marshal::kFieldDelimiter;
using orvelapi::marshal::kLastReasonQuery;

// The exit statuses, as --help tells them.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNotReady = 3;
// The help text promises that 4 wins over 3 when both apply; doctor() below only maps the single
// outcome run_doctor returns, so that order is decided there.
constexpr int kExitSettingWrong = 4;

// The status ExecInClientDLL returns when the request ran; main treats every other value, such as
// the -8888 named in the help, as a failure.
constexpr int kStatusDone = 1;

// Longer replies are shown by their first and last part.
constexpr std::size_t kShortReply = 600;
// Head and tail together (560 bytes) stay below kShortReply, so a reply long enough to be
// shortened has a gap between them; cut_outside_markers can only move either cut earlier.
constexpr std::size_t kHeadBytes = 360;
constexpr std::size_t kTailBytes = 200;

// --help writes this with fwrite and its size, so no terminating zero is needed.
constexpr std::string_view kHelp =
    R"(usage: orvelapi-call [OPTION...] [--] LIBRARY-CODE [FUNCTION [FIELD...]]
       orvelapi-call --doctor [CODE[,CODE...]...]
       orvelapi-call --list [CODE...] | --describe NAME | --explain REASON

Sends one request to orvelapi: the library code, the vendor function's name
and its arguments, each one field. Prints "status N" and the decoded reply
with its delimiters shown as " | " and its end marker as " [end]". When the
call did not do what it was asked, prints its reason as orvelapi gives it to
the program (request 996): the reason's number, what happened, and what to do.
Before the call, says where the library's calls run: in-process, or in which
vendor host (whether it is there and of the right word size), and the
deadline of a call there (with --raw, on standard error).

A field written @FILE is the file's bytes (a SAT sale's XML, for one), @- is
what standard input holds, and @@TEXT is the field @TEXT. A field read so
holds at most 64 MiB.

  --out-len N   size of the reply buffer (default 65536)
  --full        show a long reply whole (by default only its first and last
                part and its length)
  --raw         write the decoded reply's bytes as they are, and nothing else
                (a reason goes to standard error)
  --            ends the options: what follows are fields, even when they
                begin with "-". Options come before the fields; an option
                after them is an error ("-1" is a field, not an option).
  --doctor [CODES]
                check this workstation for the libraries of these codes (or
                all): first one line per wrong setting and per library, ready
                or not ready with the one thing to do, then the details:
                the settings ORVELAPI_LOG, ORVELAPI_DLL_PATH and
                ORVELAPI_MSGBOX, every copy of each vendor DLL the search
                sees and which one is used, why one cannot be loaded, and the
                functions whose export is missing. Nothing is called.
  --list [CODES]
                list the request names of these libraries (or all), the
                fields each reads and what its reply holds
  --describe NAME
                describe the function NAME: the export it calls, each
                field and how it is passed, and the reply's items in order
  --explain REASON
                explain a reason's number (or all): what happened and what
                to do
  -h, --help    show this text

Exit status:
  0  the request ran (status 1); --doctor: every library checked is ready
     and the settings are right
  1  the request failed (status -8888)
  2  usage error, or a field's file cannot be read or is larger than 64 MiB
  3  --doctor: a library checked is not ready
  4  --doctor: a setting is wrong (this comes before 3)

Settings (environment): ORVELAPI_LOG=<file> logs every call, ORVELAPI_MSGBOX=
none|stderr replaces message boxes, ORVELAPI_DLL_PATH=<folders> adds vendor
folders, ORVELAPI_VIRTUAL_STATE=<file> keeps the state of the virtual devices.
)";

// Returning kExitUsage lets every caller write `return usage_error(...)` and pass the status
// straight up to main.
int usage_error(const std::string& why) {
  std::fprintf(stderr, "orvelapi-call: %s\nTry 'orvelapi-call --help'.\n", why.c_str());
  return kExitUsage;
}

// Moves a cut point out of a delimiter or end marker it would split.
std::size_t cut_outside_markers(std::string_view reply, std::size_t cut) {
  // The search for each marker starts at the earliest position where a marker could still cover
  // the byte just before the cut. With a 5-byte marker and cut 10, the search starts at 6, and a
  // marker found at 8 spans 8 to 12, so 8 is returned. The delimiter is tried first, and the
  // result is never after cut.
  for (const std::string_view marker : {kFieldDelimiter, kEndMarker}) {
    // A cut nearer the start than the marker's length searches from 0 instead of underflowing.
    const std::size_t from = cut >= marker.size() ? cut - marker.size() + 1 : 0;
    const std::size_t found = reply.find(marker, from);
    // Only a marker that starts before the cut and ends after it is split; one that starts exactly
    // at the cut is left whole.
    if (found != std::string_view::npos && found < cut && found + marker.size() > cut) {
      return found;
    }
  }
  // No marker straddles the cut, so it stays where it was.
  return cut;
}

// Markers are matched before single bytes, so each one becomes " | " or " [end]" as a whole.
// Control bytes and 0x7F become \xNN (a newline is \x0A). Bytes from 0x80 up pass through
// unchanged, so UTF-8 text stays readable.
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
        // "\xFF" is four characters plus the terminating zero, so 8 bytes is enough.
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
  // An empty reply skips this test and is printed as "reply " followed by nothing.
  if (!reply.empty() && std::all_of(reply.begin(), reply.end(), [](char c) { return c == '\0'; })) {
    // What a library code nobody serves gets back: the buffer as it was.
    std::printf("reply %zu zero bytes (no library answered)\n", reply.size());
    return;
  }
  // Replies of up to 600 bytes, or any reply with --full, are shown whole.
  if (full || reply.size() <= kShortReply) {
    std::printf("reply %s\n", readable(reply).c_str());
    return;
  }
  // The head ends at most at byte 360, and earlier if a delimiter or end marker would be split
  // there.
  const std::size_t head = cut_outside_markers(reply, kHeadBytes);
  // The tail starts about 200 bytes before the end, moved back to the start of any marker the cut
  // would split.
  const std::size_t tail = cut_outside_markers(reply, reply.size() - kTailBytes);
  std::printf("reply %s ... %s\n", readable(reply.substr(0, head)).c_str(), readable(reply.substr(tail)).c_str());
  // tail - head counts the bytes not shown. For a 1000-byte reply with no marker near either cut,
  // that is 800 - 360 = 440.
  std::printf("(%zu bytes, %zu left out; --full shows them all)\n", reply.size(), tail - head);
}

// Parsed command line. fields holds every positional argument: the request's fields for a call, or
// the library codes after --doctor and --list.
struct Options {
  // Kept as int because ExecInClientDLL takes the buffer size as int; --out-len rejects negatives
  // but accepts 0.
  int out_length = 65536;
  bool full = false;
  bool raw = false;
  bool doctor = false;
  bool list = false;
  std::optional<std::string> describe;
  std::optional<std::string> explain;
  std::vector<std::string> fields;
};

// One option: its names, whether it takes the next argument as its value,
// and what it does; returns an exit status when the program is done.
struct OptionSpec {
  std::string_view name;
  std::string_view short_name;
  bool takes_value;
  // Returns an exit status to end the program at once (help shown, bad value), or nullopt to go on
  // parsing.
  std::optional<int> (*apply)(Options& options, std::string_view value);
};

// parse searches this table in order. The first entry whose apply returns a status ends parsing
// with that status.
constexpr OptionSpec kOptions[] = {
    {"--help", "-h", false,
     [](Options& /*options*/, std::string_view /*value*/) -> std::optional<int> {
       // --help exits 0 at once, whatever other options came before it.
       std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
       return kExitDone;
     }},
    {"--full", "", false,
     [](Options& options, std::string_view /*value*/) -> std::optional<int> {
       options.full = true;
       return std::nullopt;
     }},
    {"--raw", "", false,
     [](Options& options, std::string_view /*value*/) -> std::optional<int> {
       options.raw = true;
       return std::nullopt;
     }},
    {"--doctor", "", false,
     [](Options& options, std::string_view /*value*/) -> std::optional<int> {
       options.doctor = true;
       return std::nullopt;
     }},
    {"--list", "", false,
     [](Options& options, std::string_view /*value*/) -> std::optional<int> {
       options.list = true;
       return std::nullopt;
     }},
    {"--explain", "", true,
     [](Options& options, std::string_view code) -> std::optional<int> {
       options.explain = std::string(code);
       return std::nullopt;
     }},
    {"--describe", "", true,
     [](Options& options, std::string_view name) -> std::optional<int> {
       options.describe = std::string(name);
       return std::nullopt;
     }},
    {"--out-len", "", true,
     [](Options& options, std::string_view number) -> std::optional<int> {
       // from_chars writes straight into out_length. It accepts no leading "+" or blanks, and "4k"
       // stops at 'k', so the end check rejects it.
       const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), options.out_length);
       if (error != std::errc{} || end != number.data() + number.size() || options.out_length < 0) {
         return usage_error("--out-len needs a number of bytes, not \"" + std::string(number) + "\"");
       }
       return std::nullopt;
     }},
};

// "-x" and "--x" are options; "-", "-1" and "-0,5" are fields.
bool looks_like_option(std::string_view argument) {
  // "-" alone is a field (standard input is written "@-"). "--" never reaches here unconsumed,
  // because parse handles it first.
  if (argument.size() < 2 || argument[0] != '-') {
    return false;
  }
  const char next = argument[1];
  // A digit, '.' or ',' after the dash makes a negative or decimal number, so "-1", "-.5" and
  // "-0,5" are fields.
  return !((next >= '0' && next <= '9') || next == '.' || next == ',');
}

// Parses the command line; returns an exit status when done already.
// Options come before the fields; "--" ends them, and so do --doctor and
// --list, whose codes follow them.
std::optional<int> parse(int argc, char** argv, Options& options) {
  // Set by "--", and after --doctor or --list; from then on every argument is a field.
  bool options_ended = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Only the first "--" ends the options; a later "--" is kept as a field.
    if (!options_ended && argument == "--") {
      options_ended = true;
      continue;
    }
    if (options_ended || !looks_like_option(argument)) {
      options.fields.emplace_back(argument);
      continue;
    }
    // Once a field is seen, any later option is an error instead of being taken silently for a
    // field.
    if (!options.fields.empty()) {
      return usage_error("option " + std::string(argument) +
                         " after the fields; options come first, and a field that begins with \"-\" goes after --");
    }
    // Options with no short name are skipped in the short comparison, so an empty short name never
    // matches.
    const auto* known = std::find_if(std::begin(kOptions), std::end(kOptions), [&](const OptionSpec& option) {
      return argument == option.name || (!option.short_name.empty() && argument == option.short_name);
    });
    if (known == std::end(kOptions)) {
      return usage_error("unknown option " + std::string(argument));
    }
    std::string_view value;
    if (known->takes_value) {
      if (i + 1 >= argc) {
        return usage_error(std::string(known->name) + " needs a value");
      }
      // The value is the next argument even when it begins with "-". "--out-len -5" therefore
      // reaches the number check and fails there, not as an unknown option.
      value = argv[++i];
    }
    if (const auto done = known->apply(options, value)) {
      return done;
    }
    // After --doctor or --list, the rest are codes. "--doctor --full" checks a code named
    // "--full".
    options_ended = options.doctor || options.list;
  }
  // A call needs at least field 1, which main relies on when it takes fields.front().
  if (!options.doctor && !options.list && !options.describe && !options.explain && options.fields.empty()) {
    return usage_error("a library code is needed");
  }
  return std::nullopt;
}

// The most a field read from a file or standard input may hold: four
// times the largest SAT sale (16 MB), and far less than an endless source
// such as /dev/zero would fill memory with.
constexpr std::size_t kMaxFieldFileBytes = std::size_t{64} << 20U;

enum class ReadOutcome { whole, too_large, failed };

// The whole of a stream, as bytes, up to kMaxFieldFileBytes.
ReadOutcome read_all(std::FILE* stream, std::string& bytes) {
  // Reads in 64 KiB pieces until fread returns 0.
  std::vector<char> chunk(65536);
  std::size_t got = 0;
  while ((got = std::fread(chunk.data(), 1, chunk.size(), stream)) > 0) {
    // Written as a subtraction so the check cannot overflow, since bytes never exceeds the limit.
    // A source of exactly 64 MiB fits; one more byte fails.
    if (got > kMaxFieldFileBytes - bytes.size()) {
      return ReadOutcome::too_large;
    }
    bytes.append(chunk.data(), got);
  }
  // fread returning 0 means end of file or an error; ferror tells the two apart.
  return std::ferror(stream) == 0 ? ReadOutcome::whole : ReadOutcome::failed;
}

int read_failure(ReadOutcome outcome, const std::string& which, const std::string& source) {
  if (outcome == ReadOutcome::too_large) {
    return usage_error(which + " from " + source + " is larger than " + std::to_string(kMaxFieldFileBytes >> 20U) +
                       " MiB, the most a field may hold");
  }
  return usage_error("cannot read " + which + " from " + source);
}

// Replaces each field written as @path by the file's bytes, @- by standard
// input's, and @@text by @text. Returns an exit status on failure.
std::optional<int> read_field_files(std::vector<std::string>& fields) {
  // Standard input is read to its end the first time, so a second @- would only get nothing; it is
  // refused instead.
  bool standard_input_taken = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    std::string& field = fields[i];
    if (!field.starts_with('@')) {
      continue;
    }
    // "@@x" becomes "@x", and "@@" becomes "@", with no file read.
    if (field.starts_with("@@")) {
      field.erase(0, 1);
      continue;
    }
    const std::string source = field.substr(1);
    // Numbered from 1 like the request's fields; field 1, the library code, can also be read from
    // a file.
    const std::string which = "field " + std::to_string(i + 1);
    std::string bytes;
    if (source == "-") {
      if (standard_input_taken) {
        return usage_error("only one field can be read from standard input (@-)");
      }
      standard_input_taken = true;
      // Binary mode keeps the bytes as sent, with no line-end translation.
      orvelapi::runtime::platform::use_binary_mode(stdin);
      if (const ReadOutcome read = read_all(stdin, bytes); read != ReadOutcome::whole) {
        return read_failure(read, which, "standard input");
      }
    } else {
      if (source.empty()) {
        return usage_error(which + " is \"@\" without a file name; write @@ for a field that is \"@\"");
      }
      std::FILE* file = std::fopen(source.c_str(), "rb");
      if (file == nullptr) {
        // errno is read right after the failed fopen, before anything else can change it.
        return usage_error("cannot read " + which + " from " + source + ": " +
                           std::error_code(errno, std::generic_category()).message());
      }
      const ReadOutcome read = read_all(file, bytes);
      // The file is closed before the outcome is checked, so it is closed on every path.
      std::fclose(file);
      if (read != ReadOutcome::whole) {
        return read_failure(read, which, source);
      }
    }
    field = std::move(bytes);
  }
  return std::nullopt;
}

// Each argument may hold several codes separated by commas, and empty pieces are dropped:
// "--doctor A,,B C" checks A, B and C. No codes leaves the list empty, which the help describes as
// all libraries.
int doctor(const std::vector<std::string>& lists) {
  std::vector<std::string> codes;
  for (const std::string& list : lists) {
    std::size_t start = 0;
    // find returns npos after the last comma, min turns that into the size, and start = size + 1
    // ends the loop. "A,B" yields A at comma 1, then B at 3, then stops at 4.
    while (start <= list.size()) {
      const std::size_t comma = std::min(list.find(',', start), list.size());
      if (comma > start) {
        codes.push_back(list.substr(start, comma - start));
      }
      start = comma + 1;
    }
  }
  // An unknown code is reported like a usage error, with exit 2.
  switch (orvelapi::tools::run_doctor(codes, stdout)) {
    case orvelapi::tools::DoctorOutcome::ready:
      return kExitDone;
    case orvelapi::tools::DoctorOutcome::not_ready:
      return kExitNotReady;
    case orvelapi::tools::DoctorOutcome::setting_wrong:
      return kExitSettingWrong;
    case orvelapi::tools::DoctorOutcome::unknown_code:
      return kExitUsage;
  }
  // Reached only for a DoctorOutcome outside the four listed cases.
  return kExitUsage;
}

// The reason's text with its doubled backslashes single again, as a Windows
// path is written; the other escapes (\n, \xNN) stay, since control
// characters are not for a terminal.
std::string unescaped_backslashes(std::string_view text) {
  // A doubled backslash becomes one, and any other backslash pair is copied whole. "C:\\\\x"
  // becomes "C:\\x", while "\\n" stays two characters. A lone backslash at the end is kept.
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    plain += text[i];
    if (text[i] == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != '\\') {
        plain += text[i + 1];
      }
      ++i;
    }
  }
  return plain;
}

// code 0 means the previous call did what it was asked.
struct LatestReason {
  int code = 0;
  std::string text;
};

// Asks orvelapi, on this thread, why the call before did not do what it was
// asked: the "996" request, as a host asks it.
std::optional<LatestReason> ask_latest_reason() {
  // The request is the reason query as field 1, then an empty field, then the end marker, all
  // base64-encoded like any request.
  const std::string params = orvelapi::runtime::base64::encode(std::string(kLastReasonQuery) +
                                                               std::string(kFieldDelimiter) + std::string(kEndMarker));
  // The buffer is zero-filled, so the first zero byte marks where the base64 reply ends. If the
  // reply fills all 8192 bytes, find returns npos and the whole buffer is taken.
  std::string out(8192, '\0');
  if (ExecInClientDLL(0, params.c_str(), out.data(), static_cast<int>(out.size())) != kStatusDone) {
    return std::nullopt;
  }
  const std::string reply = orvelapi::runtime::base64::decode(out.substr(0, out.find('\0')));
  const std::size_t delimiter = reply.find(kFieldDelimiter);
  // The text runs from the first delimiter to the last end marker. The reasons page says the text
  // never holds either marker.
  const std::size_t end = reply.rfind(kEndMarker);
  if (delimiter == std::string::npos || end == std::string::npos || end < delimiter) {
    return std::nullopt;
  }
  LatestReason latest;
  // The whole part before the delimiter must be the number: "151" parses, while " 151" or "151x"
  // give no reason.
  const auto [rest, error] = std::from_chars(reply.data(), reply.data() + delimiter, latest.code);
  if (error != std::errc{} || rest != reply.data() + delimiter) {
    return std::nullopt;
  }
  const std::size_t text_start = delimiter + kFieldDelimiter.size();
  latest.text = unescaped_backslashes(std::string_view(reply).substr(text_start, end - text_start));
  return latest;
}

// Whether the reason lies in the workstation's vendor files, which --doctor
// examines.
bool workstation_fault(int code) {
  using orvelapi::runtime::Reason;
  // Every code from dll_not_found's up to export_missing's counts as a fault in the vendor files,
  // so --doctor is suggested for it.
  return code >= orvelapi::runtime::code_of(Reason::dll_not_found) &&
         code <= orvelapi::runtime::code_of(Reason::export_missing);
}

// Says why the call did not do what it was asked, from orvelapi's table,
// and what to do; where to look when the vendor's files are at fault.
void explain_reason(const std::optional<LatestReason>& latest, const std::string& library_code, std::FILE* out) {
  if (!latest) {
    std::fprintf(out, "reason: orvelapi did not answer the 996 request\n");
    return;
  }
  const orvelapi::runtime::ReasonInfo* info = orvelapi::runtime::find_reason(latest->code);
  // A code missing from the table is still printed, with its number and orvelapi's text, but
  // without what to do.
  const std::string title = info != nullptr ? std::string(info->title) : "a reason this orvelapi-call does not know";
  std::fprintf(out, "reason %d (%s): %s\n", latest->code, title.c_str(), latest->text.c_str());
  if (info != nullptr) {
    // %.*s with the size is used because action is a string_view, which need not end in a zero
    // byte.
    std::fprintf(out, "what to do: %.*s\n", static_cast<int>(info->action.size()), info->action.data());
  }
  if (workstation_fault(latest->code)) {
    std::fprintf(out, "'orvelapi-call --doctor %s' checks this workstation's vendor DLLs and says what is wrong.\n",
                 library_code.c_str());
  }
}

// --explain CODE: one reason of the table, or all of them.
int explain(std::string_view which) {
  const auto print = [](const orvelapi::runtime::ReasonInfo& reason) {
    std::printf("reason %d: %.*s\n%.*s\nWhat to do: %.*s\n", orvelapi::runtime::code_of(reason.reason),
                static_cast<int>(reason.title.size()), reason.title.data(), static_cast<int>(reason.explanation.size()),
                reason.explanation.data(), static_cast<int>(reason.action.size()), reason.action.data());
  };
  if (which == "all") {
    bool first = true;
    for (const orvelapi::runtime::ReasonInfo& reason : orvelapi::runtime::reasons()) {
      // A blank line goes between entries, not before the first one.
      std::printf("%s", first ? "" : "\n");
      print(reason);
      first = false;
    }
    return kExitDone;
  }
  int code = -1;
  // "12x" or "" fails the parse and leaves reason null, so the error message lists every known
  // code in table order.
  const auto [end, error] = std::from_chars(which.data(), which.data() + which.size(), code);
  const orvelapi::runtime::ReasonInfo* reason =
      error == std::errc{} && end == which.data() + which.size() ? orvelapi::runtime::find_reason(code) : nullptr;
  if (reason == nullptr) {
    std::string known;
    for (const orvelapi::runtime::ReasonInfo& entry : orvelapi::runtime::reasons()) {
      known.append(known.empty() ? "" : ", ").append(std::to_string(orvelapi::runtime::code_of(entry.reason)));
    }
    std::fprintf(stderr, "orvelapi-call: no reason has the code \"%s\"; the codes are %s, or all\n",
                 std::string(which).c_str(), known.c_str());
    return kExitUsage;
  }
  print(*reason);
  return kExitDone;
}

}  // namespace

// The modes are tried in this order: --doctor, then --list, then --describe, then --explain, then
// a call. Only a call reads @ fields, so a --doctor code beginning with "@" is never read as a
// file.
int main(int argc, char** argv) {
  // Paths, in --doctor's report and in the reasons of a failure, are UTF-8.
  const platform::Utf8Console console;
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
  if (options.explain) {
    return explain(*options.explain);
  }
  if (const auto failed = read_field_files(options.fields)) {
    return *failed;
  }

  // Fields are joined by the delimiter and closed by the end marker. Fields "A", "B" give A,
  // delimiter, B, end marker.
  std::string request;
  for (std::size_t i = 0; i < options.fields.size(); ++i) {
    request += i > 0 ? std::string(kFieldDelimiter) : "";
    request += options.fields[i];
  }
  request += kEndMarker;
  const std::string params = orvelapi::runtime::base64::encode(request);
  // Frees the joined request, which can hold a 64 MiB field, once its base64 copy is in params.
  request = {};

  // Where the call runs, before it runs; with --raw, apart from the reply.
  const std::string code(orvelapi::runtime::all_trim(options.fields.front()));
  if (const auto placement = orvelapi::tools::placement_line(code)) {
    // With --raw, the placement goes to standard error so standard output holds only the reply's
    // bytes.
    std::fprintf(options.raw ? stderr : stdout, "%s\n", placement->c_str());
    std::fflush(options.raw ? stderr : stdout);
  }

  std::string out(static_cast<std::size_t>(options.out_length), '\0');
  const int status = ExecInClientDLL(0, params.c_str(), out.data(), options.out_length);
  // Asked right after the call on the same thread, since each thread keeps only the reason of its
  // own latest call.
  std::optional<LatestReason> latest = ask_latest_reason();
  std::fflush(stdout);
  // As in ask_latest_reason, the base64 text ends at the first zero byte, or is the whole buffer
  // if the reply filled it.
  const std::string encoded = out.substr(0, out.find('\0'));
  const std::string reply = orvelapi::runtime::base64::decode(encoded);
  if (options.raw) {
    // With --raw, a failed call writes nothing to standard output; only its reason goes to
    // standard error.
    if (status == kStatusDone) {
      platform::use_binary_mode(stdout);
      std::fwrite(reply.data(), 1, reply.size(), stdout);
    }
    // A reason is shown even after status 1 when the call did not do what it was asked, or when
    // the 996 request got no answer.
    if (!latest || latest->code != 0) {
      explain_reason(latest, code, stderr);
    }
    return status == kStatusDone ? kExitDone : kExitFailed;
  }
  // The failure text is already on standard output, without a line end.
  std::printf("%sstatus %d\n", status == kStatusDone ? "" : "\n", status);
  if (status != kStatusDone) {
    explain_reason(latest, code, stdout);
    return kExitFailed;
  }
  // The reply is shown only after status 1; a failed call's buffer is not decoded for display.
  show_reply(reply, options.full);
  if (!latest || latest->code != 0) {
    explain_reason(latest, code, stdout);
  }
  return kExitDone;
}
