// A virtual receipt printer for library "11" (MP2064.DLL). Once its port is
// open (IniciaPorta) it prints text, formatted text, bar codes and QR codes
// onto its paper roll, bematech-receipt, 48 columns wide, and the cutter
// ends each document. It answers 1 when done, 0 when its port is not open
// (as a printer that does not answer) and -2 for a malformed value.

#include <cstdint>
#include <string>

#include "device.hpp"
#include "paper.hpp"

namespace virtual_device {
namespace {

constexpr std::int32_t kDone = 1;
constexpr std::int32_t kNoCommunication = 0;
constexpr std::int32_t kNotModelled = -1;
constexpr std::int32_t kInvalidParameter = -2;
constexpr std::int32_t kStatusReady = 24;  // Le_Status: on line, paper present

constexpr int kColumns = 48;

class ReceiptPrinter {
 public:
  ReceiptPrinter() : state_("receipt."), paper_(state_, "bematech-receipt", kColumns) {}

  bool port_open() const { return state_.number("port") == 1; }
  void set_port(bool open) { state_.set("port", open ? 1 : 0); }
  Paper& paper() { return paper_; }
  State& state() { return state_; }

 private:
  State state_;
  Paper paper_;
};

bool only(std::string_view text, std::string_view allowed) {
  return !text.empty() && text.find_first_not_of(allowed) == std::string_view::npos;
}

constexpr std::string_view kDigits = "0123456789";

// Draws a bar code when the port is open; data its symbology cannot carry is
// refused, and the paper shows why in its place.
std::int32_t draw_bar_code(barcodes::Symbology symbology, const char* code) {
  ReceiptPrinter printer;
  if (!printer.port_open()) {
    return kNoCommunication;
  }
  return printer.paper().barcode(symbology, text_of(code)) ? kDone : kInvalidParameter;
}

// Prints a bar code of a symbology the paper does not draw, when the port is
// open and `printed` has something to print.
std::int32_t print_bar_code(std::string_view symbology, const std::string& printed) {
  ReceiptPrinter printer;
  if (!printer.port_open()) {
    return kNoCommunication;
  }
  if (printed.empty()) {
    return kInvalidParameter;
  }
  printer.paper().barcode_label(symbology, printed);
  return kDone;
}

std::int32_t print_text(const char* text) {
  ReceiptPrinter printer;
  if (!printer.port_open()) {
    return kNoCommunication;
  }
  std::string_view lines = text_of(text);
  if (lines.ends_with('\n')) {
    lines.remove_suffix(1);
  }
  printer.paper().print(lines);
  return kDone;
}

}  // namespace

std::int32_t fallback(std::type_identity<std::int32_t> /*result*/, std::string_view /*name*/, Fallback why) {
  return why == Fallback::failed ? kNoCommunication : kNotModelled;
}

std::int32_t handle(Export<"IniciaPorta"> /*export*/, char* port) {
  if (text_of(port).find_first_not_of(' ') == std::string_view::npos) {
    return kNoCommunication;
  }
  ReceiptPrinter().set_port(true);
  return kDone;
}

std::int32_t handle(Export<"FechaPorta"> /*export*/) {
  ReceiptPrinter().set_port(false);
  return kDone;
}

std::int32_t handle(Export<"Le_Status"> /*export*/) {
  return ReceiptPrinter().port_open() ? kStatusReady : kNoCommunication;
}

std::int32_t handle(Export<"BematechTX"> /*export*/, char* text) {
  return print_text(text);
}

// Raw bytes: text and line feeds print; ESC w and ESC m cut; the other
// control sequences are taken and ignored.
std::int32_t handle(Export<"ComandoTX"> /*export*/, char* bytes, std::int32_t length) {
  ReceiptPrinter printer;
  if (!printer.port_open()) {
    return kNoCommunication;
  }
  const std::string_view sent = text_of(bytes).substr(0, static_cast<std::size_t>(std::max(length, 0)));
  std::string line;
  bool pending = false;
  for (std::size_t at = 0; at < sent.size(); ++at) {
    const char c = sent[at];
    if (c == '\x1b' && at + 1 < sent.size()) {
      const char command = sent[++at];
      if (command == 'w' || command == 'm') {
        if (pending) {
          printer.paper().print(line);
        }
        printer.paper().cut();
        line.clear();
        pending = false;
      }
    } else if (c == '\n') {
      printer.paper().print(line);
      line.clear();
      pending = false;
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      line += c;
      pending = true;
    }
  }
  if (pending) {
    printer.paper().print(line);
  }
  return kDone;
}

// Font 1 condensed, 2 normal, 3 elite (printed as normal); italic,
// underline, expanded and bold are each 0 or 1.
std::int32_t handle(Export<"FormataTX"> /*export*/, char* text, std::int32_t font, std::int32_t italic,
                    std::int32_t underline, std::int32_t expanded, std::int32_t bold) {
  ReceiptPrinter printer;
  if (!printer.port_open()) {
    return kNoCommunication;
  }
  const auto flag = [](std::int32_t value) { return value == 0 || value == 1; };
  if (font < 1 || font > 3 || !flag(italic) || !flag(underline) || !flag(expanded) || !flag(bold)) {
    return kInvalidParameter;
  }
  std::string_view lines = text_of(text);
  if (lines.ends_with('\n')) {
    lines.remove_suffix(1);
  }
  printer.paper().print(lines, {.bold = bold == 1,
                                .italic = italic == 1,
                                .underline = underline == 1,
                                .wide = expanded == 1,
                                .condensed = font == 1 && expanded == 0});
  return kDone;
}

// 0 partial, 1 full cut: either ends the document.
std::int32_t handle(Export<"AcionaGuilhotina"> /*export*/, std::int32_t mode) {
  ReceiptPrinter printer;
  if (!printer.port_open()) {
    return kNoCommunication;
  }
  if (mode != 0 && mode != 1) {
    return kInvalidParameter;
  }
  printer.paper().cut();
  return kDone;
}

// Height, width, where the text goes, its font and the margin: kept, the
// page shows every bar code alike.
std::int32_t handle(Export<"ConfiguraCodigoBarras"> /*export*/, std::int32_t height, std::int32_t width,
                    std::int32_t text_position, std::int32_t font, std::int32_t margin) {
  if (height < 1 || height > 255 || width < 1 || width > 6 || text_position < 0 || text_position > 3 || font < 0 ||
      font > 1 || margin < 0) {
    return kInvalidParameter;
  }
  ReceiptPrinter printer;
  printer.state().set("barcode", std::to_string(height) + "," + std::to_string(width) + "," +
                                     std::to_string(text_position) + "," + std::to_string(font) + "," +
                                     std::to_string(margin));
  return kDone;
}

std::int32_t handle(Export<"ImprimeCodigoBarrasUPCA"> /*export*/, char* code) {
  return draw_bar_code(barcodes::Symbology::upca, code);
}

std::int32_t handle(Export<"ImprimeCodigoBarrasUPCE"> /*export*/, char* code) {
  const std::string_view digits = text_of(code);
  return print_bar_code(
      "UPC-E", only(digits, kDigits) && digits.size() >= 6 && digits.size() <= 8 ? std::string(digits) : std::string());
}

std::int32_t handle(Export<"ImprimeCodigoBarrasEAN13"> /*export*/, char* code) {
  return draw_bar_code(barcodes::Symbology::ean13, code);
}

std::int32_t handle(Export<"ImprimeCodigoBarrasEAN8"> /*export*/, char* code) {
  return draw_bar_code(barcodes::Symbology::ean8, code);
}

std::int32_t handle(Export<"ImprimeCodigoBarrasCODE39"> /*export*/, char* code) {
  return draw_bar_code(barcodes::Symbology::code39, code);
}

namespace {

// Printable ASCII only.
std::string ascii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) {
      return {};
    }
  }
  return std::string(text);
}

}  // namespace

