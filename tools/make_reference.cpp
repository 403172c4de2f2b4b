// Writes the function reference, an index, a page per library and its
// functions in pages, from the tables linked into this program:
//   orvelapi-reference <folder> <examples file>
// Run from the folder of the virtual devices, beside the orvelapi copy it
// loads: each function's example request goes through that orvelapi, and
// where a virtual device models the function, its reply is recorded, from a
// fresh device with a fixed clock, so the pages come out the same each time.
// Or lists each library as "<code> <DLL>[,<DLL>...]", one a line, for the
// check of the README's and INSTALL.txt's lists:
//   orvelapi-reference --libraries

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string_view>
#include <tuple>
#include <utility>

#include "marshal/protocol.hpp"
#include "orvelapi.h"
#include "platform/platform.hpp"
#include "reference.hpp"
#include "text/base64.hpp"

namespace {

using orvelapi::tools::Example;
using orvelapi::tools::ServedLibrary;

// A request: its library code, its name, its fields from field 3 on.
struct Request {
  std::string code;
  std::string name;
  std::vector<std::string> fields;
};

// What the examples file says of one function: its fields, and the
// requests sent before it to bring the device to where the example shows
// what the function does.
struct Given {
  std::vector<std::string> fields;
  std::vector<Request> before;
};

struct ExamplesFile {
  std::map<std::pair<std::string, std::string>, Given> functions;  // by code and request name
  std::map<std::string, std::vector<Request>> library_setup;       // by code
};

std::string trimmed(std::string_view text) {
  const std::size_t first = text.find_first_not_of(' ');
  const std::size_t last = text.find_last_not_of(" \r");
  return first == std::string_view::npos ? "" : std::string(text.substr(first, last - first + 1));
}

Request parse_request(std::string_view line) {
  std::vector<std::string> fields;
  for (std::size_t start = 0;;) {
    const std::size_t bar = line.find(" | ", start);
    std::string field(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    for (std::size_t at = field.find("\\n"); at != std::string::npos; at = field.find("\\n", at + 1)) {
      field.replace(at, 2, "\n");
    }
    fields.push_back(fields.size() < 2 ? trimmed(field) : field);
    if (bar == std::string_view::npos) {
      break;
    }
    start = bar + 3;
  }
  fields.resize(std::max<std::size_t>(fields.size(), 2));
  return {fields[0], fields[1], std::vector<std::string>(fields.begin() + 2, fields.end())};
}

// Lines: `code | request name | field 3 | field 4 ...` gives a function's
// example; `+ code | name | ...` a request sent before the next example;
// `* code | name | ...` one sent before every example of that library.
// "\n" in a field is a line feed; '#' begins a comment line.
ExamplesFile read_examples_file(const std::filesystem::path& file) {
  ExamplesFile examples;
  std::vector<Request> before;
  std::ifstream in(file, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const std::string text = trimmed(line);
    if (text.empty() || text.front() == '#') {
      continue;
    }
    if (text.front() == '*') {
      const Request request = parse_request(trimmed(text.substr(1)));
      examples.library_setup[request.code].push_back(request);
    } else if (text.front() == '+') {
      before.push_back(parse_request(trimmed(text.substr(1))));
    } else {
      Request request = parse_request(line);
      examples.functions[{request.code, request.name}] = {std::move(request.fields), std::move(before)};
      before.clear();
    }
  }
  return examples;
}

std::string encoded(const std::string& code, std::string_view name, const std::vector<std::string>& fields) {
  std::string request = code + std::string(orvelapi::marshal::kFieldDelimiter) + std::string(name);
  for (const std::string& field : fields) {
    request += std::string(orvelapi::marshal::kFieldDelimiter) + field;
  }
  return orvelapi::runtime::base64::encode(request + std::string(orvelapi::marshal::kEndMarker));
}

// Whether the virtual device of `dll` models `export_name`; nullopt when
// there is no such device beside this program.
std::optional<bool> device_models(std::string_view dll, std::string_view export_name) {
  std::string error;
  const orvelapi::runtime::platform::LibraryHandle library = orvelapi::runtime::platform::load_library(dll, error);
  if (library == nullptr) {
    return std::nullopt;
  }
  using Models = std::int32_t (*)(const char*);
  const auto models =
      reinterpret_cast<Models>(orvelapi::runtime::platform::find_export(library, "VirtualDeviceModels"));
  return models != nullptr && models(std::string(export_name).c_str()) == 1;
}

// Sends a base64 request; returns the status and the base64 reply.
std::pair<int, std::string> send(const std::string& request) {
  std::vector<char> reply(std::size_t{1} << 20, '\0');
  const int status = ExecInClientDLL(0, request.c_str(), reply.data(), static_cast<int>(reply.size()));
  return {status, std::string(reply.begin(), std::find(reply.begin(), reply.end(), '\0'))};
}

// Records each function's example from a fresh device: the device's state
// file is removed first, then the library's and the function's requests
// before it are sent.
class Recorder {
 public:
  Recorder(ExamplesFile examples, std::filesystem::path state)
      : examples_(std::move(examples)), state_(std::move(state)) {}

  std::optional<Example> operator()(const ServedLibrary& served, const orvelapi::marshal::Row& row) {
    const std::string code(served.library->code);
    const auto given = examples_.functions.find({code, std::string(row.request)});
    const bool has_given = given != examples_.functions.end();
    Example example;
    example.request =
        encoded(code, row.request,
                orvelapi::tools::example_fields(row, has_given ? given->second.fields : std::vector<std::string>{}));
    const std::string_view dll = row.dll.empty() ? served.library->dll : row.dll;
    const std::optional<bool> modelled = device_models(dll, row.export_name);
    if (!modelled) {
      missing_device_ = std::string(dll);
    }
    if (!modelled.value_or(false)) {
      return example;
    }
    std::error_code error;
    std::filesystem::remove(state_, error);
    std::vector<Request> before = examples_.library_setup[code];
    if (has_given) {
      before.insert(before.end(), given->second.before.begin(), given->second.before.end());
    }
    for (const Request& request : before) {
      send(encoded(request.code, request.name, request.fields));
    }
    std::tie(example.status, example.reply) = send(example.request);
    example.recorded = true;
    example.device = "the virtual device `" + std::string(dll) + "`";
    return example;
  }

  const std::string& missing_device() const { return missing_device_; }

 private:
  ExamplesFile examples_;
  std::filesystem::path state_;
  std::string missing_device_;
};

int write_pages(const std::filesystem::path& folder, const std::filesystem::path& examples_file) {
  // A fresh device for each run, its clock fixed, no message boxes.
  const std::filesystem::path scratch = folder / ".recording";
  std::error_code error;
  std::filesystem::remove_all(scratch, error);
  std::filesystem::create_directories(scratch, error);
  namespace platform = orvelapi::runtime::platform;
  platform::set_environment("ORVELAPI_VIRTUAL_STATE", (scratch / "state").string());
  platform::set_environment("ORVELAPI_VIRTUAL_PAPER", (scratch / "paper").string());
  platform::set_environment("ORVELAPI_VIRTUAL_CLOCK", "20260105103000");
  platform::set_environment("ORVELAPI_VIRTUAL_SAT_CODE", "12345678");
  platform::set_environment("ORVELAPI_MSGBOX", "none");

  Recorder recorder(read_examples_file(examples_file), scratch / "state");
  const std::vector<orvelapi::tools::Page> pages =
      orvelapi::tools::reference_pages(orvelapi::tools::served(), std::ref(recorder));
  std::filesystem::remove_all(scratch, error);
  if (!recorder.missing_device().empty()) {
    std::fprintf(stderr,
                 "orvelapi-reference: no virtual device %s beside this program: run the copy in the folder of the "
                 "virtual devices\n",
                 recorder.missing_device().c_str());
    return 1;
  }
  for (const orvelapi::tools::Page& page : pages) {
    std::ofstream file(folder / page.file, std::ios::binary | std::ios::trunc);
    file << page.text;
    if (!file.flush()) {
      std::fprintf(stderr, "orvelapi-reference: cannot write %s\n", (folder / page.file).string().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--libraries") {
    for (const orvelapi::tools::ServedLibrary& served : orvelapi::tools::served()) {
      std::printf("%s %s\n", std::string(served.library->code).c_str(),
                  orvelapi::tools::library_files(*served.library).c_str());
    }
    return 0;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: orvelapi-reference <folder> <examples file> | --libraries\n");
    return 2;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  return write_pages(folder, argv[2]);
}
