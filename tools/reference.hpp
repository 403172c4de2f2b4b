#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "marshal/library.hpp"

// The function reference, written from the linked tables: what each request
// name calls, the fields it reads and how, and what its reply holds. The
// pages in docs/reference/ and `orvelapi-call --list / --describe` are all
// made here, so they cannot say different things.
namespace orvelapi::tools {

struct ServedLibrary {
  std::string_view name;   // its folder in src/vendors/, and its page's name
  std::string_view title;  // what it drives
  const marshal::Library* library = nullptr;
};

// Every library this build serves, in the order their codes are tried.
std::vector<ServedLibrary> served();

// The DLLs a library loads, its own first, joined by ",".
std::string library_files(const marshal::Library& library);

// The reference's pages: the file name and its Markdown text.
struct Page {
  std::string file;
  std::string text;
};

// One example call of a row: its request and, when a virtual device models
// the export, the reply the device gave.
struct Example {
  std::string request;  // base64
  bool recorded = false;
  int status = 0;
  std::string reply;   // base64
  std::string device;  // what answered, as "the virtual SAT device (dllsat.dll)"
};
using ExampleSource = std::function<std::optional<Example>(const ServedLibrary&, const marshal::Row&)>;

// A library's index page, its rows in pages of kRowsPerPage, and the index
// of all libraries; each row with its example where `examples` gives one.
inline constexpr std::size_t kRowsPerPage = 12;
std::vector<Page> reference_pages(const std::vector<ServedLibrary>& libraries, const ExampleSource& examples = {});

// The fields of a row's example request, from field 3 on: the given ones
// where `given` has them, otherwise 0 for a number, ten '_' for a buffer the
// reply carries (room for an answer) and 1 for any other text.
std::vector<std::string> example_fields(const marshal::Row& row, const std::vector<std::string>& given);

// One library's table of request names, as on its page (`links`: each
// name links to its section).
std::string library_summary(const ServedLibrary& served, bool links = true);

// One row's section of its library's page, with its example when given.
std::string row_section(const ServedLibrary& served, const marshal::Row& row, const Example* example = nullptr);

// orvelapi-call --list [CODE...]: the request names of these libraries (all
// without codes). Returns the exit status: 0, or 2 for a code no library has.
int print_list(const std::vector<std::string>& codes, std::FILE* out);

// orvelapi-call --describe NAME: the section of each row answering to NAME,
// in any case. Returns 0, or 2 when no library serves the name.
int print_description(std::string_view name, std::FILE* out);

}  // namespace orvelapi::tools