std::int32_t handle(Export<"ImprimeCodigoBarrasCODE93"> /*export*/, char* code) {
  return print_bar_code("CODE 93", ascii(text_of(code)));
}

std::int32_t handle(Export<"ImprimeCodigoBarrasCODE128"> /*export*/, char* code) {
  return draw_bar_code(barcodes::Symbology::code128, code);
}

std::int32_t handle(Export<"ImprimeCodigoBarrasITF"> /*export*/, char* code) {
  return draw_bar_code(barcodes::Symbology::itf, code);
}

std::int32_t handle(Export<"ImprimeCodigoBarrasCODABAR"> /*export*/, char* code) {
  const std::string_view text = text_of(code);
  return print_bar_code("CODABAR", only(text, "0123456789-$:/.+ABCDabcd") ? std::string(text) : "");
}

std::int32_t handle(Export<"ImprimeCodigoBarrasISBN"> /*export*/, char* code) {
  const std::string_view text = text_of(code);
  return print_bar_code("ISBN", only(text, "0123456789X-") ? std::string(text) : "");
}

std::int32_t handle(Export<"ImprimeCodigoBarrasMSI"> /*export*/, char* code) {
  const std::string_view digits = text_of(code);
  return print_bar_code("MSI", only(digits, kDigits) ? std::string(digits) : "");
}

