#include "marshal/reply.hpp"

#include <algorithm>
#include <array>

#include "marshal/protocol.hpp"
#include "text/base64.hpp"
#include "text/text.hpp"

namespace orvelapi::marshal {
namespace {

namespace base64 = runtime::base64;

// The base64 text of `bytes`, a piece at a time.
void write_encoded(std::string_view bytes, ReplyWriter& reply) {
  std::array<char, 1024> piece{};
  constexpr std::size_t kBytesPerPiece = piece.size() / 4 * 3;
  while (!bytes.empty()) {
    const std::string_view part = bytes.substr(0, kBytesPerPiece);
    bytes.remove_prefix(part.size());
    base64::BoundedEncoder encoder(piece);
    encoder.put(part);
    reply.write(std::string_view(piece.data(), encoder.finish()));
  }
}

}  // namespace

void write_reply(const Row& row, const ResultValue& result, const Arguments& args, ReplyWriter& reply) {
  for (const ReplyItem& item : row.reply) {
    // The items that read an argument always name one; the rest read none.
    const Argument& arg = args[item.argument >= 0 ? static_cast<std::size_t>(item.argument) : 0];
    switch (item.part) {
      case ReplyPart::result:
        reply.write(runtime::all_trim(runtime::NumberText(result.number).view()));
        break;
      case ReplyPart::trimmed_result:
        reply.write(runtime::all_trim(result.text));
        break;
      case ReplyPart::literal:
        reply.write(item.literal);
        break;
      case ReplyPart::delimiter:
        reply.write(kFieldDelimiter);
        break;
      case ReplyPart::end_marker:
        reply.write(kEndMarker);
        break;
      case ReplyPart::out:
        reply.write(content(arg));
        break;
      case ReplyPart::num:
        reply.write(runtime::all_trim(runtime::NumberText(arg.number).view()));
        break;
      case ReplyPart::enc:
        write_encoded(content(arg), reply);
        break;
      case ReplyPart::piece: {
        const std::string_view trimmed = runtime::all_trim(content(arg));
        const std::size_t start = std::min(item.start - 1, trimmed.size());
        reply.write(trimmed.substr(start, item.count));
        break;
      }
    }
  }
}

}  // namespace orvelapi::marshal
