// A virtual fiscal printer for library "2" (BemaFI64.DLL, and BemaMFD2.DLL
// for its one export there). It keeps one receipt at a time: opened, items
// sold, closing begun, payments taken, closed; it refuses a step out of that
// order as the printer does, with result -27 and the reason in its status
// bytes (read back by Bematech_FI_RetornoImpressoraMFD). It numbers its
// documents (COO), keeps the grand total and the day's gross sales, and
// answers its counters and identity into the caller's buffers. What it
// prints (receipts, cancellations, readings, Code 128 and ITF bar codes)
// goes onto its paper roll, bematech-fiscal.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "device.hpp"
#include "paper.hpp"

namespace virtual_device {
namespace {

// Results, as the printer's library gives them.
constexpr std::int32_t kDone = 1;
constexpr std::int32_t kCommunicationError = 0;
constexpr std::int32_t kInvalidParameter = -2;
constexpr std::int32_t kStatusNotOk = -27;  // the printer refused: see the status bytes

// Status bytes.
constexpr std::int32_t kAck = 6;
constexpr std::int32_t kSt1NoSuchCommand = 4;
constexpr std::int32_t kSt1ReceiptOpen = 2;
constexpr std::int32_t kSt2NotExecuted = 1;

constexpr std::string_view kSerialNumber = "VIRTUAL0000000000001";

// Where the receipt stands.
constexpr std::string_view kIdle = "idle";        // no receipt open
constexpr std::string_view kSelling = "selling";  // open, taking items
constexpr std::string_view kPaying = "paying";    // closing begun, taking payments

constexpr int kColumns = 48;

class Printer {
 public:
  Printer() : state_("printer."), paper_(state_, "bematech-fiscal", kColumns) {}

  Paper& paper() { return paper_; }

  std::string receipt() const { return state_.text("receipt", kIdle); }
  void set_receipt(std::string_view value) { state_.set("receipt", value); }

  // Each item's value in cents; a cancelled one is kept as "x<cents>".
  std::vector<std::string> items() const {
    std::vector<std::string> list;
    const std::string text = state_.text("items");
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t comma = std::min(text.find(',', start), text.size());
      list.push_back(text.substr(start, comma - start));
      start = comma + 1;
    }
    return list;
  }
  void set_items(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& item : list) {
      text.append(text.empty() ? "" : ",").append(item);
    }
    state_.set("items", text);
  }
  std::int64_t subtotal() const {
    std::int64_t sum = 0;
    for (const std::string& item : items()) {
      sum += item.starts_with("x") ? 0 : std::stoll(item);
    }
    return sum;
  }
  std::int64_t live_items() const {
    std::int64_t count = 0;
    for (const std::string& item : items()) {
      count += item.starts_with("x") ? 0 : 1;
    }
    return count;
  }
  std::int64_t due() const { return subtotal() + state_.number("adjustment"); }

  std::int64_t number(std::string_view key) const { return state_.number(key); }
  void add(std::string_view key, std::int64_t amount) { state_.set(key, state_.number(key) + amount); }
  void set(std::string_view key, std::int64_t value) { state_.set(key, value); }

  std::int32_t done() { return status(0, 0), kDone; }
  std::int32_t refuse(std::int32_t st1, std::int32_t st2) { return status(st1, st2), kStatusNotOk; }
  // Out of order: the open receipt, when there is one, is the reason.
  std::int32_t out_of_order() { return refuse(receipt() == kIdle ? 0 : kSt1ReceiptOpen, kSt2NotExecuted); }

  void read_status(std::int32_t* ack, std::int32_t* st1, std::int32_t* st2, std::int32_t* st3) const {
    const auto store = [](std::int32_t* target, std::int64_t value) {
      if (target != nullptr) {
        *target = static_cast<std::int32_t>(value);
      }
    };
    store(ack, state_.number("ack", kAck));
    store(st1, state_.number("st1"));
    store(st2, state_.number("st2"));
    store(st3, state_.number("st3"));
  }

  // Opens the next document: every receipt, reading and cancellation takes a
  // number. The COO has six digits, and turns over from 999999 to 000001.
  std::int64_t next_coo() const { return next_number(number("coo"), 6); }
  void next_document() { set("coo", next_coo()); }

