// A virtual Daruma device for library "6" (DarumaFrameWork.dll): a DUAL
// printer that prints text with its tags, the framework's settings as keys
// and values, and the NFC-e: opened, items sold, totalled, paid, closed
// (authorised at once, with an access key and a protocol number, and its
// DANFE printed with the QR code) or cancelled. Every answer is 1 when done,
// -1 when the step is out of order or not modelled and -2 for a malformed
// value; rAvisoErro_NFCe_Daruma then tells the last error's code and text.
// What it prints goes onto its paper roll, daruma.

#include <cstdint>
#include <string>
#include <vector>

#include "device.hpp"
#include "paper.hpp"

namespace virtual_device {
namespace {

constexpr std::int32_t kDone = 1;
constexpr std::int32_t kNoCommunication = 0;
constexpr std::int32_t kMethodError = -1;
constexpr std::int32_t kInvalidParameter = -2;

constexpr int kColumns = 48;
constexpr std::string_view kEmitter = "11222333000181";  // the virtual store's CNPJ
constexpr std::string_view kQrCodeUrl = "https://nfce.virtual.example/qrcode?p=";
constexpr std::string_view kLookUpUrl = "https://nfce.virtual.example/consulta";

// Where the NFC-e stands.
constexpr std::string_view kIdle = "idle";          // none open
constexpr std::string_view kSelling = "selling";    // open, taking items
constexpr std::string_view kTotalled = "totalled";  // totalled, waiting for payments

class Daruma {
 public:
  Daruma() : state_("daruma."), paper_(state_, "daruma", kColumns) {}

  State& state() { return state_; }
  Paper& paper() { return paper_; }
  std::string document() const { return state_.text("nfce", kIdle); }
  void set_document(std::string_view value) { state_.set("nfce", value); }

  std::int32_t done() {
    state_.set("error_code", "0000");
    state_.set("error_text", "Sem erro");
    return kDone;
  }
  std::int32_t fail(std::int32_t result, std::string_view code, std::string_view text) {
    state_.set("error_code", code);
    state_.set("error_text", text);
    return result;
  }
  std::int32_t out_of_order(std::string_view what) {
    return fail(kMethodError, "1001", std::string(what) + " fora de sequencia: NFC-e " + describe(document()));
  }

 private:
  static std::string describe(std::string_view document) {
    return document == kIdle ? "nao aberta" : document == kSelling ? "aberta" : "totalizada";
  }

  State state_;
  Paper paper_;
};

std::string trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(' ');
  const std::size_t end = text.find_last_not_of(' ');
  return begin == std::string_view::npos ? std::string{} : std::string(text.substr(begin, end - begin + 1));
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// An item of the NFC-e: what the DANFE prints of it.
struct Item {
  std::string code, description, unit;
  std::int64_t thousandths = 0;                                                     // quantity
  std::int64_t unit_price = 0;                                                      // in thousandths of a real
  std::int64_t discount = 0;                                                        // cents
  std::int64_t gross() const { return (thousandths * unit_price + 5000) / 10000; }  // cents
  std::int64_t total() const { return gross() - discount; }
};

// Fields of a kept record, separated by a tab (which no field holds).
std::vector<std::string> fields_of(std::string_view record) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (true) {
    const std::size_t tab = record.find('\t', start);
    fields.emplace_back(record.substr(start, tab - start));
    if (tab == std::string_view::npos) {
      return fields;
    }
    start = tab + 1;
  }
}

std::string no_tabs(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = c == '\t' || c == '\n' || c == '\r' ? ' ' : c;
  }
  return out;
}

std::vector<Item> items_of(const State& state) {
  std::vector<Item> items;
  const std::string kept = state.text("items");
  std::size_t start = 0;
  while (start < kept.size()) {
    const std::size_t end = std::min(kept.find('\n', start), kept.size());
    const auto fields = fields_of(std::string_view(kept).substr(start, end - start));
    if (fields.size() == 6) {
      items.push_back(
          {fields[0], fields[1], fields[2], std::stoll(fields[3]), std::stoll(fields[4]), std::stoll(fields[5])});
    }
    start = end + 1;
  }
  return items;
}

