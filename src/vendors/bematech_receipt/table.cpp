/*
 * Describes each exported function of one vendor printer library in a compile-time table, and
 * binds that table to the library's file name and texts as kLibrary. Every row gives three texts
 * and a function name. The texts are the argument list, the buffer names and the result list. The
 * buffer names are one upper-case name per buf argument, in order, left empty when there is none,
 * as in the integer-only ConfiguraCodigoBarras. The result list is "ret F" in every row here.
 * ImprimeCodigoQRCode is the only row whose exports() name differs from its own name, and only in
 * letter case.
 */
#include "marshal/library.hpp"

namespace orvelapi::vendors::bematech_receipt {
namespace {

using marshal::row;

// In the vendor's own order. One export per line, like the vendor's own list.
// clang-format off
constexpr marshal::Row kRows[] = {
    row<"f3 buf", "PORTA", "ret F">("IniciaPorta"),
    row<"none", "", "ret F">("FechaPorta"),
    row<"f3 buf", "COMANDO", "ret F">("BematechTX"),
    row<"f3 buf, len(f3) int", "BUFTRANS", "ret F">("ComandoTX"),
    row<"f3 buf, len(f3) int", "BUFTRANS", "ret F">("CaracterGrafico"),
    row<"none", "", "ret F">("DocumentInserted"),
    row<"none", "", "ret F">("Le_Status"),
    row<"f3 buf, f4:n int", "TEXTO", "ret F">("AutenticaDoc"),
    row<"none", "", "ret F">("Le_Status_Gaveta"),
    row<"f3:n int", "", "ret F">("ConfiguraTamanhoExtrato"),
    row<"1 int", "", "ret F">("HabilitaExtratoLongo"),
    row<"1 int", "", "ret F">("HabilitaEsperaImpressao"),
    row<"none", "", "ret F">("EsperaImpressao"),
    row<"f3:n int", "", "ret F">("ConfiguraModeloImpressora"),
    row<"f3:n int", "", "ret F">("AcionaGuilhotina"),
    row<"f3 buf, f4:n int, f5:n int, f6:n int, f7:n int, f8:n int", "BUFTRANS", "ret F">("FormataTX"),
    row<"f3:n int", "", "ret F">("HabilitaPresenterRetratil"),
    row<"f3:n int", "", "ret F">("ProgramaPresenterRetratil"),
    row<"none", "", "ret F">("VerificaPapelPresenter"),
    row<"f3:n int, f4:n int, f5:n int, f6:n int, f7:n int", "", "ret F">("ConfiguraCodigoBarras"),
    row<"f3 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasUPCA"),
    row<"f3 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasUPCE"),
    row<"f3 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasEAN13"),
    row<"f3 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasEAN8"),
    row<"f3 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasCODE39"),
    row<"f3 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasCODE93"),
    row<"f3 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasCODE128"),
    row<"f3 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasITF"),
    row<"f3 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasCODABAR"),
    row<"f3 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasISBN"),
    row<"f3 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasMSI"),
    row<"f3 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasPLESSEY"),
    row<"f3:n int, f4:n int, f5:n int, f6:n int, f7 buf", "CODIGO", "ret F">("ImprimeCodigoBarrasPDF417"),
    row<"f3:n int, f4:n int, f5:n int, f6:n int, f7:n int, f8 buf", "CODEQR", "ret F">("ImprimeCodigoQRCode").exports("ImprimeCodigoQRCODE"),
    row<"f3 buf, nil int", "NAME", "ret F">("ImprimeBitmap"),
    row<"f3 buf, f4:n int, f5:n int, f6:n int", "NAME", "ret F">("ImprimeBmpEspecial"),
    row<"f3:n int", "", "ret F">("AjustaLarguraPapel"),
    row<"f3:n int", "", "ret F">("SelectDithering"),
    row<"none", "", "ret F">("PrinterReset"),
    row<"none", "", "ret F">("LeituraStatusEstendido"),
    row<"none", "", "ret F">("IoControl"),
    row<"nil int", "", "ret F">("ConfiguraTaxaSerial"),
};
// clang-format on

}  // namespace

// Declaring kLibrary extern first gives the constexpr definition below external linkage. Without
// it, a const object at namespace scope has internal linkage, and no other source file could name
// it.
extern const marshal::Library kLibrary;
// kRows is passed as a template argument and the object is constexpr, so the whole table must be
// processed during compilation, and anything that cannot be evaluated there stops the build. No
// masked log names are passed, unlike the sat and sitef tables.
constexpr marshal::Library kLibrary = marshal::library<kRows>(
    "11", "MP2064.DLL", "Function not found in MP2064.DLL/SIUSBXP.DLL-> ", "Library ZudezedaDavizozur");

}  // namespace orvelapi::vendors::bematech_receipt