  void start_receipt() {
    next_document();
    set_receipt(kSelling);
    state_.set("items", "");
    set("adjustment", 0);
    set("paid", 0);
  }

  void close_receipt() {
    const std::int64_t total = due();
    add("grand_total", total);
    add("gross_sales", total);
    set("last_total", total);
    set("last_cancellable", 1);
    set_receipt(kIdle);
  }

 private:
  void status(std::int32_t st1, std::int32_t st2) {
    state_.set("ack", kAck);
    state_.set("st1", st1);
    state_.set("st2", st2);
    state_.set("st3", 0);
  }

  State state_;
  Paper paper_;
};

// The lines every document of the printer begins with: the store, the
// date and time and the document's number.
void print_heading(Paper& paper, std::int64_t document) {
  paper.print("VIRTUAL STORE LTDA", {.bold = true, .align = Look::Align::center});
  paper.print("Rua do Comercio, 100 - Sao Paulo - SP", {.align = Look::Align::center});
  paper.print("CNPJ 00.000.000/0001-91   IE ISENTO");
  paper.rule();
  paper.print_spread(Clock::now().format("d/m/Y H:M:S"), "COO:" + zero_padded(document, 6));
}

// The printer's identity at the foot of every document.
void print_foot(Paper& paper) {
  paper.rule();
  paper.print_spread("VIRTUAL FISCAL PRINTER", "ECF:0001 LJ:01");
  paper.print_spread("FAB:" + std::string(kSerialNumber), "BR");
  paper.cut();
}

// The receipt's subtotal, its surcharge or discount and its total.
void print_total(Paper& paper, std::int64_t subtotal, std::int64_t adjustment) {
  paper.rule();
  if (adjustment != 0) {
    paper.print_spread("SUBTOTAL R$", money_text(subtotal));
    paper.print_spread(adjustment < 0 ? "desconto" : "acrescimo", money_text(adjustment));
  }
  paper.print_spread("TOTAL R$", money_text(subtotal + adjustment), {.bold = true, .wide = true});
}

// The change, the closing message and the foot.
void print_closing(Paper& paper, std::int64_t change, std::string_view message) {
  paper.print_spread("TROCO R$", money_text(change));
  if (!message.empty()) {
    paper.rule();
    paper.print(message);
  }
  print_foot(paper);
}

// An amount of money: two decimals, ',' or '.' before them.
std::optional<std::int64_t> money(const char* text) {
  return parse_decimal(text_of(text), 2, 12);
}

// "A"/"D" with "%" or "$" and a value: the adjustment in cents, positive for
// a surcharge, of `base`.
std::optional<std::int64_t> adjustment(std::string_view kind, std::string_view type, const char* value,
                                       std::int64_t base) {
  if (text_of(value).find_first_not_of(' ') == std::string_view::npos) {
    return 0;
  }
  const auto amount = money(value);
  if (!amount || (type != "%" && type != "$")) {
    return std::nullopt;
  }
  const std::int64_t cents = type == "%" ? (base * *amount + 5000) / 10000 : *amount;
  if (kind == "A" || kind == "a") {
    return cents;
  }
  if (kind == "D" || kind == "d") {
    return -cents;
  }
  return std::nullopt;
}

}  // namespace

// Fallbacks: an export the printer does not model is a command it does not
// know; a device that cannot run is a printer that does not answer.
std::int32_t fallback(std::type_identity<std::int32_t> /*result*/, std::string_view /*name*/, Fallback why) {
  if (why == Fallback::failed) {
    return kCommunicationError;
  }
  try {
    return Printer().refuse(kSt1NoSuchCommand, 0);
  } catch (...) {
    return kCommunicationError;
  }
}

std::int32_t handle(Export<"Bematech_FI_AbrePortaSerial"> /*export*/) {
  return Printer().done();
}

std::int32_t handle(Export<"Bematech_FI_FechaPortaSerial"> /*export*/) {
  return Printer().done();
}