void keep_item(State& state, const Item& item) {
  const std::string kept = state.text("items");
  state.set("items", kept + (kept.empty() ? "" : "\n") + no_tabs(item.code) + "\t" + no_tabs(item.description) + "\t" +
                         no_tabs(item.unit) + "\t" + std::to_string(item.thousandths) + "\t" +
                         std::to_string(item.unit_price) + "\t" + std::to_string(item.discount));
}

std::int64_t items_total(const State& state) {
  std::int64_t total = 0;
  for (const Item& item : items_of(state)) {
    total += item.total();
  }
  return total;
}

// The text of <tag>...</tag> in `xml`, empty when it has none.
std::string element(std::string_view xml, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::size_t begin = xml.find(open);
  const std::size_t end = begin == std::string_view::npos ? begin : xml.find(close, begin);
  return end == std::string_view::npos ? std::string{}
                                       : trimmed(xml.substr(begin + open.size(), end - begin - open.size()));
}

// An amount with ',' or '.' before its decimals.
std::optional<std::int64_t> amount(std::string_view text, int decimals) {
  return parse_decimal(trimmed(text), decimals, 13);
}

// The check digit of an access key: weights 2 to 9 from the right, modulo 11.
char key_check_digit(std::string_view digits) {
  int sum = 0;
  int weight = 2;
  for (auto at = digits.rbegin(); at != digits.rend(); ++at) {
    sum += (*at - '0') * weight;
    weight = weight == 9 ? 2 : weight + 1;
  }
  const int digit = 11 - sum % 11;
  return static_cast<char>('0' + (digit >= 10 ? 0 : digit));
}

std::string access_key(std::int64_t number, std::int64_t series) {
  const std::string digits = "35" + Clock::now().format("ym") + std::string(kEmitter) + "65" + zero_padded(series, 3) +
                             zero_padded(number, 9) + "1" + zero_padded((number * 7919 + 1234567) % 100000000, 8);
  return digits + key_check_digit(digits);
}

std::string grouped(std::string_view key) {
  std::string out;
  for (std::size_t at = 0; at < key.size(); at += 4) {
    out.append(out.empty() ? "" : " ").append(key.substr(at, 4));
  }
  return out;
}

// Opens an NFC-e numbered `number` in `series` for the customer.
std::int32_t open_nfce(Daruma& daruma, std::int64_t number, std::int64_t series, const char* cpf, const char* name) {
  if (daruma.document() != kIdle) {
    return daruma.out_of_order("Abertura");
  }
  State& state = daruma.state();
  state.set("number", number);
  state.set("series", series);
  state.set("cpf", no_tabs(trimmed(text_of(cpf))));
  state.set("name", no_tabs(trimmed(text_of(name))));
  state.set("items", "");
  state.set("adjustment", 0);
  state.set("paid", 0);
  state.set("payments", "");
  state.set("tax", "");
  daruma.set_document(kSelling);
  return daruma.done();
}

