#include "marshal/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "marshal/protocol.hpp"
#include "runtime/base64.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/text.hpp"

namespace orvelapi::marshal {
namespace {

namespace base64 = runtime::base64;

using Arguments = std::array<Argument, notation::kMaxArguments>;

bool is_masked(const Library& library, std::string_view log_name) {
  const auto& masked = library.masked_log_names;
  return std::find(masked.begin(), masked.end(), log_name) != masked.end();
}

// The bytes before the first zero, at most the buffer's room.
std::string_view content(const Argument& arg) {
  const char* begin = arg.buffer;
  return {begin, static_cast<std::size_t>(std::find(begin, begin + arg.room, '\0') - begin)};
}

// The write-back checkpoints NAME_1 to NAME_7 of one buffer: they tell how
// far a write-back got when a call never returns.
void write_back_steps(const runtime::Log& log, std::string_view log_name) {
  if (!log.enabled()) {
    return;
  }
  for (char step = '1'; step <= '7'; ++step) {
    std::string text(log_name);
    text += '_';
    text += step;
    log.write(text);
  }
}

// Reads every field the row needs, before anything is bound.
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

runtime::platform::ProcAddress bind(std::string_view dll, const Row& row, const Services& services) {
  std::string load_error;
  const runtime::platform::LibraryHandle handle = services.libraries.handle(dll, load_error);
  if (handle == nullptr) {
    services.log.write("cannot load " + std::string(dll) + ": " + load_error);
  }
  const runtime::platform::ProcAddress entry = runtime::platform::find_export(handle, row.export_name);
  if (entry == nullptr) {
    const std::string message =
        "Function <" + std::string(row.export_name) + "> not found in DLL <" + std::string(dll) + ">!";
    services.message_boxes.show("Alert", message, runtime::platform::BoxIcon::none, services.log);
    throw runtime::RuntimeError(runtime::kErrorExportNotFound, runtime::kErrorExportNotFoundSubcode, message);
  }
  return entry;
}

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

// The export's buffers: in the request's own block when the request has one
// and they fit, so a large request needs no second copy of its text;
// otherwise side by side in a block of their own, which is returned.
std::unique_ptr<char[]> fill_buffers(const Row& row, Arguments& args, std::span<char> request_block) {
  if (!request_block.empty() && place_in_block(row, args, request_block)) {
    return nullptr;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    total += is_buffer(row.args[i].kind) ? args[i].room + 1 : 0;
  }
  auto storage = std::make_unique_for_overwrite<char[]>(total);
  char* next = storage.get();
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    if (is_buffer(row.args[i].kind)) {
      args[i].buffer = next;
      next += args[i].room + 1;
      fill(args[i]);
    }
  }
  return storage;
}

// A library that crashed earlier in this process is not called again: its
// own state may be corrupt.
void refuse_if_crashed(std::string_view dll, const Services& services) {
  if (const std::optional<std::string> crash = services.libraries.crash(dll)) {
    throw runtime::RuntimeError(
        runtime::kErrorVendorCrashed, runtime::kErrorCrashedEarlierSubcode,
        std::string(dll) + " crashed earlier (" + *crash + ") and is not called again: restart the program to use it");
  }
}

// One export call, as the platform's guard runs it.
struct ExportCall {
  const Row& row;
  runtime::platform::ProcAddress entry;
  Argument* args;
  RawResult result;
};

void run_export(void* context) {
  auto& call = *static_cast<ExportCall*>(context);
  call.result = call.row.invoke(call.entry, call.args);
}

// Calls the export. An exception that it leaves unhandled (Windows only)
// fails this call and retires the library for the rest of the process,
// instead of ending the host.
RawResult call_export(std::string_view dll, const Row& row, runtime::platform::ProcAddress entry, Argument* args,
                      const Services& services) {
  ExportCall call{row, entry, args, {}};
  if (const std::optional<runtime::platform::Fault> fault = runtime::platform::call_guarded(&run_export, &call)) {
    const std::string crash = "in " + std::string(row.export_name) + ": " + fault->description;
    services.libraries.mark_crashed(dll, crash);
    throw runtime::RuntimeError(
        runtime::kErrorVendorCrashed, runtime::kErrorCrashedNowSubcode,
        std::string(dll) + " crashed " + crash + "; it is not called again until the program is restarted");
  }
  return call.result;
}

struct ResultValue {
  double number = 0.0;
  std::string_view text;  // the vendor library's own, valid until its next call
};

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

void write_reply(const Row& row, const ResultValue& result, const Arguments& args, ReplyWriter& reply) {
  for (const ReplyItem& item : row.reply) {
    const Argument* arg = item.argument >= 0 ? &args[static_cast<std::size_t>(item.argument)] : nullptr;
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
        reply.write(content(*arg));
        break;
      case ReplyPart::num:
        reply.write(runtime::all_trim(runtime::NumberText(arg->number).view()));
        break;
      case ReplyPart::enc:
        write_encoded(content(*arg), reply);
        break;
      case ReplyPart::piece: {
        const std::string_view trimmed = runtime::all_trim(content(*arg));
        const std::size_t start = std::min(item.start - 1, trimmed.size());
        reply.write(trimmed.substr(start, item.count));
        break;
      }
    }
  }
}

