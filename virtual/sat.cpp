// A virtual SAT fiscal device for library "12" (dllsat.dll). Every answer is
// the device's pipe-separated text: the caller's session number, the
// answer's code and message, and for a sale the CF-e as base64, the time
// stamp, the sale key, the total, the buyer's CPF/CNPJ and a QR-code text.
// It checks the activation code it was activated with (12345678 until
// AtivarSAT or TrocarCodigoDeAtivacao sets another), keeps the answer of each
// of the last sessions (a repeated session number gets its first answer
// again, as a retry after a lost answer should), and the answer of its last
// sale or cancellation for ConsultarUltimaSessaoFiscal; it numbers its CF-e,
// can cancel the last sale and be blocked, and keeps a short log for
// ExtrairLogs.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "device.hpp"
#include "text/base64.hpp"

namespace virtual_device {
namespace {

using orvelapi::runtime::base64::encode;

// The code a fresh device is activated with: a setting, so that a
// rehearsal can use the code its own configuration holds.
std::string initial_activation_code() {
  const char* code = std::getenv("ORVELAPI_VIRTUAL_SAT_CODE");  // NOLINT(concurrency-mt-unsafe): read only
  return code != nullptr && *code != '\0' ? code : "12345678";
}
constexpr std::string_view kSerial = "900000001";
constexpr std::string_view kStateCode = "35";  // the state part of a sale key
constexpr std::size_t kSessionsKept = 100;
constexpr std::size_t kLogLines = 50;

// The answer an export returns stays valid until the thread's next call, as
// the device library keeps it.
const char* keep(std::string answer) {
  thread_local std::string kept;
  kept = std::move(answer);
  return kept.c_str();  // NOLINT(clang-analyzer-cplusplus.InnerPointer): valid until the thread's next call
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find(separator, start), text.size());
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The contents of every <tag ...>...</tag> in `xml`.
std::vector<std::string_view> elements(std::string_view xml, std::string_view tag) {
  std::vector<std::string_view> found;
  const std::string open = "<" + std::string(tag);
  const std::string close = "</" + std::string(tag) + ">";
  std::size_t at = 0;
  while ((at = xml.find(open, at)) != std::string_view::npos) {
    const std::size_t after = at + open.size();
    if (after >= xml.size() || (xml[after] != '>' && xml[after] != ' ')) {
      at = after;
      continue;
    }
    const std::size_t content = xml.find('>', after);
    const std::size_t end = xml.find(close, content);
    if (content == std::string_view::npos || end == std::string_view::npos) {
      break;
    }
    found.push_back(xml.substr(content + 1, end - content - 1));
    at = end + close.size();
  }
  return found;
}

std::string first(std::string_view xml, std::string_view tag) {
  const auto found = elements(xml, tag);
  return found.empty() ? std::string{} : std::string(found.front());
}

// The check digit of a sale key: modulo 11 with weights 2 to 9 from the
// right.
char check_digit(std::string_view digits) {
  int sum = 0;
  int weight = 2;
  for (std::size_t i = digits.size(); i-- > 0;) {
    sum += (digits[i] - '0') * weight;
    weight = weight == 9 ? 2 : weight + 1;
  }
  const int digit = 11 - sum % 11;
  return static_cast<char>('0' + (digit >= 10 ? 0 : digit));
}

std::string only_digits(std::string_view text, std::size_t width) {
  std::string digits;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      digits += c;
    }
  }
  digits = digits.substr(0, width);
  digits.insert(0, width - digits.size(), '0');
  return digits;
}

class Sat {
 public:
  Sat() : state_("sat.") {}

  bool code_matches(const char* code) const {
    return text_of(code) == state_.text("activation_code", initial_activation_code());
  }
  void set_code(std::string_view code) { state_.set("activation_code", code); }

  // The answer an earlier call of this session gave, if any.
  std::optional<std::string> session_answer(std::int32_t session) const {
    const std::string key = "session." + std::to_string(session);
    const std::string answer = state_.text(key, "\n");
    return answer == "\n" ? std::nullopt : std::optional(answer);
  }

