#include "marshal/library.hpp"

// An imaginary vendor library, served only by the test build of orvelapi,
// whose exports crash, throw, or handle exceptions of their own.
namespace orvelapi::vendors::faults {
namespace {

using marshal::row;

// clang-format off
constexpr marshal::Row kRows[] = {
    row<"f3:n int", "", "ret F">("Fault_WriteNull"),
    row<"f3:n int", "", "ret F">("Fault_DivideByZero"),
    row<"f3:n int, f4 buf", "PDATA", "ret D out(f4) F">("Fault_HandledException"),
    row<"f3:n int", "", "ret F">("Fault_Throw"),
};
// clang-format on

}  // namespace

extern const marshal::Library kLibrary;
constexpr marshal::Library kLibrary =
    marshal::library<kRows>("98", "FaultyVendor.dll", "Function not found in FaultyVendor -> ", "Library FaultyVendor");

}  // namespace orvelapi::vendors::faults
