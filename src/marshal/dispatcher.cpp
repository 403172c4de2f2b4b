#include "marshal/dispatcher.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "runtime/base64.hpp"
#include "runtime/runtime_error.hpp"
#include "runtime/text.hpp"

namespace orvelapi::marshal {
namespace {

namespace base64 = runtime::base64;

// Secrets and card data: their decoded buffers are logged as asterisks.
constexpr std::array<std::string_view, 8> kMaskedLogNames = {
    "CODIGODEATIVACAO", "NOVOCODIGO", "CONFNOVOCODIGO", "PCHAVEACESSO", "PSENHA", "PTRILHA1", "PTRILHA2", "DADOSTX",
};

bool is_masked(std::string_view log_name) {
  return std::find(kMaskedLogNames.begin(), kMaskedLogNames.end(), log_name) != kMaskedLogNames.end();
}

// One argument variable of the call: a buffer's base64 transport text, or a
// number.
struct Slot {
  std::string text;
  double number = 0.0;
};

struct ResultValue {
  double number = 0.0;
  std::string text;
};

// `capacity` bytes of 0xFF followed by a zero guard the export never sees
// counted, so reading the buffer as text never runs past its capacity.
class ScratchBuffer {
 public:
  explicit ScratchBuffer(std::size_t capacity) : bytes_(std::make_unique<char[]>(capacity + 1)), capacity_(capacity) {
    std::fill_n(bytes_.get(), capacity, static_cast<char>(0xFF));
    bytes_[capacity] = '\0';
  }

  char* data() { return bytes_.get(); }

  // Writes the decoded transport text at the start, with a terminating zero
  // where there is room.
  void load(std::string_view transport) {
    transport = transport.substr(0, transport.find('\0'));
    const std::size_t written = base64::decode_into(transport, std::span<char>(bytes_.get(), capacity_));
    if (written < capacity_) {
      bytes_[written] = '\0';
    }
  }

  // The bytes before the first zero, at most the capacity.
  std::string_view content() const {
    const char* begin = bytes_.get();
    return {begin, static_cast<std::size_t>(std::find(begin, begin + capacity_, '\0') - begin)};
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t capacity_;
};

// The write-back checkpoints NAME_1 to NAME_7 of one buffer, from `first`
// to `last`: they tell how far a write-back got when a call never returns.
void write_back_steps(const runtime::Log& log, std::string_view log_name, int first, int last) {
  if (!log.enabled()) {
    return;
  }
  for (int step = first; step <= last; ++step) {
    std::string text(log_name);
    text += '_';
    text += static_cast<char>('0' + step);
    log.write(text);
  }
}

std::vector<Slot> fill_slots(const Row& row, const Fields& fields) {
  std::vector<Slot> slots(row.args.size());
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    const Arg& arg = row.args[i];
    const std::string_view field = fields.argument(arg.field);
    switch (arg.source) {
      case Source::field_text:
        slots[i].text = base64::encode(field);
        break;
      case Source::field_number:
        slots[i].number = runtime::val(field);
        break;
      case Source::field_left:
        slots[i].text = base64::encode(field.substr(0, static_cast<std::size_t>(arg.length)));
        break;
    }
  }
  return slots;
}

runtime::platform::ProcAddress bind(const Library& library, const Row& row, const Services& services) {
  const std::string_view dll = row.dll.empty() ? library.dll : row.dll;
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

ResultValue call_export(const Library& library, const Row& row, std::vector<Slot>& slots, const Services& services) {
  const runtime::platform::ProcAddress entry = bind(library, row, services);
  const runtime::Log& log = services.log;
  log.write(row.export_name);

  std::vector<MachineArg> machine(row.args.size());
  std::vector<ScratchBuffer> buffers;
  buffers.reserve(row.args.size());
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    if (row.args[i].kind != ArgKind::buf) {
      continue;
    }
    ScratchBuffer& buffer = buffers.emplace_back(slots[i].text.size());
    buffer.load(slots[i].text);
    machine[i].buffer = buffer.data();
    const std::string_view decoded = buffer.content();
    if (is_masked(row.args[i].log_name)) {
      log.write(std::string(decoded.size(), '*'));
    } else {
      log.write(decoded);
    }
  }
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    machine[i].int32 = runtime::to_int32(slots[i].number);
    machine[i].int16 = runtime::to_int16(slots[i].number);
  }

  const RawResult raw = row.invoke(entry, machine.data());

  auto buffer = buffers.begin();
  for (std::size_t i = 0; i < row.args.size(); ++i) {
    switch (row.args[i].kind) {
      case ArgKind::buf:
        write_back_steps(log, row.args[i].log_name, 1, 2);
        slots[i].text = base64::encode(buffer->content());
        ++buffer;
        write_back_steps(log, row.args[i].log_name, 3, 7);
        break;
      case ArgKind::int32_ref:
        slots[i].number = machine[i].int32;
        break;
      case ArgKind::int16_ref:
        slots[i].number = machine[i].int16;
        break;
      case ArgKind::int32:
      case ArgKind::int16:
        break;
    }
  }

  ResultValue result;
  switch (row.result) {
    case ResultKind::number:
      result.number = raw.number;
      break;
    case ResultKind::text:
      result.text = raw.text != nullptr ? raw.text : "";
      break;
    case ResultKind::none:
      return result;
  }
  log.write("ret_obj_2");
  return result;
}

std::string build_reply(const Row& row, const ResultValue& result, const std::vector<Slot>& slots) {
  std::string reply;
  for (const ReplyItem& item : row.reply) {
    switch (item.part) {
      case ReplyPart::result:
        reply += runtime::all_trim(runtime::str(result.number));
        break;
      case ReplyPart::trimmed_result:
        reply += runtime::all_trim(result.text);
        break;
      case ReplyPart::delimiter:
        reply += kFieldDelimiter;
        break;
      case ReplyPart::end_marker:
        reply += kEndMarker;
        break;
      case ReplyPart::out:
        reply += base64::decode(slots[static_cast<std::size_t>(item.argument)].text);
        break;
      case ReplyPart::num:
        reply += runtime::all_trim(runtime::str(slots[static_cast<std::size_t>(item.argument)].number));
        break;
      case ReplyPart::enc:
        reply += slots[static_cast<std::size_t>(item.argument)].text;
        break;
    }
  }
  return reply;
}

}  // namespace

std::string call_row(const Library& library, const Row& row, const Fields& fields, const Services& services) {
  std::vector<Slot> slots = fill_slots(row, fields);
  const ResultValue result = call_export(library, row, slots, services);
  return build_reply(row, result, slots);
}

std::string dispatch(const Library& library, std::string_view function_name, const Fields& fields,
                     const Services& services) {
  for (const Row& row : library.rows) {
    if (runtime::equals_ignoring_case(row.request, function_name)) {
      return call_row(library, row, fields, services);
    }
  }
  std::string reply(library.not_found_prefix);
  reply += function_name;
  services.message_boxes.show(library.not_found_title, reply, runtime::platform::BoxIcon::stop, services.log);
  return reply;
}

}  // namespace orvelapi::marshal