std::int32_t handle(Export<"ImprimeCodigoBarrasPLESSEY"> /*export*/, char* code) {
  const std::string_view text = text_of(code);
  return print_bar_code("PLESSEY", only(text, "0123456789ABCDEF") ? std::string(text) : "");
}

std::int32_t handle(Export<"ImprimeCodigoBarrasPDF417"> /*export*/, std::int32_t correction, std::int32_t height,
                    std::int32_t width, std::int32_t columns, char* code) {
  if (correction < 0 || correction > 8 || height < 0 || width < 0 || columns < 0) {
    return kInvalidParameter;
  }
  return print_bar_code("PDF417", std::string(text_of(code)));
}

// Error correction 0 (L) to 3 (H), the module's size in dots (1 to 16), then
// the code type, version and encoding, which the virtual printer chooses
// itself, and the text, at most as long as a QR code of that correction
// holds.
std::int32_t handle(Export<"ImprimeCodigoQRCODE"> /*export*/, std::int32_t correction, std::int32_t module,
                    std::int32_t /*code_type*/, std::int32_t /*version*/, std::int32_t /*encoding*/, char* text) {
  ReceiptPrinter printer;
  if (!printer.port_open()) {
    return kNoCommunication;
  }
  constexpr std::string_view kLevels = "LMQH";
  constexpr std::size_t kCapacity[] = {2953, 2331, 1663, 1273};  // bytes, at the largest version
  const std::string_view payload = text_of(text);
  if (correction < 0 || correction > 3 || module < 1 || module > 16 || payload.empty() ||
      payload.size() > kCapacity[correction]) {
    return kInvalidParameter;
  }
  printer.paper().qr(payload, kLevels[static_cast<std::size_t>(correction)], module);
  return kDone;
}

std::int32_t handle(Export<"PrinterReset"> /*export*/) {
  ReceiptPrinter printer;
  printer.state().erase("barcode");
  return printer.port_open() ? kDone : kNoCommunication;
}

// Settings the virtual printer takes and does without.
std::int32_t handle(Export<"ConfiguraModeloImpressora"> /*export*/, std::int32_t model) {
  return model < 0 ? kInvalidParameter : kDone;
}

std::int32_t handle(Export<"ConfiguraTamanhoExtrato"> /*export*/, std::int32_t lines) {
  return lines < 0 ? kInvalidParameter : kDone;
}

std::int32_t handle(Export<"HabilitaExtratoLongo"> /*export*/, std::int32_t /*enable*/) {
  return kDone;
}

std::int32_t handle(Export<"HabilitaEsperaImpressao"> /*export*/, std::int32_t /*enable*/) {
  return kDone;
}

std::int32_t handle(Export<"EsperaImpressao"> /*export*/) {
  return ReceiptPrinter().port_open() ? kDone : kNoCommunication;
}

std::int32_t handle(Export<"ConfiguraTaxaSerial"> /*export*/, std::int32_t /*rate*/) {
  return kDone;
}

}  // namespace virtual_device

#include VIRTUAL_DEVICE_EXPORTS