  const char* answer(std::int32_t session, const std::string& body, std::string_view event) {
    const std::string text = std::to_string(session) + "|" + body;
    auto sessions = split(state_.text("sessions"), ',');
    sessions.push_back(std::to_string(session));
    while (sessions.size() > kSessionsKept) {
      state_.erase("session." + sessions.front());
      sessions.erase(sessions.begin());
    }
    std::string list;
    for (const std::string& kept : sessions) {
      list.append(list.empty() ? "" : ",").append(kept);
    }
    state_.set("sessions", list);
    state_.set("session." + std::to_string(session), text);
    state_.set("last_session", session);
    log(event);
    return keep(text);
  }

  // A sale's or a cancellation's answer, also kept as the last fiscal
  // session's, beyond the sessions kept by number.
  const char* fiscal_answer(std::int32_t session, const std::string& body, std::string_view event) {
    const char* text = answer(session, body, event);
    state_.set("last_fiscal_answer", text);
    return text;
  }

  void log(std::string_view event) {
    auto lines = split(state_.text("log"), '\n');
    lines.push_back(Clock::now().format("YmdHMS") + "|SAT|info|" + std::string(event));
    while (lines.size() > kLogLines) {
      lines.erase(lines.begin());
    }
    std::string text;
    for (const std::string& line : lines) {
      text.append(line).append("\n");
    }
    state_.set("log", text);
  }

  State& state() { return state_; }

 private:
  State state_;
};

// An operation that only checks the activation code: `family` is its answer
// codes' first two digits, "<family>000" its success and "<family>001" a
// wrong activation code. `effect` runs on success.
const char* simple(std::int32_t session, const char* code, std::string_view family, std::string_view message,
                   std::string_view name, void (*effect)(State&) = nullptr) {
  Sat sat;
  if (const auto earlier = sat.session_answer(session)) {
    return keep(*earlier);
  }
  if (!sat.code_matches(code)) {
    return sat.answer(session, std::string(family) + "001|Codigo de ativacao invalido||",
                      std::string(name) + ": wrong activation code");
  }
  if (effect != nullptr) {
    effect(sat.state());
  }
  return sat.answer(session, std::string(family) + "000|" + std::string(message) + "||", name);
}

}  // namespace

const char* fallback(std::type_identity<const char*> /*result*/, std::string_view name, Fallback why) {
  if (why == Fallback::failed) {
    return keep("0|99999|Erro interno do SAT virtual em " + std::string(name) + "||");
  }
  return keep("0|99999|" + std::string(name) + " nao e modelada pelo SAT virtual||");
}

const char* handle(Export<"ConsultarSAT"> /*export*/, std::int32_t session) {
  Sat sat;
  if (const auto earlier = sat.session_answer(session)) {
    return keep(*earlier);
  }
  return sat.answer(session, "08000|SAT em operacao||", "ConsultarSAT");
}

