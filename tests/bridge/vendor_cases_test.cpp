#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "harness.hpp"
#include "row_call.hpp"

// Edge cases of the vendor libraries that the generic row test does not
// reach: particular values, bytes that are not text, names spelled in other
// ways, and a card transaction carried from step to step.
namespace {

const std::string D(harness::kDelimiter);
const std::string F(harness::kEnd);

class VendorCases : public testing::Test {
 protected:
  harness::Bridge bridge_;
  harness::QuietMessageBoxes quiet_;
};

using row_call::buffer_record;

TEST_F(VendorCases, EpsonEncodedRepliesCarryBytesThatAreNoText) {
  const harness::Standin epson("InterfaceEpson.dll");
  const std::string binary = "\xC3\xA9\x80\xFF\x01";
  const struct {
    std::vector<std::string> fields;
    int buffer;
  } cases[] = {
      {{"1", "EPSON_ESC_ECF_Obter_Tabela_NaoFiscais", std::string(16, ' ')}, 1},
      {{"1", "epson_esc_ecf_obter_chave_busca_cfe", "123", std::string(16, ' ')}, 2},
  };
  for (const auto& c : cases) {
    epson.reset();
    epson.answer_number(-3);
    // A zero ends what the write-back keeps, whatever follows it.
    epson.write_buffer(c.buffer, binary + std::string("\0tail", 5));
    const auto outcome = bridge_.call(c.fields);
    EXPECT_EQ(outcome.reply, "-3" + D + harness::base64_encode(binary) + F) << c.fields[1];
  }
}

TEST_F(VendorCases, EpsonReadingOfTheFiscalMemoryEchoesNumbersPassedByValue) {
  const harness::Standin epson("InterfaceEpson.dll");
  epson.reset();
  epson.store_number(6, 42);
  const auto outcome =
      bridge_.call({"1", "EPSON_RelatorioFiscal_Leitura_MF", "a", "b", "2.9", "c", "d", "-1.5", "-7.25"});
  EXPECT_EQ(outcome.reply, "0" + D + "a" + D + "b" + D + "2.9" + D + "c" + D + "d" + D + "42" + D + "-7.25" + F);
  const auto call = epson.last_call();
  ASSERT_EQ(call.size(), 8U);
  EXPECT_EQ(call[3], "int 2");
  EXPECT_EQ(call[6], "int* -1");
  EXPECT_EQ(call[7], "int -7");
}

TEST_F(VendorCases, NamesThatArePrefixesOfRealOnesMatchNothing) {
  const struct {
    const char* code;
    const char* name;
    const char* dll;
    std::string prefix;
  } cases[] = {
      {"1", "EPSON_Fiscal_Abrir", "InterfaceEpson.dll", "Function not found in VuvozOvuderezu.DLL/SO -> "},
      {"1", "EPSON_Serial_Abrir_Porta", "InterfaceEpson.dll", "Function not found in VuvozOvuderezu.DLL/SO -> "},
      {"6", "regRetornaValorChave", "DarumaFrameWork.dll", "Function not found in DarumaFrameWork.DLL/SO -> "},
      {"12", "EML_", "dllsat.dll", "Function not found in dllsat.dll-> "},
  };
  for (const auto& c : cases) {
    const harness::Standin standin(c.dll);
    standin.reset();
    std::string upper = c.name;
    for (char& ch : upper) {
      ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
    }
    EXPECT_EQ(bridge_.call({c.code, c.name, "x"}).reply, c.prefix + upper);
    EXPECT_EQ(standin.call_count(), 0) << c.name;
  }
}

TEST_F(VendorCases, SitefShortsKeepTheirLow16BitsAndComeBackSignExtended) {
  const harness::Standin sitef("CliSiTEF64i.DLL");
  sitef.reset();
  sitef.store_number(3, 40000);  // a 16-bit local holds -25536
  sitef.store_number(4, -2);
  const auto outcome =
      bridge_.call({"4", "ContinuaFuncaoSiTefInterativo", "1", "2", "70000", "-70000.9", "step", "8", "9"});
  const auto call = sitef.last_call();
  ASSERT_EQ(call.size(), 8U);
  EXPECT_EQ(call[3], "short* 4464");
  EXPECT_EQ(call[4], "short* -4464");
  EXPECT_EQ(outcome.reply, "0" + D + "1" + D + "2" + D + "-25536" + D + "-2" + D + "step" + D + "8" + D + "9" + F);

  sitef.reset();
  bridge_.call({"4", "ConfiguraIntSiTefInterativoEx", "ip", "loja", "term", "65537", "adic"});
  EXPECT_EQ(sitef.last_call().at(4), "short 1");
}

TEST_F(VendorCases, SitefPinPadOutputIsCutFromItsFifthCharacter) {
  const harness::Standin sitef("CliSiTEF64i.DLL");
  const struct {
    std::string written;
    std::string piece;
  } cases[] = {
      {" \t0123456789ABCDEFGHIJKLMNOP  ", "456789ABCDEFGHI"},  // trimmed, then 15 from the 5th
      {"0123456789ABCDEFGH", "456789ABCDEFGH"},                // 14 left: all of them
      {"01234", "4"},
      {"0123", ""},  // nothing from the 5th on
      {"", ""},
  };
  for (const auto& c : cases) {
    sitef.reset();
    sitef.expect_capacity(4, 20000);
    sitef.write_buffer(4, c.written + '\0');
    const auto outcome = bridge_.call({"4", "ObtemDadoPinPadDiretoEx", "key", "id", "in", "ignored"});
    EXPECT_EQ(outcome.reply, "0" + D + c.piece + F) << c.written;
    EXPECT_EQ(sitef.last_call().at(4), buffer_record("", 20000));
  }
}

TEST_F(VendorCases, SitefStepBufferHoldsTheTrimmedFieldInAtLeast20000Bytes) {
  const harness::Standin sitef("CliSiTEF64i.DLL");
  const std::string long_field(25000, 'x');
  const struct {
    std::string field;
    std::string passed;
    std::size_t room;
  } cases[] = {
      {"  menu 1 \t", "menu 1", 20000},
      {"", "", 20000},
      {" " + long_field + " ", long_field, long_field.size()},  // never less room than data
  };
  for (const auto& c : cases) {
    sitef.reset();
    sitef.expect_capacity(5, static_cast<int>(c.room));
    const auto outcome =
        bridge_.call({"4", "ContinuaFuncaoSiTefInterativo", "0", "0", "0", "0", c.field, "0", "0"}, 65536);
    EXPECT_EQ(sitef.last_call().at(5), buffer_record(c.passed, c.room)) << c.field.size();
    EXPECT_EQ(outcome.reply, "0" + D + "0" + D + "0" + D + "0" + D + "0" + D + c.passed + D + "0" + D + "0" + F);
  }
}

TEST_F(VendorCases, SitefConfirmationAnswersOneWhateverTheExportReturns) {
  const harness::Standin sitef("CliSiTEF64i.DLL");
  harness::ScopedLog log("sitef-confirm");
  sitef.reset();
  sitef.answer_number(-12);
  const auto outcome = bridge_.call({"4", "FinalizaTransacaoSiTefInterativo", "1", "123", "20261212", "101010"});
  EXPECT_EQ(outcome.reply, "1" + D + "123" + D + "20261212" + D + "101010" + F);
  const auto texts = log.texts();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "ret_obj_2"), 0);
}

