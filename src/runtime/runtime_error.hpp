#pragma once

#include <stdexcept>
#include <string>

namespace orvelapi::runtime {

// Ends the current call: the envelope turns it into status -8888.
class RuntimeError : public std::runtime_error {
 public:
  RuntimeError(int code, int subcode, const std::string& what)
      : std::runtime_error(what), code_(code), subcode_(subcode) {}
  int code() const { return code_; }
  int subcode() const { return subcode_; }

 private:
  int code_;
  int subcode_;
};

// The codes the host application's support staff know from the field.
inline constexpr int kErrorExportNotFound = 17;
inline constexpr int kErrorExportNotFoundSubcode = 134;
// Our own: a call the bridge cannot serve as made.
inline constexpr int kErrorBadRequest = 18;
inline constexpr int kErrorMissingFieldSubcode = 1;  // a field its function reads is absent
inline constexpr int kErrorNullPointerSubcode = 2;   // no request, or no reply buffer
// Our own: a vendor library crashed, in this call or an earlier one.
inline constexpr int kErrorVendorCrashed = 19;
inline constexpr int kErrorCrashedNowSubcode = 1;      // the export left an exception unhandled
inline constexpr int kErrorCrashedEarlierSubcode = 2;  // the library is refused since its crash

}  // namespace orvelapi::runtime
