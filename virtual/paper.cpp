/*
 * Simulates a receipt printer's paper: every printed block is appended both to a plain-text roll
 * file and to an HTML page in a folder chosen from settings. A page opens lazily on the first
 * write. Its file name is kept in the shared State under "paper.page", and "paper.script" records
 * whether the QR scripts are already on it, until cut() closes the HTML and erases both keys. Text
 * passes through to_utf8 and is split into glyphs, and print_spans wraps and aligns them by
 * measuring in quarter-columns, so wide, condensed and normal looks can share a line. QR and bar
 * codes become scripted or SVG HTML, with a bracketed text line in the roll.
 */
#include "paper.hpp"

#include <fstream>
#include <stdexcept>

#include "setting.hpp"

namespace virtual_device {
namespace {

namespace fs = std::filesystem;

// The QR code library's source, embedded at build time (qrcode_js.inc
// defines kQrCodeLibrary).
#include "qrcode_js.inc"

// Draws the QR code of the element before the script that calls it: the
// payload's UTF-8 bytes, the error correction and the module size it names.
// Without scripts, the <noscript> text shows the payload instead.
constexpr std::string_view kQrDrawer = R"js(
qrcode.stringToBytes = qrcode.stringToBytesFuncs['UTF-8'];
function orvelapiDrawQr(element) {
  var payload = element.getAttribute('data-qr');
  try {
    var code = qrcode(0, element.getAttribute('data-correction'));
    code.addData(payload, 'Byte');
    code.make();
    var module = parseInt(element.getAttribute('data-module'), 10) || 4;
    element.innerHTML = code.createSvgTag({cellSize: module, margin: module * 4, alt: payload});
  } catch (failure) {
    element.textContent = 'QR code not drawn (' + failure + '): ' + payload;
  }
}
)js";

// Written into each page's head; the class names here are the ones print_spans, classes_of, qr,
// barcode and barcode_label emit.
constexpr std::string_view kStyle = R"css(
body { background: #d8d8d8; margin: 0; padding: 16px; font-family: sans-serif; }
.caption { color: #555; font-size: 12px; text-align: center; margin: 0 0 12px; }
.paper { background: #fff; margin: 0 auto; padding: 16px 14px 28px; box-shadow: 0 1px 4px #888;
         font: 15px/1.3 "DejaVu Sans Mono", "Liberation Mono", Consolas, "Courier New", monospace; color: #111; }
.l { white-space: pre; min-height: 1.3em; }
.b { font-weight: bold; }
.i { font-style: italic; }
.u { text-decoration: underline; }
.c { font-size: 75%; }
.wide { display: inline-block; }
.wide > span { display: inline-block; transform: scaleX(2); transform-origin: 0 0; }
.qr { text-align: center; margin: 6px 0; }
.qr svg { display: inline-block; }
.bar { text-align: center; margin: 6px 0; }
.bar span { display: inline-block; border: 1px solid #111; padding: 4px 10px; letter-spacing: 0.2ch; }
.bar small { display: block; font-size: 70%; letter-spacing: 0; }
.bars { text-align: center; margin: 6px 0; }
.bars svg { display: block; margin: 0 auto; }
.bars div { letter-spacing: 0.2ch; }
.bars small { display: block; font-size: 70%; }
.bar-error { margin: 6px 0; padding: 4px 6px; border: 2px dashed #b00; color: #b00; white-space: pre-wrap; }
)css";

// One UTF-8 sequence's length at `text[at]`, 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t at) {
  // Classifies the lead byte, for example 0xC3 >> 5 == 6 gives 2, 0xE2 >> 4 == 0xE gives 3 and
  // 0xF0 >> 3 == 0x1E gives 4; continuation bytes 0x80 to 0xBF and bytes from 0xF8 up give 0.
  // Requires at < text.size().
  const auto lead = static_cast<unsigned char>(text[at]);
  const std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
  // A sequence cut short by the end of the text counts as no sequence.
  if (length == 0 || at + length > text.size()) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // Each following byte must have the form 10xxxxxx.
    if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
      return 0;
    }
  }
  return length;
}

// The byte offsets where each character of UTF-8 text begins, and its end.
std::vector<std::size_t> character_starts(std::string_view utf8) {
  std::vector<std::size_t> starts;
  // A byte that starts no sequence is stepped over alone and counts as one character, so the loop
  // always advances; "a\xFFb" gives starts {0, 1, 2, 3}.
  for (std::size_t at = 0; at < utf8.size(); at += std::max<std::size_t>(1, sequence_length(utf8, at))) {
    starts.push_back(at);
  }
  // This end offset lets starts[i + 1] - starts[i] be each character's length and size() - 1 the
  // character count.
  starts.push_back(utf8.size());
  return starts;
}

// Splits a line at `width` characters, at the last blank when there is one.
std::vector<std::string> wrap(std::string_view line, std::size_t width) {
  std::vector<std::string> out;
  // With width 0 the cut would be 0 and nothing would be removed, looping forever.
  width = std::max<std::size_t>(width, 1);
  while (true) {
    // Recomputed each pass because line loses its first piece every time.
    const auto starts = character_starts(line);
    const std::size_t characters = starts.size() - 1;
    if (characters <= width) {
      out.emplace_back(line);
      return out;
    }
    std::size_t cut = width;
    // Looks for a blank from character index width down to just above width / 2. With width 8,
    // "abcdef gh ij" breaks at the blank at 6, giving "abcdef" and then "gh ij".
    for (std::size_t i = width; i > width / 2; --i) {
      if (line[starts[i]] == ' ') {
        cut = i;
        break;
      }
    }
    out.emplace_back(line.substr(0, starts[cut]));
    line.remove_prefix(starts[cut]);
    // Leading blanks are dropped so the next piece does not start with the blank it broke at.
    while (!line.empty() && line.front() == ' ') {
      line.remove_prefix(1);
    }
  }
}

// Bytes from 0x80 up pass through unchanged, so UTF-8 survives; bytes below 0x20, including
// newline and tab, become one blank each.
std::string escape_html(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        // Control characters have no place on paper.
        out += static_cast<unsigned char>(c) < 0x20 ? ' ' : c;
    }
  }
  return out;
}