// The DANFE of the authorised NFC-e: store, items, totals, payments, the
// access key, the customer, the protocol and the QR code.
void print_danfe(Daruma& daruma, const std::string& key, const std::string& protocol, std::string_view promotion,
                 std::string_view authority) {
  const State& state = daruma.state();
  Paper& paper = daruma.paper();
  paper.print("LOJA VIRTUAL DARUMA LTDA", {.bold = true, .align = Look::Align::center});
  paper.print("CNPJ 11.222.333/0001-81   IE ISENTO", {.align = Look::Align::center});
  paper.print("Rua XV de Novembro, 500 - Sao Paulo - SP", {.align = Look::Align::center});
  paper.rule();
  paper.print("DANFE NFC-e - Documento Auxiliar da Nota Fiscal de Consumidor Eletronica",
              {.bold = true, .align = Look::Align::center});
  paper.rule();
  paper.print_spread("# CODIGO DESCRICAO", "VL TOTAL");
  const auto items = items_of(state);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    paper.print(zero_padded(static_cast<std::int64_t>(i) + 1, 3) + " " + item.code + " " + item.description);
    paper.print_spread("    " + format_decimal(item.thousandths, 3, ',') + " " + item.unit + " x " +
                           format_decimal(item.unit_price, 3, ','),
                       money_text(item.gross()));
    if (item.discount != 0) {
      paper.print_spread("    desconto", money_text(-item.discount));
    }
  }
  paper.rule();
  const std::int64_t total = items_total(state);
  const std::int64_t adjustment = state.number("adjustment");
  paper.print_spread("Qtd. total de itens", std::to_string(items.size()));
  paper.print_spread("Valor total R$", money_text(total));
  if (adjustment != 0) {
    paper.print_spread(adjustment < 0 ? "Desconto R$" : "Acrescimo R$", money_text(adjustment));
  }
  paper.print_spread("Valor a pagar R$", money_text(total + adjustment), {.bold = true});
  paper.print_spread("FORMA DE PAGAMENTO", "VALOR PAGO R$");
  const std::string payments = state.text("payments");
  for (std::size_t start = 0; start < payments.size();) {
    const std::size_t end = std::min(payments.find('\n', start), payments.size());
    const auto fields = fields_of(std::string_view(payments).substr(start, end - start));
    paper.print_spread(fields.front(), money_text(std::stoll(fields.back())));
    start = end + 1;
  }
  paper.print_spread("Troco R$", money_text(state.number("paid") - total - adjustment));
  if (!state.text("tax").empty()) {
    paper.print("Tributos totais incidentes (Lei 12.741/2012) R$ " + money_text(state.number("tax")));
  }
  if (!promotion.empty()) {
    paper.rule();
    paper.print(promotion);
  }
  paper.rule();
  paper.print("Consulte pela Chave de Acesso em", {.align = Look::Align::center});
  paper.print(kLookUpUrl, {.align = Look::Align::center});
  paper.print(grouped(key), {.align = Look::Align::center});
  paper.rule();
  const std::string cpf = state.text("cpf");
  paper.print(cpf.empty() ? "CONSUMIDOR NAO IDENTIFICADO" : "CONSUMIDOR CPF/CNPJ: " + cpf,
              {.bold = true, .align = Look::Align::center});
  if (!state.text("name").empty()) {
    paper.print(state.text("name"), {.align = Look::Align::center});
  }
  paper.print("NFC-e n " + zero_padded(state.number("number"), 9) + " Serie " + zero_padded(state.number("series"), 3) +
                  " " + Clock::now().format("d/m/Y H:M:S"),
              {.bold = true, .align = Look::Align::center});
  paper.print("Protocolo de autorizacao: " + protocol, {.align = Look::Align::center});
  paper.qr(std::string(kQrCodeUrl) + key + "|2|2", 'M', 4);
  if (!authority.empty()) {
    paper.print(authority, {.align = Look::Align::center});
  }
  paper.cut();
}

// The framework's settings: keys under a product, case-insensitive.
std::string key_path(std::string_view product, std::string_view key) {
  return "key." + upper(trimmed(product)) + "\\" + upper(trimmed(key));
}

bool usable_key(std::string_view key) {
  return !trimmed(key).empty() && key.find_first_of("=\n\r") == std::string_view::npos;
}

std::int32_t set_key(std::string_view product, const char* key, const char* value) {
  Daruma daruma;
  if (!usable_key(text_of(key))) {
    return daruma.fail(kInvalidParameter, "1009", "Chave invalida");
  }
  daruma.state().set(key_path(product, text_of(key)), no_tabs(text_of(value)));
  return daruma.done();
}

std::int32_t get_key(std::string_view product, const char* key, char* value) {
  Daruma daruma;
  const std::string path = key_path(product, text_of(key));
  if (!usable_key(text_of(key)) || daruma.state().text(path, "\t") == "\t") {
    return daruma.fail(kMethodError, "1009", "Chave nao encontrada: " + std::string(text_of(key)));
  }
  fill(value, daruma.state().text(path));
  return daruma.done();
}

// Text with DUAL tags: <b> bold, <i> italic, <s> underlined, <e> expanded,
// <c> condensed, <ce> centred and <ad> right-aligned lines, <l></l> or a
// line feed ends a line, <sl>n</sl> feeds n lines, <gui></gui> cuts,
// <ean13>, <ean8> and <code128> print bar codes and <qrcode>text</qrcode>
// (with <lmodulo>n</lmodulo> and <correcao>L|M|Q|H</correcao> inside) a QR
// code. Any other tag prints as it stands.
class DualText {
 public:
  explicit DualText(Paper& paper) : paper_(paper) {}

