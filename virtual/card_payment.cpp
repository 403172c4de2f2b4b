// A virtual card-payment client for library "4" (CliSiTEF64i.DLL). After
// ConfiguraIntSiTefInterativo, IniciaFuncaoSiTefInterativo starts a sale and
// each ContinuaFuncaoSiTefInterativo call returns 10000 with the next step
// in its command, field type, sizes and buffer:
//
//   1. command 1: a message for the operator ("insert or swipe the card");
//   2. command 21: a menu, "1:A vista;2:Parcelado;" for credit, "1:Debito;
//      2:Credito;" for the general payment function; the caller answers the
//      option's number in the buffer of its next call;
//   3. command 20: "confirm the value?"; the caller answers 0 (yes) or 1 (no);
//   4. command 0, field type 135: the authorisation code;
//   5. command 0, field type 121: the customer's receipt;
//   6. command 3: "approved";
//   7. result 0: the transaction is approved and waits for
//      FinalizaTransacaoSiTefInterativo, which confirms (1) or undoes (0) it.
//
// An answer it cannot read repeats the question; "no" at the value ends with
// -2, as does continuing with -1. A step without a transaction begun, or a
// new one while one runs, gives -12; starting before configuring, -1.

#include <cstdint>
#include <string>

#include "device.hpp"

namespace virtual_device {
namespace {

constexpr std::int32_t kDone = 0;
constexpr std::int32_t kContinue = 10000;
constexpr std::int32_t kNotConfigured = -1;
constexpr std::int32_t kCancelled = -2;
constexpr std::int32_t kInvalidFunction = -3;
constexpr std::int32_t kMissingParameter = -20;
constexpr std::int32_t kOutOfSequence = -12;
constexpr std::int32_t kOtherError = -100;

constexpr std::int32_t kInvalidAddress = 1;
constexpr std::int32_t kInvalidStore = 2;
constexpr std::int32_t kInvalidTerminal = 3;

// The functions it models: 0 any payment, 2 debit, 3 credit.
constexpr std::int32_t kAnyPayment = 0;
constexpr std::int32_t kDebit = 2;
constexpr std::int32_t kCredit = 3;

// Commands of a step.
constexpr std::int32_t kStoreField = 0;
constexpr std::int32_t kOperatorMessage = 1;
constexpr std::int32_t kBothMessage = 3;
constexpr std::int32_t kYesNo = 20;
constexpr std::int32_t kMenu = 21;
constexpr std::int32_t kFieldAuthorisation = 135;
constexpr std::int32_t kFieldCustomerReceipt = 121;
constexpr std::int32_t kNoField = -1;

struct Step {
  std::int32_t* command;
  std::int32_t* field;
  std::int16_t* min_length;
  std::int16_t* max_length;
  char* buffer;
  std::int32_t room;