// Opens in append mode on every call. The flush comes before the check, so a failed write throws
// instead of passing silently.
void append(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) {
    throw std::runtime_error("the paper cannot be written: " + utf8_of(file));
  }
}

// The next page number of `roll` in `folder`: one after the highest there.
std::int64_t next_page(const fs::path& folder, std::string_view roll) {
  // With the error_code overload, an unreadable or missing folder yields no entries and the result
  // is 1.
  std::int64_t highest = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = utf8_of(entry.path().filename());
    const std::string prefix = std::string(roll) + "-";
    // Matches "<roll>-NNNNNN.html", where 6 digits plus ".html" make 11. For roll "till",
    // "till-000041.html" gives 42; when parse_decimal gives no value, that file counts as 0.
    if (name.size() == prefix.size() + 11 && name.starts_with(prefix) && name.ends_with(".html")) {
      const auto number = parse_decimal(std::string_view(name).substr(prefix.size(), 6), 0, 6);
      highest = std::max(highest, number.value_or(0));
    }
  }
  return highest + 1;
}

}  // namespace

// Input that is entirely valid UTF-8 is returned as is. Otherwise each byte from 0x80 up is
// treated as one Latin-1 character and encoded in two bytes.
std::string to_utf8(std::string_view bytes) {
  bool valid = true;
  for (std::size_t at = 0; at < bytes.size() && valid;) {
    const std::size_t length = sequence_length(bytes, at);
    valid = length > 0;
    at += length;
  }
  if (valid) {
    return std::string(bytes);
  }
  std::string out;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      out += c;
    } else {
      // 0xE9 becomes 0xC0 | 3 = 0xC3 followed by 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (byte >> 6));
      out += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return out;
}

// Counts characters, each invalid byte as one.
std::size_t width_of(std::string_view utf8) {
  return character_starts(utf8).size() - 1;
}

// Counting the last three characters as the separator and two decimals, the loop puts a '.' before
// every third digit leftward. "1234567,89" becomes "1.234.567,89", while "123,45" gets none.
std::string money_text(std::int64_t cents) {
  std::string digits = format_decimal(cents < 0 ? -cents : cents, 2, ',');
  for (std::size_t at = digits.size() - 3; at > 3; at -= 3) {
    digits.insert(at - 3, 1, '.');
  }
  return (cents < 0 ? "-" : "") + digits;
}