TEST_F(VendorCases, SitefDirectExchangeAnswersToBothSpellings) {
  const harness::Standin sitef("CliSiTEF64i.DLL");
  for (const char* name :
       {"EnviaRecebeSitefDireto", "  enviarecebesitefdireto\t", "ENVIARECEBESITEFDIRETO ", "EnviaRecebeSiTefDireto"}) {
    sitef.reset();
    harness::ScopedLog log("sitef-direct");
    const auto outcome =
        bridge_.call({"4", name, "1", "2", "3", "tx", "5", "rx", "7", "8", "9", "cupom", "data", "hora", "oper", "16"});
    EXPECT_EQ(outcome.status, 1);
    const auto call = sitef.last_call();
    ASSERT_EQ(call.size(), 15U) << name;
    EXPECT_EQ(call[0], "EnviaRecebeSiTefDireto");
    const auto texts = log.texts();
    const auto rx_done = std::find(texts.begin(), texts.end(), "DADOSRX_7");
    ASSERT_NE(rx_done, texts.end());
    EXPECT_EQ(*(rx_done + 1), "CUPOMFISCAL_1");
    EXPECT_EQ(texts.at(1), "**");  // the data sent is card data
  }
}

// The test plays the host application; the stand-in plays the card-payment
// client, asking for one more step until it approves. Each reply's values go
// into the next request, as the host carries them.
TEST_F(VendorCases, SitefInteractiveTransactionRunsStepByStep) {
  const harness::Standin sitef("CliSiTEF64i.DLL");
  sitef.reset();
  sitef.answer_number(10000);  // "continue"
  ASSERT_EQ(
      bridge_.call({"4", "IniciaFuncaoSiTefInterativo", "3", "1250", "123", "20261212", "101010", "op", ""}).reply,
      "10000" + F);

  struct Step {
    std::int32_t command;
    std::int32_t field_type;
    std::int32_t min_length;
    std::int32_t max_length;
    std::string shown;     // what the client writes for the host
    std::string answered;  // what the host's operator types
  };
  const Step steps[] = {
      {21, -1, 1, 1, "1:Credito;2:Debito", "1"},
      {30, 505, 1, 2, "Numero de parcelas", "3"},
      {20, 0, 1, 1, "Confirma valor 12,50?", "0"},
  };
  std::vector<std::string> next = {"0", "0", "0", "0", "", "0", "0"};
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    sitef.reset();
    sitef.answer_number(10000);
    sitef.store_number(1, step.command);
    sitef.store_number(2, step.field_type);
    sitef.store_number(3, step.min_length);
    sitef.store_number(4, step.max_length);
    sitef.write_buffer(5, step.shown + '\0');
    std::vector<std::string> request = {"4", "ContinuaFuncaoSiTefInterativo"};
    request.insert(request.end(), next.begin(), next.end());
    const auto outcome = bridge_.call(request, 65536);
    const auto reply = harness::split(outcome.reply.substr(0, outcome.reply.size() - F.size()), D);
    ASSERT_EQ(reply.size(), 8U);
    EXPECT_EQ(reply[0], "10000");
    EXPECT_EQ(reply[1], std::to_string(step.command));
    EXPECT_EQ(reply[2], std::to_string(step.field_type));
    EXPECT_EQ(reply[5], step.shown);
    // The client received what the previous step's reply carried.
    const auto call = sitef.last_call();
    EXPECT_EQ(call[1], "int* " + next[0]);
    EXPECT_EQ(call[5], "buf " + harness::hex(next[4]));
    // The host answers in the step buffer and continues.
    next = {reply[1], reply[2], reply[3], reply[4], step.answered, "0", "0"};
  }

  sitef.reset();
  sitef.answer_number(0);
  EXPECT_EQ(bridge_.call({"4", "FinalizaTransacaoSiTefInterativo", "1", "123", "20261212", "101010"}).reply,
            "1" + D + "123" + D + "20261212" + D + "101010" + F);
  EXPECT_EQ(sitef.last_call().at(1), "int 1");
}

