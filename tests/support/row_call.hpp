#pragma once

// One call of a vendor row through ExecInClientDLL: the request, the
// stand-in's script, and what must come of the call. The expectations come
// from the rows files (rows/*.rows), each vendor's list transcribed apart
// from the bridge's tables, never from the tables themselves.

#include <string>
#include <vector>

#include "harness.hpp"
#include "row_cases.hpp"

namespace row_call {

struct RowCall {
  std::vector<std::string> fields;        // the request
  std::string reply;                      // the decoded reply
  std::vector<std::string> standin_call;  // the stand-in's record of the call
  std::vector<std::string> log;           // the log's texts
};

// Scripts `standin`, just reset, for a call of `row` under the name
// `request`. Every field the row reads holds a value of its own, one more
// field follows that nobody reads, and the export writes and answers
// something of its own. A `variant` other than 0 goes into the values and
// answers, so that another call's cannot pass for this one's.
RowCall prepare(const row_cases::Library& library, const row_cases::Row& row, const std::string& request,
                const harness::Standin& standin, int variant = 0);

// The stand-in's record of a buffer whose capacity the test gave: the bytes
// before the first zero, then every byte of the room and the zero guard
// behind it, as the bridge fills a buffer of `room` bytes with `bytes`.
std::string buffer_record(const std::string& bytes, std::size_t room);

// The bridge that serves `library`: orvelapi, or its test copy.
harness::Bridge bridge_for(const row_cases::Library& library);

}  // namespace row_call
