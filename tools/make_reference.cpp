// Writes the function reference, one Markdown page per library and an
// index, from the tables linked into this program:
//   orvelapi-reference <folder>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "reference.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: orvelapi-reference <folder>\n");
    return 2;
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
