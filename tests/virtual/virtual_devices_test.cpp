/*
 * Drives the virtual devices through one bridge library loaded from the virtual folder beside the
 * test program. Each call is a field list whose first field picks the device and whose second
 * names the export: "2" and "1" are fiscal printers, "12" issues CF-e, "4" is the card client, "6"
 * handles NFC-e and tagged text, and "11" is the receipt printer. The fixture gives each test its
 * own state file and paper folder through environment variables, which the devices read on every
 * call, so tests may repoint them between calls. Helpers split replies into fields and read back
 * the text roll and numbered HTML pages each printer writes. Tests compare those with sums traced
 * from their inputs. Later suites check the shared state under concurrent and killed processes,
 * paths that cannot be used, and files or folders planted by another user.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "harness.hpp"

#if !defined(_WIN32)
#include <unistd.h>
#endif

// The virtual devices, through ExecInClientDLL of the orvelapi copy beside
// them in virtual/.
namespace {

// Each test starts from an empty state file, so this code opens the device at the start of every
// test; once TrocarCodigoDeAtivacao succeeds it no longer does for the rest of that test, as
// ChecksTheActivationCode shows.
const std::string kCode = "12345678";  // the virtual SAT's activation code until changed

// Built once, on first use, and shared by every test in the process; tests still change the state
// and paper settings between calls and see the effect, so the devices take them per call, not at
// load.
const harness::Bridge& bridge() {
  static const harness::Bridge instance(harness::orvelapi_path(harness::executable_directory() / "virtual"));
  return instance;
}

// The reply's fields.
std::vector<std::string> call(const std::vector<std::string>& fields) {
  // 65536 is the room given for the reply. Every call must reach the device (status 1) even when
  // the device refuses; the export's own answer is in the reply fields, not in this status.
  const auto outcome = bridge().call(fields, 65536);
  EXPECT_EQ(outcome.status, 1) << fields.at(1);
  std::string reply = outcome.reply;
  EXPECT_TRUE(reply.ends_with(harness::kEnd)) << reply;
  // Strips the end marker before splitting; the min keeps the size from wrapping when a short
  // reply already failed the check above, so the mismatch is reported instead of the test
  // crashing.
  reply.resize(reply.size() - std::min(reply.size(), harness::kEnd.size()));
  return harness::split(reply, harness::kDelimiter);
}

// The first reply field is the export's return value; tests compare it as text, such as "1", "-27"
// or "06000" depending on the device.
std::string result(const std::vector<std::string>& fields) {
  return call(fields).at(0);
}

// Each test starts with a device of its own, and fresh paper.
class VirtualDevice : public testing::Test {
 protected:
  VirtualDevice() {
    // Names come from suite and test, so each test gets files such as
    // virtual-FiscalPrinter-SellsWholeReceiptsAndKeepsTheirTotals.state beside the executable, and
    // no two tests ever share a device even in one process.
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = "virtual-" + std::string(test->test_suite_name()) + "-" + test->name();
    state_ = harness::executable_directory() / (name + ".state");
    paper_ = harness::executable_directory() / (name + ".paper");
    // Removing first means a leftover from an earlier run never carries counters, an open receipt
    // or old pages into this test.
    std::filesystem::remove(state_);
    std::filesystem::remove_all(paper_);
    // The devices find their state and paper through these variables, so they must be set before
    // the test's first call.
    harness::set_environment("ORVELAPI_VIRTUAL_STATE", state_.string());
    harness::set_environment("ORVELAPI_VIRTUAL_PAPER", paper_.string());
  }
  ~VirtualDevice() override {
    // Unset so calls made after this fixture do not write into this test's files.
    harness::unset_environment("ORVELAPI_VIRTUAL_STATE");
    harness::unset_environment("ORVELAPI_VIRTUAL_PAPER");
  }

  // A file of the paper folder, whole; empty when there is none.
  std::string paper(const std::string& file) const {
    // A missing file leaves the stream failed and the copy inserts nothing, giving an empty
    // string, so tests may read a roll before anything was printed.
    std::ifstream in(paper_ / file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The lines of a printer's text roll.
  std::vector<std::string> roll(const std::string& name) const {
    // Every roll line ends in a newline, so splitting leaves one empty trailing piece, dropped
    // here: "a\nb\n" gives {"a", "b"}.
    auto lines = harness::split(paper(name + ".txt"), "\n");
    if (!lines.empty() && lines.back().empty()) {
      lines.pop_back();
    }
    return lines;
  }
  // The pages of a printer's roll, in order.
  std::vector<std::string> pages(const std::string& name) const {
    std::vector<std::string> found;
    // Pages are numbered from 1 without gaps; the first missing number ends the search, so all
    // pages printed so far come back in order.
    for (int number = 1; std::filesystem::exists(paper_ / page_name(name, number)); ++number) {
      found.push_back(paper(page_name(name, number)));
    }
    return found;
  }
  static std::string page_name(const std::string& name, int number) {
    std::string digits = std::to_string(number);
    // Zero-pads to six digits: page 1 of "epson" is "epson-000001.html", page 12
    // "epson-000012.html".
    return name + "-" + std::string(6 - digits.size(), '0') + digits + ".html";
  }

  std::filesystem::path state_;
  std::filesystem::path paper_;
  harness::QuietMessageBoxes quiet_;
};

bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  // A whole-line match: a line that only contains the text does not count.
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The characters of a UTF-8 line.
std::size_t characters(const std::string& line) {
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each character counts
  // once: "Café" is 5 bytes and 4 characters.
  return static_cast<std::size_t>(
      std::count_if(line.begin(), line.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Every line of a roll fits the printer's 48 columns.
void expect_within_columns(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // Counted in characters, so accented text is not taken as wider than it prints.
    EXPECT_LE(characters(line), 48U) << line;
  }
}

// The fiscal printer.

using FiscalPrinter = VirtualDevice;

std::vector<std::string> open() {
  // Opens a receipt on device "2" for the consumer's CPF, name and address; the CPF shows on the
  // roll.
  return {"2", "Bematech_FI_AbreCupomMFD", "12345678909", "Ana", "Rua A, 1"};
}
std::vector<std::string> item(const std::string& quantity, const std::string& unit) {
  // Quantity in whole units, unit price with a comma decimal: item("2", "12,50") sells two at
  // 12,50, so 25,00.
  return {"2", "Bematech_FI_VendeItem", "7891234", "Coffee 250g", "FF", "I", quantity, "2", unit, "$", "0"};
}
std::vector<std::string> begin_closing() {
  // Starts the closing; payments are accepted only after it.
  return {"2", "Bematech_FI_IniciaFechamentoCupomMFD", "D", "$", "0", "0"};
}
std::vector<std::string> pay(const std::string& value) {
  return {"2", "Bematech_FI_EfetuaFormaPagamentoMFD", "Dinheiro", value, "1", "cash"};
}
std::vector<std::string> finish() {
  // Ends a fully paid receipt; "Thank you" is printed as its closing message.
  return {"2", "Bematech_FI_TerminaFechamentoCupom", "Thank you"};
}
std::vector<std::string> status() {
  return {"2", "Bematech_FI_RetornoImpressoraMFD", "0", "0", "0", "0"};
}
std::vector<std::string> query(const std::string& name, std::size_t room) {
  // The blank string is the room the caller gives; the device fills at most that many characters,
  // as FillsBuffersOnlyAsFarAsTheCallerSent shows.
  return {"2", name, std::string(room, ' ')};
}

TEST_F(FiscalPrinter, SellsWholeReceiptsAndKeepsTheirTotals) {
  for (const auto& step :
       {open(), item("2", "12,50"), item("1", "3,99"), begin_closing(), pay("20,00"), pay("10,00"), finish()}) {
    // 2 x 12,50 + 1 x 3,99 = 28,99, paid 20,00 + 10,00; every step must return "1".
    EXPECT_EQ(result(step), "1") << step.at(1);
  }
  EXPECT_EQ(call(query("Bematech_FI_NumeroCupom", 6)), (std::vector<std::string>{"1", "000001"}));
  // 28,99 is kept in cents, 2899, zero-padded to the 18 characters of room given.
  EXPECT_EQ(call(query("Bematech_FI_GrandeTotal", 18)), (std::vector<std::string>{"1", "000000000000002899"}));

  // The one-step closing, with a 10% discount on 3 x 10,00.
  for (const auto& step : {open(),
                           item("3", "10,00"),
                           {"2", "Bematech_FI_FechaCupom", "Dinheiro", "D", "%", "10,00", "27,00", "Thank you"}}) {
    // 3 x 10,00 = 30,00, less 10% leaves 27,00, the value this call also passes.
    EXPECT_EQ(result(step), "1") << step.at(1);
  }
  EXPECT_EQ(call(query("Bematech_FI_NumeroCupom", 6)).at(1), "000002");
  // 28,99 + 27,00 = 55,99 over both receipts; gross sales equal the grand total here.
  EXPECT_EQ(call(query("Bematech_FI_GrandeTotal", 18)).at(1), "000000000000005599");
  EXPECT_EQ(call(query("Bematech_FI_VendaBruta", 18)).at(1), "000000000000005599");
  EXPECT_EQ(call({"2", "Bematech_FI_FlagsFiscais", "0"}), (std::vector<std::string>{"1", "32"}));
}

TEST_F(FiscalPrinter, RefusesStepsOutOfOrderWithItsStatus) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> before;
    std::vector<std::string> step;
    std::vector<std::string> status;  // ack, st1, st2, st3 after the refusal
  };
  // Each case names the steps that set up the device, the step that must be refused, and the
  // status values read right after the refusal.
  const std::vector<Case> cases = {
      {"an item without a receipt", {}, item("1", "1,00"), {"6", "0", "1", "0"}},
      {"a second receipt", {open()}, open(), {"6", "2", "1", "0"}},
      {"closing an empty receipt", {open()}, begin_closing(), {"6", "2", "1", "0"}},
      {"a payment before the closing", {open(), item("1", "1,00")}, pay("1,00"), {"6", "2", "1", "0"}},
      {"an item after the closing began",
       {open(), item("1", "1,00"), begin_closing()},
       item("1", "1,00"),
       {"6", "2", "1", "0"}},
      {"a reading with a receipt open", {open()}, {"2", "Bematech_FI_LeituraX"}, {"6", "2", "1", "0"}},
      {"an export it does not model", {}, {"2", "Bematech_FI_Sangria", "10,00"}, {"6", "4", "0", "0"}},
      {"ending before it is paid",
       {open(), item("1", "5,00"), begin_closing(), pay("4,99")},
       finish(),
       {"6", "2", "1", "0"}},
  };
  for (const Case& c : cases) {
    // Removing the state between cases gives each case a new device within the same test.
    std::filesystem::remove(state_);
    for (const auto& step : c.before) {
      ASSERT_EQ(result(step), "1") << c.what << ": " << step.at(1);
    }
    // Every refusal returns -27; only the status values tell the cases apart.
    EXPECT_EQ(result(c.step), "-27") << c.what;
    const auto read = call(status());
    // Drops the status call's own return and compares the four values after it.
    EXPECT_EQ(std::vector<std::string>(read.begin() + 1, read.end()), c.status) << c.what;
  }
  // After a refusal the receipt goes on where it stood: the last case's.
  for (const auto& step : {pay("0,01"), finish()}) {
    EXPECT_EQ(result(step), "1") << step.at(1);
  }
  // With the receipt closed the three status values after the ack return to 0.
  EXPECT_EQ(call(status()), (std::vector<std::string>{"1", "6", "0", "0", "0"}));
}

TEST_F(FiscalPrinter, RejectsMalformedValuesWithoutChangingTheReceipt) {
  ASSERT_EQ(result(open()), "1");
  // A price that is no number, a zero quantity, a fractional quantity and a price with three
  // decimals each return -2.
  for (const auto& [quantity, unit] :
       std::vector<std::pair<std::string, std::string>>{{"1", "abc"}, {"0", "1,00"}, {"1,5", "1,00"}, {"1", "1,001"}}) {
    EXPECT_EQ(result(item(quantity, unit)), "-2") << quantity << " x " << unit;
  }
  // None of the refused items was added: with no item, closing is still out of order.
  EXPECT_EQ(result(begin_closing()), "-27");  // still no item
}

TEST_F(FiscalPrinter, CancelsTheOpenOrTheLastReceiptOnce) {
  // Cancelling the receipt while it is open succeeds; the cancel right after finds nothing left to
  // cancel.
  for (const auto& step : {open(), item("1", "2,00"), std::vector<std::string>{"2", "Bematech_FI_CancelaCupom"}}) {
    EXPECT_EQ(result(step), "1") << step.at(1);
  }
  EXPECT_EQ(result({"2", "Bematech_FI_CancelaCupom"}), "-27");
  // Here the receipt is finished first, so the cancel applies to the last closed receipt.
  for (const auto& step : {open(), item("1", "2,00"), begin_closing(), pay("2,00"), finish(),
                           std::vector<std::string>{"2", "Bematech_FI_CancelaCupom"}}) {
    EXPECT_EQ(result(step), "1") << step.at(1);
  }
  // Both cancellations are counted, the open receipt's and the closed one's.
  EXPECT_EQ(call(query("Bematech_FI_NumeroCuponsCancelados", 4)).at(1), "0002");
  EXPECT_EQ(call(query("Bematech_FI_NumeroCupom", 6)).at(1), "000003");  // the cancellation takes a number
}

// The COO has six digits: after 999999 comes 000001, as the printer's own
// counter turns over. A stored number no counter of six digits can hold is
// a state the printer cannot use.
TEST_F(FiscalPrinter, TurnsItsReceiptNumberOverAfterSixDigits) {
  struct Case {
    std::string stored, taken, number;  // the COO before, each reading's result, the COO after two readings
  };
  const std::vector<Case> cases = {
      {"999998", "1", "000001"},          {"999999", "1", "000002"}, {"9223372036854775807", "0", "0"},
      {"99999999999999999999", "0", "0"}, {"1000000", "0", "0"},     {"-3", "0", "0"},
  };
  // Each case overwrites the state with only the COO line, so nothing of the previous case
  // survives.
  for (const Case& c : cases) {
    std::ofstream(state_, std::ios::binary | std::ios::trunc) << "printer.coo=" << c.stored << "\n";
    // Each reading takes one COO: from 999998 the two readings take 999999 and then 000001; from
    // 999999 they take 000001 and 000002. An out-of-range stored value makes every reading fail
    // with "0".
    EXPECT_EQ(result({"2", "Bematech_FI_LeituraX"}), c.taken) << c.stored;
    EXPECT_EQ(result({"2", "Bematech_FI_LeituraX"}), c.taken) << c.stored;
    const auto number = call(query("Bematech_FI_NumeroCupom", 6));
    // When the state cannot be used the query itself returns "0" as its first field, so the index
    // picks that return instead of the number.
    EXPECT_EQ(number.at(c.taken == "1" ? 1 : 0), c.number) << c.stored;
  }
}

TEST_F(FiscalPrinter, FillsBuffersOnlyAsFarAsTheCallerSent) {
  // Room 5 cuts the 20-character serial to its first 5; room 30 returns it whole, without padding.
  EXPECT_EQ(call(query("Bematech_FI_NumeroSerieMFD", 5)).at(1), "VIRTU");
  EXPECT_EQ(call(query("Bematech_FI_NumeroSerieMFD", 20)).at(1), "VIRTUAL0000000000001");
  EXPECT_EQ(call(query("Bematech_FI_NumeroSerieMFD", 30)).at(1), "VIRTUAL0000000000001");
  // Two rooms give two answers, each filled within its own room.
  EXPECT_EQ(call({"2", "Bematech_FI_CGC_IE", std::string(18, ' '), std::string(3, ' ')}),
            (std::vector<std::string>{"1", "00.000.000/0001-91", "ISE"}));
}

// A line of the paper with `right` at its end: `width` characters in all.
std::string spread(const std::string& left, const std::string& right, std::size_t width = 48) {
  // Pads by characters, not bytes: spread("TOTAL R$", "28,99", 24) puts 24 - 8 - 5 = 11 blanks
  // between the parts.
  return left + std::string(width - characters(left) - characters(right), ' ') + right;
}

// Double-width text as a text roll shows it: a blank after each character.
std::string spaced(const std::string& text) {
  std::string out;
  for (const char c : text) {
    out += c;
    out += ' ';
  }
  // Drops the blank after the last character, so "AB" gives "A B"; a 24-column line becomes 47
  // characters and still fits the 48-column roll.
  out.pop_back();
  return out;
}

// Six characters of scissors and 42 dashes make 48, one full roll width; it marks each cut.
const std::string kCutLine = "--8<--" + std::string(42, '-');

std::vector<std::string> bar_code(const std::string& symbology, const std::string& code) {
  return {"2", "Bematech_FI_CodigoBarras" + symbology + "MFD", code};
}

// Code 128 and ITF: on a slip of their own between receipts, in the closing
// of a receipt once paying began, never among its items.
TEST_F(FiscalPrinter, PrintsCode128AndItfBarCodes) {
  // The configuration must succeed before bar codes print; its arguments are passed as given.
  ASSERT_EQ(result({"2", "Bematech_FI_ConfiguraCodigoBarrasMFD", "162", "2", "1", "0", "0"}), "1");
  // With no receipt open the code prints on a slip of its own, ended by a cut.
  ASSERT_EQ(result(bar_code("CODE128", "PEDIDO 42")), "1");
  EXPECT_EQ(roll("bematech-fiscal"), (std::vector<std::string>{"[CODE 128 bar code] PEDIDO 42", kCutLine}));
  ASSERT_EQ(result(open()), "1");
  ASSERT_EQ(result(item("1", "3,99")), "1");
  // Among the items the bar code is refused, and the status read after matches other out-of-order
  // refusals.
  EXPECT_EQ(result(bar_code("ITF", "1234")), "-27");
  EXPECT_EQ(call(status()), (std::vector<std::string>{"1", "6", "2", "1", "0"}));
  // Once the closing began, the ITF code is accepted inside the receipt, before its payment.
  for (const auto& step : {begin_closing(), bar_code("ITF", "00012345678905"), pay("5,00"), finish()}) {
    ASSERT_EQ(result(step), "1") << step.at(1);
  }
  // Five digits are an odd count, which ITF cannot encode: the call returns -2, yet the reason is
  // still printed.
  EXPECT_EQ(result(bar_code("ITF", "12345")), "-2");
  const auto lines = roll("bematech-fiscal");
  EXPECT_TRUE(has_line(lines, "[ITF bar code] 00012345678905"));
  // The error line is next to last because its slip ends with the cut line.
  EXPECT_EQ(lines.at(lines.size() - 2), "[ITF bar code not printed: ITF takes an even number of digits, not 5] 12345");
  const auto printed = pages("bematech-fiscal");
  // Three pages: the Code 128 slip, the receipt, and the slip with the refused ITF code.
  ASSERT_EQ(printed.size(), 3U);
  EXPECT_NE(printed[0].find("aria-label=\"CODE 128 PEDIDO 42\""), std::string::npos);
  EXPECT_NE(printed[1].find("aria-label=\"ITF 00012345678905\""), std::string::npos);
  // On the receipt's page the bar code comes before the closing message.
  EXPECT_LT(printed[1].find("aria-label=\"ITF"), printed[1].find("Thank you"));
  EXPECT_NE(printed[2].find("class=\"bar-error\""), std::string::npos);
}

TEST_F(FiscalPrinter, PrintsItsReceiptsOnPaper) {
  // 2 x 12,50 + 1 x 3,99 = 28,99 paid with 30,00 leaves 1,01 change.
  for (const auto& step : {open(), item("2", "12,50"), item("1", "3,99"), begin_closing(), pay("30,00"), finish()}) {
    ASSERT_EQ(result(step), "1") << step.at(1);
  }
  const auto lines = roll("bematech-fiscal");
  expect_within_columns(lines);
  // The total line is 24 columns in double width; spaced turns it into the 47 characters the roll
  // shows.
  for (const std::string& line : {std::string("CPF/CNPJ consumidor: 12345678909"),
                                  std::string("001 7891234 Coffee 250g"), spread("    2 x 12,50  FF", "25,00"),
                                  spread("    1 x 3,99  FF", "3,99"), spaced(spread("TOTAL R$", "28,99", 24)),
                                  spread("Dinheiro", "30,00"), spread("TROCO R$", "1,01"), std::string("Thank you")}) {
    EXPECT_TRUE(has_line(lines, line)) << line;
  }
  EXPECT_EQ(lines.back(), kCutLine);
  const auto printed = pages("bematech-fiscal");
  ASSERT_EQ(printed.size(), 1U);
  EXPECT_NE(printed[0].find("<span class=\"b\">CUPOM FISCAL</span>"), std::string::npos);
  EXPECT_TRUE(printed[0].ends_with("</html>\n"));

  // A refused step prints nothing; the next receipt is a page of its own.
  const std::string before = paper("bematech-fiscal.txt");
  EXPECT_EQ(result(finish()), "-27");
  EXPECT_EQ(paper("bematech-fiscal.txt"), before);
  ASSERT_EQ(result(open()), "1");
  // Opening the next receipt starts page 2 at once.
  EXPECT_EQ(pages("bematech-fiscal").size(), 2U);
}

// The SAT device.

using SatDevice = VirtualDevice;

// Two items, 2 x 12,50 and 1 x 3,99, and one payment of 30,00; the device reports the total 28.99.
const std::string kSale =
    "<CFe><infCFe versaoDadosEnt=\"0.07\"><ide><CNPJ>16716114000172</CNPJ><numeroCaixa>001</numeroCaixa></ide>"
    "<emit><CNPJ>61099008000141</CNPJ></emit><dest><CPF>12345678909</CPF></dest>"
    "<det nItem=\"1\"><prod><cProd>7891234</cProd><xProd>Coffee</xProd><qCom>2.0000</qCom><vUnCom>12.50</vUnCom>"
    "</prod></det><det nItem=\"2\"><prod><cProd>1234</cProd><xProd>Milk</xProd><qCom>1.0000</qCom>"
    "<vUnCom>3.99</vUnCom></prod></det><total/><pgto><MP><cMP>01</cMP><vMP>30.00</vMP></MP></pgto></infCFe></CFe>";

// Device "12" answers in a single field whose text is pipe-separated; the session number comes
// back as the first piece.
std::vector<std::string> sat(const std::vector<std::string>& fields) {
  auto all = fields;
  all.insert(all.begin(), "12");
  return harness::split(call(all).at(0), "|");
}

// Checks a 44-digit key by modulus 11: weights 2 to 9 repeat from the 43rd digit leftwards, and
// the last digit must be 11 minus the remainder, with 10 and 11 taken as 0.
bool valid_key(const std::string& key) {
  if (key.size() != 44 || key.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int sum = 0;
  for (int i = 42, weight = 2; i >= 0; --i, weight = weight == 9 ? 2 : weight + 1) {
    sum += (key[static_cast<std::size_t>(i)] - '0') * weight;
  }
  // A remainder of 3 gives 8; remainders of 1 and 0 give 10 and 11, both taken as 0.
  const int digit = 11 - sum % 11;
  return key[43] - '0' == (digit >= 10 ? 0 : digit);
}

TEST_F(SatDevice, SellsAndAnswersInItsPipeSeparatedForm) {
  // ConsultarSAT takes no activation code; the reply echoes the session number first.
  EXPECT_EQ(sat({"ConsultarSAT", "111111"}), (std::vector<std::string>{"111111", "08000", "SAT em operacao", "", ""}));

  const auto sale = sat({"EnviarDadosVenda", "222222", kCode, kSale});
  ASSERT_EQ(sale.size(), 12U);
  EXPECT_EQ(sale[0], "222222");
  EXPECT_EQ(sale[1], "06000");
  EXPECT_EQ(sale[3], "Emitido com sucesso + conteudo notas.");
  // Field 6 is base64 and holds the issued XML, whose total is 25,00 + 3,99 = 28.99.
  EXPECT_NE(harness::base64_decode(sale[6]).find("<vCFe>28.99</vCFe>"), std::string::npos);
  EXPECT_EQ(sale[7].size(), 14U);  // YYYYMMDDhhmmss
  // Field 8 is "CFe" and the 44-digit key; offsets into it include the three-letter prefix, so
  // substr(9, 14) is key digits 6 to 19 and substr(34, 6) key digits 31 to 36.
  EXPECT_TRUE(sale[8].starts_with("CFe") && valid_key(sale[8].substr(3))) << sale[8];
  EXPECT_EQ(sale[8].substr(9, 14), "61099008000141");  // the emitter
  EXPECT_EQ(sale[8].substr(34, 6), "000001");          // the CF-e number
  EXPECT_EQ(sale[9], "28.99");
  EXPECT_EQ(sale[10], "12345678909");

  // The session's answer is kept: asked for, or sent again, it comes back.
  EXPECT_EQ(sat({"ConsultarNumeroSessao", "333333", kCode, "222222"}), sale);
  EXPECT_EQ(sat({"EnviarDadosVenda", "222222", kCode, kSale}), sale);
  // 11003 answers a session number the device never saw.
  EXPECT_EQ(sat({"ConsultarNumeroSessao", "444444", kCode, "999999"}).at(1), "11003");

  const auto next = sat({"EnviarDadosVenda", "555555", kCode, kSale});
  EXPECT_EQ(next.at(8).substr(34, 6), "000002");
  // Only the most recent sale may be cancelled, and only once.
  EXPECT_EQ(sat({"CancelarUltimaVenda", "666666", kCode, sale[8], "<CFeCanc/>"}).at(1), "07007");  // not the last
  EXPECT_EQ(sat({"CancelarUltimaVenda", "777777", kCode, next[8], "<CFeCanc/>"}).at(1), "07000");
  EXPECT_EQ(sat({"CancelarUltimaVenda", "888888", kCode, next[8], "<CFeCanc/>"}).at(1), "07007");  // once
}

TEST_F(SatDevice, AnswersItsLastSaleOrCancellationAsTheLastFiscalSession) {
  // Before any sale or cancellation there is no last fiscal session to give.
  EXPECT_EQ(sat({"ConsultarUltimaSessaoFiscal", "300001", kCode}).at(1), "19003");  // none yet
  const auto sale = sat({"EnviarDadosVenda", "300002", kCode, kSale});
  ASSERT_EQ(sale.at(1), "06000");
  // A status query in between does not take the sale's place as the last fiscal session.
  EXPECT_EQ(sat({"ConsultarSAT", "300003"}).at(1), "08000");  // no fiscal session
  // The EML_ export answers exactly as the plain one does here.
  EXPECT_EQ(sat({"EML_ConsultarUltimaSessaoFiscal", "300004", kCode}), sale);
  EXPECT_EQ(sat({"ConsultarUltimaSessaoFiscal", "300005", "87654321"}).at(1), "19001");

  const auto cancellation = sat({"CancelarUltimaVenda", "300006", kCode, sale.at(8), "<CFeCanc/>"});
  ASSERT_EQ(cancellation.at(1), "07000");
  EXPECT_EQ(sat({"ConsultarUltimaSessaoFiscal", "300007", kCode}), cancellation);
  // Further than the sessions kept by number.
  for (int session = 400000; session < 400110; ++session) {
    sat({"ConsultarSAT", std::to_string(session)});
  }
  EXPECT_EQ(sat({"ConsultarNumeroSessao", "300008", kCode, "300006"}).at(1), "11003");
  EXPECT_EQ(sat({"ConsultarUltimaSessaoFiscal", "300009", kCode}), cancellation);
}

TEST_F(SatDevice, ChecksTheActivationCode) {
  struct Case {
    std::vector<std::string> call;
    std::string code;
  };
  // Each export that checks the code refuses a wrong one with its own code ending in 001.
  const std::vector<Case> cases = {
      {{"EnviarDadosVenda", "100001", "87654321", kSale}, "06001"},
      {{"ConsultarStatusOperacional", "100002", "87654321"}, "10001"},
      {{"CancelarUltimaVenda", "100003", "87654321", "CFe1", "<CFeCanc/>"}, "07001"},
      {{"ExtrairLogs", "100004", ""}, "15001"},
      {{"BloquearSAT", "100005", "1234567"}, "16001"},
      {{"TrocarCodigoDeAtivacao", "100006", "87654321", "1", "abcdefgh", "abcdefgh"}, "18001"},
      {{"ConsultarUltimaSessaoFiscal", "100010", "87654321"}, "19001"},
  };
  for (const Case& c : cases) {
    const auto answer = sat(c.call);
    // Refusals too echo the session number.
    EXPECT_EQ(answer.at(0), c.call.at(1));
    EXPECT_EQ(answer.at(1), c.code) << c.call.at(0);
  }
  // Changes the code from kCode to "abcdefgh"; after that only the new code is accepted.
  EXPECT_EQ(sat({"TrocarCodigoDeAtivacao", "100007", kCode, "1", "abcdefgh", "abcdefgh"}).at(1), "18000");
  EXPECT_EQ(sat({"EnviarDadosVenda", "100008", kCode, kSale}).at(1), "06001");
  EXPECT_EQ(sat({"EnviarDadosVenda", "100009", "abcdefgh", kSale}).at(1), "06000");
}

TEST_F(SatDevice, RefusesAnInvalidSaleOrABlockedDevice) {
  // An empty infCFe and text that is not XML are both refused as an invalid sale.
  EXPECT_EQ(sat({"EnviarDadosVenda", "200001", kCode, "<CFe><infCFe></infCFe></CFe>"}).at(1), "06010");
  EXPECT_EQ(sat({"EnviarDadosVenda", "200002", kCode, "not a sale"}).at(1), "06010");
  EXPECT_EQ(sat({"BloquearSAT", "200003", kCode}).at(1), "16000");
  // While blocked, a valid sale is refused; unblocking lets the same sale through.
  EXPECT_EQ(sat({"EnviarDadosVenda", "200004", kCode, kSale}).at(1), "06004");
  EXPECT_EQ(sat({"DesbloquearSAT", "200005", kCode}).at(1), "17000");
  EXPECT_EQ(sat({"EnviarDadosVenda", "200006", kCode, kSale}).at(1), "06000");
}

// The CF-e number has six digits too: after 999999 comes 000001.
TEST_F(SatDevice, TurnsItsCfeNumberOverAfterSixDigits) {
  // Seeds the state with only the last CF-e number; the next sale wraps past 999999 to 000001.
  std::ofstream(state_, std::ios::binary) << "sat.sale_number=999999\n";
  EXPECT_EQ(sat({"EnviarDadosVenda", "300001", kCode, kSale}).at(8).substr(34, 6), "000001");
  EXPECT_EQ(sat({"EnviarDadosVenda", "300002", kCode, kSale}).at(8).substr(34, 6), "000002");
  std::ofstream(state_, std::ios::binary | std::ios::trunc) << "sat.sale_number=9223372036854775807\n";
  // A stored number no six-digit counter can hold gives the internal error 99999 instead of a
  // sale.
  EXPECT_EQ(sat({"EnviarDadosVenda", "300003", kCode, kSale}).at(1), "99999");
}

// The card-payment client.

using CardPayment = VirtualDevice;

std::vector<std::string> configure() {
  // Device "4"; the address, store and terminal are the values RejectsABadConfiguration varies.
  return {"4", "ConfiguraIntSiTefInterativo", "127.0.0.1", "00000000", "SE000001", "0"};
}
std::vector<std::string> start(const std::string& function = "3") {
  // Function "3" by default; other tests start "2" and "99". The value is 30,00 and the receipt
  // number 123, which the approval slip and the finishing call echo.
  return {"4", "IniciaFuncaoSiTefInterativo", function, "30,00", "123", "20240131", "101500", "ana", ""};
}
std::vector<std::string> step(const std::string& answer, const std::string& proceed = "0") {
  // The answer fills the step's buffer with the reply to the previous command; proceed is passed
  // last, and "-1" cancels the transaction.
  return {"4", "ContinuaFuncaoSiTefInterativo", "0", "0", "0", "0", answer, "20000", proceed};
}

TEST_F(CardPayment, ApprovesThroughItsStepsAndIsConfirmed) {
  ASSERT_EQ(result(configure()), "0");
  // 10000 means the transaction goes on and must be driven one step at a time.
  ASSERT_EQ(result(start()), "10000");
  // result, command, field type, min, max, buffer; the answer goes into the
  // next step's buffer.
  struct Expected {
    std::string command, field, buffer, answer;
  };
  // Each row's answer goes with the next step: "7" is no menu option, so the menu comes again; "2"
  // picks Parcelado; "0" confirms the value.
  const std::vector<Expected> steps = {
      {"1", "-1", "Insira ou passe o cartao", ""},
      {"21", "-1", "1:A vista;2:Parcelado;", "7"},  // not an option: asked again
      {"21", "-1", "1:A vista;2:Parcelado;", "2"},
      {"20", "-1", "Confirma o valor de R$ 30,00?", "0"},
      {"0", "135", "A00001", ""},
      {"0", "121", "VIA DO CLIENTE\nCARTAO VIRTUAL - Parcelado\nVALOR R$ 30,00\nAUTORIZACAO A00001\nCUPOM 123\n", ""},
      {"3", "-1", "Transacao aprovada", ""},
  };
  std::string answer;
  for (const Expected& expected : steps) {
    const auto reply = call(step(answer));
    // Eight reply fields; the return, the command, the field type and the buffer, at 0, 1, 2 and
    // 5, are checked.
    ASSERT_EQ(reply.size(), 8U);
    EXPECT_EQ(reply[0], "10000");
    EXPECT_EQ(reply[1], expected.command);
    EXPECT_EQ(reply[2], expected.field);
    EXPECT_EQ(reply[5], expected.buffer);
    answer = expected.answer;
  }
  // After the last command, one more step ends the transaction with 0.
  EXPECT_EQ(result(step("")), "0");
  const std::vector<std::string> pending = {"4", "ObtemQuantidadeTransacoesPendentes", "20240131", "123"};
  // The approved transaction stays pending until finished; confirming it with "1" echoes receipt,
  // date and time, and clears it.
  EXPECT_EQ(result(pending), "1");
  EXPECT_EQ(call({"4", "FinalizaTransacaoSiTefInterativo", "1", "123", "20240131", "101500"}),
            (std::vector<std::string>{"1", "123", "20240131", "101500"}));
  EXPECT_EQ(result(pending), "0");
}

TEST_F(CardPayment, RefusesStepsOutOfOrder) {
  // With nothing begun a step is refused, and nothing starts before the configuration.
  EXPECT_EQ(result(step("")), "-12");  // no transaction begun
  EXPECT_EQ(result(start()), "-1");    // not configured
  ASSERT_EQ(result(configure()), "0");
  EXPECT_EQ(result(start("99")), "-3");
  ASSERT_EQ(result(start("2")), "10000");
  EXPECT_EQ(result(start()), "-12");  // one runs already
  EXPECT_EQ(call(step("")).at(1), "1");
  // Debit skips the menu: after the card prompt comes the value confirmation at once.
  EXPECT_EQ(call(step("")).at(1), "20");  // debit: no menu
  // Answering "1" to the confirmation refuses the value and ends the transaction, so the next step
  // has nothing to continue.
  EXPECT_EQ(result(step("1")), "-2");     // "no" to the value
  EXPECT_EQ(result(step("")), "-12");
  ASSERT_EQ(result(start()), "10000");
  EXPECT_EQ(result(step("", "-1")), "-2");  // the operator cancels
}

TEST_F(CardPayment, RejectsABadConfiguration) {
  // Each bad field gets its own return: a blank address 1, a store code with letters 2, this
  // terminal name 3.
  for (const auto& [address, store, terminal, expected] :
       std::vector<std::tuple<std::string, std::string, std::string, std::string>>{
           {" ", "00000000", "SE000001", "1"},
           {"10.0.0.1", "12AB", "SE000001", "2"},
           {"10.0.0.1", "00000000", "TERMINAL9", "3"}}) {
    EXPECT_EQ(result({"4", "ConfiguraIntSiTefInterativo", address, store, terminal, "0"}), expected);
  }
}

// The state every device shares, from every process.

using SharedState = VirtualDevice;

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Four processes sell and take readings while a fifth, selling too, is
// killed again and again in the middle of its calls. Every sale still gets
// a CF-e number of its own, every reading takes exactly one COO, and the
// state goes on from where it stood.
TEST_F(SharedState, SurvivesAProcessKilledInTheMiddleOfItsCalls) {
  constexpr int kWriters = 4;
  constexpr int kSales = 100;  // each, and as many readings
  const auto writer = harness::program_path("virtual_device_writer");
  // Output files sit beside the state file and share its name stem, one per writer and one for
  // each killed process.
  const auto output = [&](const std::string& name) {
    return state_.parent_path() / (state_.stem().string() + "-" + name + ".out");
  };

  std::atomic<bool> done{false};
  int kills = 0;
  // Runs until the writers finish: each round starts a fresh selling process and kills it, so the
  // shared state is cut off again and again while the four writers use it.
  std::thread killer([&] {
    std::mt19937 random(20240131);
    for (int round = 0; !done; ++round) {
      const auto file = output("killed");
      std::filesystem::remove(file);
      // Each round's process gets its own session base, 1000 above the previous round's.
      harness::ChildProcess victim(writer, {file.string(), std::to_string(500000 + round * 1000), "0", "0"});
      // Killed once it sells, so that it dies somewhere inside its calls.
      while (!done && lines_of(file).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // A random wait of 0 to 20 ms spreads where the kill lands; the fixed seed makes the waits
      // repeat from run to run.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<>(0, 20)(random)));
      victim.kill();
      // A round that ends because the writers finished is not counted as a kill.
      kills += done ? 0 : 1;
    }
  });
  {
    std::vector<std::unique_ptr<harness::ChildProcess>> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.push_back(std::make_unique<harness::ChildProcess>(
          writer, std::vector<std::string>{output(std::to_string(i)).string(), std::to_string((i + 1) * 100000),
                                           std::to_string(kSales), "1"}));
    }
    for (auto& process : writers) {
      // Each writer must exit 0: a neighbour killed mid-call must not make its calls fail.
      EXPECT_EQ(process->wait(), 0);
    }
  }
  // Set only after every writer exited, so the killer stops with no writer left to disturb.
  done = true;
  killer.join();
  // Fewer than three kills would mean the interruption was barely exercised.
  EXPECT_GE(kills, 3) << "too few processes were killed while they sold";

  std::set<std::string> numbers;
  int sales = 0;
  int readings = 0;
  for (int i = 0; i < kWriters; ++i) {
    // Each writer line is either "sale " and a CF-e number or "reading"; anything else is reported
    // against that writer.
    for (const std::string& line : lines_of(output(std::to_string(i)))) {
      if (line.starts_with("sale ")) {
        numbers.insert(line.substr(5));
        ++sales;
      } else if (line == "reading") {
        ++readings;
      } else {
        ADD_FAILURE() << "writer " << i << ": " << line;
      }
    }
  }
  EXPECT_EQ(sales, kWriters * kSales);
  // The set merges duplicates, so its size equals the sale count only when every number is
  // distinct.
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(sales)) << "CF-e numbers given more than once";
  EXPECT_EQ(readings, kWriters * kSales);
  std::string coo = std::to_string(readings);
  // The COO starts at zero in this test's fresh state and each reading takes one, so 400 readings
  // give "000400".
  coo.insert(0, 6 - std::min<std::size_t>(coo.size(), 6), '0');
  EXPECT_EQ(call(query("Bematech_FI_NumeroCupom", 6)).at(1), coo) << "COO numbers lost";
  const auto next = sat({"EnviarDadosVenda", "77", kCode, kSale});
  ASSERT_EQ(next.size(), 12U) << next.at(1);
  ASSERT_FALSE(numbers.empty());
  // Both sides are six zero-padded digits, so comparing the strings orders them as numbers.
  EXPECT_GT(next[8].substr(34, 6), *numbers.rbegin()) << "the CF-e numbers began again";
}

// A state the devices cannot use gets each device's error at once, and the
// state stays as it was. Once it can be used again, the device goes on.
TEST_F(SharedState, AnswersTheDeviceErrorWhenTheStateCannotBeUsed) {
  namespace fs = std::filesystem;
  // A scratch folder beside the state holds the three paths the state cannot live at.
  const fs::path folder = state_.parent_path() / (state_.stem().string() + "-folder");
  const fs::path read_only = folder / "read-only.state";
  // A read-only file left by an earlier run would resist removal, so write permission is given
  // back first.
  if (fs::exists(read_only)) {
    fs::permissions(read_only, fs::perms::owner_write, fs::perm_options::add);
  }
  fs::remove_all(folder);
  fs::create_directories(folder / "a folder");
  // The read-only state holds a COO of 41; the write bits are then removed for everyone.
  std::ofstream(read_only, std::ios::binary) << "printer.coo=41\n";
  fs::permissions(read_only, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);

  struct Request {
    std::vector<std::string> fields;
    std::string answer;
  };
  // Each device answers its own error: the printer 0, device "12" its internal error 99999 with
  // the export named, the card client -100.
  const std::vector<Request> requests = {
      {open(), "0"},
      {query("Bematech_FI_NumeroCupom", 6), "0"},
      {{"12", "ConsultarSAT", "100"}, "0|99999|Erro interno do SAT virtual em ConsultarSAT||"},
      {{"12", "EnviarDadosVenda", "101", kCode, kSale}, "0|99999|Erro interno do SAT virtual em EnviarDadosVenda||"},
      {{"4", "ConfiguraIntSiTefInterativo", "127.0.0.1", "00000000", "SE000001", "0"}, "-100"},
  };
  // Three unusable places: a path in a folder that is missing, a folder where the file should be,
  // and a read-only file.
  for (const auto& [what, state] : std::vector<std::pair<std::string, fs::path>>{
           {"in a folder that does not exist", folder / "missing" / "virtual.state"},
           {"a folder", folder / "a folder"},
           {"a read-only file", read_only},
       }) {
    harness::set_environment("ORVELAPI_VIRTUAL_STATE", state.string());
    for (const Request& request : requests) {
      EXPECT_EQ(result(request.fields), request.answer) << what << ": " << request.fields.at(1);
    }
  }
  // None of the failed calls made the missing folder, wrote into the folder, or changed the
  // read-only file.
  EXPECT_FALSE(fs::exists(folder / "missing"));
  EXPECT_TRUE(fs::is_empty(folder / "a folder"));
  EXPECT_EQ(lines_of(read_only), std::vector<std::string>{"printer.coo=41"});

  // With write permission back, the open takes COO 42 after the stored 41: the device goes on from
  // the same state.
  fs::permissions(read_only, fs::perms::owner_write, fs::perm_options::add);
  EXPECT_EQ(result(open()), "1");
  EXPECT_EQ(call(query("Bematech_FI_NumeroCupom", 6)).at(1), "000042");
}

#if !defined(_WIN32)
// By default the state lives in a folder of the user's own in the temporary
// folder (Windows gives each user a temporary folder of its own). A folder
// of that name that others may change, or that is another user's, is not
// used.
TEST_F(SharedState, KeepsTheDefaultStateInAFolderOfTheUsersOwn) {
  namespace fs = std::filesystem;
  // A scratch folder that TMPDIR points to, so the default location is checked inside the test's
  // own files.
  const fs::path temporary = state_.parent_path() / (state_.stem().string() + "-tmp");
  const fs::path own = temporary / ("orvelapi-" + std::to_string(geteuid()));
  fs::remove_all(temporary);
  fs::create_directories(temporary);
  const char* before = std::getenv("TMPDIR");  // NOLINT(concurrency-mt-unsafe): no other thread runs
  // TMPDIR is saved here and restored at the end of the test.
  const std::optional<std::string> saved = before != nullptr ? std::optional<std::string>(before) : std::nullopt;
  // With no state path set the device falls back to orvelapi-<euid> under TMPDIR.
  harness::unset_environment("ORVELAPI_VIRTUAL_STATE");
  harness::set_environment("TMPDIR", temporary.string());

  fs::create_directory(own);
  // Mode 0777: a folder anyone may write to is refused and left untouched.
  fs::permissions(own, fs::perms::all);
  EXPECT_EQ(result(open()), "0") << "a folder others may change";
  if (geteuid() == 0) {
    fs::permissions(own, fs::perms::owner_all);
    // Only root can give the folder to uid and gid 1, making it another user's.
    ASSERT_EQ(chown(own.c_str(), 1, 1), 0);
    EXPECT_EQ(result(open()), "0") << "another user's folder";
  }
  EXPECT_TRUE(fs::is_empty(own));
  // Removed so that the device makes the folder itself.
  fs::remove(own);

  EXPECT_EQ(result(open()), "1");
  // The folder the device made is owner-only, 0700.
  EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_regular_file(own / "orvelapi-virtual-devices.state"));
  // The second open reaches the same state, whose receipt is still open, so it is refused.
  EXPECT_EQ(result(open()), "-27");  // the same device: its receipt is open

  if (saved) {
    harness::set_environment("TMPDIR", *saved);
  } else {
    harness::unset_environment("TMPDIR");
  }
}
#endif

// The Epson fiscal printer.

using EpsonPrinter = VirtualDevice;

std::vector<std::string> epson(std::vector<std::string> fields) {
  // Prefixes device "1"; the builders below pass its exports whole.
  fields.insert(fields.begin(), "1");
  return fields;
}
std::vector<std::string> epson_open() {
  return epson({"EPSON_Fiscal_Abrir_Cupom", "12345678909", "Ana Souza", "Rua A, 1", "", "0"});
}
// Quantity with 3 decimals, unit price with 2.
std::vector<std::string> epson_item(const std::string& quantity, const std::string& price) {
  // Quantity in thousandths and price in cents, as the decimals arguments 3 and 2 give: "2000" is
  // 2,000 and "1250" is 12,50.
  return epson({"EPSON_Fiscal_Vender_Item", "7891234", "Coffee 250g", quantity, "3", "UN", price, "2", "T01", "0"});
}
std::vector<std::string> epson_pay(const std::string& value) {
  return epson({"EPSON_Fiscal_Pagamento", "1", value, "2", "Dinheiro", ""});
}
std::vector<std::string> epson_close() {
  // 13 blanks of room for the total the close returns.
  return epson({"EPSON_Fiscal_Fechar_CupomEx", std::string(13, ' ')});
}
std::vector<std::string> epson_query(const std::string& name, std::size_t room) {
  return epson({name, std::string(room, ' ')});
}

TEST_F(EpsonPrinter, SellsAReceiptAndKeepsItsTotals) {
  // 2,000 x 12,50 = 25,00 and 1,000 x 3,99 = 3,99; the item discount "1000" with 2 decimals is
  // 10,00%, and 10% of 3,99 rounds to 0,40, leaving 28,59.
  for (const auto& step : {epson_open(), epson_item("2000", "1250"), epson_item("1000", "399"),
                           epson({"EPSON_Fiscal_Desconto_Acrescimo_Item", "1000", "2", "1", "1"})}) {
    ASSERT_EQ(result(step), "0") << step.at(1);
  }
  EXPECT_EQ(call(epson_query("EPSON_Fiscal_Obter_SubTotal", 13)), (std::vector<std::string>{"0", "0000000002859"}));
  // Receipt state 1 while items are sold, 2 once payments began.
  EXPECT_EQ(call(epson_query("EPSON_Obter_Estado_Cupom", 1)).at(1), "1");
  for (const auto& step : {epson_pay("2000"), epson_pay("1000"),
                           epson({"EPSON_Fiscal_Imprimir_Mensagem", "Obrigado", "", "", "", "", "", "", ""})}) {
    ASSERT_EQ(result(step), "0") << step.at(1);
  }
  EXPECT_EQ(call(epson_query("EPSON_Obter_Estado_Cupom", 1)).at(1), "2");
  // Closing returns the total, 28,59, in its 13 characters.
  EXPECT_EQ(call(epson_close()), (std::vector<std::string>{"0", "0000000002859"}));
  EXPECT_EQ(call(epson_query("EPSON_Obter_GT", 18)).at(1), "000000000000002859");
  // The 0,40 discount, kept in cents.
  EXPECT_EQ(call(epson_query("EPSON_Obter_Total_Descontos", 18)).at(1), "000000000000000040");
  EXPECT_EQ(call(epson_query("EPSON_Obter_Contadores", 18)).at(1), "000001000000000000");
  EXPECT_EQ(call(epson_query("EPSON_Obter_Estado_Impressora", 12)).at(1), "000000040000");

  const auto lines = roll("epson");
  expect_within_columns(lines);
  for (const std::string& line :
       {std::string("001 7891234 Coffee 250g"), spread("    2,000 UN x 12,500  T01", "25,00"),
        spread("    desconto item", "-0,40"), spaced(spread("TOTAL R$", "28,59", 24)), spread("Dinheiro", "20,00"),
        std::string("Obrigado"), spread("TROCO R$", "1,41"), kCutLine}) {
    EXPECT_TRUE(has_line(lines, line)) << line;
  }
  EXPECT_EQ(pages("epson").size(), 1U);
}

TEST_F(EpsonPrinter, RefusesStepsOutOfOrderWithItsStatus) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> before;
    std::vector<std::string> step;
    std::string code;
    std::string status;  // after the refusal
  };
  // In each status the last four digits repeat the refusal's code, and the digit before them is 1
  // with a receipt open and 3 once payment began.
  const std::vector<Case> cases = {
      {"an item without a receipt", {}, epson_item("1000", "100"), "3", "000000000003"},
      {"a second receipt", {epson_open()}, epson_open(), "3", "000000010003"},
      {"a payment without items", {epson_open()}, epson_pay("100"), "3", "000000010003"},
      {"closing before paying", {epson_open(), epson_item("1000", "100")}, epson_close(), "3", "000000010003"},
      {"a reading with a receipt open", {epson_open()}, epson({"EPSON_RelatorioFiscal_LeituraX"}), "3", "000000010003"},
      {"an item once payments began",
       {epson_open(), epson_item("1000", "1250"), epson_pay("1000")},
       epson_item("1000", "100"),
       "3",
       "000000030003"},
      {"an export it does not model", {}, epson({"EPSON_Config_Aliquota", "1800", "0"}), "4", "000000000004"},
      {"closing before it is paid in full",
       {epson_open(), epson_item("1000", "1250"), epson_pay("1000")},
       epson_close(),
       "3",
       "000000030003"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(state_);
    for (const auto& step : c.before) {
      ASSERT_EQ(result(step), "0") << c.what << ": " << step.at(1);
    }
    EXPECT_EQ(result(c.step), c.code) << c.what;
    EXPECT_EQ(call(epson_query("EPSON_Obter_Estado_Impressora", 12)).at(1), c.status) << c.what;
  }
  // Code 3 also reads back as text through the error-message export.
  EXPECT_EQ(call(epson({"EPSON_Obter_Mensagem_Erro", "3", std::string(60, ' ')})).at(1),
            "Comando invalido no estado atual do cupom");
  // After a refusal the receipt goes on where it stood: the last case's.
  ASSERT_EQ(result(epson_pay("250")), "0");
  EXPECT_EQ(call(epson_close()), (std::vector<std::string>{"0", "0000000001250"}));
}

TEST_F(EpsonPrinter, RejectsMalformedValues) {
  ASSERT_EQ(result(epson_open()), "0");
  for (const auto& step :
       {epson_item("1,5", "1250"), epson_item("1000", "0"), epson_item("", "1250"),
        epson({"EPSON_Fiscal_Vender_Item", "1", "Coffee", "1000", "4", "UN", "100", "2", "T01", "0"})}) {
    EXPECT_EQ(result(step), "2") << step.at(6);
  }
  ASSERT_EQ(result(epson_item("1000", "1250")), "0");
  // 15000 with two decimals is 150%, more than the item itself.
  EXPECT_EQ(result(epson({"EPSON_Fiscal_Desconto_Acrescimo_Item", "15000", "2", "1", "1"})), "2");  // 150 %
  EXPECT_EQ(result(epson({"EPSON_Fiscal_Pagamento", "21", "1250", "2", "Dinheiro", ""})), "2");
  // The status ends with the last code, 2, and the subtotal holds only the one accepted item.
  EXPECT_EQ(call(epson_query("EPSON_Obter_Estado_Impressora", 12)).at(1), "000000010002");
  EXPECT_EQ(call(epson_query("EPSON_Fiscal_Obter_SubTotal", 13)).at(1), "0000000001250");
}

TEST_F(EpsonPrinter, CancelsReceiptsAndReportsTheDay) {
  // Cancels the open receipt; a second cancel with nothing open is refused with 3.
  for (const auto& step : {epson_open(), epson_item("1000", "1250"), epson({"EPSON_Fiscal_Cancelar_Cupom"})}) {
    ASSERT_EQ(result(step), "0") << step.at(1);
  }
  EXPECT_EQ(result(epson({"EPSON_Fiscal_Cancelar_Cupom"})), "3");
  for (const auto& step : {epson_open(), epson_item("1000", "1250"), epson_pay("1250"), epson_close(),
                           epson({"EPSON_Fiscal_Cancelar_Cupom"}), epson_open(), epson_item("1000", "1250"),
                           epson_pay("1250"), epson_close(), epson({"EPSON_RelatorioFiscal_LeituraX"})}) {
    ASSERT_EQ(result(step), "0") << step.at(1);
  }
  EXPECT_EQ(result(epson({"EPSON_Fiscal_Cancelar_Cupom"})), "3");  // a reading came after the last receipt
  const auto reduction =
      call(epson({"EPSON_RelatorioFiscal_RZ", std::string(8, ' '), std::string(6, ' '), "0", "    "}));
  // Five reply fields: the return, an eight-digit field, and at the end "0001".
  ASSERT_EQ(reduction.size(), 5U);
  EXPECT_EQ(reduction[0], "0");
  EXPECT_EQ(reduction[1].find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(reduction[1].size(), 8U);
  EXPECT_EQ(reduction[4], "0001");
  EXPECT_EQ(call(epson({"EPSON_Obter_Venda_Bruta", std::string(18, ' '), std::string(18, ' ')})),
            (std::vector<std::string>{"0", std::string(18, '0'), "000000000000001250"}));
  // The two cancelled receipts of 12,50 add up to 25,00.
  EXPECT_EQ(call(epson_query("EPSON_Obter_Total_Cancelado", 18)).at(1), "000000000000002500");
  EXPECT_EQ(call(epson_query("EPSON_Obter_Contadores", 18)).at(1), "000006000100020001");
  const auto lines = roll("epson");
  EXPECT_TRUE(has_line(lines, std::string(10, ' ') + "CANCELAMENTO DE CUPOM FISCAL")) << paper("epson.txt");
  EXPECT_EQ(pages("epson").size(), 6U);  // two cancelled receipts, the cancellation, a receipt, X and Z
}

// The Daruma device.

using DarumaNfce = VirtualDevice;

std::vector<std::string> daruma(std::vector<std::string> fields) {
  // Prefixes device "6", used by the NFC-e and tagged-text tests alike.
  fields.insert(fields.begin(), "6");
  return fields;
}
std::vector<std::string> nfce_open() {
  return daruma({"aCFAbrir_NFCe_Daruma", "12345678909", "Ana Souza", "Rua A", "10", "Centro", "4106902", "Curitiba",
                 "PR", "80000000"});
}
std::vector<std::string> nfce_item(const std::string& quantity, const std::string& price,
                                   const std::string& discount = "") {
  // The item goes in as XML; quantity and price pass as given, so a dot or a comma may mark
  // decimals, and a discount adds vDesc.
  return daruma({"aCFVenderXml_NFCe_Daruma", "<prod><cProd>7891234</cProd><xProd>Café 250g</xProd><qCom>" + quantity +
                                                 "</qCom><uCom>UN</uCom><vUnCom>" + price + "</vUnCom>" +
                                                 (discount.empty() ? "" : "<vDesc>" + discount + "</vDesc>") +
                                                 "</prod>"});
}
std::vector<std::string> nfce_total(const std::string& kind = "", const std::string& value = "") {
  return daruma({"aCFTotalizar_NFCe_Daruma", kind, value});
}
std::vector<std::string> nfce_pay(const std::string& method, const std::string& value) {
  return daruma({"aCFEfetuarPagamento_NFCe_Daruma", method, value});
}
std::vector<std::string> nfce_close() {
  return daruma({"tCFEncerrarConfigMsg_NFCe_Daruma", "Obrigado pela preferencia", "Documento emitido por ME", ""});
}
std::vector<std::string> nfce_warning() {
  // The last warning: return, four-digit code and its text.
  return call(daruma({"rAvisoErro_NFCe_Daruma"}));
}

TEST_F(DarumaNfce, SellsAuthorisesAndPrintsTheDanfe) {
  // 25,00 plus 1,5 x 3,99 = 5,985, shown as 5,99, less its 0,60 item discount gives 30,39; a total
  // discount of 0,39 leaves 30,00, paid 20,00 + 10,00 with no change.
  for (const auto& step : {nfce_open(), nfce_item("2", "12.50"), nfce_item("1,5", "3,99", "0.60"),
                           nfce_total("D$", "0,39"), nfce_pay("Dinheiro", "20,00"), nfce_pay("Cartao", "10,00"),
                           daruma({"aCFValorLeiImposto_NFCe_Daruma", "4,12"}), nfce_close()}) {
    // On failure the warning's text is shown with the step.
    ASSERT_EQ(result(step), "1") << step.at(1) << ": " << nfce_warning().at(2);
  }
  EXPECT_EQ(nfce_warning(), (std::vector<std::string>{"1", "0000", "Sem erro"}));
  EXPECT_EQ(result(daruma({"rCFVerificarStatus_NFCe_Daruma"})), "0");

  const auto lines = roll("daruma");
  expect_within_columns(lines);
  for (const std::string& line :
       {std::string("001 7891234 Café 250g"), spread("    1,500 UN x 3,990", "5,99"), spread("    desconto", "-0,60"),
        spread("Valor total R$", "30,39"), spread("Desconto R$", "-0,39"), spread("Valor a pagar R$", "30,00"),
        spread("Cartao", "10,00"), spread("Troco R$", "0,00"), kCutLine}) {
    EXPECT_TRUE(has_line(lines, line)) << line;
  }
  const auto printed = pages("daruma");
  ASSERT_EQ(printed.size(), 1U);
  const std::string marker = "data-qr=\"https://nfce.virtual.example/qrcode?p=";
  const std::size_t at = printed[0].find(marker);
  ASSERT_NE(at, std::string::npos);
  // The 44 characters after the marker are the access key; pipe-separated fields follow it up to
  // the closing quote.
  const std::string key = printed[0].substr(at + marker.size(), 44);
  EXPECT_TRUE(valid_key(key)) << key;
  EXPECT_EQ(key.substr(0, 2), "35");
  EXPECT_EQ(key.substr(6, 14), "11222333000181");  // the emitter
  EXPECT_EQ(key.substr(20, 5), "65001");           // model 65, series 001
  EXPECT_EQ(key.substr(25, 9), "000000001");       // the number
  EXPECT_EQ(printed[0].substr(at + marker.size() + 44, 5), "|2|2\"");

  // Cancelled by its key with a justification, once.
  const std::vector<std::string> cancel = {"tCFCancelar_NFCe_Daruma", "", "", key, "", "Cliente desistiu da compra"};
  // A justification as short as "curta" is refused with 1008.
  EXPECT_EQ(result(daruma({"tCFCancelar_NFCe_Daruma", "", "", key, "", "curta"})), "-2");
  EXPECT_EQ(nfce_warning().at(1), "1008");
  EXPECT_EQ(result(daruma(cancel)), "1");
  // Cancelling the same key again is refused with 1007, the code for a note never authorised.
  EXPECT_EQ(result(daruma(cancel)), "-1");
  EXPECT_EQ(nfce_warning().at(1), "1007");
}

TEST_F(DarumaNfce, RefusesStepsOutOfOrderAndTellsWhy) {
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> before;
    std::vector<std::string> step;
    std::string result, code;
  };
  const std::vector<Case> cases = {
      {"an item with none open", {}, nfce_item("1", "1.00"), "-1", "1001"},
      {"a second NFC-e", {nfce_open()}, nfce_open(), "-1", "1001"},
      {"totalling no items", {nfce_open()}, nfce_total(), "-1", "1001"},
      {"paying before totalling", {nfce_open(), nfce_item("1", "1.00")}, nfce_pay("Dinheiro", "1,00"), "-1", "1001"},
      {"closing before it is paid",
       {nfce_open(), nfce_item("1", "5.00"), nfce_total(), nfce_pay("Dinheiro", "1,00")},
       nfce_close(),
       "-1",
       "1004"},
      {"an item without a price", {nfce_open()}, nfce_item("1", ""), "-2", "1005"},
      {"a discount beyond the total", {nfce_open(), nfce_item("1", "1.00")}, nfce_total("D$", "2,00"), "-2", "1006"},
      {"cancelling what was never authorised",
       {},
       daruma({"tCFCancelar_NFCe_Daruma", "1", "1", "", "", "Cliente desistiu da compra"}),
       "-1",
       "1007"},
      {"an export it does not model",
       {},
       daruma({"tCFInutilizar_NFCe_Daruma", "1", "2", "1", "Numeracao pulada por erro"}),
       "-1",
       "1010"},
  };
  // Each case starts from removed state, replays its setup, then checks both the return and the
  // warning code.
  for (const Case& c : cases) {
    std::filesystem::remove(state_);
    for (const auto& step : c.before) {
      ASSERT_EQ(result(step), "1") << c.what << ": " << step.at(1);
    }
    EXPECT_EQ(result(c.step), c.result) << c.what;
    EXPECT_EQ(nfce_warning().at(1), c.code) << c.what;
  }
  // The last case's NFC-e is still open and gets its payment.
  std::filesystem::remove(state_);
  // Rebuilds the partly paid case: 5,00 owed, 1,00 paid.
  for (const auto& step : {nfce_open(), nfce_item("1", "5.00"), nfce_total(), nfce_pay("Dinheiro", "1,00")}) {
    ASSERT_EQ(result(step), "1") << step.at(1);
  }
  EXPECT_EQ(result(daruma({"rCFVerificarStatus_NFCe_Daruma"})), "2");
  EXPECT_EQ(result(nfce_close()), "-1");
  // 5,00 - 1,00 = 4,00 is still owed.
  EXPECT_EQ(nfce_warning().at(2), "Pagamento insuficiente: faltam R$ 4,00");
  ASSERT_EQ(result(nfce_pay("Pix", "4,00")), "1");
  EXPECT_EQ(result(nfce_close()), "1");
  EXPECT_TRUE(roll("daruma").empty() == false);
}

using DarumaDual = VirtualDevice;

TEST_F(DarumaDual, PrintsTaggedTextAndKeepsSettings) {
  // One text with tags for centring, bold, double width, italic, a QR code with its module size
  // and a cut; the unknown <tag> prints as literal text.
  ASSERT_EQ(result(daruma({"iImprimirTexto_DUAL_DarumaFramework",
                           "<ce><b>RECIBO</b></ce>Valor: <e>10,00</e><l></l><i>fim</i>\n"
                           "<qrcode>https://example.test/dual<lmodulo>5</lmodulo></qrcode><tag>x</tag><gui></gui>",
                           "0"})),
            "1");
  ASSERT_EQ(result(daruma({"iImprimirTexto_DUAL_DarumaFramework", "abcdef", "3"})), "1");
  // RECIBO's 6 characters centred in 48 columns get 21 blanks before them; the double-width 10,00
  // prints spaced out. The second text, "abcdef" with "3", prints only "abc".
  EXPECT_EQ(roll("daruma"),
            (std::vector<std::string>{std::string(21, ' ') + "RECIBO", "Valor: 1 0 , 0 0", "fim", "[QR code]",
                                      "https://example.test/dual", "<tag>x</tag>", kCutLine, "abc"}));
  const auto printed = pages("daruma");
  ASSERT_EQ(printed.size(), 2U);
  for (const std::string& part : {std::string("<span class=\"b\">RECIBO</span>"), std::string("class=\"wide\""),
                                  std::string("<span class=\"i\">fim</span>"),
                                  std::string("data-qr=\"https://example.test/dual\" data-correction=\"M\" "
                                              "data-module=\"5\""),
                                  std::string("&lt;tag&gt;x&lt;/tag&gt;"), std::string("</html>\n")}) {
    EXPECT_NE(printed[0].find(part), std::string::npos) << part;
  }
  // The page after the cut has no closing tag until a later cut ends it.
  EXPECT_EQ(printed[1].find("</html>"), std::string::npos);  // not cut yet

  // Keys read back in any case: written as DUAL\PortaComunicacao, read as dual and
  // portacomunicacao.
  EXPECT_EQ(result(daruma({"regAlterarValor_Daruma", "DUAL\\PortaComunicacao", "COM3"})), "1");
  EXPECT_EQ(call(daruma({"regRetornaValorChave_DarumaFramework", "dual", "portacomunicacao", std::string(10, ' ')})),
            (std::vector<std::string>{"1", "COM3"}));
  EXPECT_EQ(result(daruma({"regAlterarValor_NFCe_Daruma", "Impressora", "DR800"})), "1");
  EXPECT_EQ(call(daruma({"regRetornarValor_NFCe_Daruma", "IMPRESSORA", std::string(10, ' ')})),
            (std::vector<std::string>{"1", "DR800"}));
  // A key never set returns -1 and leaves warning 1009.
  EXPECT_EQ(result(daruma({"regRetornarValor_NFCe_Daruma", "NuncaDefinida", std::string(10, ' ')})), "-1");
  EXPECT_EQ(nfce_warning().at(1), "1009");
}

// <ean13>, <ean8> and <code128> draw bars; a code that cannot be drawn
// prints why in its place, and the rest of the text prints.
TEST_F(DarumaDual, DrawsBarCodeTags) {
  // A 12-digit EAN-13 and a 7-digit EAN-8 get their check digits appended; the tag name matches in
  // capitals; the CODE 128 data loses its surrounding blanks.
  ASSERT_EQ(result(daruma({"iImprimirTexto_DUAL_DarumaFramework",
                           "antes<ean13>789123456789</ean13><EAN8>9638507</EAN8><code128> Ab-12 </code128>"
                           "<ean13>7891234567890</ean13>depois",
                           "0"})),
            "1");
  EXPECT_EQ(roll("daruma"),
            (std::vector<std::string>{
                "antes", "[EAN-13 bar code] 7891234567895", "[EAN-8 bar code] 96385074", "[CODE 128 bar code] Ab-12",
                "[EAN-13 bar code not printed: the check digit of 789123456789 is 5, not 0] 7891234567890", "depois"}));
  const std::string page = pages("daruma").at(0);
  for (const std::string label : {"EAN-13 7891234567895", "EAN-8 96385074", "CODE 128 Ab-12"}) {
    EXPECT_NE(page.find("aria-label=\"" + label + "\""), std::string::npos) << label;
  }
}

// The receipt printer.

using ReceiptPrinter = VirtualDevice;

std::vector<std::string> receipt(std::vector<std::string> fields) {
  // Prefixes device "11", the receipt printer.
  fields.insert(fields.begin(), "11");
  return fields;
}

// Holds "&", "<" and ">", so the page must escape it.
const std::string kQrPayload = "https://example.test/nfce?p=1|2&x=<y>";

TEST_F(ReceiptPrinter, PrintsTextCodesAndCutsDocuments) {
  // IniciaPorta opens the port, which the later calls need.
  for (const auto& step :
       {receipt({"IniciaPorta", "USB"}), receipt({"FormataTX", "Açaí bowl", "2", "0", "1", "1", "1"}),
        receipt({"BematechTX", "Hello\nworld\n"}), receipt({"ImprimeCodigoBarrasEAN13", "789123456789"}),
        receipt({"ImprimeCodigoQRCode", "1", "4", "0", "0", "0", kQrPayload}), receipt({"AcionaGuilhotina", "1"}),
        receipt({"FormataTX", "second", "1", "1", "0", "0", "0"})}) {
    ASSERT_EQ(result(step), "1") << step.at(1);
  }
  EXPECT_EQ(result(receipt({"Le_Status"})), "24");
  // FormataTX's text prints double width, each character followed by a blank, with "ç" and "í" as
  // one character each.
  EXPECT_EQ(roll("bematech-receipt"),
            (std::vector<std::string>{"A ç a í   b o w l", "Hello", "world", "[EAN-13 bar code] 7891234567895",
                                      "[QR code]", kQrPayload, kCutLine, "second"}));
  const auto printed = pages("bematech-receipt");
  ASSERT_EQ(printed.size(), 2U);
  for (const std::string& part :
       {std::string("<span class=\"b u\"><span class=\"wide\""), std::string("Açaí bowl"),
        std::string("data-qr=\"https://example.test/nfce?p=1|2&amp;x=&lt;y&gt;\" data-correction=\"M\""),
        std::string("<div class=\"bars\"><svg"), std::string("aria-label=\"EAN-13 7891234567895\""),
        std::string("<div>7891234567895</div><small>EAN-13</small>"), std::string("</html>\n")}) {
    EXPECT_NE(printed[0].find(part), std::string::npos) << part;
  }
  EXPECT_NE(printed[1].find("<span class=\"i c\">second</span>"), std::string::npos) << printed[1];
}

TEST_F(ReceiptPrinter, RefusesWithoutItsPortOrWithMalformedValues) {
  for (const auto& step :
       {receipt({"BematechTX", "lost"}), receipt({"Le_Status"}), receipt({"AcionaGuilhotina", "1"})}) {
    // Without an open port each call returns 0 and prints nothing.
    EXPECT_EQ(result(step), "0") << step.at(1);
  }
  ASSERT_EQ(result(receipt({"IniciaPorta", "COM1"})), "1");
  for (const auto& step :
       {receipt({"ImprimeCodigoBarrasEAN13", "7891234567890"}), receipt({"ImprimeCodigoBarrasUPCA", "123"}),
        receipt({"ImprimeCodigoBarrasCODE39", "lower case"}), receipt({"FormataTX", "x", "4", "0", "0", "0", "0"}),
        receipt({"ImprimeCodigoQRCode", "4", "4", "0", "0", "0", "x"}),
        receipt({"ImprimeCodigoQRCode", "1", "0", "0", "0", "0", "x"}),
        receipt({"ImprimeCodigoQRCode", "3", "4", "0", "0", "0", std::string(1274, 'x')})}) {
    EXPECT_EQ(result(step), "-2") << step.at(1) << " " << step.at(2);
  }
  EXPECT_EQ(result(receipt({"ImprimeBitmap", "logo.bmp"})), "-1");  // not modelled
  // A refused bar code leaves, in its place, why it was refused.
  EXPECT_EQ(roll("bematech-receipt"),
            (std::vector<std::string>{
                "[EAN-13 bar code not printed: the check digit of 789123456789 is 5, not 0] 7891234567890",
                "[UPC-A bar code not printed: UPC-A takes 11 digits, or 12 with the check digit, not 3] 123",
                "[CODE 39 bar code not printed: CODE 39 has no character 'l': it takes 0-9, A-Z, space and - . $ / + "
                "%] lower case"}));
  // Refused codes leave only their reasons: the page has no drawn bars.
  EXPECT_EQ(pages("bematech-receipt").at(0).find("<svg"), std::string::npos);
  ASSERT_EQ(result(receipt({"FechaPorta"})), "1");
  // Closing the port brings back the refusal with 0.
  EXPECT_EQ(result(receipt({"BematechTX", "lost"})), "0");
}

// Each drawn symbology as bars, whole pixels to a module; a code wider than
// the paper and data a symbology lacks are refused, the reason on the paper.
TEST_F(ReceiptPrinter, DrawsBarCodesAsBars) {
  ASSERT_EQ(result(receipt({"IniciaPorta", "USB"})), "1");
  struct Drawn {
    std::string name;
    std::string data;
    std::string label;  // the symbology and the text under the bars
  };
  // UPC-A with 11 digits and EAN-13 with 12 get their check digits appended; the others print as
  // given.
  const std::vector<Drawn> drawn = {{"EAN13", "400638133393", "EAN-13 4006381333931"},
                                    {"EAN8", "96385074", "EAN-8 96385074"},
                                    {"UPCA", "03600029145", "UPC-A 036000291452"},
                                    {"CODE39", "ORVELAPI-39", "CODE 39 ORVELAPI-39"},
                                    {"CODE128", "Ab-12", "CODE 128 Ab-12"},
                                    {"ITF", "00012345678905", "ITF 00012345678905"}};
  for (const Drawn& code : drawn) {
    ASSERT_EQ(result(receipt({"ImprimeCodigoBarras" + code.name, code.data})), "1") << code.name;
  }
  // 40 characters of CODE 128 would be wider than the paper; an odd ITF digit count and a byte
  // outside ASCII are refused too.
  EXPECT_EQ(result(receipt({"ImprimeCodigoBarrasCODE128", std::string(40, 'x')})), "-2");
  EXPECT_EQ(result(receipt({"ImprimeCodigoBarrasITF", "123"})), "-2");
  EXPECT_EQ(result(receipt({"ImprimeCodigoBarrasCODE128", "caf\xE9"})), "-2");
  ASSERT_EQ(result(receipt({"AcionaGuilhotina", "1"})), "1");
  const std::string page = pages("bematech-receipt").at(0);
  for (const Drawn& code : drawn) {
    EXPECT_NE(page.find("aria-label=\"" + code.label + "\"><rect"), std::string::npos) << code.label;
  }
  EXPECT_NE(page.find("CODE 128 bar code not printed: CODE 128 of 40 characters is wider than the paper"),
            std::string::npos);
  EXPECT_NE(page.find("ITF bar code not printed: ITF takes an even number of digits, not 3<br>data: 123"),
            std::string::npos);
  // The byte 0xE9 is read as Latin-1 and shown on the page as "é".
  EXPECT_NE(page.find("CODE 128 takes ASCII characters only, not byte 0xE9<br>data: café"), std::string::npos);
  // EAN-13's start guard, three modules of three pixels after an 11-module
  // margin: a bar, a space, a bar.
  EXPECT_NE(page.find("d=\"M33 0h3v60h-3zM39 0h3v60h-3z"), std::string::npos);
}

// The paper itself.

using Paper = VirtualDevice;

TEST_F(Paper, WrapsLinesEscapesMarkupAndReadsLatin1) {
  std::string words;
  // Thirty words of 5 or 6 characters, each with a trailing blank, far too long for one 48-column
  // line.
  for (int i = 0; i < 30; ++i) {
    words += "word" + std::to_string(i) + " ";
  }
  for (const auto& step : {receipt({"IniciaPorta", "USB"}), receipt({"BematechTX", words}),
                           receipt({"BematechTX", "Ma\xe7\xe3 \xe0 vista"}),
                           receipt({"BematechTX", "<script>alert(1)</script> & \"q\""})}) {
    ASSERT_EQ(result(step), "1") << step.at(1);
  }
  const auto lines = roll("bematech-receipt");
  expect_within_columns(lines);
  ASSERT_GE(lines.size(), 5U);
  std::string rejoined;
  // All lines but the last two come from the words; rejoined with one blank each they must equal
  // the input, trailing blank included.
  for (std::size_t i = 0; i + 2 < lines.size(); ++i) {
    EXPECT_FALSE(lines[i].starts_with(" ")) << lines[i];
    rejoined += lines[i] + " ";
  }
  EXPECT_EQ(rejoined, words);  // broken at blanks only
  // The Latin-1 bytes come out as UTF-8 on the roll.
  EXPECT_EQ(lines[lines.size() - 2], "Maçã à vista");
  const std::string page = pages("bematech-receipt").at(0);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; &quot;q&quot;"), std::string::npos);
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
}

TEST_F(Paper, ThatCannotBeWrittenIsADeviceErrorAndChangesNothing) {
  {
    // A plain file at the paper folder's path makes every print fail.
    std::ofstream blocker(paper_);  // a file where the folder should be
  }
  // Opening the port prints nothing, so it still succeeds.
  EXPECT_EQ(result(receipt({"IniciaPorta", "USB"})), "1");
  EXPECT_EQ(result(receipt({"BematechTX", "text"})), "0");
  EXPECT_EQ(result(open()), "0");
  // Flags 0: the refused open left no receipt open.
  EXPECT_EQ(call({"2", "Bematech_FI_FlagsFiscais", "0"}), (std::vector<std::string>{"1", "0"}));
  // Device "1" returns 1 here instead of its success 0, and its receipt state stays 0.
  EXPECT_EQ(result(epson_open()), "1");
  EXPECT_EQ(call(epson_query("EPSON_Obter_Estado_Cupom", 1)).at(1), "0");
  EXPECT_EQ(result(daruma({"iImprimirTexto_DUAL_DarumaFramework", "text", "0"})), "0");
  std::filesystem::remove(paper_);
}

#if !defined(_WIN32)
// What another user plants in a folder shared with this one: links to this
// user's files, where the log, the paper and the state would be made, and
// folders of its own that anyone may write to. The other user is nobody,
// through setpriv, which needs root.
class PlantedFiles : public VirtualDevice {
 protected:
  PlantedFiles() {
    namespace fs = std::filesystem;
    // Under /tmp, not in the build tree: the other user must reach it, and a
    // build tree may lie in a folder only its owner may enter.
    root_ = fs::path("/tmp") / (state_.stem().string() + "-planted-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "shared");
    // Mode 1777: anyone may create entries, but only their owners may remove them.
    fs::permissions(root_ / "shared", fs::perms::all | fs::perms::sticky_bit);  // as /tmp is
    std::ofstream(victim(), std::ios::binary) << "precious\n";
  }
  ~PlantedFiles() override {
    std::error_code ignored;
    // The error_code overload keeps the removal from throwing out of the destructor.
    std::filesystem::remove_all(root_, ignored);
    harness::unset_environment("ORVELAPI_LOG");
    // Puts back each variable unset_for_the_test removed, or unsets it if it had no value.
    for (const auto& [name, value] : saved_) {
      if (value) {
        harness::set_environment(name.c_str(), *value);
      } else {
        harness::unset_environment(name.c_str());
      }
    }
  }

  // The command run as nobody; its exit status.
  static int as_nobody(const std::vector<std::string>& command) {
    // setpriv switches real and effective uid and gid to nobody and nogroup and drops
    // supplementary groups before running the command.
    std::vector<std::string> arguments = {"--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    arguments.insert(arguments.end(), command.begin(), command.end());
    harness::ChildProcess child("/usr/bin/setpriv", arguments);
    return child.wait();
  }
  // Both root and setpriv are needed; the tests that plant files as nobody skip without them.
  static bool can_act_as_another_user() { return geteuid() == 0 && std::filesystem::exists("/usr/bin/setpriv"); }

  void unset_for_the_test(const char* name) {
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): no other thread runs
    // Recorded before unsetting, so the destructor can restore the variable.
    saved_.emplace_back(name, value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    harness::unset_environment(name);
  }

  std::filesystem::path shared() const { return root_ / "shared"; }
  std::filesystem::path victim() const { return root_ / "victim.txt"; }
  // The whole of the file the links point to.
  std::string victim_text() const {
    std::ifstream in(victim(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The log, the paper roll and the state, each named where nobody planted a
// link to this user's file: the call goes on (the log) or answers the
// device's error, and the file the link points to stays as it was.
TEST_F(PlantedFiles, LinksThatAnotherUserPlantedAreNotFollowed) {
  if (!can_act_as_another_user()) {
    GTEST_SKIP() << "acting as another user needs root and setpriv";
  }
  struct Case {
    std::string what;
    std::string planted;  // the link's name in the shared folder
    std::string setting;
    std::string value;  // empty: the link itself
    std::string answer;
  };
  // The log goes on with "1"; paper and state refuse with 0. For the paper the setting is the
  // shared folder, where the link takes the roll's name.
  const std::vector<Case> cases = {
      {"the log", "orvelapi.log", "ORVELAPI_LOG", "", "1"},
      {"the paper roll", "bematech-receipt.txt", "ORVELAPI_VIRTUAL_PAPER", shared().string(), "0"},
      {"the state", "virtual.state", "ORVELAPI_VIRTUAL_STATE", "", "0"},
  };
  ASSERT_EQ(result(receipt({"IniciaPorta", "USB"})), "1");
  for (const Case& c : cases) {
    const std::filesystem::path link = shared() / c.planted;
    std::filesystem::remove(link);
    // The link belongs to nobody and lies in the sticky shared folder.
    ASSERT_EQ(as_nobody({"/bin/ln", "-s", victim().string(), link.string()}), 0) << c.what;
    harness::set_environment(c.setting.c_str(), c.value.empty() ? link.string() : c.value);
    EXPECT_EQ(result(receipt({"BematechTX", "printed through a planted link"})), c.answer) << c.what;
    EXPECT_EQ(victim_text(), "precious\n") << c.what;
    // The link must be neither followed nor replaced.
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.what;
    // Restores this test's settings before the next case.
    harness::set_environment("ORVELAPI_VIRTUAL_STATE", state_.string());
    harness::set_environment("ORVELAPI_VIRTUAL_PAPER", paper_.string());
    harness::unset_environment("ORVELAPI_LOG");
  }
  // A link the user made is the user's choice, and is followed.
  const std::filesystem::path own_link = shared() / "own.log";
  // A link this user made, to a file not yet there; logging creates the target through it.
  std::filesystem::create_symlink(root_ / "own-target.log", own_link);
  harness::set_environment("ORVELAPI_LOG", own_link.string());
  EXPECT_EQ(result(receipt({"BematechTX", "logged"})), "1");
  EXPECT_FALSE(lines_of(root_ / "own-target.log").empty());
}

// A folder that another user owns and anyone may write to is not used for
// the log, the paper or the state.
TEST_F(PlantedFiles, AFolderOfAnotherUserThatAnyoneMayWriteToIsNotUsed) {
  if (!can_act_as_another_user()) {
    GTEST_SKIP() << "acting as another user needs root and setpriv";
  }
  const std::filesystem::path theirs = shared() / "theirs";
  // nobody makes a folder that anyone may write to.
  ASSERT_EQ(as_nobody({"/bin/mkdir", "-m", "0777", theirs.string()}), 0);
  ASSERT_EQ(result(receipt({"IniciaPorta", "USB"})), "1");
  harness::set_environment("ORVELAPI_LOG", (theirs / "orvelapi.log").string());
  harness::set_environment("ORVELAPI_VIRTUAL_PAPER", theirs.string());
  EXPECT_EQ(result(receipt({"BematechTX", "text"})), "0");
  harness::set_environment("ORVELAPI_VIRTUAL_PAPER", paper_.string());
  harness::set_environment("ORVELAPI_VIRTUAL_STATE", (theirs / "virtual.state").string());
  EXPECT_EQ(result(open()), "0");
  // Nothing was written into the other user's folder.
  EXPECT_TRUE(std::filesystem::is_empty(theirs));
}

// Without a home folder the paper goes to a folder of the user's own
// inside the private state folder, not to a folder of the shared temporary
// folder where another user may have made orvelapi-paper first.
TEST_F(PlantedFiles, TheDefaultPaperFolderIsTheUsersOwn) {
  if (!can_act_as_another_user()) {
    GTEST_SKIP() << "acting as another user needs root and setpriv";
  }
  // With no paper setting, no home and no profile, the default paper location is the one used.
  for (const char* name : {"ORVELAPI_VIRTUAL_PAPER", "HOME", "USERPROFILE", "TMPDIR"}) {
    unset_for_the_test(name);
  }
  harness::set_environment("TMPDIR", shared().string());
  // nobody makes orvelapi-paper first and plants a link where the roll would go.
  ASSERT_EQ(as_nobody({"/bin/mkdir", "-m", "0777", (shared() / "orvelapi-paper").string()}), 0);
  ASSERT_EQ(
      as_nobody({"/bin/ln", "-s", victim().string(), (shared() / "orvelapi-paper" / "bematech-receipt.txt").string()}),
      0);
  ASSERT_EQ(result(receipt({"IniciaPorta", "USB"})), "1");
  EXPECT_EQ(result(receipt({"BematechTX", "on the user's own paper"})), "1");
  EXPECT_EQ(victim_text(), "precious\n");
  // The roll goes into orvelapi-<euid>/orvelapi-paper under TMPDIR.
  const std::filesystem::path own = shared() / ("orvelapi-" + std::to_string(geteuid())) / "orvelapi-paper";
  EXPECT_EQ(lines_of(own / "bematech-receipt.txt"), std::vector<std::string>{"on the user's own paper"});
}

// Logs hold CPF numbers and sale XML: what the bridge and the devices make
// is the user's alone.
TEST_F(PlantedFiles, NewFilesAreTheUsersAlone) {
  namespace fs = std::filesystem;
  const fs::path log = root_ / "orvelapi.log";
  harness::set_environment("ORVELAPI_LOG", log.string());
  ASSERT_EQ(result(receipt({"IniciaPorta", "USB"})), "1");
  ASSERT_EQ(result(receipt({"BematechTX", "text"})), "1");
  fs::path lock = state_;
  // The lock file's path is the state path plus ".lock".
  lock += ".lock";
  for (const fs::path& file :
       {log, state_, lock, paper_ / "bematech-receipt.txt", paper_ / "bematech-receipt-000001.html"}) {
    ASSERT_TRUE(fs::exists(file)) << file;
    // Each file the bridge or a device made must be 0600, owner read and write only.
    EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write) << file;
  }
}
#endif

}  // namespace
