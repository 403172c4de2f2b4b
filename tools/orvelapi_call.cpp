// Sends one request to orvelapi and shows the answer readably:
//   orvelapi-call [--out-len N] FIELD...
// FIELD 1 is the library code, FIELD 2 the function name, the rest its
// arguments. The reply's delimiters show as " | " and its end marker as
// " [end]".

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "marshal/protocol.hpp"
#include "orvelapi.h"
#include "runtime/base64.hpp"

namespace {

using orvelapi::marshal::kEndMarker;
using orvelapi::marshal::kFieldDelimiter;

std::string readable(std::string_view reply) {
  std::string text;
  for (std::size_t i = 0; i < reply.size();) {
    if (reply.substr(i).starts_with(kFieldDelimiter)) {
      text += " | ";
      i += kFieldDelimiter.size();
    } else if (reply.substr(i).starts_with(kEndMarker)) {
      text += " [end]";
      i += kEndMarker.size();
    } else {
      const auto byte = static_cast<unsigned char>(reply[i++]);
      if (byte < 0x20 || byte == 0x7F) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        text += escaped;
      } else {
        text += static_cast<char>(byte);
      }
    }
  }
  return text;
}

int usage() {
  std::fputs("usage: orvelapi-call [--out-len N] LIBRARY-CODE [FUNCTION [ARGUMENT...]]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int out_length = 65536;
  std::vector<std::string_view> fields;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--out-len" && i + 1 < argc) {
      out_length = std::atoi(argv[++i]);
    } else if (argument == "--help" || argument == "-h") {
      return usage();
    } else {
      fields.push_back(argument);
    }
  }
  if (fields.empty()) {
    return usage();
  }

  std::string request;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    request += i > 0 ? std::string(kFieldDelimiter) : "";
    request += fields[i];
  }
  request += kEndMarker;
  const std::string params = orvelapi::runtime::base64::encode(request);

  std::string out(out_length > 0 ? static_cast<std::size_t>(out_length) : 0, '\0');
  const int status = ExecInClientDLL(0, params.c_str(), out.data(), out_length);
  std::fflush(stdout);
  std::printf("%sstatus %d\n", status == 1 ? "" : "\n", status);
  if (status == 1) {
    const std::string encoded = out.substr(0, out.find('\0'));
    std::printf("reply %s\n", readable(orvelapi::runtime::base64::decode(encoded)).c_str());
  }
  return status == 1 ? 0 : 1;
}
