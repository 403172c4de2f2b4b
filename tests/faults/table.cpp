#include "marshal/library.hpp"

// An imaginary vendor library, served only by the test build of orvelapi,
// whose exports crash or handle exceptions of their own, keep state, never
// return, end the process or write past a buffer.
namespace orvelapi::vendors::faults {
namespace {

using marshal::row;

// clang-format off
constexpr marshal::Row kRows[] = {
    row<"f3:n int", "", "ret F">("Fault_WriteNull"),
    row<"f3:n int", "", "ret F">("Fault_DivideByZero"),
    row<"f3:n int, f4 buf", "PDATA", "ret D out(f4) F">("Fault_HandledException"),
    row<"f3:n int", "", "ret F">("Fault_ThrowThroughDestructors"),
    row<"f3:n int", "", "ret F">("Fault_ThrowWithoutDestructors"),
    row<"f3:n int", "", "ret F">("Fault_RaiseCppCode"),
    row<"f3:n int", "", "ret F">("Fault_RaiseOwnCode"),
    row<"f3:n int", "", "ret F">("Fault_CountCalls"),
    row<"f3:n int", "", "ret F">("Fault_OverflowStack"),
    row<"f3:n int", "", "ret F">("Fault_NeverReturn"),
    row<"f3:n int", "", "ret F">("Fault_CallExit"),
    row<"f3:n int", "", "ret F">("Fault_Abort"),
    row<"f3:n int, f4 buf", "PDATA", "ret D out(f4) F">("Fault_WritePastBuffer"),
    row<"f3:n int", "", "ret F">("Fault_ProcessId"),
    row<"f3:n int", "", "ret F">("Fault_EndThread"),
};
// clang-format on

}  // namespace

extern const marshal::Library kLibrary;
constexpr marshal::Library kLibrary =
    marshal::library<kRows>("98", "FaultyVendor.dll", "Function not found in FaultyVendor -> ", "Library FaultyVendor");

}  // namespace orvelapi::vendors::faults
