// Uses the virtual devices from a process of its own, for the test of
// several processes sharing one device state:
//   virtual_device_writer <output file> <first session> <sales> <readings: 0|1>
// Each sale is a SAT sale with the next session number, followed, with
// readings 1, by a fiscal printer reading (X), which takes a COO. Each
// answer goes to the output file as a line of its own as soon as it comes:
// "sale <CF-e number>", "reading", or "failed <export>: <answer>". With
// sales 0 it sells until it is killed.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

const std::string kSale =
    "<CFe><infCFe versaoDadosEnt=\"0.07\"><emit><CNPJ>61099008000141</CNPJ></emit>"
    "<det nItem=\"1\"><prod><qCom>1.0000</qCom><vUnCom>5.00</vUnCom></prod></det></infCFe></CFe>";

// The reply's first field, or why there is none.
std::string answer(const harness::Bridge& bridge, const std::vector<std::string>& fields) {
  const harness::Outcome outcome =
      bridge.call_raw(harness::base64_encode(harness::request_text(fields)), 65536, 0, false);
  if (outcome.status != 1 || !outcome.reply.ends_with(harness::kEnd)) {
    return "status " + std::to_string(outcome.status);
  }
  const std::string reply = outcome.reply.substr(0, outcome.reply.size() - harness::kEnd.size());
  return harness::split(reply, harness::kDelimiter).at(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: virtual_device_writer <output file> <first session> <sales> <readings: 0|1>\n", stderr);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary);
  const int first_session = std::stoi(argv[2]);
  const int sales = std::stoi(argv[3]);
  const bool readings = std::string(argv[4]) == "1";
  const harness::Bridge bridge(harness::orvelapi_path(harness::executable_directory() / "virtual"));

  for (int i = 0; sales == 0 || i < sales; ++i) {
    const std::string sale =
        answer(bridge, {"12", "EnviarDadosVenda", std::to_string(first_session + i), "12345678", kSale});
    const auto fields = harness::split(sale, "|");
    // The CF-e number is in the sale key, "CFe" and 44 digits.
    if (fields.size() > 8 && fields[1] == "06000" && fields[8].size() == 47) {
      out << "sale " << fields[8].substr(34, 6) << '\n';
    } else {
      out << "failed EnviarDadosVenda: " << sale << '\n';
    }
    out.flush();
    if (readings) {
      const std::string reading = answer(bridge, {"2", "Bematech_FI_LeituraX"});
      out << (reading == "1" ? "reading" : "failed Bematech_FI_LeituraX: " + reading) << '\n';
      out.flush();
    }
  }
  return 0;
}