// The sale's items are the <det> elements: quantity <qCom> (up to 4
// decimals) times unit value <vUnCom> (up to 3), less <vDesc>.
const char* handle(Export<"EnviarDadosVenda"> /*export*/, std::int32_t session, char* code, char* sale) {
  Sat sat;
  if (const auto earlier = sat.session_answer(session)) {
    return keep(*earlier);
  }
  if (!sat.code_matches(code)) {
    return sat.fiscal_answer(session, "06001|0000|Codigo de ativacao invalido||",
                             "EnviarDadosVenda: wrong activation code");
  }
  if (sat.state().number("blocked") == 1) {
    return sat.fiscal_answer(session, "06004|0000|SAT bloqueado pelo contribuinte||", "EnviarDadosVenda: blocked");
  }
  const std::string_view xml = text_of(sale);
  const auto items = elements(xml, "det");
  std::int64_t total = 0;
  bool valid = xml.find("<CFe") != std::string_view::npos && !items.empty();
  for (const std::string_view item : items) {
    const auto quantity = parse_decimal(first(item, "qCom"), 4, 9);
    const auto unit = parse_decimal(first(item, "vUnCom"), 3, 9);
    const std::string discount_text = first(item, "vDesc");
    const auto discount = discount_text.empty() ? std::optional<std::int64_t>(0) : parse_decimal(discount_text, 2, 9);
    valid = valid && quantity && unit && discount && *quantity > 0;
    if (valid) {
      total += (*quantity * *unit + 50000) / 100000 - *discount;
    }
  }
  if (!valid || total <= 0) {
    return sat.fiscal_answer(session, "06010|0000|Erro de validacao do conteudo.||", "EnviarDadosVenda: invalid sale");
  }

  const Clock now = Clock::now();
  const std::int64_t number = next_number(sat.state().number("sale_number"), 6);
  const std::string emitter = only_digits(first(first(xml, "emit"), "CNPJ"), 14);
  std::string key = std::string(kStateCode) + now.format("ym") + emitter + "59" + std::string(kSerial) +
                    zero_padded(number, 6) + zero_padded(session % 1000000, 6);
  key += check_digit(key);
  const std::string buyer = first(first(xml, "dest"), "CPF") + first(first(xml, "dest"), "CNPJ");
  const std::string stamp = now.format("YmdHMS");
  const std::string value = format_decimal(total, 2, '.');
  const std::string document = R"(<?xml version="1.0"?><CFe><infCFe Id="CFe)" + key + R"("><ide><nserieSAT>)" +
                               std::string(kSerial) + "</nserieSAT><nCFe>" + zero_padded(number, 6) + "</nCFe><dEmi>" +
                               now.format("Ymd") + "</dEmi><hEmi>" + now.format("HMS") + "</hEmi></ide><total><vCFe>" +
                               value + "</vCFe></total></infCFe></CFe>";
  const std::string qr_code = encode(key + "|" + stamp + "|" + value + "|" + buyer);

  sat.state().set("sale_number", number);
  sat.state().set("last_key", key);
  sat.state().set("last_total", value);
  sat.state().set("last_buyer", buyer);
  sat.state().set("last_cancelled", 0);
  sat.state().set("last_stamp", stamp);
  return sat.fiscal_answer(session,
                           "06000|0000|Emitido com sucesso + conteudo notas.|||" + encode(document) + "|" + stamp +
                               "|CFe" + key + "|" + value + "|" + buyer + "|" + qr_code,
                           "EnviarDadosVenda: CF-e " + zero_padded(number, 6) + " issued");
}

// Only the last sale, named by its key, and only once.
const char* handle(Export<"CancelarUltimaVenda"> /*export*/, std::int32_t session, char* code, char* key,
                   char* cancellation) {
  Sat sat;
  if (const auto earlier = sat.session_answer(session)) {
    return keep(*earlier);
  }
  if (!sat.code_matches(code)) {
    return sat.fiscal_answer(session, "07001|0000|Codigo de ativacao invalido||",
                             "CancelarUltimaVenda: wrong activation code");
  }
  const std::string last = sat.state().text("last_key");
  if (last.empty() || text_of(key) != "CFe" + last || sat.state().number("last_cancelled") == 1 ||
      text_of(cancellation).find("<CFeCanc") == std::string_view::npos) {
    return sat.fiscal_answer(session, "07007|0000|Erro de validacao do conteudo.||", "CancelarUltimaVenda: refused");
  }
  const Clock now = Clock::now();
  const std::int64_t number = next_number(sat.state().number("sale_number"), 6);
  std::string cancel_key = std::string(kStateCode) + now.format("ym") + last.substr(6, 14) + "59" +
                           std::string(kSerial) + zero_padded(number, 6) + zero_padded(session % 1000000, 6);
  cancel_key += check_digit(cancel_key);
  const std::string stamp = now.format("YmdHMS");
  const std::string value = sat.state().text("last_total");
  const std::string buyer = sat.state().text("last_buyer");
  const std::string document = R"(<?xml version="1.0"?><CFeCanc><infCFe Id="CFe)" + cancel_key + R"(" chCanc="CFe)" +
                               last + R"("><total><vCFe>)" + value + "</vCFe></total></infCFe></CFeCanc>";
  sat.state().set("sale_number", number);
  sat.state().set("last_cancelled", 1);
  return sat.fiscal_answer(session,
                           "07000|0000|Cupom cancelado com sucesso + conteudo CF-e-SAT cancelado.|||" +
                               encode(document) + "|" + stamp + "|CFe" + cancel_key + "|" + value + "|" + buyer + "|" +
                               encode(cancel_key + "|" + stamp + "|" + value + "|" + buyer),
                           "CancelarUltimaVenda: CF-e " + last + " cancelled");
}

