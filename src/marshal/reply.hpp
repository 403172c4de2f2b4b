#pragma once

#include <string_view>

#include "marshal/arguments.hpp"
#include "marshal/row.hpp"

// A row's reply, written from its Reply column after the call.
namespace orvelapi::marshal {

// Takes a reply a piece at a time, so that a large reply need not be held
// whole before it is encoded.
class ReplyWriter {
 public:
  virtual void write(std::string_view text) = 0;

 protected:
  ReplyWriter() = default;
  ReplyWriter(const ReplyWriter&) = default;
  ReplyWriter& operator=(const ReplyWriter&) = default;
  ~ReplyWriter() = default;
};

// The export's result, as the reply reads it.
struct ResultValue {
  double number = 0.0;
  std::string_view text;  // the vendor library's own, valid until its next call
};

// Writes the items of the row's reply, left to right.
void write_reply(const Row& row, const ResultValue& result, const Arguments& args, ReplyWriter& reply);

}  // namespace orvelapi::marshal
