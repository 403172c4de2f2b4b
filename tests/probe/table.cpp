#include "marshal/library.hpp"

// An imaginary vendor library, served only by the test build of orvelapi,
// whose rows use every form of the notation.
namespace orvelapi::vendors::probe {
namespace {

using marshal::row;

// clang-format off
constexpr marshal::Row kRows[] = {
    row<"f3:n short, f4:n short*, f5 buf, f6:n int, f7:n int*, f8 buf", "PDATA, PSENHA", "ret D num(f3) D num(f4) D out(f5) D num(f6) D num(f7) D enc(f8) F">("Probe_Mixed"),
    row<"f3 buf; result text", "CODIGODEATIVACAO", "trim(ret) F">("Probe_Text").also("EML_Probe_Text"),
    row<"f3:n int, f4 buf; result void", "PDATA", "\"1\" D out(f4) F">("Probe_Void"),
    row<"f3 buf", "PDATA", "ret D out(f3) F">("Probe_Buffer"),
    row<"none", "", "ret F">("Probe_None"),
    row<"f3 buf, space(5) buf, space(40) buf", "PDATA, PCODIGO, PMENSAGEM", "ret D out(2nd) D out(3rd) D piece(3rd, 5, 15) F">("Probe_Areas"),
    row<"f3:n int*, size(Trim(f4), 64) buf, Left(f5, 2) buf, size(f6, 3) buf", "PBUFFER, PLEFT, PSMALL", "ret D num(f3) D out(f4) D out(f5) D out(f6) F">("Probe_Sized"),
    row<"f3 buf, len(f3) int, 1 int, nil int, -7 short", "PCOMANDO", "ret D num(2nd) D num(3rd) D num(4th) D num(5th) F">("Probe_Counted"),
    row<"f3:n int", "", "ret D num(f3) F">("Probe_Renamed").exports("Probe_RENAMED_Export"),
};
// clang-format on

constexpr std::string_view kMaskedLogNames[] = {"PSENHA", "CODIGODEATIVACAO"};

}  // namespace

extern const marshal::Library kLibrary;
constexpr marshal::Library kLibrary = marshal::library<kRows>(
    "99", "ProbeVendor.dll", "Function not found in Probe -> ", "Library Probe", kMaskedLogNames);

}  // namespace orvelapi::vendors::probe
