// Writes the function reference, one Markdown page per library and an
// index, from the tables linked into this program:
//   orvelapi-reference <folder>
// or lists each library as "<code> <DLL>[,<DLL>...]", one a line, for the
// check of the README's and INSTALL.txt's lists:
//   orvelapi-reference --libraries

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "reference.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvelapi-reference <folder> | --libraries\n");
    return 2;
  }
  if (std::string_view(argv[1]) == "--libraries") {
    for (const orvelapi::tools::ServedLibrary& served : orvelapi::tools::served()) {
      std::printf("%s %s\n", std::string(served.library->code).c_str(),
                  orvelapi::tools::library_files(*served.library).c_str());
    }
    return 0;
  }
  const std::filesystem::path folder = argv[1];
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  for (const orvelapi::tools::Page& page : orvelapi::tools::reference_pages(orvelapi::tools::served())) {
    std::ofstream file(folder / page.file, std::ios::binary | std::ios::trunc);
    file << page.text;
    if (!file.flush()) {
      std::fprintf(stderr, "orvelapi-reference: cannot write %s\n", (folder / page.file).string().c_str());
      return 1;
    }
  }
  return 0;
}
