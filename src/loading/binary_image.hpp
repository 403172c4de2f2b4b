#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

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

// The most a library's file may hold, and the most that is read of one to
// check it: its headers and tables, wherever the file puts them.
inline constexpr std::uint64_t kMaxImageFileBytes = std::uint64_t{1} << 30U;
inline constexpr std::uint64_t kImageReadBudget = std::uint64_t{16} << 20U;

// A library's file opened for reading its headers: nullptr when it cannot
// be opened, is no regular file (a FIFO, a device, a folder) or is larger
// than kMaxImageFileBytes; `why` then says which.
std::unique_ptr<platform::InputFile> open_image_file(const std::string& path, std::string& why);

// As for bytes in memory, reading only the parts of the file needed, at
// most kImageReadBudget bytes of it.
std::optional<ImageKind> identify_image(const platform::InputFile& file, std::string& why);
std::optional<ImageFacts> read_image(const platform::InputFile& file, std::string& why);

// The kind of the image in the file at `path`: open_image_file, then
// identify_image; empty, with `why`, when either fails.
std::optional<ImageKind> identify_image_file(const std::string& path, std::string& why);

}  // namespace orvelapi::runtime
