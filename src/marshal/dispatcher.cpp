#include "marshal/dispatcher.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "loading/load_diagnosis.hpp"
#include "marshal/arguments.hpp"
#include "runtime/runtime_error.hpp"
#include "text/scan.hpp"
#include "text/text.hpp"

namespace orvelapi::marshal {
namespace {

bool is_masked(const Library& library, std::string_view log_name) {
  const auto& masked = library.masked_log_names;
  return std::find(masked.begin(), masked.end(), log_name) != masked.end();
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

runtime::platform::ProcAddress bind(std::string_view dll, const Row& row, const Services& services) {
  // A failed load is remembered with its reason for a while, so that a
  // till calling a broken library on and on does not read its files each
  // time; every call still logs why.
  runtime::LoadFailure failure{runtime::Reason::done, {}};
  const runtime::platform::LibraryHandle handle = services.libraries.handle(dll, failure);
  const runtime::platform::ProcAddress entry = runtime::platform::find_export(handle, row.export_name);
  if (entry != nullptr) {
    return entry;
  }
  // The box says what the host's staff know from the field; the reason says
  // what is really wrong, read from the files when the library did not load.
  runtime::Reason reason = runtime::Reason::export_missing;
  std::string cause;
  if (handle == nullptr) {
    reason = failure.reason;
    cause = std::move(failure.text);
    services.log.write("cannot load " + std::string(dll) + ": reason " + std::to_string(runtime::code_of(reason)) +
                       " (" + std::string(runtime::info(reason).title) + "): " + cause);
  } else {
    cause = std::string(dll) + " (" + runtime::platform::library_file(handle) + ") has no export " +
            std::string(row.export_name);
  }
  const std::string message =
      "Function <" + std::string(row.export_name) + "> not found in DLL <" + std::string(dll) + ">!";
  services.message_boxes.show("Alert", message, runtime::platform::BoxIcon::none, services.log);
  throw runtime::RuntimeError(reason, cause);
}

// A library that crashed earlier in this process is not called again: its
// own state may be corrupt.
void refuse_if_crashed(std::string_view dll, const Services& services) {
  if (const std::optional<std::string> crash = services.libraries.crash(dll)) {
    throw runtime::RuntimeError(
        runtime::Reason::vendor_retired,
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

// Calls the export. An exception that it leaves unhandled (on POSIX, a C++
// exception) fails this call and retires the library for the rest of the
// process, instead of ending the host.
RawResult call_export(std::string_view dll, const Row& row, runtime::platform::ProcAddress entry, Argument* args,
                      const Services& services) {
  ExportCall call{row, entry, args, {}};
  if (const std::optional<runtime::platform::Fault> fault = runtime::platform::call_guarded(&run_export, &call)) {
    const std::string crash = "in " + std::string(row.export_name) + ": " + fault->description;
    services.libraries.mark_crashed(dll, crash);
    throw runtime::RuntimeError(
        runtime::Reason::vendor_exception,
        std::string(dll) + " crashed " + crash + "; it is not called again until the program is restarted");
  }
  return call.result;
}

}  // namespace

void call_row(const Library& library, const Row& row, const Fields& fields, const Services& services,
              ReplyWriter& reply) {
  const std::string_view dll = row.dll.empty() ? library.dll : row.dll;
  refuse_if_crashed(dll, services);
  Arguments args{};
  try {
    take_from_request(row, fields, args);
  } catch (const runtime::RuntimeError& error) {
    // Which function wanted the field.
    throw runtime::RuntimeError(error.reason(), std::string(row.request) + ": " + error.what());
  }

  const runtime::platform::ProcAddress entry = bind(dll, row, services);
  const runtime::Log& log = services.log;
  log.write(row.export_name);

  runtime::Block buffers = fill_buffers(row, args, fields.reusable_storage(), services.buffer_guard, services.blocks);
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
  if (services.buffer_guard > 0) {
    if (const std::optional<std::size_t> index = overrun(row, args, services.buffer_guard)) {
      throw runtime::RuntimeError(runtime::Reason::buffer_overrun,
                                  std::string(dll) + ": " + std::string(row.export_name) + " wrote past the " +
                                      std::to_string(args[*index].room) + " bytes of its buffer " +
                                      std::string(row.args[*index].log_name) + " (argument " +
                                      std::to_string(*index + 1) + ")");
    }
  }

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
    result.text = std::string_view(raw.text, runtime::scan::length(raw.text));
  }
  if (row.result != ResultKind::none) {
    log.write("ret_obj_2");
  }
  write_reply(row, result, args, reply);
  // Kept for a later call only when the call came back whole and within its
  // buffers: a block a call left by an exception is freed.
  if (services.blocks != nullptr && !buffers.empty()) {
    services.blocks->keep(std::move(buffers));
  }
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
  note(services, runtime::Reason::unknown_function, [&] {
    return "library " + std::string(library.code) + " (" + std::string(library.dll) + ") has no function " +
           std::string(function_name);
  });
}

}  // namespace orvelapi::marshal
