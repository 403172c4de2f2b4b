#pragma once

// Linear bar codes as the virtual printers draw them: the data checked
// against its symbology and encoded into modules, the narrowest bar or space
// of the symbol. Each encoder follows its symbology's standard: EAN-13 and
// EAN-8 (with UPC-A as an EAN-13 beginning with 0), Code 39 (wide elements
// three modules, no check character), Code 128 (code sets A, B and C chosen
// for the shortest symbol, with its modulo-103 check) and ITF (interleaved
// 2 of 5, wide elements three modules, an even number of digits).

#include <string>
#include <string_view>

namespace virtual_device::barcodes {

enum class Symbology { ean13, ean8, upca, code39, code128, itf };

// The symbology's name as printed under the code: "EAN-13", "CODE 128".
std::string_view name(Symbology symbology);

// The data a symbology takes at most, in characters: longer data is refused
// before any work, so a caller's text of any length costs little.
inline constexpr std::size_t kMaxData = 80;

struct Symbol {
  // '1' for a dark module, '0' for a light one, from the start character to
  // the stop character (the quiet zones are the drawer's).
  std::string modules;
  // The human-readable text printed under the bars: the data, with the
  // check digit for EAN and UPC.
  std::string text;
  // Why the data cannot be encoded; empty when `modules` holds the symbol.
  std::string error;
};

// Encodes `data` (bytes as received: each byte one character). Never
// throws for any data; refused data gets `error` and no modules.
Symbol encode(Symbology symbology, std::string_view data);

// The EAN/UPC check digit of `digits` (weights 3 and 1 from the right).
char ean_check_digit(std::string_view digits);

}  // namespace virtual_device::barcodes
