#pragma once

#include <stdexcept>
#include <string>

#include "runtime/reasons.hpp"

namespace orvelapi::runtime {

// Ends the current call: the envelope turns it into status -8888. Carries
// the reason and its one-line text, naming the cause and what it concerns.
class RuntimeError : public std::runtime_error {
 public:
  RuntimeError(Reason reason, const std::string& text) : std::runtime_error(text), reason_(reason) {}
  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

}  // namespace orvelapi::runtime
