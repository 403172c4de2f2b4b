/*
 * Lists the exported functions of one vendor framework library in a compile-time table and packs
 * it into kLibrary. Each row has an argument list, one name per buf argument in order, and a
 * result list. Result lists longer than "ret F" refer to arguments with out(...). They use the
 * field, as in out(f5), or the position, as in out(7th), for an argument written as space(n) buf,
 * which has no field. rAvisoErro_NFCe_Daruma has only such arguments, so it names both by
 * position. regRetornaValorChave_DarumaFramework is the only row that calls exports(), and that
 * name stops before _DarumaFramework.
 */
#include "marshal/library.hpp"

namespace orvelapi::vendors::daruma {
namespace {

using marshal::row;

// In the vendor's own order. One export per line, like the vendor's own list.
// clang-format off
constexpr marshal::Row kRows[] = {
    row<"f3 buf", "STPARAMETRO", "ret F">("regPortaComunicacao_DUAL_DarumaFramework"),
    row<"none", "", "ret F">("rStatusImpressora_DUAL_DarumaFramework"),
    row<"f3 buf", "STPARAMETRO", "ret F">("regVelocidade_DUAL_DarumaFramework"),
    row<"f3 buf, f4:n int", "STTEXTO", "ret F">("iImprimirTexto_DUAL_DarumaFramework"),
    row<"none", "", "ret F">("iAcionarGaveta_DUAL_DarumaFramework"),
    row<"f3 buf", "STARQORIGEM", "ret F">("iImprimirBMP_DUAL_DarumaFramework"),
    row<"f3 buf, f4 buf", "SPATHCHAVE, SVALOR", "ret F">("regAlterarValor_Daruma"),
    row<"f3 buf, f4 buf, f5 buf", "SPRODUTO, SCHAVE, SVALOR", "ret D out(f5) F">("regRetornaValorChave_DarumaFramework").exports("regRetornaValorChave"),
    row<"f3 buf, f4 buf", "SCHAVE, SVALOR", "ret D out(f4) F">("regRetornarValor_NFCe_Daruma"),
    row<"f3 buf, f4 buf", "SCHAVE, SVALOR", "ret F">("regAlterarValor_NFCe_Daruma"),
    row<"f3 buf, f4 buf, f5 buf, f6 buf", "SNNF, SNSERIE, SCHACESSO, SJUSTIFICATIVA", "ret F">("tCFCancelarOffline_NFCe_Daruma"),
    row<"f3:n int", "", "ret F">("tEnviarContingenciaOffline_NFCe_Daruma"),
    row<"f3:n int", "", "ret F">("tEnviarContingenciaCancOffline_NFCe_Daruma"),
    row<"f3 buf, f4 buf, f5 buf, f6 buf, f7 buf, f8 buf, f9 buf, f10 buf, f11 buf", "SCPF, SNOME, SLGR, SNRO, SBAIRRO, SCMUN, SMUNICIPIO, SUF, SCEP", "ret F">("aCFAbrir_NFCe_Daruma"),
    row<"f3 buf, f4 buf, f5 buf, f6 buf, f7 buf, f8 buf, f9 buf, f10 buf, f11 buf, f12 buf, f13 buf", "SNNF, SNSERIE, SCPF, SNOME, SLGR, SNRO, SBAIRRO, SCMUN, SMUNICIPIO, SUF, SCEP", "ret F">("aCFAbrirNumSerie_NFCe_Daruma"),
    row<"f3 buf", "CXML", "ret F">("aCFVenderXml_NFCe_Daruma"),
    row<"f3 buf, f4 buf", "STPDESCACR, SVALOR", "ret F">("aCFTotalizar_NFCe_Daruma"),
    row<"f3 buf, f4 buf", "SFORMAPGTO, SVALOR", "ret F">("aCFEfetuarPagamento_NFCe_Daruma"),
    row<"f3 buf", "SVALOR", "ret F">("aCFValorLeiImposto_NFCe_Daruma"),
    row<"f3 buf, f4 buf, f5 buf", "SMSGPROMO, SMSGFISCO, SUSOFUTURO", "ret F">("tCFEncerrarConfigMsg_NFCe_Daruma"),
    row<"f3 buf, f4 buf, f5 buf, f6 buf, f7 buf", "SNNF, SNSERIE, SCHACESSO, SPROTAUTOR, SJUSTIF", "ret F">("tCFCancelar_NFCe_Daruma"),
    row<"f3 buf, f4 buf, f5 buf, f6 buf, f7 buf, f8 buf, space(550) buf", "STPINTER, SINIC, SFIM, SSERIE, SCHAVEACESSO, SINFOCONS, SRESPOSTA", "ret D out(7th) F">("rRetornarInformacao_NFCe_Daruma"),
    row<"space(5) buf, space(600) buf", "SCODIGO, SMENSAGEM", "ret D out(1st) D out(2nd) F">("rAvisoErro_NFCe_Daruma"),
    row<"f3 buf, f4 buf", "SINDICE, SRETORNO", "ret D out(f4) F">("rInfoEstendida_NFCe_Daruma"),
    row<"none", "", "ret F">("rCFVerificarStatus_NFCe_Daruma"),
    row<"none", "", "ret F">("rStatusWS_NFCe_Daruma"),
    row<"none", "", "ret F">("rStatusImpressora_NFCe_Daruma"),
    row<"f3 buf, f4 buf, f5 buf, f6:n int, f7:n int", "CXMLENV, CXMLREC, CURLQR", "ret F">("iCFImprimir_NFCe_Daruma"),
    row<"f3 buf, f4 buf, f5 buf, f6 buf", "SINIC, SFIM, SSERIE, SJUSTIFIC", "ret F">("tCFInutilizar_NFCe_Daruma"),
    row<"f3 buf, f4 buf, f5 buf", "SNNF, SNSERIE, SCHACESSO", "ret F">("iCFReimprimir_NFCe_Daruma"),
};
// clang-format on

}  // namespace

// The extern declaration gives the constexpr definition below external linkage. Without it the
// const object would be internal to this source file, and the rest of the program could not refer
// to it.
extern const marshal::Library kLibrary;
// Evaluated entirely at compile time from kRows, so an unusable row fails the build and is never
// met at run time. Only four arguments are passed, and no list of masked log names, unlike the sat
// and sitef tables, so no buffer name of this library is singled out.
constexpr marshal::Library kLibrary = marshal::library<kRows>(
    "6", "DarumaFrameWork.dll", "Function not found in DarumaFrameWork.DLL/SO -> ", "Library DarumaFrameWork");

}  // namespace orvelapi::vendors::daruma