// Takes the first non-empty setting, read anew on each call. The dedicated variable is used as is,
// a home folder gets an "orvelapi-paper" subfolder, and the temporary directory is the last
// resort.
fs::path Paper::folder() {
  for (const char* name : {"ORVELAPI_VIRTUAL_PAPER", "USERPROFILE", "HOME"}) {
    const fs::path value = path_setting(name);
    if (!value.empty()) {
      return std::string_view(name) == "ORVELAPI_VIRTUAL_PAPER" ? value : value / "orvelapi-paper";
    }
  }
  return fs::temp_directory_path() / "orvelapi-paper";
}

// Fewer than 8 columns are raised to 8.
Paper::Paper(State& state, std::string roll, int columns)
    : state_(state), roll_(std::move(roll)), columns_(std::max(columns, 8)) {}

// Before open_page has stored a name, this yields just the folder.
fs::path Paper::page() const {
  return folder() / state_.text("paper.page");
}

// Does nothing while the State names an open page, so one page collects every write until cut()
// erases the key.
void Paper::open_page() {
  if (!state_.text("paper.page").empty()) {
    return;
  }
  const fs::path where = folder();
  std::error_code error;
  // A failure here is ignored; it surfaces as the exception thrown when the page itself cannot be
  // written.
  fs::create_directories(where, error);
  // One past the highest existing number, six digits wide: after 41 comes "000042".
  const std::string number = zero_padded(next_page(where, roll_), 6);
  const std::string name = roll_ + "-" + number + ".html";
  // The head leaves the body and the paper div open for later appends, which cut() closes. The
  // width in ch lets columns_ monospace characters fit.
  std::string head = "<!DOCTYPE html>\n<html lang=\"pt-BR\">\n<head>\n<meta charset=\"utf-8\">\n<title>" +
                     escape_html(roll_) + " " + number + "</title>\n<style>" + std::string(kStyle) +
                     "</style>\n</head>\n<body>\n<p class=\"caption\">" + escape_html(roll_) + ", document " + number +
                     ", printed " + Clock::now().format("d/m/Y H:M:S") +
                     "</p>\n<div class=\"paper\" style=\"width: " + std::to_string(columns_) + "ch\">\n";
  std::ofstream out(where / name, std::ios::binary | std::ios::trunc);
  out << head;
  out.flush();
  if (!out) {
    throw std::runtime_error("the paper cannot be written: " + utf8_of(where / name));
  }
  // Stored only after the head is written, so a failed write leaves no page open and the next call
  // tries again.
  state_.set("paper.page", name);
  // A fresh page does not have the QR scripts yet.
  state_.set("paper.script", 0);
}

// Opens the page if needed, then appends each line with a newline, text lines to the .txt roll and
// HTML lines to the page, in that order.
void Paper::write(const std::vector<std::string>& text_lines, const std::vector<std::string>& html_lines) {
  open_page();
  std::string text;
  for (const std::string& line : text_lines) {
    text += line + "\n";
  }
  std::string html;
  for (const std::string& line : html_lines) {
    html += line + "\n";
  }
  append(folder() / (roll_ + ".txt"), text);
  append(page(), html);
}

