#include "marshal/arguments.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "text/base64.hpp"
#include "text/text.hpp"

namespace orvelapi::marshal {
namespace {

namespace base64 = runtime::base64;

// What a guard area holds: neither a zero nor 0xFF, the bytes a buffer is
// filled with, nor a text's usual byte.
constexpr char kGuardByte = static_cast<char>(0xA5);

// Each buffer holds its bytes, a terminating zero where there is room, and
// 0xFF up to its room; a zero guard the export never sees counted follows,
// so reading a buffer as text never runs past its room. The bytes may
// already lie at the buffer's start.
void fill(Argument& arg) {
  const std::size_t copied = std::min(arg.bytes.size(), arg.room);
  if (copied > 0 && arg.buffer != arg.bytes.data()) {
    std::memmove(arg.buffer, arg.bytes.data(), copied);
  }
  std::fill(arg.buffer + copied, arg.buffer + arg.room, static_cast<char>(0xFF));
  if (copied < arg.room) {
    arg.buffer[copied] = '\0';
  }
  arg.buffer[arg.room] = '\0';
  arg.bytes = {};  // the text may be overwritten from now on
}

// Lays the buffers out in the block that holds the decoded request, whose
// fields have all been read: a buffer whose room ends before the next
// buffer's text begins takes the place of its own text, which is then not
// copied at all; the others go one after another behind all the text the
// buffers take, and are filled first, while every text is still intact.
// False when they do not fit in the block.
bool place_in_block(const Row& row, Arguments& args, std::span<char> block) {
  struct Text {
    std::size_t argument, start;
  };
  std::array<Text, notation::kMaxArguments> texts;
  std::array<std::size_t, notation::kMaxArguments> behind;  // buffers laid out behind the text
  std::size_t text_count = 0;
  std::size_t behind_count = 0;
  std::size_t free_from = 0;
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    if (!is_buffer(row.args[i].kind)) {
      continue;
    }
    if (args[i].bytes.empty()) {
      behind[behind_count++] = i;
      continue;
    }
    const auto start = static_cast<std::size_t>(args[i].bytes.data() - block.data());
    texts[text_count++] = {i, start};
    free_from = std::max(free_from, start + args[i].bytes.size());
  }
  // By where the text starts; a few entries, mostly in order already.
  for (std::size_t k = 1; k < text_count; ++k) {
    for (std::size_t j = k; j > 0 && texts[j].start < texts[j - 1].start; --j) {
      std::swap(texts[j], texts[j - 1]);
    }
  }
  for (std::size_t k = 0; k < text_count; ++k) {
    Argument& arg = args[texts[k].argument];
    const std::size_t next_text = k + 1 < text_count ? texts[k + 1].start : block.size();
    if (texts[k].start + arg.room + 1 <= next_text) {
      arg.buffer = block.data() + texts[k].start;
      free_from = std::max(free_from, texts[k].start + arg.room + 1);
    } else {
      behind[behind_count++] = texts[k].argument;
    }
  }
  for (std::size_t k = 0; k < behind_count; ++k) {
    Argument& arg = args[behind[k]];
    if (block.size() - free_from < arg.room + 1) {
      return false;
    }
    arg.buffer = block.data() + free_from;
    free_from += arg.room + 1;
  }
  for (std::size_t k = 0; k < behind_count; ++k) {
    fill(args[behind[k]]);
  }
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    if (is_buffer(row.args[i].kind) && args[i].bytes.data() == args[i].buffer) {
      fill(args[i]);
    }
  }
  return true;
}

}  // namespace

std::string_view content(const Argument& arg) {
  const char* begin = arg.buffer;
  return {begin, static_cast<std::size_t>(std::find(begin, begin + arg.room, '\0') - begin)};
}

void take_from_request(const Row& row, const Fields& fields, Arguments& args) {
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    const Arg& declared = row.args[i];
    Argument& arg = args[i];
    switch (declared.source) {
      case Source::field_text:
        arg.bytes = fields.argument(declared.field);
        break;
      case Source::field_left:
        arg.bytes = fields.argument(declared.field).substr(0, declared.left);
        break;
      case Source::field_trimmed:
        arg.bytes = runtime::all_trim(fields.argument(declared.field));
        break;
      case Source::space:
        break;
      case Source::field_number:
        arg.number = runtime::val(fields.argument(declared.field));
        break;
      case Source::field_length:
        arg.number = static_cast<double>(fields.argument(declared.field).size());
        break;
      case Source::constant:
        arg.number = declared.constant;
        break;
      case Source::nil:
        arg.number = 0.0;
        break;
    }
    if (is_buffer(declared.kind)) {
      // A field travels as base64, and its buffer is as large as that text.
      // A room the row gives is never less than the bytes it holds.
      arg.room = declared.source == Source::space ? declared.min_room
                 : declared.min_room > 0          ? std::max(declared.min_room, arg.bytes.size())
                                                  : base64::encoded_size(arg.bytes.size());
    }
  }
}

runtime::Block fill_buffers(const Row& row, Arguments& args, std::span<char> request_block, std::size_t guard,
                            runtime::BlockCache* cache) {
  if (guard == 0 && !request_block.empty() && place_in_block(row, args, request_block)) {
    return {};
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    total += is_buffer(row.args[i].kind) ? args[i].room + 1 + guard : 0;
  }
  if (total == 0) {
    return {};
  }
  runtime::Block storage = cache != nullptr ? cache->take(total) : runtime::Block::allocate(total);
  char* next = storage.data();
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    if (is_buffer(row.args[i].kind)) {
      args[i].buffer = next;
      next += args[i].room + 1;
      fill(args[i]);
      std::fill(next, next + guard, kGuardByte);
      next += guard;
    }
  }
  return storage;
}

std::optional<std::size_t> overrun(const Row& row, const Arguments& args, std::size_t guard) {
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    if (!is_buffer(row.args[i].kind)) {
      continue;
    }
    const char* after = args[i].buffer + args[i].room;
    if (after[0] != '\0' || std::any_of(after + 1, after + 1 + guard, [](char c) { return c != kGuardByte; })) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace orvelapi::marshal