  // Tells the caller what to do next; the buffer gets `text` within the room
  // the caller gave.
  std::int32_t ask(std::int32_t what, std::int32_t field_type, std::string_view text, std::int16_t min = 0,
                   std::int16_t max = 0) const {
    const auto store = [](auto* target, auto value) {
      if (target != nullptr) {
        *target = value;
      }
    };
    store(command, what);
    store(field, field_type);
    store(min_length, min);
    store(max_length, max);
    if (buffer != nullptr && room > 0) {
      const std::size_t written = std::min(text.size(), static_cast<std::size_t>(room - 1));
      std::copy_n(text.data(), written, buffer);
      buffer[written] = '\0';
    }
    return kContinue;
  }
};

std::string menu_for(std::int64_t function) {
  return function == kAnyPayment ? "1:Debito;2:Credito;" : "1:A vista;2:Parcelado;";
}

std::string trimmed(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(' ');
  const std::size_t end = text.find_last_not_of(' ');
  return begin == std::string_view::npos ? std::string{} : std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::int32_t fallback(std::type_identity<std::int32_t> /*result*/, std::string_view /*name*/, Fallback /*why*/) {
  return kOtherError;
}

void fallback(std::type_identity<void> /*result*/, std::string_view /*name*/, Fallback /*why*/) {}

namespace {

std::int32_t configure(const char* address, const char* store, const char* terminal) {
  const std::string_view store_code = text_of(store);
  if (trimmed(text_of(address)).empty()) {
    return kInvalidAddress;
  }
  if (store_code.empty() || store_code.size() > 8 || store_code.find_first_not_of("0123456789") != std::string::npos) {
    return kInvalidStore;
  }
  if (text_of(terminal).empty() || text_of(terminal).size() > 8) {
    return kInvalidTerminal;
  }
  State state("sitef.");
  state.set("configured", 1);
  state.set("store", store_code);
  state.set("terminal", text_of(terminal));
  return kDone;
}

}  // namespace

std::int32_t handle(Export<"ConfiguraIntSiTefInterativo"> /*export*/, char* address, char* store, char* terminal,
                    std::int32_t /*reserved*/) {
  return configure(address, store, terminal);
}

std::int32_t handle(Export<"ConfiguraIntSiTefInterativoEx"> /*export*/, char* address, char* store, char* terminal,
                    std::int16_t /*reserved*/, char* /*parameters*/) {
  return configure(address, store, terminal);
}

// The function, the value ("12,50"), the fiscal receipt's number, date
// (YYYYMMDD) and time (HHMMSS), the operator and the restrictions.
std::int32_t handle(Export<"IniciaFuncaoSiTefInterativo"> /*export*/, std::int32_t function, char* value, char* receipt,
                    char* date, char* time, char* /*operator_name*/, char* /*restrictions*/) {
  State state("sitef.");
  if (state.number("configured") != 1) {
    return kNotConfigured;
  }
  if (state.number("step") != 0) {
    return kOutOfSequence;
  }
  if (function != kAnyPayment && function != kDebit && function != kCredit) {
    return kInvalidFunction;
  }
  const auto cents = parse_decimal(text_of(value), 2, 12);
  if (!cents || *cents == 0 || text_of(receipt).empty() || text_of(date).size() != 8 || text_of(time).size() != 6) {
    return kMissingParameter;
  }
  // An approved transaction never confirmed is undone when the next begins.
  if (!state.text("pending").empty()) {
    state.set("pending", "");
    state.set("undone", state.number("undone") + 1);
  }
  state.set("function", function);
  state.set("value", *cents);
  state.set("receipt", text_of(receipt));
  state.set("date", text_of(date));
  state.set("time", text_of(time));
  state.set("choice", function == kDebit ? "Debito" : "");
  state.set("step", 1);
  return kContinue;
}

// The step's pointers are written through Step::ask.
std::int32_t handle(Export<"ContinuaFuncaoSiTefInterativo"> /*export*/,  //
                    std::int32_t* command, std::int32_t* field,          // NOLINT(readability-non-const-parameter)
                    std::int16_t* min_length, std::int16_t* max_length,  // NOLINT(readability-non-const-parameter)
                    char* buffer, std::int32_t room, std::int32_t proceed) {
  State state("sitef.");
  const std::int64_t step = state.number("step");
  if (step == 0) {
    return kOutOfSequence;
  }
  if (proceed == -1) {
    state.set("step", 0);
    return kCancelled;
  }
  const Step next{command, field, min_length, max_length, buffer, room};
  const std::string answer = trimmed(text_of(buffer));
  const std::int64_t function = state.number("function");
  const std::string value = format_decimal(state.number("value"), 2, ',');
  switch (step) {
    case 1:
      state.set("step", function == kDebit ? 3 : 2);
      return next.ask(kOperatorMessage, kNoField, "Insira ou passe o cartao");
    case 2:
      state.set("step", 3);
      return next.ask(kMenu, kNoField, menu_for(function), 1, 1);
    case 3:
      if (function != kDebit) {
        if (answer != "1" && answer != "2") {
          return next.ask(kMenu, kNoField, menu_for(function), 1, 1);
        }
        const std::string menu = menu_for(function);
        const std::size_t start = menu.find(answer + ":") + 2;
        state.set("choice", menu.substr(start, menu.find(';', start) - start));
      }
      state.set("step", 4);
      return next.ask(kYesNo, kNoField, "Confirma o valor de R$ " + value + "?", 1, 1);
    case 4: {
      if (answer == "1") {
        state.set("step", 0);
        return kCancelled;
      }
      if (answer != "0") {
        return next.ask(kYesNo, kNoField, "Confirma o valor de R$ " + value + "?", 1, 1);
      }
      const std::int64_t nsu = state.number("nsu") + 1;
      state.set("nsu", nsu);
      state.set("authorisation", "A" + zero_padded(nsu, 5));
      state.set("step", 5);
      return next.ask(kStoreField, kFieldAuthorisation, "A" + zero_padded(nsu, 5));
    }
    case 5:
      state.set("step", 6);
      return next.ask(kStoreField, kFieldCustomerReceipt,
                      "VIA DO CLIENTE\nCARTAO VIRTUAL - " + state.text("choice") + "\nVALOR R$ " + value +
                          "\nAUTORIZACAO " + state.text("authorisation") + "\nCUPOM " + state.text("receipt") + "\n");
    case 6:
      state.set("step", 7);
      return next.ask(kBothMessage, kNoField, "Transacao aprovada");
    default:
      state.set("step", 0);
      state.set("pending", state.text("receipt") + "|" + state.text("date") + "|" + state.text("time"));
      return kDone;
  }
}

// 1 confirms the approved transaction of this receipt, date and time; 0
// undoes it. Anything else is left pending.
void handle(Export<"FinalizaTransacaoSiTefInterativo"> /*export*/, std::int32_t confirm, char* receipt, char* date,
            char* time) {
  State state("sitef.");
  const std::string which =
      std::string(text_of(receipt)) + "|" + std::string(text_of(date)) + "|" + std::string(text_of(time));
  if (state.text("pending").empty() || state.text("pending") != which || (confirm != 0 && confirm != 1)) {
    return;
  }
  state.set("pending", "");
  state.set(confirm == 1 ? "confirmed" : "undone", state.number(confirm == 1 ? "confirmed" : "undone") + 1);
}

// Approved transactions not yet confirmed or undone, of this date and receipt.
std::int32_t handle(Export<"ObtemQuantidadeTransacoesPendentes"> /*export*/, char* date, char* receipt) {
  const State state("sitef.");
  const std::string pending = state.text("pending");
  return !pending.empty() && pending.starts_with(std::string(text_of(receipt)) + "|" + std::string(text_of(date)) + "|")
             ? 1
             : 0;
}

std::int32_t handle(Export<"VerificaPresencaPinPad"> /*export*/) {
  return 1;
}

std::int32_t handle(Export<"EscreveMensagemPermanentePinPad"> /*export*/, char* /*message*/) {
  return kDone;
}

std::int32_t handle(Export<"ObtemVersao"> /*export*/, char* client, char* interactive) {
  fill(client, "1.00.00 virtual");
  fill(interactive, "1.00.00 virtual");
  return kDone;
}

}  // namespace virtual_device

#include VIRTUAL_DEVICE_EXPORTS
