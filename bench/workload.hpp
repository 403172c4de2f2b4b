#pragma once

// What the benchmarks call, shared by the Google Benchmark binary and the
// plain timing loop that runs under Wine: the bridge loaded as a host loads
// it, the requests, and the hand-written floors the bridge is measured
// against. The bridge and the quiet stand-ins lie beside the executable.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace bench {

using ExecFunction = int (*)(int, const char*, char*, int);

ExecFunction load_bridge();

// The seconds of the first call of the small request in a vendor host
// (ORVELAPI_ISOLATE=2), from a bridge loaded for it alone and freed after
// it, which ends the host: the host's start, its handshake and one call.
// Only before load_bridge(), which keeps the bridge loaded for good.
double first_isolated_call_seconds();

// ORVELAPI_ISOLATE for the bench's libraries (2 and 12) while the object
// lives: their calls go to vendor hosts.
class Isolated {
 public:
  Isolated();
  ~Isolated();
  Isolated(const Isolated&) = delete;
  Isolated& operator=(const Isolated&) = delete;
};

// The base64 request carrying these fields.
std::string encode_request(const std::vector<std::string>& fields);

// Bematech_FI_AbreCupomMFD: three short text arguments, a number reply.
std::string small_request();
inline constexpr int kSmallReplyLength = 256;

// The same work written by hand for this one export: decode the request,
// make each argument's base64 round trip, bind and call the export, encode
// the reply and zero the rest of the reply buffer.
class SmallFloor {
 public:
  SmallFloor();
  int run(std::string_view request, char* out, int out_length) const;

 private:
  orvelapi::runtime::platform::LibraryHandle vendor_;
};

// EnviarDadosVenda with a sale document of `document_size` bytes.
std::string sale_request(std::size_t document_size);

// Decoding the sale request and re-encoding the sale document, into buffers
// allocated once: the base64 work alone.
class SaleFloor {
 public:
  explicit SaleFloor(std::string_view request);
  std::size_t run(std::string_view request);

 private:
  std::string decoded_;
  std::string encoded_;
};

// A child that echoes whole messages, started through the process seam: the
// bare round trip over the channel a vendor host uses, to hold an isolated
// call against.
class EchoChild {
 public:
  EchoChild();
  // Sends `payload` and takes its echo back into `answer`; false on failure.
  bool round_trip(std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& answer);

 private:
  std::unique_ptr<orvelapi::runtime::platform::ChildProcess> child_;
};

}  // namespace bench
