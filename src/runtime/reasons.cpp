/*
 * Keeps the table of every reason with its title, explanation and advice, and looks entries up by
 * number. It decides which reason a CallReport keeps and stores each thread's latest reason for
 * the 996 question. kReasons is checked at compile time to be sorted by number, which reasons()
 * and info's fallback rely on. ThreadReasons is a fixed set of 16 groups of 8 slots, and a thread
 * id is hashed to one group. record and latest lock only that group, and a full group gives up its
 * least recently written slot.
 */
#include "runtime/reasons.hpp"

#include <algorithm>

#include "platform/never_destroyed.hpp"

namespace orvelapi::runtime {
namespace {

// There is one entry for each of the 26 Reason values, in ascending number order. internal_error,
// with the highest number, must stay last because info() falls back to the final entry.
constexpr ReasonInfo kReasons[] = {
    {Reason::done, "done", "The call did what it was asked. A thread that has made no call yet is answered so too.",
     "Nothing."},
    {Reason::dll_not_found, "vendor DLL not found",
     "The vendor DLL that the function lives in is in none of the folders orvelapi searches: the folder of orvelapi, "
     "the folders of ORVELAPI_DLL_PATH, and the system's folders. The text lists the folders searched. A copy in the "
     "program's working folder is never used.",
     "Install the vendor's DLL beside orvelapi, or put its folder, as a full path, in ORVELAPI_DLL_PATH. "
     "`orvelapi-call --doctor CODE` shows where orvelapi looks."},
    {Reason::dll_wrong_machine, "vendor DLL built for another machine",
     "The vendor DLL was found but is built for another kind of program: 32-bit where orvelapi is 64-bit, for another "
     "processor, or for another system. It cannot be loaded into this program.",
     "Install the vendor's 64-bit DLL for this system (ask the vendor for it)."},
    {Reason::dll_dependency_missing, "a DLL the vendor DLL needs is missing",
     "The vendor DLL was found, but a library it needs, directly or through another library, is in none of the "
     "folders the system searches for it, or is itself unusable. The text names the library and the folders.",
     "Install the named library beside the vendor DLL (it usually comes in the vendor's installer), or install the "
     "runtime package it belongs to."},
    {Reason::dll_initialisation_failed, "the vendor DLL refused to start",
     "The vendor DLL and everything it needs were found and loaded, but its own start-up code reported a failure, so "
     "the system unloaded it again. Often a missing configuration file, licence or driver of the vendor.",
     "Run the vendor's own test program or installer again; check the vendor's configuration and drivers."},
    {Reason::dll_import_missing, "a library lacks a function the vendor DLL needs",
     "The vendor DLL and the libraries it needs were found, but one of them lacks a function that another imports: "
     "usually two versions of the vendor's files mixed together.",
     "Reinstall the vendor's files from one installer so that all of them have the same version; remove older copies "
     "(`orvelapi-call --doctor CODE` names every copy it sees)."},
    {Reason::dll_damaged, "vendor DLL unreadable or damaged",
     "A file with the vendor DLL's name was found but cannot be read, or is no library at all: cut short by a copy, "
     "a folder of that name, or a file without read permission.",
     "Copy the vendor's DLL again from its installer and check that the program's user may read it."},
    {Reason::dll_refused, "the system refused to load the vendor DLL",
     "The vendor DLL was found and nothing wrong shows in its file or in those it needs, yet the system's loader "
     "refused it. The text carries the loader's own words.",
     "Reinstall the vendor's files; when that does not help, send the text to the vendor."},
    {Reason::export_missing, "function missing from the vendor DLL",
     "The vendor DLL loaded, but it has no function of the name the request asks for: an older or newer version of "
     "the vendor's DLL. The host's support staff know this as runtime error 17/134.",
     "Install the version of the vendor's DLL that has the function (`orvelapi-call --doctor CODE` lists the missing "
     "ones), or do not use the function with this device."},
    {Reason::vendor_exception, "the vendor DLL crashed",
     "The vendor's function raised an exception it did not handle itself (the text gives its code, where it happened "
     "and in which module). orvelapi stopped the call instead of letting the program end, and calls that vendor DLL "
     "no more until the program restarts: its own state may be damaged.",
     "Restart the program. When it happens again, send the text and the log to the vendor."},
    {Reason::vendor_retired, "vendor DLL not called since it crashed",
     "The vendor DLL crashed in an earlier call of this program (the text says how), so orvelapi no longer calls it.",
     "Restart the program; see reason 121."},
    {Reason::buffer_overrun, "the vendor DLL wrote past a buffer",
     "The vendor's function, run in a vendor host, wrote beyond the room of one of its output buffers (the text "
     "names the buffer). The host caught it in the guard area behind the buffer and ended the call instead of "
     "passing on damaged data; the host is restarted, so the vendor's state is reset.",
     "Send the text and the log to the vendor: the function writes more than the room the request gives it. "
     "Check in the device whether the operation happened before repeating it."},
    {Reason::host_ended, "the vendor host ended during the call",
     "The vendor's function was running in a vendor host, which ended before it answered: the vendor DLL crashed, "
     "overflowed its stack, aborted or called exit() (the text names the library, the function and the exit code or "
     "signal). The program kept running. What the device did is unknown; the next call starts a fresh host, "
     "without the vendor's state (an open port is closed).",
     "Do not repeat the operation blindly: check in the device whether it happened (a receipt printed, a card "
     "charged). When it happens again, send the text and the log to the vendor."},
    {Reason::host_deadline, "the vendor call did not return in time",
     "The vendor's function, run in a vendor host, had not returned when the deadline passed "
     "(ORVELAPI_CALL_DEADLINE, or ORVELAPI_CALL_DEADLINE_<code>; time spent waiting behind another call to the "
     "same library counts). The host was ended, unless it was still busy with another thread's call; its outcome "
     "is unknown.",
     "Check in the device whether the operation happened before repeating it. When the device needs longer, raise "
     "the deadline for its library."},
    {Reason::host_missing, "the vendor host cannot be started",
     "The call should run in a vendor host (ORVELAPI_ISOLATE, or a vendor DLL of the other bitness), but the host "
     "program beside orvelapi is missing, is no program this system runs, or could not start. The text names the "
     "file.",
     "Install the host program that came with this orvelapi beside it (orvelapi-host64.exe, orvelapi-host32.exe or "
     "orvelapi-host); `orvelapi-call --doctor` names the one each library needs."},
    {Reason::host_refused, "the vendor host was refused",
     "The vendor host started but did not speak as a host of this orvelapi: another protocol, bitness or build, no "
     "handshake within 30 s, or a message that is malformed or too large. The host was ended.",
     "Install the host programs from the same package as this orvelapi."},
    {Reason::host_resting, "vendor host resting after repeated crashes",
     "The vendor host of this library ended during a call 3 times within 60 s, so orvelapi does not start it again "
     "until 60 s have passed since the first of those crashes.",
     "Check the device and its connection; see the log for the crashes. The library is called again after the pause."},
    {Reason::request_not_base64, "request is not base64",
     "The request text holds characters that base64 does not use, or has a stray character at its end, so it did not "
     "decode to what its sender meant. The text gives the first such character and its position.",
     "Encode the whole request text with standard base64 before sending it."},
    {Reason::request_no_end_mark, "request has no end mark",
     "The decoded request does not end with the end mark `<@#FIMSTR#@>`. The call went on, taking the last field "
     "whole, but whatever the sender meant to end it is part of that field.",
     "Close every request with `<@#FIMSTR#@>`."},
    {Reason::request_field_missing, "request has too few fields",
     "The function reads a field that the request does not carry. The text names the field and how many the "
     "request has. Nothing was called.",
     "Send every field the function reads (`orvelapi-call --describe NAME` lists them); an empty field is a field "
     "too."},
    {Reason::request_null_pointer, "no request or no reply buffer",
     "The program passed a null pointer as the request, or as the reply's buffer while giving it a size.",
     "Pass the request text, and a buffer of at least the size given."},
    {Reason::unknown_library_code, "unknown library code",
     "Field 1 of the request names no library that orvelapi serves. Nothing was called, and the reply is the "
     "prepared buffer as it was, encoded.",
     "Use one of the codes of the function reference; codes are compared as text, so 02 is not 2."},
    {Reason::unknown_function, "unknown function name",
     "The library has no function of the name in field 2 (compared in capitals, without blanks around it). The "
     "library's not-found message was shown and is the reply. Nothing was called.",
     "Check the name's spelling against `orvelapi-call --list CODE`."},
    {Reason::reply_cut, "reply cut short by the reply buffer",
     "The function ran, but its reply, base64-encoded, is longer than the buffer the program gave (outLen), so the "
     "program received only its beginning. The text gives both sizes.",
     "Give a larger reply buffer; a query that fills a buffer needs room for the whole answer."},
    {Reason::out_of_memory, "out of memory",
     "The program had no memory left for the call, so it was stopped before it could finish.",
     "Restart the program; if it happens again, check what else uses the workstation's memory."},
    {Reason::internal_error, "internal error of orvelapi",
     "Something went wrong inside orvelapi that none of the other reasons describes.",
     "Send the text and the log to orvelapi's maintainers."},
};

// Compares the enum values themselves, so an entry inserted out of number order stops the build.
// It does not notice a Reason left out of the table.
static_assert(std::is_sorted(std::begin(kReasons), std::end(kReasons),
                             [](const ReasonInfo& a, const ReasonInfo& b) { return a.reason < b.reason; }));

platform::NeverDestroyed<ThreadReasons> process_wide_reasons;

constexpr std::string_view kNoCallYet = "no call yet on this thread";

}  // namespace

// A view of the static table in ascending number order, valid for the whole run of the program.
std::span<const ReasonInfo> reasons() {
  return kReasons;
}

// A linear scan over the 26 entries. A number between defined codes, such as 108, or a negative
// number gives nullptr.
const ReasonInfo* find_reason(int code) {
  const auto* found = std::find_if(std::begin(kReasons), std::end(kReasons),
                                   [&](const ReasonInfo& entry) { return code_of(entry.reason) == code; });
  return found == std::end(kReasons) ? nullptr : found;
}

const ReasonInfo& info(Reason reason) {
  const ReasonInfo* found = find_reason(code_of(reason));
  // A Reason missing from the table, which only a cast can produce, is described as
  // internal_error, the last entry.
  return found != nullptr ? *found : kReasons[std::size(kReasons) - 1];
}

void CallReport::note(Reason reason, std::string text) {
  // done is never stored, so a report that met no problem keeps its default done and empty text.
  if (reason == Reason::done) {
    return;
  }
  // The first real reason is always taken. After that, a new reason replaces the stored one only
  // if the stored one let the call go on and the new one does not. request_no_end_mark, then
  // dll_not_found, then export_missing leaves dll_not_found and its text. reply_cut after
  // request_no_end_mark leaves request_no_end_mark, since both let the call go on.
  const bool replaces = reason_ == Reason::done || (lets_the_call_go_on(reason_) && !lets_the_call_go_on(reason));
  if (replaces) {
    reason_ = reason;
    text_ = std::move(text);
  }
}

ThreadReasons& ThreadReasons::process_wide() {
  return process_wide_reasons.get();
}

std::size_t ThreadReasons::group_of(std::uint64_t thread) {
  // Thread ids are often multiples of 4 or 8: mix the bits first.
  std::uint64_t mixed = thread * 0x9E3779B97F4A7C15ULL;
  // The multiplication wraps modulo 2^64 and carries the low bits of the id into the top bits. The
  // top four bits, a number from 0 to 15, pick the group, so ids that differ only in low bits can
  // land in different groups. Thread 0 maps to group 0.
  return static_cast<std::size_t>(mixed >> 60U) % kGroups;
}

void ThreadReasons::record(std::uint64_t thread, Reason reason, std::string_view text) noexcept {
  Group& group = groups_[group_of(thread)];
  const std::lock_guard lock(group.mutex);
  // A slot already holding this thread wins, even one found after a free slot. Otherwise the slot
  // with the smallest used value is taken. Free slots (0) fill first, in array order, and a full
  // group overwrites the slot written longest ago. The used != 0 test stops thread id 0 from
  // matching a free slot.
  Slot* target = &group.slots[0];
  for (Slot& slot : group.slots) {
    if (slot.used != 0 && slot.thread == thread) {
      target = &slot;
      break;
    }
    if (slot.used < target->used) {  // free slots have 0, the least recently used the smallest
      target = &slot;
    }
  }
  target->thread = thread;
  // The group's clock only grows and is incremented before use. So a written slot never has used
  // 0, and the values order the writes within the group.
  target->used = ++group.clock;
  target->reason = reason;
  constexpr std::string_view kCut = "...";
  // A text over 1000 characters keeps its first 997 followed by "...": 1500 characters are stored
  // as 997 plus three dots, length 1000. Both branches copy into the slot's fixed array, so
  // nothing is allocated, and 1000 fits the 16-bit length. The text carries no terminating null,
  // so length marks its end.
  if (text.size() > kMaxText) {
    std::copy_n(text.data(), kMaxText - kCut.size(), target->text.data());
    std::copy(kCut.begin(), kCut.end(), target->text.data() + kMaxText - kCut.size());
    target->length = static_cast<std::uint16_t>(kMaxText);
  } else {
    std::copy(text.begin(), text.end(), target->text.data());
    target->length = static_cast<std::uint16_t>(text.size());
  }
}

ThreadReasons::Latest ThreadReasons::latest(std::uint64_t thread) const {
  const Group& group = groups_[group_of(thread)];
  Latest latest;
  {
    // The text is copied out while the group's lock is held, so a record into the same slot from
    // another thread cannot change it halfway.
    const std::lock_guard lock(group.mutex);
    for (const Slot& slot : group.slots) {
      if (slot.used != 0 && slot.thread == thread) {
        latest.reason = slot.reason;
        latest.text.assign(slot.text.data(), slot.length);
        return latest;
      }
    }
  }
  // Reached when no slot holds this thread, either because it never recorded or because another
  // thread of its group took over its slot.
  latest.text = kNoCallYet;
  return latest;
}

}  // namespace orvelapi::runtime
