#pragma once

// The paper of the virtual printers: what a printer prints lands in the
// folder that ORVELAPI_VIRTUAL_PAPER names (by default orvelapi-paper in the
// user's home folder) as
//   <roll>.txt              the whole roll as text, in the printer's column
//                           width, each document followed by a cut line;
//   <roll>-<number>.html    one page per document, as printed: monospace
//                           text, emphasis, QR codes and bar codes drawn
//                           as real codes.
// A document begins with the first thing printed after a cut and ends at
// the next cut. The open page's name is kept in the device's state, so a
// document printed by separate processes lands on one page; the paper is
// written only while the device's state is held, one call at a time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "barcode.hpp"
#include "device.hpp"

namespace virtual_device {

// How a line is printed.
struct Look {
  enum class Align { left, center, right };
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool wide = false;       // double width: half as many characters to a line
  bool condensed = false;  // a third more characters to a line
  Align align = Align::left;
};

// A run of text in one look, within a printed line.
struct Span {
  std::string text;
  Look look;
};

class Paper {
 public:
  // `roll` names the printer's files; `columns` is its line width in
  // normal characters. Throws std::runtime_error when the paper cannot be
  // written: the printer then answers as a printer that fails.
  Paper(State& state, std::string roll, int columns);

  int columns() const { return columns_; }

  // Prints text: each '\n' starts a line, and a line longer than the paper
  // continues on the next. The bytes are UTF-8, or else Latin-1.
  void print(std::string_view text, const Look& look = {});
  // One line of runs in their own looks (no '\n' in them), continued on the
  // next lines when longer than the paper; the alignment is `align`'s.
  void print_spans(const std::vector<Span>& spans, Look::Align align);
  // `left` and `right` on one line, `right` at its end.
  void print_spread(std::string_view left, std::string_view right, const Look& look = {});
  void rule(char dash = '-');
  void feed(int lines);
  // A QR code of `payload` with error correction 'L', 'M', 'Q' or 'H' and
  // `module` pixels to a module on the page.
  void qr(std::string_view payload, char correction = 'M', int module = 4);
  // A bar code drawn as bars, its text under them. Data the symbology cannot
  // carry, or a code wider than the paper, prints as an error in its place.
  // True when drawn.
  bool barcode(barcodes::Symbology symbology, std::string_view data);
  // A bar code of a symbology the paper does not draw: its text and
  // symbology in a framed box.
  void barcode_label(std::string_view symbology, std::string_view code);
  // Cuts the paper: the document's page is complete. Nothing happens when
  // nothing was printed since the last cut.
  void cut();

  // The folder the paper is in.
  static std::filesystem::path folder();

 private:
  void open_page();
  void write(const std::vector<std::string>& text_lines, const std::vector<std::string>& html_lines);
  std::filesystem::path page() const;

  State& state_;
  std::string roll_;
  int columns_;
};

// Text as UTF-8: kept when it is valid UTF-8, read as Latin-1 otherwise.
std::string to_utf8(std::string_view bytes);
// The characters (code points) of UTF-8 text.
std::size_t width_of(std::string_view utf8);
// Money in cents as the printers show it: 1.234,56.
std::string money_text(std::int64_t cents);

}  // namespace virtual_device