  void print(std::string_view text) {
    while (!text.empty()) {
      if (text.front() == '\n') {
        end_line(true);
        text.remove_prefix(1);
        continue;
      }
      if (text.front() == '<' && tag(text)) {
        continue;
      }
      std::size_t next = text.find_first_of("<\n", 1);
      next = next == std::string_view::npos ? text.size() : next;
      add(text.substr(0, next));
      text.remove_prefix(next);
    }
    end_line(false);
  }

 private:
  // Takes one tag and what it encloses from `text`; false when the tag is
  // not one of the printer's.
  bool tag(std::string_view& text) {
    const std::size_t close = text.find('>');
    if (close == std::string_view::npos) {
      return false;
    }
    const std::string name = upper(text.substr(1, close - 1));
    const bool ending = name.starts_with("/");
    const std::string bare = ending ? name.substr(1) : name;
    const auto enclosed = [&](std::string_view tag_name) -> std::optional<std::string> {
      const std::string closing = "</" + std::string(tag_name) + ">";
      const std::string rest = upper(text.substr(close + 1));
      const std::size_t end = rest.find(closing);
      if (end == std::string::npos) {
        return std::nullopt;
      }
      std::string inside(text.substr(close + 1, end));
      text.remove_prefix(close + 1 + end + closing.size());
      return inside;
    };
    if (bare == "B" || bare == "I" || bare == "S" || bare == "E" || bare == "C") {
      bool& flag = bare == "B"   ? look_.bold
                   : bare == "I" ? look_.italic
                   : bare == "S" ? look_.underline
                   : bare == "E" ? look_.wide
                                 : look_.condensed;
      flag = !ending;
    } else if (bare == "CE" || bare == "AD") {
      end_line(false);
      align_ = ending ? Look::Align::left : bare == "CE" ? Look::Align::center : Look::Align::right;
    } else if (bare == "L") {
      if (!ending) {
        end_line(true);
      }
    } else if (!ending && bare == "SL") {
      const auto count = enclosed("SL");
      if (!count) {
        return false;
      }
      end_line(false);
      paper_.feed(static_cast<int>(parse_decimal(*count, 0, 3).value_or(1)));
      return true;
    } else if (!ending && bare == "GUI") {
      if (!enclosed("GUI")) {
        return false;
      }
      end_line(false);
      paper_.cut();
      return true;
    } else if (!ending && (bare == "EAN13" || bare == "EAN8" || bare == "CODE128")) {
      const auto code = enclosed(bare);
      if (!code) {
        return false;
      }
      end_line(false);
      paper_.barcode(bare == "EAN13"  ? barcodes::Symbology::ean13
                     : bare == "EAN8" ? barcodes::Symbology::ean8
                                      : barcodes::Symbology::code128,
                     trimmed(*code));
      return true;
    } else if (!ending && bare == "QRCODE") {
      auto inside = enclosed("QRCODE");
      if (!inside) {
        return false;
      }
      end_line(false);
      const std::string module = element(*inside, "lmodulo");
      const std::string correction = upper(element(*inside, "correcao"));
      for (const std::string_view setting : {"lmodulo", "correcao"}) {
        const std::size_t begin = inside->find("<" + std::string(setting) + ">");
        const std::size_t end = inside->find("</" + std::string(setting) + ">");
        if (begin != std::string::npos && end != std::string::npos && end > begin) {
          inside->erase(begin, end + setting.size() + 3 - begin);
        }
      }
      paper_.qr(*inside, correction.size() == 1 ? correction.front() : 'M',
                static_cast<int>(parse_decimal(module, 0, 2).value_or(4)));
      return true;
    } else {
      return false;
    }
    text.remove_prefix(close + 1);
    return true;
  }

  void add(std::string_view text) {
    if (!spans_.empty() && spans_.back().look.bold == look_.bold && spans_.back().look.italic == look_.italic &&
        spans_.back().look.underline == look_.underline && spans_.back().look.wide == look_.wide &&
        spans_.back().look.condensed == look_.condensed) {
      spans_.back().text.append(text);
    } else {
      spans_.push_back({std::string(text), look_});
    }
  }

  // Prints the line so far; `always` prints an empty one too.
  void end_line(bool always) {
    if (!spans_.empty() || always) {
      paper_.print_spans(spans_, align_);
    }
    spans_.clear();
  }