std::int32_t handle(Export<"Bematech_FI_AbreCupomMFD"> /*export*/, char* cpf_cnpj, char* name, char* address) {
  Printer printer;
  if (printer.receipt() != kIdle) {
    return printer.out_of_order();
  }
  Paper& paper = printer.paper();
  print_heading(paper, printer.next_coo());
  for (const auto& [label, value] :
       {std::pair{"CPF/CNPJ consumidor: ", cpf_cnpj}, std::pair{"Nome: ", name}, std::pair{"Endereco: ", address}}) {
    if (!text_of(value).empty()) {
      paper.print(label + std::string(text_of(value)));
    }
  }
  paper.rule();
  paper.print("CUPOM FISCAL", {.bold = true, .align = Look::Align::center});
  paper.print("ITEM CODIGO DESCRICAO");
  paper.print_spread("QTD. x VL UNIT (R$)  ST", "VL ITEM (R$)");
  paper.rule();
  printer.start_receipt();
  return printer.done();
}

// Code, description, tax code, "I" (whole) or "F" (fractional) quantity, the
// quantity, the unit value's decimals (2 or 3), the unit value, "%" or "$"
// discount and its value.
std::int32_t handle(Export<"Bematech_FI_VendeItem"> /*export*/, char* code, char* description, char* tax,
                    char* quantity_type, char* quantity, std::int32_t decimals, char* unit_value, char* discount_type,
                    char* discount) {
  Printer printer;
  if (printer.receipt() != kSelling) {
    return printer.out_of_order();
  }
  const std::string_view kind = text_of(quantity_type);
  const auto thousandths = parse_decimal(text_of(quantity), kind == "F" || kind == "f" ? 3 : 0, 7);
  const auto unit = parse_decimal(text_of(unit_value), decimals, 9);
  if (text_of(code).empty() || text_of(description).empty() || text_of(tax).empty() ||
      (kind != "I" && kind != "i" && kind != "F" && kind != "f") || (decimals != 2 && decimals != 3) || !thousandths ||
      *thousandths == 0 || !unit || *unit == 0) {
    return kInvalidParameter;
  }
  const std::int64_t quantity_scale = kind == "F" || kind == "f" ? 1000 : 1;
  const std::int64_t unit_scale = decimals == 2 ? 1 : 10;  // to cents
  const std::int64_t divisor = quantity_scale * unit_scale;
  const std::int64_t gross = (*thousandths * *unit + divisor / 2) / divisor;
  const auto off = adjustment("D", text_of(discount_type), discount, gross);
  if (!off || -*off > gross) {
    return kInvalidParameter;
  }
  auto items = printer.items();
  Paper& paper = printer.paper();
  paper.print(zero_padded(static_cast<std::int64_t>(items.size()) + 1, 3) + " " + std::string(text_of(code)) + " " +
              std::string(text_of(description)));
  paper.print_spread("    " + format_decimal(*thousandths, quantity_scale == 1 ? 0 : 3, ',') + " x " +
                         format_decimal(*unit, decimals, ',') + "  " + std::string(text_of(tax)),
                     money_text(gross));
  if (*off != 0) {
    paper.print_spread("    desconto", money_text(*off));
  }
  items.push_back(std::to_string(gross + *off));
  printer.set_items(items);
  return printer.done();
}

std::int32_t handle(Export<"Bematech_FI_CancelaItemGenerico"> /*export*/, char* item) {
  Printer printer;
  if (printer.receipt() != kSelling) {
    return printer.out_of_order();
  }
  auto items = printer.items();
  const auto number = parse_decimal(text_of(item), 0, 4);
  if (!number || *number < 1 || *number > static_cast<std::int64_t>(items.size()) ||
      items[static_cast<std::size_t>(*number - 1)].starts_with("x")) {
    return kInvalidParameter;
  }
  printer.paper().print_spread("cancelamento item " + zero_padded(*number, 3),
                               money_text(-std::stoll(items[static_cast<std::size_t>(*number - 1)])));
  items[static_cast<std::size_t>(*number - 1)].insert(0, "x");
  printer.set_items(items);
  return printer.done();
}