TEST_F(VendorCases, DarumaAnswerAreasShowAndRequestBuffersDoNot) {
  const harness::Standin daruma("DarumaFrameWork.dll");
  daruma.reset();
  daruma.expect_capacity(7, 550);
  for (int buffer = 1; buffer <= 6; ++buffer) {
    daruma.write_buffer(buffer, "HIDDEN");
  }
  daruma.write_buffer(7, std::string("answer\0", 7));
  const auto outcome = bridge_.call(
      {"6", "rRetornarInformacao_NFCe_Daruma", "aaaaaa", "bbbbbb", "cccccc", "dddddd", "eeeeee", "ffffff"});
  EXPECT_EQ(outcome.reply, "0" + D + "answer" + F);
  EXPECT_EQ(daruma.last_call().at(7), buffer_record("", 550));

  daruma.reset();
  daruma.expect_capacity(1, 5);
  daruma.expect_capacity(2, 600);
  daruma.write_buffer(1, std::string("1234\0", 5));
  const auto warning = bridge_.call({"6", "rAvisoErro_NFCe_Daruma", "ignored", "fields"});
  EXPECT_EQ(warning.reply, "0" + D + "1234" + D + "" + F);
  EXPECT_EQ(daruma.last_call(),
            (std::vector<std::string>{"rAvisoErro_NFCe_Daruma", buffer_record("", 5), buffer_record("", 600)}));
}

