// A virtual fiscal printer for library "1" (InterfaceEpson.dll). One fiscal
// receipt at a time: opened, items sold (each may take a discount or
// surcharge), a discount or surcharge on the subtotal, payments, closed once
// paid in full, or cancelled; X readings and Z reductions between receipts.
// Amounts come as digits with the number of decimals in an argument of
// their own ("1250" with 2 decimals is 12,50). Every command answers 0 when
// done or a code of its own, which Obter_Estado_Impressora then shows and
// Obter_Mensagem_Erro explains. What it prints goes onto its paper roll,
// epson.

#include <cstdint>
#include <string>
#include <vector>

#include "device.hpp"
#include "paper.hpp"

namespace virtual_device {
namespace {

// Results, the virtual printer's own.
constexpr std::int32_t kDone = 0;
constexpr std::int32_t kNoCommunication = 1;
constexpr std::int32_t kInvalidParameter = 2;
constexpr std::int32_t kOutOfOrder = 3;
constexpr std::int32_t kNotModelled = 4;

std::string_view message_of(std::int64_t code) {
  switch (code) {
    case kDone:
      return "Comando executado";
    case kNoCommunication:
      return "Impressora nao responde";
    case kInvalidParameter:
      return "Parametro invalido";
    case kOutOfOrder:
      return "Comando invalido no estado atual do cupom";
    case kNotModelled:
      return "Comando nao modelado pela impressora virtual";
    default:
      return "Codigo desconhecido";
  }
}

constexpr int kColumns = 48;
constexpr std::string_view kSerialNumber = "EP00000000000000VIRT";

// Where the receipt stands.
constexpr std::string_view kIdle = "idle";        // no receipt open
constexpr std::string_view kSelling = "selling";  // open, taking items
constexpr std::string_view kPaying = "paying";    // payments begun

// One item: its value before and after its own discount or surcharge, in
// cents; cancelled ones stay, marked.
struct Item {
  std::int64_t gross = 0;
  std::int64_t adjustment = 0;
  bool cancelled = false;

  static Item parse(std::string_view text) {
    Item item;
    item.cancelled = text.starts_with("x");
    text.remove_prefix(item.cancelled ? 1 : 0);
    const std::size_t colon = text.find(':');
    item.gross = std::stoll(std::string(text.substr(0, colon)));
    item.adjustment = colon == std::string_view::npos ? 0 : std::stoll(std::string(text.substr(colon + 1)));
    return item;
  }
  std::string format() const {
    return (cancelled ? "x" : "") + std::to_string(gross) + ":" + std::to_string(adjustment);
  }
  std::int64_t value() const { return cancelled ? 0 : gross + adjustment; }
};

class Printer {
 public:
  Printer() : state_("epson."), paper_(state_, "epson", kColumns) {}

  Paper& paper() { return paper_; }
  std::string receipt() const { return state_.text("receipt", kIdle); }
  void set_receipt(std::string_view value) { state_.set("receipt", value); }

  std::vector<Item> items() const {
    std::vector<Item> list;
    const std::string text = state_.text("items");
    for (std::size_t start = 0; start < text.size();) {
      const std::size_t comma = std::min(text.find(',', start), text.size());
      list.push_back(Item::parse(std::string_view(text).substr(start, comma - start)));
      start = comma + 1;
    }
    return list;
  }
  void set_items(const std::vector<Item>& list) {
    std::string text;
    for (const Item& item : list) {
      text.append(text.empty() ? "" : ",").append(item.format());
    }
    state_.set("items", text);
  }
  std::int64_t subtotal() const {
    std::int64_t sum = 0;
    for (const Item& item : items()) {
      sum += item.value();
    }
    return sum;
  }
  std::int64_t due() const { return subtotal() + number("adjustment"); }

  std::int64_t number(std::string_view key) const { return state_.number(key); }
  void set(std::string_view key, std::int64_t value) { state_.set(key, value); }
  void add(std::string_view key, std::int64_t amount) { state_.set(key, state_.number(key) + amount); }

