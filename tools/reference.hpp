#pragma once

#include <cstdio>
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
std::vector<Page> reference_pages(const std::vector<ServedLibrary>& libraries);

// One library's table of request names, as on its page (`links`: each
// name links to its section).
std::string library_summary(const ServedLibrary& served, bool links = true);

// One row's section of its library's page.
std::string row_section(const ServedLibrary& served, const marshal::Row& row);

// orvelapi-call --list [CODE...]: the request names of these libraries (all
// without codes). Returns the exit status: 0, or 2 for a code no library has.
int print_list(const std::vector<std::string>& codes, std::FILE* out);

// orvelapi-call --describe NAME: the section of each row answering to NAME,
// in any case. Returns 0, or 2 when no library serves the name.
int print_description(std::string_view name, std::FILE* out);

}  // namespace orvelapi::tools