// Collects a reply whole.
class StringWriter final : public ReplyWriter {
 public:
  void write(std::string_view text) override { text_ += text; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace

void call_row(const Library& library, const Row& row, const Fields& fields, const Services& services,
              ReplyWriter& reply) {
  const std::string_view dll = row.dll.empty() ? library.dll : row.dll;
  refuse_if_crashed(dll, services);
  Arguments args{};
  take_from_request(row, fields, args);

  const runtime::platform::ProcAddress entry = bind(dll, row, services);
  const runtime::Log& log = services.log;
  log.write(row.export_name);

  const std::unique_ptr<char[]> buffers = fill_buffers(row, args, fields.reusable_storage());
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    Argument& arg = args[i];
    if (!is_buffer(row.args[i].kind)) {
      arg.int32 = runtime::to_int32(arg.number);
      arg.int16 = runtime::to_int16(arg.number);
    } else if (log.enabled()) {  // a large buffer is not even scanned for its end otherwise
      const std::string_view loaded = content(arg);
      if (is_masked(library, row.args[i].log_name)) {
        log.write(std::string(loaded.size(), '*'));
      } else {
        log.write(loaded);
      }
    }
  }

  const RawResult raw = call_export(dll, row, entry, args.data(), services);

  for (std::size_t i = 0; i < row.args.size(); ++i) {
    switch (row.args[i].kind) {
      case ArgKind::buf:
        write_back_steps(log, row.args[i].log_name);
        break;
      case ArgKind::int32_ref:
        args[i].number = args[i].int32;
        break;
      case ArgKind::int16_ref:
        args[i].number = args[i].int16;
        break;
      case ArgKind::int32:
      case ArgKind::int16:
        break;
    }
  }

  ResultValue result;
  if (row.result == ResultKind::number) {
    result.number = raw.number;
  } else if (row.result == ResultKind::text && raw.text != nullptr) {
    result.text = raw.text;
  }
  if (row.result != ResultKind::none) {
    log.write("ret_obj_2");
  }
  write_reply(row, result, args, reply);
}

void dispatch(const Library& library, std::string_view function_name, const Fields& fields, const Services& services,
              ReplyWriter& reply) {
  if (const Row* row = library.find(function_name)) {
    call_row(library, *row, fields, services, reply);
    return;
  }
  std::string text(library.not_found_prefix);
  text += function_name;
  services.message_boxes.show(library.not_found_title, text, runtime::platform::BoxIcon::stop, services.log);
  reply.write(text);
}

std::string dispatch(const Library& library, std::string_view function_name, const Fields& fields,
                     const Services& services) {
  StringWriter reply;
  dispatch(library, function_name, fields, services, reply);
  return reply.take();
}

}  // namespace orvelapi::marshal