  // Every command's result is kept for Obter_Estado_Impressora.
  std::int32_t result(std::int32_t code) {
    state_.set("last_result", code);
    return code;
  }

 private:
  State state_;
  Paper paper_;
};

// Digits with `decimals` of them after an implied separator, scaled to
// `scale` decimals (rounded); nullopt for anything but 1 to 14 digits.
std::optional<std::int64_t> implied(const char* text, std::int32_t decimals, int scale) {
  std::string_view digits = text_of(text);
  while (!digits.empty() && digits.front() == ' ') {
    digits.remove_prefix(1);
  }
  while (!digits.empty() && digits.back() == ' ') {
    digits.remove_suffix(1);
  }
  if (decimals < 0 || decimals > 3 || digits.empty() || digits.size() > 14 ||
      digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  std::int64_t value = std::stoll(std::string(digits));
  for (int i = decimals; i < scale; ++i) {
    value *= 10;
  }
  for (int i = scale; i < decimals; ++i) {
    value = (value + 5) / 10;
  }
  return value;
}

// A discount (`discount` 1) or surcharge (0), of a percentage (`percent`
// 1) of `base` or of an amount (0), in cents: negative for a discount.
std::optional<std::int64_t> adjustment(const char* value, std::int32_t decimals, std::int32_t discount,
                                       std::int32_t percent, std::int64_t base) {
  if ((discount != 0 && discount != 1) || (percent != 0 && percent != 1)) {
    return std::nullopt;
  }
  const auto amount = implied(value, decimals, 2);
  if (!amount || *amount == 0 || (percent == 1 && *amount > 10000)) {
    return std::nullopt;
  }
  const std::int64_t cents = percent == 1 ? (base * *amount + 5000) / 10000 : *amount;
  return discount == 1 ? -cents : cents;
}

void print_heading(Paper& paper, std::int64_t document) {
  paper.print("LOJA VIRTUAL EPSON LTDA", {.bold = true, .align = Look::Align::center});
  paper.print("Av. Paulista, 1000 - Sao Paulo - SP", {.align = Look::Align::center});
  paper.print("CNPJ 00.000.000/0001-91   IE ISENTO");
  paper.rule();
  paper.print_spread(Clock::now().format("d/m/Y H:M:S"), "COO:" + zero_padded(document, 6));
}

void print_foot(Paper& paper) {
  paper.rule();
  paper.print_spread("EPSON VIRTUAL FISCAL PRINTER", "ECF:001");
  paper.print_spread("FAB:" + std::string(kSerialNumber), "BR");
  paper.cut();
}

// The customer's lines of Abrir_Cupom and Dados_Consumidor.
void print_customer(Paper& paper, const char* cpf_cnpj, const char* name, const char* address1, const char* address2) {
  for (const auto& [label, value] : {std::pair{"CPF/CNPJ consumidor: ", cpf_cnpj}, std::pair{"Nome: ", name},
                                     std::pair{"Endereco: ", address1}, std::pair{"", address2}}) {
    if (text_of(value).find_first_not_of(' ') != std::string_view::npos) {
      paper.print(label + std::string(text_of(value)));
    }
  }
}

// Sells an item: code, description, quantity with its decimals, unit,
// unit price with its decimals and tax code.
std::int32_t sell(const char* code, const char* description, const char* quantity, std::int32_t quantity_decimals,
                  const char* unit, const char* price, std::int32_t price_decimals, const char* tax) {
  Printer printer;
  if (printer.receipt() != kSelling) {
    return printer.result(kOutOfOrder);
  }
  const auto thousandths = implied(quantity, quantity_decimals, 3);
  const auto unit_price = implied(price, price_decimals, 3);
  if (text_of(code).empty() || text_of(description).empty() || text_of(tax).empty() || !thousandths ||
      *thousandths == 0 || !unit_price || *unit_price == 0) {
    return printer.result(kInvalidParameter);
  }
  const std::int64_t gross = (*thousandths * *unit_price + 5000) / 10000;  // thousandths x thousandths: cents
  auto items = printer.items();
  Paper& paper = printer.paper();
  paper.print(zero_padded(static_cast<std::int64_t>(items.size()) + 1, 3) + " " + std::string(text_of(code)) + " " +
              std::string(text_of(description)));
  paper.print_spread("    " + format_decimal(*thousandths, 3, ',') + " " + std::string(text_of(unit)) + " x " +
                         format_decimal(*unit_price, 3, ',') + "  " + std::string(text_of(tax)),
                     money_text(gross));
  items.push_back({gross, 0, false});
  printer.set_items(items);
  return printer.result(kDone);
}

std::int32_t cancel_item(Printer& printer, std::size_t number) {
  auto items = printer.items();
  if (number < 1 || number > items.size() || items[number - 1].cancelled) {
    return printer.result(kInvalidParameter);
  }
  printer.paper().print_spread("cancelamento item " + zero_padded(static_cast<std::int64_t>(number), 3),
                               money_text(-items[number - 1].value()));
  items[number - 1].cancelled = true;
  printer.set_items(items);
  return printer.result(kDone);
}

// Closes a paid receipt; `total` receives its total.
std::int32_t close_receipt(char* total) {
  Printer printer;
  if (printer.receipt() != kPaying || printer.number("paid") < printer.due()) {
    return printer.result(kOutOfOrder);
  }
  const std::int64_t due = printer.due();
  Paper& paper = printer.paper();
  paper.print_spread("TROCO R$", money_text(printer.number("paid") - due));
  print_foot(paper);
  fill(total, zero_padded(due, 13));
  std::vector<std::int64_t> adjustments = {printer.number("adjustment")};
  for (const Item& item : printer.items()) {
    adjustments.push_back(item.cancelled ? 0 : item.adjustment);
  }
  for (const std::int64_t cents : adjustments) {
    printer.add(cents < 0 ? "discounts" : "surcharges", cents < 0 ? -cents : cents);
  }
  printer.add("grand_total", due);
  printer.add("gross_sales", due);
  printer.set("last_total", due);
  printer.set("last_cancellable", 1);
  printer.set_receipt(kIdle);
  return printer.result(kDone);
}

// An X reading or a Z reduction, between receipts.
std::int32_t report(bool reduction, char* date, char* time, char* reduction_number) {
  Printer printer;
  if (printer.receipt() != kIdle) {
    return printer.result(kOutOfOrder);
  }
  const std::int64_t document = next_number(printer.number("coo"), 6);
  const std::int64_t reductions = printer.number("reductions") + (reduction ? 1 : 0);
  Paper& paper = printer.paper();
  print_heading(paper, document);
  paper.print(reduction ? "REDUCAO Z" : "LEITURA X", {.bold = true, .wide = true, .align = Look::Align::center});
  paper.print_spread("Contador de reducoes (CRZ)", zero_padded(reductions, 4));
  paper.print_spread("Venda bruta do dia R$", money_text(printer.number("gross_sales")));
  paper.print_spread("Descontos R$", money_text(printer.number("discounts")));
  paper.print_spread("Acrescimos R$", money_text(printer.number("surcharges")));
  paper.print_spread("Cancelamentos R$", money_text(printer.number("cancelled_total")));
  paper.print_spread("Grande total R$", money_text(printer.number("grand_total")));
  print_foot(paper);
  const Clock now = Clock::now();
  fill(date, now.format("dmY"));
  fill(time, now.format("HMS"));
  fill(reduction_number, zero_padded(reductions, 4));
  printer.set("coo", document);
  printer.set("last_cancellable", 0);
  if (reduction) {
    printer.set("reductions", reductions);
    printer.set("last_gross_sales", printer.number("gross_sales"));
    printer.set("gross_sales", 0);
  } else {
    printer.add("x_readings", 1);
  }
  return printer.result(kDone);
}

// A query: the answer goes into the caller's buffer.
std::int32_t answer(char* buffer, std::string_view value) {
  fill(buffer, value);
  return Printer().result(kDone);
}

std::int32_t answer_counter(char* buffer, std::string_view key, int width) {
  Printer printer;
  fill(buffer, zero_padded(printer.number(key), width));
  return printer.result(kDone);
}

}  // namespace

// A command the virtual printer does not model is refused with a code of
// its own; one it cannot run answers as a printer that does not respond.
std::int32_t fallback(std::type_identity<std::int32_t> /*result*/, std::string_view /*name*/, Fallback why) {
  if (why == Fallback::failed) {
    return kNoCommunication;
  }
  try {
    return Printer().result(kNotModelled);
  } catch (...) {
    return kNoCommunication;
  }
}

std::int32_t handle(Export<"EPSON_Serial_Abrir_PortaEx"> /*export*/) {
  return Printer().result(kDone);
}

std::int32_t handle(Export<"EPSON_Serial_Fechar_Porta"> /*export*/) {
  return Printer().result(kDone);
}

std::int32_t handle(Export<"EPSON_Fiscal_Abrir_Cupom"> /*export*/, char* cpf_cnpj, char* name, char* address1,
                    char* address2, std::int32_t /*position*/) {
  Printer printer;
  if (printer.receipt() != kIdle) {
    return printer.result(kOutOfOrder);
  }
  const std::int64_t document = next_number(printer.number("coo"), 6);
  Paper& paper = printer.paper();
  print_heading(paper, document);
  print_customer(paper, cpf_cnpj, name, address1, address2);
  paper.rule();
  paper.print("CUPOM FISCAL", {.bold = true, .align = Look::Align::center});
  paper.print("ITEM CODIGO DESCRICAO");
  paper.print_spread("QTD UN x VL UNIT (R$)  ST", "VL ITEM (R$)");
  paper.rule();
  printer.set("coo", document);
  printer.set_receipt(kSelling);
  printer.set_items({});
  printer.set("adjustment", 0);
  printer.set("paid", 0);
  printer.set("last_cancellable", 0);
  return printer.result(kDone);
}

std::int32_t handle(Export<"EPSON_Fiscal_Dados_Consumidor"> /*export*/, char* cpf_cnpj, char* name, char* address1,
                    char* address2, std::int32_t /*position*/) {
  Printer printer;
  if (printer.receipt() == kIdle) {
    return printer.result(kOutOfOrder);
  }
  print_customer(printer.paper(), cpf_cnpj, name, address1, address2);
  return printer.result(kDone);
}

std::int32_t handle(Export<"EPSON_Fiscal_Vender_Item"> /*export*/, char* code, char* description, char* quantity,
                    std::int32_t quantity_decimals, char* unit, char* price, std::int32_t price_decimals, char* tax,
                    std::int32_t /*lines*/) {
  return sell(code, description, quantity, quantity_decimals, unit, price, price_decimals, tax);
}

std::int32_t handle(Export<"EPSON_Fiscal_Vender_ItemEX"> /*export*/, char* code, char* description, char* quantity,
                    std::int32_t quantity_decimals, char* unit, char* price, std::int32_t price_decimals, char* tax,
                    std::int32_t /*lines*/, std::int32_t /*extra*/) {
  return sell(code, description, quantity, quantity_decimals, unit, price, price_decimals, tax);
}

// The last item sold takes a discount or a surcharge.
std::int32_t handle(Export<"EPSON_Fiscal_Desconto_Acrescimo_Item"> /*export*/, char* value, std::int32_t decimals,
                    std::int32_t discount, std::int32_t percent) {
  Printer printer;
  auto items = printer.items();
  if (printer.receipt() != kSelling || items.empty() || items.back().cancelled || items.back().adjustment != 0) {
    return printer.result(kOutOfOrder);
  }
  const auto cents = adjustment(value, decimals, discount, percent, items.back().gross);
  if (!cents || items.back().gross + *cents <= 0) {
    return printer.result(kInvalidParameter);
  }
  printer.paper().print_spread(*cents < 0 ? "    desconto item" : "    acrescimo item", money_text(*cents));
  items.back().adjustment = *cents;
  printer.set_items(items);
  return printer.result(kDone);
}

std::int32_t handle(Export<"EPSON_Fiscal_Desconto_Acrescimo_Subtotal"> /*export*/, char* value, std::int32_t decimals,
                    std::int32_t discount, std::int32_t percent) {
  Printer printer;
  if (printer.receipt() != kSelling || printer.subtotal() == 0 || printer.number("adjustment") != 0) {
    return printer.result(kOutOfOrder);
  }
  const std::int64_t base = printer.subtotal();
  const auto cents = adjustment(value, decimals, discount, percent, base);
  if (!cents || base + *cents <= 0) {
    return printer.result(kInvalidParameter);
  }
  Paper& paper = printer.paper();
  paper.rule();
  paper.print_spread("SUBTOTAL R$", money_text(base));
  paper.print_spread(*cents < 0 ? "desconto" : "acrescimo", money_text(*cents));
  printer.set("adjustment", *cents);
  return printer.result(kDone);
}

std::int32_t handle(Export<"EPSON_Fiscal_Cancelar_Acrescimo_Desconto_Subtotal"> /*export*/, std::int32_t /*kind*/) {
  Printer printer;
  if (printer.receipt() != kSelling || printer.number("adjustment") == 0) {
    return printer.result(kOutOfOrder);
  }
  printer.paper().print_spread("cancelamento desconto/acrescimo", money_text(-printer.number("adjustment")));
  printer.set("adjustment", 0);
  return printer.result(kDone);
}

std::int32_t handle(Export<"EPSON_Fiscal_Obter_SubTotal"> /*export*/, char* subtotal) {
  Printer printer;
  if (printer.receipt() == kIdle) {
    return printer.result(kOutOfOrder);
  }
  fill(subtotal, zero_padded(printer.due(), 13));
  return printer.result(kDone);
}

// The payment method's number (1 to 20), the amount with its decimals and
// two lines of description.
std::int32_t handle(Export<"EPSON_Fiscal_Pagamento"> /*export*/, char* method, char* value, std::int32_t decimals,
                    char* description1, char* /*description2*/) {
  Printer printer;
  const std::string receipt = printer.receipt();
  if (receipt == kIdle || printer.subtotal() == 0 || (receipt == kPaying && printer.number("paid") >= printer.due())) {
    return printer.result(kOutOfOrder);
  }
  const auto number = parse_decimal(text_of(method), 0, 2);
  const auto amount = implied(value, decimals, 2);
  if (!number || *number < 1 || *number > 20 || !amount || *amount == 0) {
    return printer.result(kInvalidParameter);
  }
  Paper& paper = printer.paper();
  if (receipt == kSelling) {
    paper.rule();
    paper.print_spread("TOTAL R$", money_text(printer.due()), {.bold = true, .wide = true});
  }
  const std::string_view described = text_of(description1);
  paper.print_spread(described.empty() ? "Pagamento " + std::to_string(*number) : std::string(described),
                     money_text(*amount));
  printer.add("paid", *amount);
  printer.set_receipt(kPaying);
  return printer.result(kDone);
}

std::int32_t handle(Export<"EPSON_Fiscal_Imprimir_Mensagem"> /*export*/, char* line1, char* line2, char* line3,
                    char* line4, char* line5, char* line6, char* line7, char* line8) {
  Printer printer;
  if (printer.receipt() != kPaying) {
    return printer.result(kOutOfOrder);
  }
  for (const char* line : {line1, line2, line3, line4, line5, line6, line7, line8}) {
    if (!text_of(line).empty()) {
      printer.paper().print(text_of(line));
    }
  }
  return printer.result(kDone);
}

std::int32_t handle(Export<"EPSON_Fiscal_Cancelar_Item"> /*export*/, char* item) {
  Printer printer;
  if (printer.receipt() != kSelling) {
    return printer.result(kOutOfOrder);
  }
  const auto number = parse_decimal(text_of(item), 0, 3);
  return cancel_item(printer, number ? static_cast<std::size_t>(*number) : 0);
}

std::int32_t handle(Export<"EPSON_Fiscal_Cancelar_Ultimo_Item"> /*export*/) {
  Printer printer;
  if (printer.receipt() != kSelling) {
    return printer.result(kOutOfOrder);
  }
  return cancel_item(printer, printer.items().size());
}

// The open receipt, or else the last one closed when nothing came after it.
std::int32_t handle(Export<"EPSON_Fiscal_Cancelar_Cupom"> /*export*/) {
  Printer printer;
  Paper& paper = printer.paper();
  if (printer.receipt() != kIdle) {
    paper.rule();
    paper.print("CUPOM FISCAL CANCELADO", {.bold = true, .align = Look::Align::center});
    print_foot(paper);
    printer.add("cancelled_total", printer.due());
    printer.set_receipt(kIdle);
  } else if (printer.number("last_cancellable") == 1) {
    const std::int64_t document = next_number(printer.number("coo"), 6);
    print_heading(paper, document);
    paper.print("CANCELAMENTO DE CUPOM FISCAL", {.bold = true, .align = Look::Align::center});
    paper.print_spread("COO do cupom: " + zero_padded(document - 1, 6), money_text(-printer.number("last_total")));
    print_foot(paper);
    printer.set("coo", document);
    printer.add("cancelled_total", printer.number("last_total"));
    printer.add("gross_sales", -printer.number("last_total"));
  } else {
    return printer.result(kOutOfOrder);
  }
  printer.set("last_cancellable", 0);
  printer.add("cancelled", 1);
  return printer.result(kDone);
}

std::int32_t handle(Export<"EPSON_Fiscal_Fechar_CupomEx"> /*export*/, char* total) {
  return close_receipt(total);
}

std::int32_t handle(Export<"EPSON_Fiscal_Fechar_Cupom"> /*export*/, std::int32_t /*cut*/, std::int32_t /*extra*/) {
  return close_receipt(nullptr);
}

std::int32_t handle(Export<"EPSON_RelatorioFiscal_LeituraX"> /*export*/) {
  return report(false, nullptr, nullptr, nullptr);
}

std::int32_t handle(Export<"EPSON_RelatorioFiscal_RZ"> /*export*/, char* date, char* time, std::int32_t /*summer*/,
                    char* reduction_number) {
  return report(true, date, time, reduction_number);
}

std::int32_t handle(Export<"EPSON_RelatorioFiscal_RZEx"> /*export*/, std::int32_t /*summer*/) {
  return report(true, nullptr, nullptr, nullptr);
}

std::int32_t handle(Export<"EPSON_RelatorioFiscal_Abrir_Dia"> /*export*/) {
  return Printer().result(kDone);
}

std::int32_t handle(Export<"EPSON_Impressora_Abrir_Gaveta"> /*export*/) {
  return Printer().result(kDone);
}

std::int32_t handle(Export<"EPSON_Impressora_Avancar_Papel"> /*export*/, std::int32_t lines) {
  Printer printer;
  if (lines < 1 || lines > 100) {
    return printer.result(kInvalidParameter);
  }
  printer.paper().feed(lines);
  return printer.result(kDone);
}

std::int32_t handle(Export<"EPSON_Impressora_Cortar_Papel"> /*export*/) {
  Printer printer;
  if (printer.receipt() != kIdle) {
    return printer.result(kOutOfOrder);
  }
  printer.paper().cut();
  return printer.result(kDone);
}

// Queries.

std::int32_t handle(Export<"EPSON_Obter_GT"> /*export*/, char* total) {
  return answer_counter(total, "grand_total", 18);
}

std::int32_t handle(Export<"EPSON_Obter_Total_Bruto"> /*export*/, char* total) {
  return answer_counter(total, "gross_sales", 18);
}

std::int32_t handle(Export<"EPSON_Obter_Venda_Bruta"> /*export*/, char* gross, char* last_gross) {
  Printer printer;
  fill(gross, zero_padded(printer.number("gross_sales"), 18));
  fill(last_gross, zero_padded(printer.number("last_gross_sales"), 18));
  return printer.result(kDone);
}

std::int32_t handle(Export<"EPSON_Obter_Total_Cancelado"> /*export*/, char* total) {
  return answer_counter(total, "cancelled_total", 18);
}

std::int32_t handle(Export<"EPSON_Obter_Total_Descontos"> /*export*/, char* total) {
  return answer_counter(total, "discounts", 18);
}

std::int32_t handle(Export<"EPSON_Obter_Total_Acrescimos"> /*export*/, char* total) {
  return answer_counter(total, "surcharges", 18);
}

std::int32_t handle(Export<"EPSON_Obter_Total_Leituras_X_Impressas"> /*export*/, char* count) {
  return answer_counter(count, "x_readings", 4);
}

// COO (6 digits), reductions (4), cancelled receipts (4) and X readings (4).
std::int32_t handle(Export<"EPSON_Obter_Contadores"> /*export*/, char* counters) {
  Printer printer;
  fill(counters, zero_padded(printer.number("coo"), 6) + zero_padded(printer.number("reductions"), 4) +
                     zero_padded(printer.number("cancelled"), 4) + zero_padded(printer.number("x_readings"), 4));
  return printer.result(kDone);
}

// 12 hexadecimal digits: the printer's word (0000: ready), the fiscal word
// (1 a receipt is open, 2 its payments have begun, 4 the last receipt can be
// cancelled) and the last command's result.
std::int32_t handle(Export<"EPSON_Obter_Estado_Impressora"> /*export*/, char* status) {
  Printer printer;
  const std::string receipt = printer.receipt();
  const std::int64_t fiscal = (receipt != kIdle ? 1 : 0) | (receipt == kPaying ? 2 : 0) |
                              (receipt == kIdle && printer.number("last_cancellable") == 1 ? 4 : 0);
  const auto hex = [](std::int64_t value) {
    constexpr std::string_view kHex = "0123456789ABCDEF";
    std::string out;
    for (int shift = 12; shift >= 0; shift -= 4) {
      out += kHex[static_cast<std::size_t>((value >> shift) & 0xF)];
    }
    return out;
  };
  fill(status, "0000" + hex(fiscal) + hex(printer.number("last_result")));
  return kDone;  // reading the status leaves the last result as it was
}

// 0 no receipt, 1 open and taking items, 2 taking payments.
std::int32_t handle(Export<"EPSON_Obter_Estado_Cupom"> /*export*/, char* status) {
  Printer printer;
  const std::string receipt = printer.receipt();
  fill(status, receipt == kIdle ? "0" : receipt == kSelling ? "1" : "2");
  return kDone;
}

std::int32_t handle(Export<"EPSON_Obter_Mensagem_Erro"> /*export*/, char* code, char* message) {
  const auto number = parse_decimal(text_of(code), 0, 4);
  fill(message, message_of(number.value_or(-1)));
  return kDone;
}

std::int32_t handle(Export<"EPSON_Obter_Numero_Ultimo_Item"> /*export*/, char* item) {
  Printer printer;
  fill(item, zero_padded(static_cast<std::int64_t>(printer.items().size()), 3));
  return printer.result(kDone);
}

std::int32_t handle(Export<"EPSON_Obter_Dados_Impressora"> /*export*/, char* data) {
  return answer(data, kSerialNumber);
}

std::int32_t handle(Export<"EPSON_Obter_Numero_ECF_Loja"> /*export*/, char* data) {
  return answer(data, "0010001");  // ECF 001, store 0001
}

std::int32_t handle(Export<"EPSON_Obter_Caracteres_Linha"> /*export*/, char* data) {
  return answer(data, std::to_string(kColumns));
}

std::int32_t handle(Export<"EPSON_Obter_Hora_Relogio"> /*export*/, char* data) {
  return answer(data, Clock::now().format("dmYHMS"));
}

std::int32_t handle(Export<"EPSON_Obter_Data_Hora_Jornada"> /*export*/, char* data) {
  return answer(data, Clock::now().format("dmYHMS"));
}

std::int32_t handle(Export<"EPSON_Obter_Versao_DLL"> /*export*/, char* version) {
  return answer(version, "1.0.0 virtual");
}

}  // namespace virtual_device

#include VIRTUAL_DEVICE_EXPORTS