// "A", "D" (or "X" for both) with "%" or "$", the surcharge and the discount.
std::int32_t handle(Export<"Bematech_FI_IniciaFechamentoCupomMFD"> /*export*/, char* kind, char* type, char* surcharge,
                    char* discount) {
  Printer printer;
  if (printer.receipt() != kSelling || printer.live_items() == 0) {
    return printer.out_of_order();
  }
  const std::string_view which = text_of(kind);
  const std::int64_t base = printer.subtotal();
  const auto up = adjustment("A", text_of(type), which == "D" || which == "d" ? nullptr : surcharge, base);
  const auto down = adjustment("D", text_of(type), which == "A" || which == "a" ? nullptr : discount, base);
  if (!up || !down || base + *up + *down < 0) {
    return kInvalidParameter;
  }
  print_total(printer.paper(), base, *up + *down);
  printer.set("adjustment", *up + *down);
  printer.set_receipt(kPaying);
  return printer.done();
}

std::int32_t handle(Export<"Bematech_FI_EfetuaFormaPagamentoMFD"> /*export*/, char* method, char* value,
                    char* /*instalments*/, char* /*description*/) {
  Printer printer;
  if (printer.receipt() != kPaying) {
    return printer.out_of_order();
  }
  const auto amount = money(value);
  if (text_of(method).empty() || !amount || *amount == 0) {
    return kInvalidParameter;
  }
  printer.paper().print_spread(std::string(text_of(method)), money_text(*amount));
  printer.add("paid", *amount);
  return printer.done();
}

std::int32_t handle(Export<"Bematech_FI_TerminaFechamentoCupom"> /*export*/, char* message) {
  Printer printer;
  if (printer.receipt() != kPaying || printer.number("paid") < printer.due()) {
    return printer.out_of_order();
  }
  print_closing(printer.paper(), printer.number("paid") - printer.due(), text_of(message));
  printer.close_receipt();
  return printer.done();
}

// The whole closing in one command: payment method, "A"/"D", "%"/"$", the
// adjustment, the amount paid and the closing message.
std::int32_t handle(Export<"Bematech_FI_FechaCupom"> /*export*/, char* method, char* kind, char* type, char* value,
                    char* paid, char* message) {
  Printer printer;
  if (printer.receipt() != kSelling || printer.live_items() == 0) {
    return printer.out_of_order();
  }
  const auto adjusted = adjustment(text_of(kind), text_of(type), value, printer.subtotal());
  const auto amount = money(paid);
  if (text_of(method).empty() || !adjusted || !amount || printer.subtotal() + *adjusted < 0) {
    return kInvalidParameter;
  }
  if (*amount < printer.subtotal() + *adjusted) {
    return printer.refuse(0, kSt2NotExecuted);
  }
  Paper& paper = printer.paper();
  print_total(paper, printer.subtotal(), *adjusted);
  paper.print_spread(std::string(text_of(method)), money_text(*amount));
  print_closing(paper, *amount - (printer.subtotal() + *adjusted), text_of(message));
  printer.set("adjustment", *adjusted);
  printer.set("paid", *amount);
  printer.close_receipt();
  return printer.done();
}

