/*
 * Lists the functions of the library named below in a compile-time table and builds kLibrary from
 * it, together with a set of buffer names to mask in the log. Each row has an argument list, one
 * name per buf argument in order, and a result list. Every row declares "result text" with the
 * result list "trim(ret) F". Every row also passes also() its own function name with EML_ in
 * front. All rows but DesligarSAT, which takes no arguments, begin with an f3:n int argument, and
 * any buffer names come after it.
 */
#include "marshal/library.hpp"

namespace orvelapi::vendors::sat {
namespace {

using marshal::row;

// In the vendor's own order. One export per line, like the vendor's own list.
// clang-format off
constexpr marshal::Row kRows[] = {
    row<"f3:n int; result text", "", "trim(ret) F">("ConsultarSAT").also("EML_ConsultarSAT"),
    row<"f3:n int, f4 buf, f5 buf; result text", "CODIGODEATIVACAO, DADOSVENDA", "trim(ret) F">("EnviarDadosVenda").also("EML_EnviarDadosVenda"),
    row<"f3:n int, f4 buf; result text", "CODIGODEATIVACAO", "trim(ret) F">("ExtrairLogs").also("EML_ExtrairLogs"),
    row<"f3:n int, f4 buf; result text", "CODIGODEATIVACAO", "trim(ret) F">("AtualizarSoftwareSAT").also("EML_AtualizarSoftwareSAT"),
    row<"f3:n int, f4:n int, f5 buf, f6 buf, f7:n int; result text", "CODIGODEATIVACAO, CNPJ", "trim(ret) F">("AtivarSAT").also("EML_AtivarSAT"),
    row<"f3:n int, f4 buf, f5:n int, f6 buf, f7 buf; result text", "CODIGODEATIVACAO, NOVOCODIGO, CONFNOVOCODIGO", "trim(ret) F">("TrocarCodigoDeAtivacao").also("EML_TrocarCodigoDeAtivacao"),
    row<"f3:n int, f4 buf; result text", "CODIGODEATIVACAO", "trim(ret) F">("ConsultarStatusOperacional").also("EML_ConsultarStatusOperacional"),
    row<"f3:n int, f4 buf, f5 buf; result text", "CODIGODEATIVACAO, DADOSVENDA", "trim(ret) F">("TesteFimAFim").also("EML_TesteFimAFim"),
    row<"f3:n int, f4 buf; result text", "CODIGODEATIVACAO", "trim(ret) F">("BloquearSAT").also("EML_BloquearSAT"),
    row<"f3:n int, f4 buf; result text", "CODIGODEATIVACAO", "trim(ret) F">("DesbloquearSAT").also("EML_DesbloquearSAT"),
    row<"f3:n int, f4 buf, f5:n int; result text", "CODIGODEATIVACAO", "trim(ret) F">("ConsultarNumeroSessao").also("EML_ConsultarNumeroSessao"),
    row<"none; result text", "", "trim(ret) F">("DesligarSAT").also("EML_DesligarSAT"),
    row<"f3:n int, f4 buf, f5 buf, f6 buf; result text", "CODIGODEATIVACAO, CNPJVALUE, ASSINATURACNPJS", "trim(ret) F">("AssociarAssinatura").also("EML_AssociarAssinatura"),
    row<"f3:n int, f4 buf, f5 buf, f6 buf; result text", "CODIGODEATIVACAO, CHAVE, DADOSCANCELAMENTO", "trim(ret) F">("CancelarUltimaVenda").also("EML_CancelarUltimaVenda"),
    row<"f3:n int, f4 buf, f5 buf; result text", "CODIGODEATIVACAO, CERTIFICADO", "trim(ret) F">("ComunicarCertificadoICPBRASIL").also("EML_ComunicarCertificadoICPBRASIL"),
    row<"f3:n int, f4 buf, f5 buf; result text", "CODIGODEATIVACAO, DADOSCONFIGURACAO", "trim(ret) F">("ConfigurarInterfaceDeRede").also("EML_ConfigurarInterfaceDeRede"),
    row<"f3:n int, f4 buf; result text", "CODIGODEATIVACAO", "trim(ret) F">("ConsultarStatusOperacionalMFE").also("EML_ConsultarStatusOperacionalMFE"),
    row<"f3:n int, f4 buf, f5 buf; result text", "CODIGODEATIVACAO, DADOSCONFIGURACAO", "trim(ret) F">("ConfigurarInterfaceDeRedeMFE").also("EML_ConfigurarInterfaceDeRedeMFE"),
    row<"f3:n int, f4 buf, f5 buf, f6 buf; result text", "CODIGODEATIVACAO, DESCRICAOFORNECEDOR, VERSAOAC", "trim(ret) F">("EnviarStatusAC").also("EML_EnviarStatusAC"),
    row<"f3:n int, f4 buf; result text", "CODIGODEATIVACAO", "trim(ret) F">("ConsultarUltimaSessaoFiscal").also("EML_ConsultarUltimaSessaoFiscal"),
};
// clang-format on

// Secrets: their decoded buffers are logged as asterisks.
constexpr std::string_view kMaskedLogNames[] = {"CODIGODEATIVACAO", "NOVOCODIGO", "CONFNOVOCODIGO"};

}  // namespace

// Declaring the object extern before its constexpr definition gives it external linkage. Without
// that, a namespace-scope const would be private to this source file.
extern const marshal::Library kLibrary;
// kMaskedLogNames is the fifth argument. Each of its three names is spelled exactly as a buffer
// name in kRows. CODIGODEATIVACAO appears in every row except ConsultarSAT and DesligarSAT.
// NOVOCODIGO and CONFNOVOCODIGO appear only in TrocarCodigoDeAtivacao. Renaming one of them in a
// row needs the same change here. The whole call runs at compile time.
constexpr marshal::Library kLibrary =
    marshal::library<kRows>("12", "dllsat.dll", "Function not found in dllsat.dll-> ", "Library SAT", kMaskedLogNames);

}  // namespace orvelapi::vendors::sat