  Paper& paper_;
  Look look_;
  Look::Align align_ = Look::Align::left;
  std::vector<Span> spans_;
};

}  // namespace

// Not modelled: an error of the method, told by rAvisoErro_NFCe_Daruma;
// unable to run: a device that does not answer.
std::int32_t fallback(std::type_identity<std::int32_t> /*result*/, std::string_view name, Fallback why) {
  if (why == Fallback::failed) {
    return kNoCommunication;
  }
  try {
    return Daruma().fail(kMethodError, "1010", std::string(name) + " nao e modelada pelo Daruma virtual");
  } catch (...) {
    return kNoCommunication;
  }
}

// The DUAL printer.

std::int32_t handle(Export<"regPortaComunicacao_DUAL_DarumaFramework"> /*export*/, char* port) {
  return set_key("DUAL", "PortaComunicacao", port);
}

std::int32_t handle(Export<"regVelocidade_DUAL_DarumaFramework"> /*export*/, char* speed) {
  return set_key("DUAL", "Velocidade", speed);
}

std::int32_t handle(Export<"rStatusImpressora_DUAL_DarumaFramework"> /*export*/) {
  return Daruma().done();
}

std::int32_t handle(Export<"iAcionarGaveta_DUAL_DarumaFramework"> /*export*/) {
  return Daruma().done();
}

// The text, and how many of its bytes to print (0: all of them).
std::int32_t handle(Export<"iImprimirTexto_DUAL_DarumaFramework"> /*export*/, char* text, std::int32_t length) {
  Daruma daruma;
  std::string_view printed = text_of(text);
  if (length < 0) {
    return daruma.fail(kInvalidParameter, "1006", "Tamanho invalido");
  }
  if (length > 0) {
    printed = printed.substr(0, static_cast<std::size_t>(length));
  }
  DualText(daruma.paper()).print(printed);
  return daruma.done();
}

// The framework's settings.

std::int32_t handle(Export<"regAlterarValor_Daruma"> /*export*/, char* path, char* value) {
  const std::string_view full = text_of(path);
  const std::size_t slash = full.find('\\');
  if (slash == std::string_view::npos) {
    Daruma daruma;
    return daruma.fail(kInvalidParameter, "1009", "Chave invalida: PRODUTO\\Chave esperado");
  }
  return set_key(full.substr(0, slash), std::string(full.substr(slash + 1)).c_str(), value);
}

std::int32_t handle(Export<"regRetornaValorChave"> /*export*/, char* product, char* key, char* value) {
  return get_key(text_of(product), key, value);
}

std::int32_t handle(Export<"regAlterarValor_NFCe_Daruma"> /*export*/, char* key, char* value) {
  return set_key("NFCE", key, value);
}

std::int32_t handle(Export<"regRetornarValor_NFCe_Daruma"> /*export*/, char* key, char* value) {
  return get_key("NFCE", key, value);
}

// The NFC-e.

std::int32_t handle(Export<"aCFAbrir_NFCe_Daruma"> /*export*/, char* cpf, char* name, char* /*street*/,
                    char* /*number*/, char* /*district*/, char* /*city_code*/, char* /*city*/, char* /*state*/,
                    char* /*postal_code*/) {
  Daruma daruma;
  return open_nfce(daruma, next_number(daruma.state().number("last_number"), 9), 1, cpf, name);
}

std::int32_t handle(Export<"aCFAbrirNumSerie_NFCe_Daruma"> /*export*/, char* number, char* series, char* cpf,
                    char* name, char* /*street*/, char* /*house*/, char* /*district*/, char* /*city_code*/,
                    char* /*city*/, char* /*state*/, char* /*postal_code*/) {
  Daruma daruma;
  const auto nnf = parse_decimal(trimmed(text_of(number)), 0, 9);
  const auto serie = parse_decimal(trimmed(text_of(series)), 0, 3);
  if (!nnf || *nnf == 0 || !serie) {
    return daruma.fail(kInvalidParameter, "1006", "Numero ou serie da NFC-e invalido");
  }
  return open_nfce(daruma, *nnf, *serie, cpf, name);
}

