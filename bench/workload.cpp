#include "workload.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "channel_messages.hpp"
#include "marshal/protocol.hpp"
#include "text/base64.hpp"

namespace bench {
namespace {

namespace base64 = orvelapi::runtime::base64;
namespace platform = orvelapi::runtime::platform;
using orvelapi::marshal::kEndMarker;
using orvelapi::marshal::kFieldDelimiter;

platform::LibraryHandle load(std::string_view file_name) {
  std::string error;
  platform::LibraryHandle library = platform::load_library(file_name, error);
  if (library == nullptr) {
    throw std::runtime_error("cannot load " + std::string(file_name) + ": " + error);
  }
  return library;
}

// Same rule for exports: a null address becomes a runtime_error naming the export.
platform::ProcAddress find(platform::LibraryHandle library, std::string_view name) {
  platform::ProcAddress entry = platform::find_export(library, name);
  if (entry == nullptr) {
    throw std::runtime_error("missing export " + std::string(name));
  }
  return entry;
}

// A sale document as the SAT receives it: XML, no zero byte.
std::string sale_document(std::size_t size) {
  // Repeated until the document is exactly `size` bytes. The last copy is cut short, and a size of
  // 0 gives an empty document.
  static constexpr std::string_view kItem =
      "<det nItem=\"1\"><prod><cProd>7891000100103</cProd><xProd>LEITE CONDENSADO 395G</xProd>"
      "<NCM>04029900</NCM><CFOP>5102</CFOP><uCom>UN</uCom><qCom>1.0000</qCom><vUnCom>6.49</vUnCom>"
      "<indRegra>A</indRegra></prod><imposto><ICMS><ICMS00><Orig>0</Orig><CST>00</CST><pICMS>18.00</pICMS>"
      "</ICMS00></ICMS></imposto></det>\n";
  std::string document;
  document.reserve(size);
  while (document.size() < size) {
    document.append(kItem.substr(0, std::min(kItem.size(), size - document.size())));
  }
  return document;
}

}  // namespace

// The handle is never freed, so the bridge stays loaded for the rest of the process.
ExecFunction load_bridge() {
  return reinterpret_cast<ExecFunction>(find(load(ORVELAPI_BRIDGE_FILE), "ExecInClientDLL"));
}

double first_isolated_call_seconds() {
  std::string error;
  platform::LibraryHandle bridge = platform::load_library(ORVELAPI_BRIDGE_FILE, error);
  if (bridge == nullptr) {
    throw std::runtime_error("cannot load " + std::string(ORVELAPI_BRIDGE_FILE) + ": " + error);
  }
  const auto exec = reinterpret_cast<ExecFunction>(find(bridge, "ExecInClientDLL"));
  const std::string request = small_request();
  std::vector<char> out(kSmallReplyLength);
  // "2" matches the library code in small_request's first field, so only that call goes to a host.
  // The setting is set before the call and cleared after it, so the timing covers the host's start
  // and one call.
  platform::set_environment("ORVELAPI_ISOLATE", "2");
  const auto start = std::chrono::steady_clock::now();
  exec(0, request.c_str(), out.data(), kSmallReplyLength);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  platform::set_environment("ORVELAPI_ISOLATE", "");
  // Freeing this bridge's own handle ends its host, so the next measurement starts a new one.
  platform::free_library(bridge);
  return took.count();
}

Isolated::Isolated() {
  platform::set_environment("ORVELAPI_ISOLATE", "2,12");
}

Isolated::~Isolated() {
  platform::set_environment("ORVELAPI_ISOLATE", "");
}

// For example, {"999"} becomes base64("999" + end marker). An empty vector encodes the end marker
// alone.
std::string encode_request(const std::vector<std::string>& fields) {
  std::string text;
  for (const std::string& field : fields) {
    if (!text.empty()) {
      text += kFieldDelimiter;
    }
    text += field;
  }
  text += kEndMarker;
  return base64::encode(text);
}

std::string small_request() {
  return encode_request({"2", "Bematech_FI_AbreCupomMFD", "12.345.678/0001-90", "Fulano de Tal Comercio Ltda",
                         "Rua das Flores, 123 - Centro"});
}

SmallFloor::SmallFloor() : vendor_(load("BemaFI64.DLL")) {}

// The decoded text is split at each delimiter up to the end marker, so "2", the export name and
// three arguments give five fields. fields.at throws out_of_range when fewer than five are
// present.
int SmallFloor::run(std::string_view request, char* out, int out_length) const {
  const std::string decoded = base64::decode(request);
  std::string_view rest(decoded.data(), decoded.find(kEndMarker));
  std::vector<std::string_view> fields;
  for (std::size_t delimiter = rest.find(kFieldDelimiter); delimiter != std::string_view::npos;
       delimiter = rest.find(kFieldDelimiter)) {
    fields.push_back(rest.substr(0, delimiter));
    rest.remove_prefix(delimiter + kFieldDelimiter.size());
  }
  fields.push_back(rest);

  std::string buffers[3];
  for (std::size_t i = 0; i < 3; ++i) {
    // Each argument makes a base64 round trip into a zeroed buffer one byte longer than its
    // encoding. The shorter decoded text therefore always ends in zeros and reaches the export as
    // a writable, terminated string.
    const std::string text = base64::encode(fields.at(i + 2));
    buffers[i].assign(text.size() + 1, '\0');
    base64::decode_into(text, buffers[i]);
  }
  using Export = int (*)(char*, char*, char*);
  // The lookup is inside run, so every timed call pays for it.
  const auto entry = reinterpret_cast<Export>(find(vendor_, "Bematech_FI_AbreCupomMFD"));
  const int result = entry(buffers[0].data(), buffers[1].data(), buffers[2].data());

  // The reply is the export's result in decimal plus the end marker. The whole out buffer is
  // zeroed first, so the cost grows with out_length, and run returns 1 whatever the export
  // returned.
  std::string reply = std::to_string(result);
  reply += kEndMarker;
  const auto capacity = static_cast<std::size_t>(out_length);
  std::memset(out, 0, capacity);
  base64::BoundedEncoder encoder(std::span<char>(out, capacity));
  encoder.put(reply);
  encoder.finish();
  return 1;
}

std::string sale_request(std::size_t document_size) {
  return encode_request({"12", "EnviarDadosVenda", "123456", "12345678", sale_document(document_size)});
}

// Every 4 base64 characters decode to at most 3 bytes, so a 1,398,104-character request needs at
// most 1,048,578 bytes, plus 3 spare. The document is part of the decoded request, so its encoding
// fits within the request's length, plus 4.
SaleFloor::SaleFloor(std::string_view request)
    : decoded_(request.size() / 4 * 3 + 3, '\0'), encoded_(request.size() + 4, '\0') {}

std::size_t SaleFloor::run(std::string_view request) {
  const std::size_t decoded = base64::decode_into(request, decoded_);
  // The sale document is the last field: after the fourth delimiter, before
  // the end marker.
  const std::string_view text(decoded_.data(), decoded);
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    // Each search starts after the previous delimiter. The fields "12", "EnviarDadosVenda",
    // "123456" and "12345678" come first, so after four searches `start` is the document's first
    // byte.
    start = text.find(kFieldDelimiter, start) + kFieldDelimiter.size();
  }
  const std::string_view document = text.substr(start, text.size() - kEndMarker.size() - start);
  base64::BoundedEncoder encoder(encoded_);
  encoder.put(document);
  return encoder.finish();
}

EchoChild::EchoChild() {
  const std::string program = orvelapi::runtime::platform::join_path(
      orvelapi::runtime::platform::folder_of(orvelapi::runtime::platform::program_file()),
      std::string("bench_echo_child") + std::string(orvelapi::runtime::platform::program_suffix()));
  std::string error;
  // The child is bench_echo_child, with the platform's program suffix, in the running program's
  // folder, started with the argument "echo". If it cannot start, the process prints the error and
  // exits with status 1.
  child_ = orvelapi::runtime::platform::ChildProcess::start(program, {"echo"}, error);
  if (!child_) {
    std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), error.c_str());
    std::exit(1);
  }
}

bool EchoChild::round_trip(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& answer) {
  // One 60-second deadline covers both directions, and the receive is only tried once the send is
  // done.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  using Result = orvelapi::runtime::platform::Channel::Result;
  return channel_messages::send(child_->channel(), payload, deadline) == Result::done &&
         channel_messages::receive(child_->channel(), answer, deadline) == Result::done;
}

}  // namespace bench