const char* handle(Export<"ConsultarStatusOperacional"> /*export*/, std::int32_t session, char* code) {
  Sat sat;
  if (const auto earlier = sat.session_answer(session)) {
    return keep(*earlier);
  }
  if (!sat.code_matches(code)) {
    return sat.answer(session, "10001|Codigo de ativacao invalido||", "ConsultarStatusOperacional: wrong code");
  }
  const std::string now = Clock::now().format("YmdHMS");
  const std::string last = sat.state().text("last_key", "0");
  return sat.answer(session,
                    "10000|Resposta com Sucesso.|||" + std::string(kSerial) +
                        "|DHCP|192.168.0.10|00:00:00:00:00:00|255.255.255.0|192.168.0.1|192.168.0.1|192.168.0.1|"
                        "CONECTADO|ALTO|4 GB|1 MB|" +
                        now + "|01.00.00|0.07|" + last + "|" + last + "|" + last + "|" +
                        sat.state().text("last_stamp", now) + "|" + now + "|20240101|20340101|" +
                        (sat.state().number("blocked") == 1 ? "1" : "0"),
                    "ConsultarStatusOperacional");
}

const char* handle(Export<"ConsultarStatusOperacionalMFE"> /*export*/, std::int32_t session, char* code) {
  return handle(Export<"ConsultarStatusOperacional">{}, session, code);
}

const char* handle(Export<"ConsultarNumeroSessao"> /*export*/, std::int32_t session, char* code, std::int32_t asked) {
  Sat sat;
  if (const auto earlier = sat.session_answer(session)) {
    return keep(*earlier);
  }
  if (!sat.code_matches(code)) {
    return sat.answer(session, "11001|Codigo de ativacao invalido||", "ConsultarNumeroSessao: wrong code");
  }
  if (const auto found = sat.session_answer(asked)) {
    sat.log("ConsultarNumeroSessao " + std::to_string(asked));
    return keep(*found);
  }
  return sat.answer(session, "11003|Sessao nao existe||", "ConsultarNumeroSessao: no session");
}

// The answer of the last sale or cancellation, whatever came after it.
const char* handle(Export<"ConsultarUltimaSessaoFiscal"> /*export*/, std::int32_t session, char* code) {
  Sat sat;
  if (const auto earlier = sat.session_answer(session)) {
    return keep(*earlier);
  }
  if (!sat.code_matches(code)) {
    return sat.answer(session, "19001|Codigo de ativacao invalido||", "ConsultarUltimaSessaoFiscal: wrong code");
  }
  const std::string last = sat.state().text("last_fiscal_answer");
  if (last.empty()) {
    return sat.answer(session, "19003|Nenhuma sessao fiscal||", "ConsultarUltimaSessaoFiscal: none yet");
  }
  sat.log("ConsultarUltimaSessaoFiscal");
  return keep(last);
}