// Splits at '\n' and prints each line through print_spans with the same look, dropping a trailing
// '\r'. Because start may reach size(), "a\nb\n" prints "a", "b" and an empty line, and empty
// input prints one empty line.
void Paper::print(std::string_view bytes, const Look& look) {
  const std::string utf8 = to_utf8(bytes);
  std::size_t start = 0;
  while (start <= utf8.size()) {
    // npos is clamped to the end, so the last line needs no newline.
    const std::size_t end = std::min(utf8.find('\n', start), utf8.size());
    std::string_view line = std::string_view(utf8).substr(start, end - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    print_spans({{std::string(line), look}}, look.align);
    start = end + 1;
  }
}

namespace {

// A character's room on the line, in quarters of a normal character.
std::size_t quarters(const Look& look) {
  // Wide takes precedence over condensed. 40 columns give 160 quarters, enough for 40 normal, 53
  // condensed or 20 wide characters.
  return look.wide ? 8 : look.condensed ? 3 : 4;
}

// One character's bytes, viewing into the converted span text, and the index of the span it came
// from.
struct Glyph {
  std::string_view bytes;
  std::size_t span;
};

// Omits condensed when the look is wide, matching quarters().
std::string classes_of(const Look& look) {
  std::string classes;
  for (const auto& [on, name] : {std::pair{look.bold, "b"}, std::pair{look.italic, "i"}, std::pair{look.underline, "u"},
                                 std::pair{look.condensed && !look.wide, "c"}}) {
    if (on) {
      classes += classes.empty() ? name : std::string(" ") + name;
    }
  }
  return classes;
}

}  // namespace

// Converts each span, splits it into glyphs and fills lines greedily up to columns_ * 4 quarters,
// breaking at a blank in the second half of a line. Each line is padded for the alignment and
// rendered as text and as HTML with one styled run per span. All lines are written together at the
// end.
void Paper::print_spans(const std::vector<Span>& spans, Look::Align align) {
  std::vector<std::string> texts;
  std::vector<Glyph> glyphs;
  texts.reserve(spans.size());
  for (const Span& span : spans) {
    texts.push_back(to_utf8(span.text));
  }
  // Glyphs view into the strings in texts, so texts is filled completely before any glyph is
  // taken.
  for (std::size_t index = 0; index < spans.size(); ++index) {
    const std::string_view text = texts[index];
    const auto starts = character_starts(text);
    for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
      glyphs.push_back({text.substr(starts[i], starts[i + 1] - starts[i]), index});
    }
  }
  const std::size_t room = static_cast<std::size_t>(columns_) * 4;
  std::vector<std::string> text_lines;
  std::vector<std::string> html_lines;
  std::size_t first = 0;
  // A do-while, so even an empty span list prints one blank line.
  do {
    // The glyphs [first, last) that fit, broken at a blank when one is in
    // the line's second half.
    std::size_t used = 0;
    std::size_t last = first;
    // Takes glyphs while their quarters still fit in room.
    while (last < glyphs.size() && used + quarters(spans[glyphs[last].span].look) <= room) {
      used += quarters(spans[glyphs[last].span].look);
      ++last;
    }
    std::size_t next = last;
    if (last < glyphs.size()) {
      // Only when glyphs remain: searches back from last to just past the midpoint for a blank,
      // and the line ends before it.
      for (std::size_t i = last; i > first + (last - first) / 2; --i) {
        if (glyphs[i].bytes == " ") {
          next = i;
          break;
        }
      }
      if (last == first) {
        next = ++last;  // a glyph wider than the paper still prints
      }
    }
    // Recounted because a break at a blank may have shortened the line.
    used = 0;
    for (std::size_t i = first; i < next; ++i) {
      used += quarters(spans[glyphs[i].span].look);
    }
    // Padding is in whole columns. With room 160 and 100 used, centred text gets 60 / 2 / 4 = 7
    // blanks and right-aligned text gets 15.
    const std::size_t free = room - std::min(room, used);
    const std::size_t pad = (align == Look::Align::center ? free / 2 : align == Look::Align::right ? free : 0) / 4;
    std::string text_line(pad, ' ');
    std::string html_line = "<div class=\"l\">" + std::string(pad, ' ');
    // Consecutive glyphs from the same span form one HTML run with one set of classes.
    for (std::size_t i = first; i < next;) {
      const std::size_t span = glyphs[i].span;
      const Look& look = spans[span].look;
      std::string run;
      std::size_t count = 0;
      for (; i < next && glyphs[i].span == span; ++i, ++count) {
        run.append(glyphs[i].bytes);
        text_line.append(glyphs[i].bytes);
        // A wide character takes two columns, so in the text roll a blank follows it.
        if (look.wide) {
          text_line += ' ';
        }
      }
      std::string body = escape_html(run);
      // The outer span reserves two ch per character and the stylesheet stretches the inner one
      // twice as wide.
      if (look.wide) {
        body = "<span class=\"wide\" style=\"width: " + std::to_string(count * 2) + "ch\"><span>" + body +
               "</span></span>";
      }
      const std::string classes = classes_of(look);
      html_line += classes.empty() ? body : "<span class=\"" + classes + "\">" + body + "</span>";
    }
    // Strips trailing blanks but never cuts into the alignment padding; only the text line is
    // trimmed.
    while (text_line.ends_with(' ') && text_line.size() > pad) {
      text_line.pop_back();
    }
    text_lines.push_back(text_line);
    html_lines.push_back(html_line + "</div>");
    first = next;
    // Blanks at a break are dropped so the next line does not start with one.
    while (first < glyphs.size() && glyphs[first].bytes == " ") {
      ++first;
    }
  } while (first < glyphs.size());
  write(text_lines, html_lines);
}

