#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "platform/platform.hpp"

namespace orvelapi::runtime::platform {
namespace {

// "std::runtime_error", from the type of the exception being handled.
std::string current_exception_type() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) {
    return "of unknown type";
  }
  int status = 0;
  const std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? readable.get() : type->name();
}

}  // namespace

// A fault in vendor code raises a signal, and what a signal means is the
// host's to decide: a library taking SIGSEGV or SIGFPE over would change
// the whole process's handling behind the host's back. A C++ exception that
// leaves the export is the call's own business, and ends it as a fault.
std::optional<Fault> call_guarded(void (*body)(void*), void* context) {
  try {
    body(context);
    return std::nullopt;
  } catch (const abi::__forced_unwind&) {
    throw;  // a cancelled thread unwinds to its end
  } catch (const std::exception& error) {
    return Fault{0, 0, "C++ exception " + current_exception_type() + ": " + error.what()};
  } catch (...) {
    return Fault{0, 0, "C++ exception " + current_exception_type()};
  }
}

}  // namespace orvelapi::runtime::platform