// One item as the NF-e's <prod> element has it: <cProd>, <xProd>, <uCom>,
// <qCom> (up to 4 decimals, '.' or ','), <vUnCom> (up to 3) and <vDesc>.
std::int32_t handle(Export<"aCFVenderXml_NFCe_Daruma"> /*export*/, char* xml) {
  Daruma daruma;
  if (daruma.document() != kSelling) {
    return daruma.out_of_order("Venda de item");
  }
  const std::string_view text = text_of(xml);
  Item item;
  item.code = element(text, "cProd");
  item.description = element(text, "xProd");
  item.unit = element(text, "uCom").empty() ? "UN" : element(text, "uCom");
  const auto quantity = amount(element(text, "qCom"), 4);
  const auto price = amount(element(text, "vUnCom"), 3);
  const std::string discount_text = element(text, "vDesc");
  const auto discount = discount_text.empty() ? std::optional<std::int64_t>(0) : amount(discount_text, 2);
  if (item.code.empty() || item.description.empty() || !quantity || *quantity == 0 || !price || *price == 0 ||
      !discount) {
    return daruma.fail(kInvalidParameter, "1005", "Item invalido: cProd, xProd, qCom e vUnCom sao obrigatorios");
  }
  item.thousandths = (*quantity + 5) / 10;
  item.unit_price = *price;
  item.discount = *discount;
  if (item.thousandths == 0 || item.total() < 0) {
    return daruma.fail(kInvalidParameter, "1005", "Item invalido: quantidade ou desconto");
  }
  keep_item(daruma.state(), item);
  return daruma.done();
}

// "D%", "D$", "A%" or "A$" and the value (empty: none).
std::int32_t handle(Export<"aCFTotalizar_NFCe_Daruma"> /*export*/, char* kind, char* value) {
  Daruma daruma;
  if (daruma.document() != kSelling || items_of(daruma.state()).empty()) {
    return daruma.out_of_order("Totalizacao");
  }
  const std::string how = upper(trimmed(text_of(kind)));
  const std::int64_t total = items_total(daruma.state());
  std::int64_t adjustment = 0;
  if (!trimmed(text_of(value)).empty()) {
    const auto number = amount(text_of(value), 2);
    if (!number || (how != "D%" && how != "D$" && how != "A%" && how != "A$")) {
      return daruma.fail(kInvalidParameter, "1006", "Desconto ou acrescimo invalido");
    }
    adjustment = how.ends_with("%") ? (total * *number + 5000) / 10000 : *number;
    adjustment = how.starts_with("D") ? -adjustment : adjustment;
    if (total + adjustment <= 0) {
      return daruma.fail(kInvalidParameter, "1006", "Desconto maior que o total");
    }
  }
  daruma.state().set("adjustment", adjustment);
  daruma.set_document(kTotalled);
  return daruma.done();
}

std::int32_t handle(Export<"aCFEfetuarPagamento_NFCe_Daruma"> /*export*/, char* method, char* value) {
  Daruma daruma;
  if (daruma.document() != kTotalled) {
    return daruma.out_of_order("Pagamento");
  }
  const auto paid = amount(text_of(value), 2);
  const std::string name = no_tabs(trimmed(text_of(method)));
  if (name.empty() || !paid || *paid == 0) {
    return daruma.fail(kInvalidParameter, "1006", "Forma de pagamento ou valor invalido");
  }
  State& state = daruma.state();
  const std::string payments = state.text("payments");
  state.set("payments", payments + (payments.empty() ? "" : "\n") + name + "\t" + std::to_string(*paid));
  state.set("paid", state.number("paid") + *paid);
  return daruma.done();
}

std::int32_t handle(Export<"aCFValorLeiImposto_NFCe_Daruma"> /*export*/, char* value) {
  Daruma daruma;
  if (daruma.document() == kIdle) {
    return daruma.out_of_order("Valor de tributos");
  }
  const auto tax = amount(text_of(value), 2);
  if (!tax) {
    return daruma.fail(kInvalidParameter, "1006", "Valor de tributos invalido");
  }
  daruma.state().set("tax", *tax);
  return daruma.done();
}