// Fills the gap between left and right with blanks, in half as many columns when wide. With 40
// columns, "Total" and "12,50" get 30 blanks between them. If the two need the whole width or
// more, left prints alone and right follows right-aligned.
void Paper::print_spread(std::string_view left, std::string_view right, const Look& look) {
  const std::string left_text = to_utf8(left);
  const std::string right_text = to_utf8(right);
  const std::size_t width = look.wide ? static_cast<std::size_t>(columns_) / 2 : static_cast<std::size_t>(columns_);
  const std::size_t used = width_of(left_text) + width_of(right_text);
  if (used < width) {
    print(left_text + std::string(width - used, ' ') + right_text, look);
    return;
  }
  print(left_text, look);
  Look at_end = look;
  at_end.align = Look::Align::right;
  print(right_text, at_end);
}

void Paper::rule(char dash) {
  print(std::string(static_cast<std::size_t>(columns_), dash));
}

// print gives n + 1 lines for n newlines, so feed(3) sends "\n\n" and yields 3 empty lines, at
// most 100.
void Paper::feed(int count) {
  if (count > 0) {
    print(std::string(static_cast<std::size_t>(std::min(count, 100)) - 1, '\n'));
  }
}

// An unknown error-correction letter becomes 'M' and the module size is held to 1 to 16. The text
// roll gets a marker line plus the payload wrapped to the paper.
void Paper::qr(std::string_view payload, char correction, int module) {
  const std::string utf8 = to_utf8(payload);
  if (std::string_view("LMQH").find(correction) == std::string_view::npos) {
    correction = 'M';
  }
  module = std::clamp(module, 1, 16);
  std::vector<std::string> text_lines = {"[QR code]"};
  for (const std::string& piece : wrap(utf8, static_cast<std::size_t>(columns_))) {
    text_lines.push_back(piece);
  }
  // Opened before reading "paper.script", because opening a page resets that key to 0.
  open_page();
  std::string html;
  // The library and the drawer go onto each page only once, ahead of its first QR code.
  if (state_.number("paper.script") == 0) {
    html += "<script>\n" + std::string(kQrCodeLibrary) + "\n" + std::string(kQrDrawer) + "</script>\n";
  }
  // The drawing script right after the div receives that div as previousElementSibling and reads
  // the escaped payload back through getAttribute.
  html += "<div class=\"qr\" data-qr=\"" + escape_html(utf8) + "\" data-correction=\"" + std::string(1, correction) +
          "\" data-module=\"" + std::to_string(module) + "\"><noscript>QR code: " + escape_html(utf8) +
          "</noscript></div>\n<script>orvelapiDrawQr(document.currentScript.previousElementSibling);</script>";
  write(text_lines, {html});
  state_.set("paper.script", 1);
}