TEST_F(VendorCases, DarumaKeyQueryBindsTheBareExportAndTruncatesNumbers) {
  const harness::Standin daruma("DarumaFrameWork.dll");
  daruma.reset();
  bridge_.call({"6", "regretornavalorchave_darumaframework", "p", "k", "          "});
  EXPECT_EQ(daruma.last_call().at(0), "regRetornaValorChave");
  for (const char* name : {"tEnviarContingenciaOffline_NFCe_Daruma", "tEnviarContingenciaCancOffline_NFCe_Daruma"}) {
    daruma.reset();
    bridge_.call({"6", name, "2.9"});
    EXPECT_EQ(daruma.last_call(), (std::vector<std::string>{name, "int 2"}));
  }
}

TEST_F(VendorCases, ReceiptPrinterConstantsIgnoreTheRequest) {
  const harness::Standin printer("MP2064.DLL");
  const struct {
    std::vector<std::string> fields;
    std::vector<std::string> call;
  } cases[] = {
      {{"11", "HabilitaExtratoLongo", "0"}, {"HabilitaExtratoLongo", "int 1"}},
      {{"11", "HabilitaEsperaImpressao", "77"}, {"HabilitaEsperaImpressao", "int 1"}},
      {{"11", "ConfiguraTaxaSerial", "9600"}, {"ConfiguraTaxaSerial", "int 0"}},
      {{"11", "ImprimeBitmap", "logo.bmp", "5"}, {"ImprimeBitmap", "buf " + harness::hex("logo.bmp"), "int 0"}},
      {{"11", "imprimecodigoqrcode", "1", "2", "3", "4", "5", "q"},
       {"ImprimeCodigoQRCODE", "int 1", "int 2", "int 3", "int 4", "int 5", "buf " + harness::hex("q")}},
  };
  for (const auto& c : cases) {
    printer.reset();
    printer.answer_number(-1);
    EXPECT_EQ(bridge_.call(c.fields).reply, "-1" + F);
    EXPECT_EQ(printer.last_call(), c.call);
  }
}

TEST_F(VendorCases, ReceiptPrinterCommandsArriveWholeWithTheirByteCount) {
  const harness::Standin printer("MP2064.DLL");
  const std::string command("\x1B@\x00\x1B\x64\x03\x00", 7);
  for (const char* name : {"ComandoTX", "CaracterGrafico"}) {
    printer.reset();
    printer.expect_capacity(1, 12);
    bridge_.call({"11", name, command});
    const auto call = printer.last_call();
    ASSERT_EQ(call.size(), 3U);
    EXPECT_EQ(call[1], buffer_record(command, 12)) << name;
    EXPECT_EQ(call[2], "int 7");
  }
}

TEST_F(VendorCases, SatAnswersToItsEmlNamesInAnyCase) {
  const harness::Standin sat("dllsat.dll");
  sat.reset();
  sat.answer_text(" 123|08000|ok \r\n");
  EXPECT_EQ(bridge_.call({"12", "eml_consultarsat", "7.9"}).reply, "123|08000|ok" + F);
  EXPECT_EQ(sat.last_call(), (std::vector<std::string>{"ConsultarSAT", "int 7"}));

  sat.reset();
  sat.answer_text("off");
  EXPECT_EQ(bridge_.call({"12", "EML_DesligarSAT", "1", "2", "3"}).reply, "off" + F);
  EXPECT_EQ(sat.last_call(), std::vector<std::string>{"DesligarSAT"});
}

TEST_F(VendorCases, SatEmptyBlankOrNullAnswersGiveTheEndMarkerAlone) {
  const harness::Standin sat("dllsat.dll");
  for (const char* answer : {"", " \t \r\n", static_cast<const char*>(nullptr)}) {
    sat.reset();
    sat.answer_text(answer);
    sat.write_buffer(3, "never shown");
    const auto outcome = bridge_.call({"12", "EnviarDadosVenda", "1", "code", "<CFe>a sale document</CFe>"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.reply, F);
  }
}

}  // namespace
