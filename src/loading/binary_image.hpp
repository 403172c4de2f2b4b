#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What an executable file's headers say about it: the machine it was built
// for and the libraries it needs. Read from the file's bytes alone, with every
// offset checked against them, since a vendor's file is anyone's file; nothing
// is loaded or run. Knows Windows' PE and the ELF of Linux.
namespace orvelapi::runtime {

enum class ImageFormat { pe, elf };

struct ImageKind {
  ImageFormat format = ImageFormat::pe;
  int bits = 0;               // 32 or 64
  std::uint16_t machine = 0;  // the PE machine field, or the ELF e_machine
  bool library = false;       // a DLL, or an ELF shared object
  bool little_endian = true;  // an ELF's byte order; a PE is little-endian
};

struct ImageFacts {
  ImageKind kind;
  // The names of the libraries the loader must load with it, in the file's
  // order: a PE's import directory, an ELF's DT_NEEDED entries.
  std::vector<std::string> needed;
  // An ELF's own run path: the folders of DT_RUNPATH, or of DT_RPATH when it
  // has no DT_RUNPATH, unexpanded.
  std::vector<std::string> run_path;
  bool run_path_is_runpath = false;
};

// The kind of image the bytes begin with; its headers suffice. nullopt when
// they are no PE or ELF image; `why` then says so in words.
std::optional<ImageKind> identify_image(std::span<const unsigned char> bytes, std::string& why);

// The facts of a whole file's bytes. nullopt when they are no PE or ELF
// image or are damaged; `why` then says so in words.
std::optional<ImageFacts> read_image(std::span<const unsigned char> bytes, std::string& why);

// "32-bit DLL", "64-bit shared library": what a technician calls the kind.
std::string describe_kind(const ImageKind& kind);
// "x86-64", "x86", "ARM64", or the machine's number.
std::string machine_name(const ImageKind& kind);

// The bytes of a file, at most `limit` of them. nullopt when it cannot be
// read; `why` then says why in words.
std::optional<std::vector<unsigned char>> read_file_bytes(const std::string& path, std::size_t limit, std::string& why);

}  // namespace orvelapi::runtime