// Activation sets the code the device checks from then on.
const char* handle(Export<"AtivarSAT"> /*export*/, std::int32_t session, std::int32_t /*kind*/, char* code,
                   char* /*cnpj*/, std::int32_t /*state*/) {
  Sat sat;
  if (const auto earlier = sat.session_answer(session)) {
    return keep(*earlier);
  }
  if (text_of(code).empty()) {
    return sat.answer(session, "04001|Codigo de ativacao invalido||", "AtivarSAT: no code");
  }
  sat.set_code(text_of(code));
  return sat.answer(session, "04000|Ativado corretamente||", "AtivarSAT");
}

const char* handle(Export<"TrocarCodigoDeAtivacao"> /*export*/, std::int32_t session, char* code,
                   std::int32_t /*option*/, char* new_code, char* confirmation) {
  Sat sat;
  if (const auto earlier = sat.session_answer(session)) {
    return keep(*earlier);
  }
  if (!sat.code_matches(code)) {
    return sat.answer(session, "18001|Codigo de ativacao invalido||", "TrocarCodigoDeAtivacao: wrong code");
  }
  if (text_of(new_code).size() < 8 || text_of(new_code) != text_of(confirmation)) {
    return sat.answer(session, "18002|Novo codigo de ativacao invalido ou nao confirmado||",
                      "TrocarCodigoDeAtivacao: new code refused");
  }
  sat.set_code(text_of(new_code));
  return sat.answer(session, "18000|Codigo de ativacao alterado com sucesso.||", "TrocarCodigoDeAtivacao");
}

// A blocked device refuses sales until unblocked.
const char* handle(Export<"BloquearSAT"> /*export*/, std::int32_t session, char* code) {
  return simple(session, code, "16", "Equipamento SAT bloqueado com sucesso.", "BloquearSAT",
                [](State& state) { state.set("blocked", 1); });
}

const char* handle(Export<"DesbloquearSAT"> /*export*/, std::int32_t session, char* code) {
  return simple(session, code, "17", "Equipamento SAT desbloqueado com sucesso.", "DesbloquearSAT",
                [](State& state) { state.set("blocked", 0); });
}

const char* handle(Export<"ExtrairLogs"> /*export*/, std::int32_t session, char* code) {
  Sat sat;
  if (const auto earlier = sat.session_answer(session)) {
    return keep(*earlier);
  }
  if (!sat.code_matches(code)) {
    return sat.answer(session, "15001|Codigo de ativacao invalido||", "ExtrairLogs: wrong code");
  }
  const std::string log = sat.state().text("log");
  return sat.answer(session, "15000|Transferencia completa|||" + encode(log), "ExtrairLogs");
}

const char* handle(Export<"TesteFimAFim"> /*export*/, std::int32_t session, char* code, char* /*sale*/) {
  return simple(session, code, "09", "Emitido com sucesso", "TesteFimAFim");
}

const char* handle(Export<"AtualizarSoftwareSAT"> /*export*/, std::int32_t session, char* code) {
  return simple(session, code, "14", "Software atualizado com sucesso", "AtualizarSoftwareSAT");
}

const char* handle(Export<"AssociarAssinatura"> /*export*/, std::int32_t session, char* code, char* /*cnpj*/,
                   char* /*signature*/) {
  return simple(session, code, "13", "Assinatura do AC registrada", "AssociarAssinatura");
}

const char* handle(Export<"ComunicarCertificadoICPBRASIL"> /*export*/, std::int32_t session, char* code,
                   char* /*certificate*/) {
  return simple(session, code, "05", "Certificado transmitido com sucesso", "ComunicarCertificadoICPBRASIL");
}

const char* handle(Export<"ConfigurarInterfaceDeRede"> /*export*/, std::int32_t session, char* code,
                   char* /*settings*/) {
  return simple(session, code, "12", "Rede configurada com sucesso", "ConfigurarInterfaceDeRede");
}

const char* handle(Export<"ConfigurarInterfaceDeRedeMFE"> /*export*/, std::int32_t session, char* code,
                   char* /*settings*/) {
  return simple(session, code, "12", "Rede configurada com sucesso", "ConfigurarInterfaceDeRedeMFE");
}

}  // namespace virtual_device

#include VIRTUAL_DEVICE_EXPORTS
