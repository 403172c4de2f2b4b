/*
 * Lists the functions of the client library named below in a compile-time table and builds
 * kLibrary from it, together with buffer names to mask in the log. Argument lists mix int, short,
 * pointer (int*, short*) and buf arguments, with one buffer name per buf argument, in order.
 * Result lists use out(...) only on buf arguments and num(...) only on numeric ones, plus
 * piece(...) in ObtemDadoPinPadDiretoEx, where the 4th argument has no field.
 * FinalizaTransacaoSiTefInterativo is the only row with a void result, and its result list starts
 * with a quoted 1 instead of ret. EnviaRecebeSitefDireto's exports() name differs from its own
 * only in letter case.
 */
#include "marshal/library.hpp"

namespace orvelapi::vendors::sitef {
namespace {

using marshal::row;

// In the vendor's own order. One export per line, like the vendor's own list.
// clang-format off
constexpr marshal::Row kRows[] = {
    row<"f3 buf, f4 buf, f5 buf, f6:n int", "PENDERECOIP, PCODIGOLOJA, PNUMEROTERMINAL", "ret F">("ConfiguraIntSiTefInterativo"),
    row<"f3 buf, f4 buf, f5 buf, f6:n short, f7 buf", "PENDERECOIP, PCODIGOLOJA, PNUMEROTERMINAL, PPARAMADIC", "ret F">("ConfiguraIntSiTefInterativoEx"),
    row<"f3 buf, f4 buf, f5 buf, space(20000) buf", "PCHAVEACESSO, PIDENTIFICADOR, PENTRADA, PSAIDA", "ret D piece(4th, 5, 15) F">("ObtemDadoPinPadDiretoEx"),
    row<"f3:n int, f4 buf, f5 buf, f6 buf, f7 buf, f8 buf, f9 buf", "PVALOR, PNUMEROCUPOMFISCAL, PDATAFISCAL, PHORARIO, POPERADOR, PRESTRICOES", "ret F">("IniciaFuncaoSiTefInterativo"),
    row<"f3:n int*, f4:n int*, f5:n short*, f6:n short*, size(Trim(f7), 20000) buf, f8:n int, f9:n int", "PBUFFER", "ret D num(f3) D num(f4) D num(f5) D num(f6) D out(f7) D num(f8) D num(f9) F">("ContinuaFuncaoSiTefInterativo"),
    row<"f3:n int, f4 buf, f5 buf, f6 buf; result void", "PNUMEROCUPOMFISCAL, PDATAFISCAL, PHORARIO", "\"1\" D out(f4) D out(f5) D out(f6) F">("FinalizaTransacaoSiTefInterativo"),
    row<"f3:n short, f4:n short, f5:n short, f6 buf, f7:n short, f8 buf, f9:n short, f10:n short*, f11:n short, f12 buf, f13 buf, f14 buf, f15 buf, f16:n short", "DADOSTX, DADOSRX, CUPOMFISCAL, DATAFISCAL, HORARIO, OPERADOR", "ret D num(f3) D num(f4) D num(f5) D out(f6) D num(f7) D out(f8) D num(f9) D num(f10) D num(f11) D out(f12) D out(f13) D out(f14) D out(f15) D num(f16) F">("EnviaRecebeSitefDireto").exports("EnviaRecebeSiTefDireto"),
    row<"f3 buf, f4 buf, f5 buf, f6 buf, f7 buf", "PNUMEROCUPOMFISCAL, PDATAFISCAL, PHORARIO, POPERADOR, PRESTRICOES", "ret F">("CorrespondenteBancarioSiTefInterativo"),
    row<"f3 buf, f4 buf", "PDADOS, PTIPO", "ret F">("ValidaCampoCodigoEmBarras"),
    row<"none", "", "ret F">("VerificaPresencaPinPad"),
    row<"f3 buf", "PMENSAGEM", "ret F">("EscreveMensagemPermanentePinPad"),
    row<"f3 buf, f4 buf, f5 buf, f6 buf, f7 buf, f8 buf", "PCODIGOAUTORIZACAO, PCODIGOPRODUTO, PCUPONFISCAL, PDATAFISCAL, PHORARIO, POPERADOR", "ret F">("IniciaFuncaoSiTefInterativoConsultaVidalink"),
    row<"f3:n int, f4 buf, f5:n int, f6 buf", "PCODIGOPRODUTO, PVALORVENDA", "ret F">("InformaProdutoVendaVidalink"),
    row<"f3 buf, f4:n int, f5 buf, f6 buf, f7 buf, f8 buf", "PCODIGOAUTORIZACAO, PCUPONFISCAL, PDATAFISCAL, PHORARIO, POPERADOR", "ret F">("IniciaFuncaoSiTefInterativoVendaVidalink"),
    row<"f3:n int, f4 buf, f5 buf, f6 buf, f7 buf", "PCUPONFISCAL, PDATAFISCAL, PHORARIO, POPERADOR", "ret F">("IniciaFuncaoSiTefInterativoCancelamentoVidalink"),
    row<"f3 buf, f4 buf, f5 buf", "PMENSAGEM, PTRILHA1, PTRILHA2", "ret D out(f3) D out(f4) D out(f5) F">("LeCartaoDireto"),
    row<"none", "", "ret F">("InterrompeLeCartaoDireto"),
    row<"f3 buf, f4 buf", "PPARAM, PSENHA", "ret F">("LeSenhaDireto"),
    row<"f3 buf", "PMENSAGEM", "ret F">("LeSimNaoPinPad"),
    row<"f3 buf, f4 buf", "PCLISITEF, PCLISITEFI", "ret D out(f3) D out(f4) F">("ObtemVersao"),
    row<"f3 buf, f4 buf", "PDATAFISCAL, PCUPOMFISCAL", "ret F">("ObtemQuantidadeTransacoesPendentes"),
};
// clang-format on

// Secrets: their decoded buffers are logged as asterisks.
constexpr std::string_view kMaskedLogNames[] = {"PCHAVEACESSO", "PSENHA", "PTRILHA1", "PTRILHA2", "DADOSTX"};

}  // namespace

// The extern declaration comes first so that the constexpr definition below has external linkage.
// A plain namespace-scope const would stay private to this source file.
extern const marshal::Library kLibrary;
// The fifth argument lists five names, each matching a buffer name in kRows. PCHAVEACESSO comes
// from ObtemDadoPinPadDiretoEx, PSENHA from LeSenhaDireto, PTRILHA1 and PTRILHA2 from
// LeCartaoDireto, and DADOSTX from EnviaRecebeSitefDireto. A buffer renamed there needs the same
// spelling here. The call is evaluated at compile time.
constexpr marshal::Library kLibrary =
    marshal::library<kRows>("4", "CliSiTEF64i.DLL", "Function not found in CliSiTEF64i.DLL/libclisitef.so -> ",
                            "Library RodavudiRuzizivod", kMaskedLogNames);

}  // namespace orvelapi::vendors::sitef