namespace {

// The open receipt, or else the last one closed when nothing came after it.
std::int32_t cancel_receipt() {
  Printer printer;
  Paper& paper = printer.paper();
  if (printer.receipt() != kIdle) {
    paper.rule();
    paper.print("CUPOM FISCAL CANCELADO", {.bold = true, .align = Look::Align::center});
    print_foot(paper);
    printer.set_receipt(kIdle);
  } else if (printer.number("last_cancellable") == 1) {
    print_heading(paper, printer.next_coo());
    paper.print("CANCELAMENTO DE CUPOM FISCAL", {.bold = true, .align = Look::Align::center});
    paper.print_spread("COO do cupom: " + zero_padded(printer.number("coo"), 6),
                       money_text(-printer.number("last_total")));
    print_foot(paper);
    printer.next_document();
    printer.add("grand_total_cancelled", printer.number("last_total"));
  } else {
    return printer.out_of_order();
  }
  printer.set("last_cancellable", 0);
  printer.add("cancelled", 1);
  return printer.done();
}

// A bar code: in the closing of a receipt, once its payments began, or
// between receipts on a slip of its own, cut after it. Data the symbology
// cannot carry gets -2, and the paper shows why in its place.
std::int32_t bar_code(barcodes::Symbology symbology, const char* code) {
  Printer printer;
  const std::string receipt = printer.receipt();
  if (receipt == kSelling) {
    return printer.out_of_order();
  }
  const bool drawn = printer.paper().barcode(symbology, text_of(code));
  if (receipt == kIdle) {
    printer.paper().cut();
  }
  return drawn ? printer.done() : kInvalidParameter;
}

// A report on its own document, only between receipts.
std::int32_t report(bool reduction) {
  Printer printer;
  if (printer.receipt() != kIdle) {
    return printer.out_of_order();
  }
  Paper& paper = printer.paper();
  print_heading(paper, printer.next_coo());
  paper.print(reduction ? "REDUCAO Z" : "LEITURA X", {.bold = true, .wide = true, .align = Look::Align::center});
  paper.print_spread("Contador de reducoes", zero_padded(printer.number("reductions") + (reduction ? 1 : 0), 4));
  paper.print_spread("Cupons cancelados", zero_padded(printer.number("cancelled"), 4));
  paper.print_spread("Venda bruta do dia R$", money_text(printer.number("gross_sales")));
  paper.print_spread("Cancelamentos R$", money_text(printer.number("grand_total_cancelled")));
  paper.print_spread("Grande total R$", money_text(printer.number("grand_total")));
  print_foot(paper);
  printer.next_document();
  printer.set("last_cancellable", 0);
  if (reduction) {
    printer.add("reductions", 1);
    printer.set("gross_sales", 0);
  }
  return printer.done();
}

// A query: the answer goes into the caller's buffer.
std::int32_t answer(char* buffer, std::string_view value) {
  fill(buffer, value);
  return Printer().done();
}

// A counter, with zeros before it up to `width` digits. One that does not
// fit them is a state the printer cannot be in: the device's error, never
// its digits cut short.
std::int32_t answer_counter(char* buffer, std::string_view key, int width) {
  Printer printer;
  const std::int64_t value = printer.number(key);
  const std::string digits = zero_padded(value, width);
  if (value < 0 || digits.size() > static_cast<std::size_t>(width)) {
    throw std::out_of_range("counter " + std::string(key) + " out of range: " + digits);
  }
  fill(buffer, digits);
  return printer.done();
}

}  // namespace

std::int32_t handle(Export<"Bematech_FI_CancelaCupom"> /*export*/) {
  return cancel_receipt();
}

std::int32_t handle(Export<"Bematech_FI_CancelaCupomMFD"> /*export*/, char* /*cpf_cnpj*/, char* /*name*/,
                    char* /*address*/) {
  return cancel_receipt();
}

// Height, width, where the text goes, its font and the margin: the page
// draws every bar code alike.
std::int32_t handle(Export<"Bematech_FI_ConfiguraCodigoBarrasMFD"> /*export*/, std::int32_t /*height*/,
                    std::int32_t /*width*/, std::int32_t /*text_position*/, std::int32_t /*font*/,
                    std::int32_t /*margin*/) {
  return Printer().done();
}

std::int32_t handle(Export<"Bematech_FI_CodigoBarrasCODE128MFD"> /*export*/, char* code) {
  return bar_code(barcodes::Symbology::code128, code);
}

std::int32_t handle(Export<"Bematech_FI_CodigoBarrasITFMFD"> /*export*/, char* code) {
  return bar_code(barcodes::Symbology::itf, code);
}

std::int32_t handle(Export<"Bematech_FI_LeituraX"> /*export*/) {
  return report(false);
}

std::int32_t handle(Export<"Bematech_FI_ReducaoZ"> /*export*/, char* /*date*/, char* /*time*/) {
  return report(true);
}

std::int32_t handle(Export<"Bematech_FI_AcionaGaveta"> /*export*/) {
  return Printer().done();
}

std::int32_t handle(Export<"Bematech_FI_HabilitaDesabilitaRetornoEstendidoMFD"> /*export*/, char* /*flag*/) {
  return Printer().done();
}

// The status bytes are the last command's; reading them changes nothing.
std::int32_t handle(Export<"Bematech_FI_RetornoImpressoraMFD"> /*export*/, std::int32_t* ack, std::int32_t* st1,
                    std::int32_t* st2, std::int32_t* st3) {
  Printer().read_status(ack, st1, st2, st3);
  return kDone;
}