// Closes the paid NFC-e: it is authorised and its DANFE printed, with the
// promotional message and the tax authority's message.
std::int32_t handle(Export<"tCFEncerrarConfigMsg_NFCe_Daruma"> /*export*/, char* promotion, char* authority,
                    char* /*reserved*/) {
  Daruma daruma;
  State& state = daruma.state();
  const std::int64_t due = items_total(state) + state.number("adjustment");
  if (daruma.document() != kTotalled) {
    return daruma.out_of_order("Encerramento");
  }
  if (state.number("paid") < due) {
    return daruma.fail(kMethodError, "1004",
                       "Pagamento insuficiente: faltam R$ " + money_text(due - state.number("paid")));
  }
  const std::string key = access_key(state.number("number"), state.number("series"));
  const std::int64_t protocols = state.number("protocols") + 1;
  const std::string protocol = "135" + Clock::now().format("y") + zero_padded(protocols, 10);
  print_danfe(daruma, key, protocol, trimmed(text_of(promotion)), trimmed(text_of(authority)));
  state.set("protocols", protocols);
  state.set("last_number", std::max(state.number("last_number"), state.number("number")));
  state.set("last_key", key);
  state.set("last_protocol", protocol);
  state.set("last_serial", zero_padded(state.number("number"), 9) + "-" + zero_padded(state.number("series"), 3));
  daruma.set_document(kIdle);
  return daruma.done();
}

// The open NFC-e (every field empty), or the last one authorised, named by
// its number and series or its access key, once, with a justification of
// 15 to 255 characters.
std::int32_t handle(Export<"tCFCancelar_NFCe_Daruma"> /*export*/, char* number, char* series, char* key,
                    char* /*protocol*/, char* justification) {
  Daruma daruma;
  State& state = daruma.state();
  const std::string nnf = trimmed(text_of(number));
  const std::string given_key = trimmed(text_of(key));
  if (daruma.document() != kIdle && nnf.empty() && given_key.empty()) {
    daruma.set_document(kIdle);
    return daruma.done();
  }
  const auto parsed_number = parse_decimal(nnf, 0, 9);
  const auto parsed_series = parse_decimal(trimmed(text_of(series)), 0, 3);
  const bool named = given_key.empty() ? parsed_number && parsed_series &&
                                             zero_padded(*parsed_number, 9) + "-" + zero_padded(*parsed_series, 3) ==
                                                 state.text("last_serial")
                                       : given_key == state.text("last_key");
  if (state.text("last_key").empty() || !named) {
    return daruma.fail(kMethodError, "1007", "NFC-e nao encontrada para cancelamento");
  }
  const std::size_t length = width_of(to_utf8(trimmed(text_of(justification))));
  if (length < 15 || length > 255) {
    return daruma.fail(kInvalidParameter, "1008", "Justificativa deve ter de 15 a 255 caracteres");
  }
  state.set("cancelled_key", state.text("last_key"));
  state.erase("last_key");
  state.erase("last_serial");
  return daruma.done();
}

namespace {

// Writes into an area of a size the library's interface fixes, whatever
// the caller left in it: at most `room` - 1 bytes and a terminating zero.
void fill_area(char* area, std::string_view value, std::size_t room) {
  if (area != nullptr) {
    const std::size_t written = std::min(value.size(), room - 1);
    std::copy_n(value.data(), written, area);
    area[written] = '\0';
  }
}

}  // namespace

// The last error's code and text, into areas of 5 and 600 bytes.
std::int32_t handle(Export<"rAvisoErro_NFCe_Daruma"> /*export*/, char* code, char* text) {
  Daruma daruma;
  fill_area(code, daruma.state().text("error_code", "0000"), 5);
  fill_area(text, daruma.state().text("error_text", "Sem erro"), 600);
  return kDone;
}

// 0 no NFC-e open, 1 open and taking items, 2 totalled and taking payments.
std::int32_t handle(Export<"rCFVerificarStatus_NFCe_Daruma"> /*export*/) {
  const std::string document = Daruma().document();
  return document == kIdle ? 0 : document == kSelling ? 1 : 2;
}

std::int32_t handle(Export<"rStatusImpressora_NFCe_Daruma"> /*export*/) {
  return Daruma().done();
}

std::int32_t handle(Export<"rStatusWS_NFCe_Daruma"> /*export*/) {
  return Daruma().done();
}

}  // namespace virtual_device

#include VIRTUAL_DEVICE_EXPORTS