namespace {

// The light margin each side of the bars, in modules: the widest any of the
// drawn symbologies asks for (EAN-13's left one).
constexpr std::size_t kQuietZone = 11;
constexpr int kBarHeight = 60;  // pixels
// The narrowest a character of the page's monospace font is, in pixels: a
// code fits the paper when it fits `columns` of these.
constexpr std::size_t kColumnPixels = 9;

// The bars of `modules` as one SVG path, `module` pixels to a module.
std::string bars_svg(const std::string& modules, std::size_t module, std::string_view label) {
  // The quiet zones count on both sides: 95 modules at 2 pixels make (95 + 22) * 2 = 234 pixels.
  const std::size_t width = (modules.size() + 2 * kQuietZone) * module;
  std::string path;
  for (std::size_t at = 0; at < modules.size();) {
    // Each run of '1' becomes one rectangle subpath. In "0110" at 2 pixels the run starts at x =
    // (11 + 1) * 2 = 24 and is 4 wide.
    const std::size_t end = std::min(modules.find('0', at), modules.size());
    if (modules[at] == '1') {
      path += "M" + std::to_string((kQuietZone + at) * module) + " 0h" + std::to_string((end - at) * module) + "v" +
              std::to_string(kBarHeight) + "h-" + std::to_string((end - at) * module) + "z";
      at = end;
    } else {
      // Skips the run of '0' up to the next '1', or to the end.
      at = std::min(modules.find('1', at), modules.size());
    }
  }
  // The same size is used for the svg and for its white background rectangle.
  const std::string size = R"(width=")" + std::to_string(width) + R"(" height=")" + std::to_string(kBarHeight) + "\"";
  std::string svg = R"(<svg xmlns="http://www.w3.org/2000/svg" )" + size;
  svg += R"( shape-rendering="crispEdges" role="img" aria-label=")" + escape_html(label) + "\"><rect " + size;
  svg += R"( fill="#fff"/><path fill="#000" d=")" + path + "\"/></svg>";
  return svg;
}

}  // namespace

// Returns false after printing an error box when encoding fails or the code is too wide. Width is
// checked at one pixel per module against columns_ * 9 pixels: with 40 columns, room is 360, and
// an EAN-13 of 117 modules fits at 3 pixels per module.
bool Paper::barcode(barcodes::Symbology symbology, std::string_view data) {
  const std::string_view name = barcodes::name(symbology);
  barcodes::Symbol symbol = barcodes::encode(symbology, data);
  const std::size_t room = static_cast<std::size_t>(columns_) * kColumnPixels;
  const std::size_t modules = symbol.modules.size() + 2 * kQuietZone;
  if (symbol.error.empty() && modules > room) {
    symbol.error = std::string(name) + " of " + std::to_string(data.size()) + " characters is wider than the paper";
  }
  if (!symbol.error.empty()) {
    const std::string error = to_utf8(symbol.error);
    // Only the first kMaxData bytes of the data are shown.
    const std::string shown = to_utf8(data.substr(0, barcodes::kMaxData));
    write({"[" + std::string(name) + " bar code not printed: " + error + "] " + shown},
          {"<div class=\"bar-error\">" + escape_html(name) + " bar code not printed: " + escape_html(error) +
           "<br>data: " + escape_html(shown) + "</div>"});
    return false;
  }
  // Whole pixels to a module, as many as fit (at most 3): a scaled module
  // would blur into its neighbours.
  const std::size_t module = std::min<std::size_t>(3, room / modules);
  const std::string text = to_utf8(symbol.text);
  write({"[" + std::string(name) + " bar code] " + text},
        {"<div class=\"bars\">" + bars_svg(symbol.modules, module, std::string(name) + " " + text) + "<div>" +
         escape_html(text) + "</div><small>" + escape_html(name) + "</small></div>"});
  return true;
}

// Prints the code text in a bordered box with the symbology name beneath it, without drawing bars.
void Paper::barcode_label(std::string_view symbology, std::string_view code) {
  const std::string utf8 = to_utf8(code);
  write(
      {"[" + std::string(symbology) + " bar code] " + utf8},
      {"<div class=\"bar\"><span>" + escape_html(utf8) + "<small>" + escape_html(symbology) + "</small></span></div>"});
}

// Does nothing without an open page. Erasing both keys makes the next write open a page with the
// next number.
void Paper::cut() {
  if (state_.text("paper.page").empty()) {
    return;
  }
  std::string marker = "--8<--";
  // With at least 8 columns, the marker always keeps "--8<--" and is extended with dashes.
  marker.resize(static_cast<std::size_t>(columns_), '-');
  append(folder() / (roll_ + ".txt"), marker + "\n");
  append(page(), "</div>\n</body>\n</html>\n");
  state_.erase("paper.page");
  state_.erase("paper.script");
}

}  // namespace virtual_device