std::int32_t handle(Export<"Bematech_FI_VerificaEstadoImpressora"> /*export*/, std::int32_t* ack, std::int32_t* st1,
                    std::int32_t* st2) {
  Printer().read_status(ack, st1, st2, nullptr);
  return kDone;
}

std::int32_t handle(Export<"Bematech_FI_VerificaEstadoImpressoraMFD"> /*export*/, std::int32_t* ack, std::int32_t* st1,
                    std::int32_t* st2, std::int32_t* st3) {
  Printer().read_status(ack, st1, st2, st3);
  return kDone;
}

// 1: a receipt is open; 2: its closing has begun; 32: a receipt can be
// cancelled.
std::int32_t handle(Export<"Bematech_FI_FlagsFiscais"> /*export*/, std::int32_t* flags) {
  Printer printer;
  const std::string receipt = printer.receipt();
  std::int32_t value = receipt != kIdle ? 1 : 0;
  value |= receipt == kPaying ? 2 : 0;
  value |= receipt != kIdle || printer.number("last_cancellable") == 1 ? 32 : 0;
  if (flags != nullptr) {
    *flags = value;
  }
  return printer.done();
}

std::int32_t handle(Export<"Bematech_FI_NumeroSerieMFD"> /*export*/, char* serial) {
  return answer(serial, kSerialNumber);
}

std::int32_t handle(Export<"Bematech_FI_NumeroCupom"> /*export*/, char* number) {
  return answer_counter(number, "coo", 6);
}

std::int32_t handle(Export<"Bematech_FI_GrandeTotal"> /*export*/, char* total) {
  return answer_counter(total, "grand_total", 18);
}

std::int32_t handle(Export<"Bematech_FI_VendaBruta"> /*export*/, char* total) {
  return answer_counter(total, "gross_sales", 18);
}

std::int32_t handle(Export<"Bematech_FI_SubTotal"> /*export*/, char* subtotal) {
  Printer printer;
  if (printer.receipt() == kIdle) {
    return printer.out_of_order();
  }
  const std::int64_t due = printer.due();
  fill(subtotal, zero_padded(due, 14));
  return printer.done();
}

std::int32_t handle(Export<"Bematech_FI_UltimoItemVendido"> /*export*/, char* item) {
  Printer printer;
  const std::string digits = zero_padded(static_cast<std::int64_t>(printer.items().size()), 4);
  fill(item, digits);
  return printer.done();
}

std::int32_t handle(Export<"Bematech_FI_NumeroCuponsCancelados"> /*export*/, char* count) {
  return answer_counter(count, "cancelled", 4);
}

std::int32_t handle(Export<"Bematech_FI_NumeroReducoes"> /*export*/, char* count) {
  return answer_counter(count, "reductions", 4);
}

std::int32_t handle(Export<"Bematech_FI_DataHoraImpressora"> /*export*/, char* date, char* time) {
  const Clock now = Clock::now();
  fill(date, now.format("dmy"));
  return answer(time, now.format("HMS"));
}

std::int32_t handle(Export<"Bematech_FI_DataMovimento"> /*export*/, char* date) {
  return answer(date, Clock::now().format("dmy"));
}

std::int32_t handle(Export<"Bematech_FI_ModeloImpressora"> /*export*/, char* model) {
  return answer(model, "VIRTUAL FISCAL PRINTER");
}

std::int32_t handle(Export<"Bematech_FI_VersaoFirmwareMFD"> /*export*/, char* version) {
  return answer(version, "010000");
}

std::int32_t handle(Export<"Bematech_FI_NumeroCaixa"> /*export*/, char* number) {
  return answer(number, "0001");
}

std::int32_t handle(Export<"Bematech_FI_NumeroLoja"> /*export*/, char* number) {
  return answer(number, "01");
}

std::int32_t handle(Export<"Bematech_FI_CGC_IE"> /*export*/, char* cnpj, char* state_registration) {
  fill(cnpj, "00.000.000/0001-91");
  return answer(state_registration, "ISENTO");
}

}  // namespace virtual_device

#include VIRTUAL_DEVICE_EXPORTS
