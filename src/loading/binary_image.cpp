#include "loading/binary_image.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <system_error>

#include "platform/platform.hpp"

namespace orvelapi::runtime {
namespace {

// Bounds on what a damaged or hostile file can make the reader do.
constexpr std::size_t kMaxNameLength = 4096;
constexpr std::size_t kMaxImports = 4096;
constexpr std::size_t kMaxSections = 96;  // the PE format's own limit
constexpr std::size_t kMaxProgramHeaders = 4096;
constexpr std::size_t kMaxDynamicEntries = 65536;

// Numbers and texts at offsets of the file, each read only when it lies
// wholly inside it.
class Bytes {
 public:
  Bytes(std::span<const unsigned char> bytes, bool little_endian) : bytes_(bytes), little_endian_(little_endian) {}

  std::size_t size() const { return bytes_.size(); }

  std::optional<std::uint64_t> number(std::uint64_t offset, std::size_t width) const {
    if (offset > bytes_.size() || width > bytes_.size() - offset) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      const std::size_t at = static_cast<std::size_t>(offset) + (little_endian_ ? width - 1 - i : i);
      value = (value << 8U) | bytes_[at];
    }
    return value;
  }
  std::optional<std::uint64_t> u16(std::uint64_t offset) const { return number(offset, 2); }
  std::optional<std::uint64_t> u32(std::uint64_t offset) const { return number(offset, 4); }
  std::optional<std::uint64_t> u64(std::uint64_t offset) const { return number(offset, 8); }

  // A zero-terminated text that begins at `offset` and ends before `end`.
  std::optional<std::string> text(std::uint64_t offset, std::uint64_t end) const {
    end = std::min<std::uint64_t>(end, bytes_.size());
    if (offset >= end) {
      return std::nullopt;
    }
    const auto* first = bytes_.data() + offset;
    const auto* last = bytes_.data() + std::min<std::uint64_t>(end, offset + kMaxNameLength + 1);
    const auto* zero = std::find(first, last, 0);
    if (zero == last) {
      return std::nullopt;
    }
    return std::string(first, zero);
  }

 private:
  std::span<const unsigned char> bytes_;
  bool little_endian_;
};

// A library's name as an import or DT_NEEDED entry gives it: a file name
// of printable characters.
bool plausible_name(const std::string& name) {
  return !name.empty() && name.size() <= 255 &&
         std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20; });
}

// --- PE ---

constexpr std::uint64_t kPeHeaderOffsetField = 0x3C;
constexpr std::uint16_t kPe32Magic = 0x10B;
constexpr std::uint16_t kPe32PlusMagic = 0x20B;
constexpr std::uint64_t kDllCharacteristic = 0x2000;
constexpr std::size_t kImportDirectory = 1;

struct PeLayout {
  ImageKind kind;
  std::uint64_t optional_header = 0;
  std::uint64_t optional_size = 0;
  std::uint64_t section_count = 0;
};

std::optional<PeLayout> pe_layout(const Bytes& bytes, std::string& why) {
  const auto header = bytes.u32(kPeHeaderOffsetField);
  const auto signature = header ? bytes.u32(*header) : std::nullopt;
  if (!signature || *signature != 0x00004550) {  // "PE\0\0"
    why = "it has an MZ header but no PE header";
    return std::nullopt;
  }
  const auto machine = bytes.u16(*header + 4);
  const auto sections = bytes.u16(*header + 6);
  const auto optional_size = bytes.u16(*header + 20);
  const auto characteristics = bytes.u16(*header + 22);
  const auto magic = bytes.u16(*header + 24);
  if (!machine || !sections || !optional_size || !characteristics || !magic) {
    why = "its PE header is cut short";
    return std::nullopt;
  }
  if (*magic != kPe32Magic && *magic != kPe32PlusMagic) {
    why = "its PE header is of no known kind";
    return std::nullopt;
  }
  PeLayout layout;
  layout.kind.format = ImageFormat::pe;
  layout.kind.bits = *magic == kPe32PlusMagic ? 64 : 32;
  layout.kind.machine = static_cast<std::uint16_t>(*machine);
  layout.kind.library = (*characteristics & kDllCharacteristic) != 0;
  layout.optional_header = *header + 24;
  layout.optional_size = *optional_size;
  layout.section_count = *sections;
  return layout;
}

struct Section {
  std::uint64_t address, virtual_size, raw_offset, raw_size;
};

// The file offset of a relative virtual address.
std::optional<std::uint64_t> file_offset(std::uint64_t rva, const std::vector<Section>& sections,
                                         std::uint64_t header_size) {
  if (rva < header_size) {
    return rva;
  }
  for (const Section& section : sections) {
    const std::uint64_t extent = std::max(section.virtual_size, section.raw_size);
    if (rva >= section.address && rva - section.address < extent) {
      const std::uint64_t into = rva - section.address;
      if (into >= section.raw_size) {
        return std::nullopt;  // in memory only: nothing of it is in the file
      }
      return section.raw_offset + into;
    }
  }
  return std::nullopt;
}

std::optional<ImageFacts> read_pe(const Bytes& bytes, std::string& why) {
  const auto layout = pe_layout(bytes, why);
  if (!layout) {
    return std::nullopt;
  }
  ImageFacts facts;
  facts.kind = layout->kind;
  const bool wide = layout->kind.bits == 64;
  const std::uint64_t optional = layout->optional_header;
  const auto header_size = bytes.u32(optional + 60);
  const auto directory_count = bytes.u32(optional + (wide ? 108 : 92));
  const std::uint64_t directories = optional + (wide ? 112 : 96);
  if (!header_size || !directory_count || layout->section_count > kMaxSections) {
    why = "its PE header is damaged";
    return std::nullopt;
  }
  if (*directory_count <= kImportDirectory) {
    return facts;
  }
  const auto import_rva = bytes.u32(directories + kImportDirectory * 8);
  if (!import_rva || directories + (kImportDirectory + 1) * 8 > optional + layout->optional_size) {
    why = "its PE header is damaged";
    return std::nullopt;
  }
  if (*import_rva == 0) {
    return facts;
  }

  std::vector<Section> sections;
  const std::uint64_t table = optional + layout->optional_size;
  for (std::uint64_t i = 0; i < layout->section_count; ++i) {
    const std::uint64_t at = table + i * 40;
    const auto virtual_size = bytes.u32(at + 8);
    const auto address = bytes.u32(at + 12);
    const auto raw_size = bytes.u32(at + 16);
    const auto raw_offset = bytes.u32(at + 20);
    if (!virtual_size || !address || !raw_size || !raw_offset) {
      why = "its section table is cut short";
      return std::nullopt;
    }
    sections.push_back({*address, *virtual_size, *raw_offset, *raw_size});
  }

  const auto imports = file_offset(*import_rva, sections, *header_size);
  if (!imports) {
    why = "its import directory lies outside the file";
    return std::nullopt;
  }
  for (std::size_t i = 0;; ++i) {
    const std::uint64_t entry = *imports + i * 20;
    const auto name_rva = bytes.u32(entry + 12);
    const auto first_thunk = bytes.u32(entry + 16);
    if (i == kMaxImports || !name_rva || !first_thunk) {
      why = "its import directory is damaged";
      return std::nullopt;
    }
    if (*name_rva == 0 && *first_thunk == 0) {
      break;
    }
    const auto name_offset = file_offset(*name_rva, sections, *header_size);
    auto name = name_offset ? bytes.text(*name_offset, bytes.size()) : std::nullopt;
    if (!name || !plausible_name(*name)) {
      why = "an entry of its import directory is damaged";
      return std::nullopt;
    }
    facts.needed.push_back(std::move(*name));
  }
  return facts;
}

// --- ELF ---

constexpr std::uint64_t kElfSharedObject = 3;
constexpr std::uint64_t kProgramLoad = 1;
constexpr std::uint64_t kProgramDynamic = 2;
constexpr std::uint64_t kDynamicNull = 0;
constexpr std::uint64_t kDynamicNeeded = 1;
constexpr std::uint64_t kDynamicStringTable = 5;
constexpr std::uint64_t kDynamicStringTableSize = 10;
constexpr std::uint64_t kDynamicRpath = 15;
constexpr std::uint64_t kDynamicRunpath = 29;

std::optional<ImageKind> elf_kind(std::span<const unsigned char> raw, std::string& why) {
  if (raw.size() < 20) {
    why = "its ELF header is cut short";
    return std::nullopt;
  }
  ImageKind kind;
  kind.format = ImageFormat::elf;
  if (raw[4] != 1 && raw[4] != 2) {
    why = "its ELF header names no known class";
    return std::nullopt;
  }
  if (raw[5] != 1 && raw[5] != 2) {
    why = "its ELF header names no known byte order";
    return std::nullopt;
  }
  kind.bits = raw[4] == 2 ? 64 : 32;
  kind.little_endian = raw[5] == 1;
  const Bytes bytes(raw, kind.little_endian);
  kind.library = bytes.u16(16) == kElfSharedObject;
  kind.machine = static_cast<std::uint16_t>(*bytes.u16(18));
  return kind;
}

struct Segment {
  std::uint64_t offset, address, file_size;
};

std::optional<std::uint64_t> offset_of_address(std::uint64_t address, const std::vector<Segment>& loads) {
  for (const Segment& load : loads) {
    if (address >= load.address && address - load.address < load.file_size) {
      return load.offset + (address - load.address);
    }
  }
  return std::nullopt;
}

std::vector<std::string> split_path(const std::string& list) {
  std::vector<std::string> folders;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(':', start), list.size());
    folders.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

std::optional<ImageFacts> read_elf(std::span<const unsigned char> raw, std::string& why) {
  const auto kind = elf_kind(raw, why);
  if (!kind) {
    return std::nullopt;
  }
  ImageFacts facts;
  facts.kind = *kind;
  const bool wide = kind->bits == 64;
  const Bytes bytes(raw, kind->little_endian);
  const auto table = wide ? bytes.u64(32) : bytes.u32(28);
  const auto entry_size = bytes.u16(wide ? 54 : 42);
  const auto count = bytes.u16(wide ? 56 : 44);
  const std::uint64_t least_entry = wide ? 56 : 32;
  if (!table || !entry_size || !count || *entry_size < least_entry || *count > kMaxProgramHeaders) {
    why = "its ELF header is damaged";
    return std::nullopt;
  }

  std::vector<Segment> loads;
  std::optional<Segment> dynamic;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t at = *table + i * *entry_size;
    const auto type = bytes.u32(at);
    const auto offset = wide ? bytes.u64(at + 8) : bytes.u32(at + 4);
    const auto address = wide ? bytes.u64(at + 16) : bytes.u32(at + 8);
    const auto file_size = wide ? bytes.u64(at + 32) : bytes.u32(at + 16);
    if (!type || !offset || !address || !file_size) {
      why = "its program headers are cut short";
      return std::nullopt;
    }
    const Segment segment{*offset, *address, *file_size};
    if (*type == kProgramLoad) {
      loads.push_back(segment);
    } else if (*type == kProgramDynamic && !dynamic) {
      dynamic = segment;
    }
  }
  if (!dynamic) {
    return facts;  // linked statically: it needs nothing
  }

  struct Entry {
    std::uint64_t tag, value;
  };
  std::vector<Entry> entries;
  const std::uint64_t width = wide ? 8 : 4;
  const std::uint64_t limit = std::min<std::uint64_t>(dynamic->file_size / (2 * width), kMaxDynamicEntries);
  std::optional<std::uint64_t> strings;
  std::optional<std::uint64_t> strings_size;
  for (std::uint64_t i = 0; i < limit; ++i) {
    const std::uint64_t at = dynamic->offset + i * 2 * width;
    const auto tag = bytes.number(at, width);
    const auto value = bytes.number(at + width, width);
    if (!tag || !value) {
      why = "its dynamic section lies outside the file";
      return std::nullopt;
    }
    if (*tag == kDynamicNull) {
      break;
    }
    if (*tag == kDynamicStringTable) {
      strings = offset_of_address(*value, loads);
    } else if (*tag == kDynamicStringTableSize) {
      strings_size = *value;
    }
    entries.push_back({*tag, *value});
  }
  const bool needs_strings = std::any_of(entries.begin(), entries.end(), [](const Entry& entry) {
    return entry.tag == kDynamicNeeded || entry.tag == kDynamicRpath || entry.tag == kDynamicRunpath;
  });
  if (needs_strings && (!strings || !strings_size)) {
    why = "its dynamic section has no string table";
    return std::nullopt;
  }
  std::optional<std::string> rpath;
  std::optional<std::string> runpath;
  for (const Entry& entry : entries) {
    if (entry.tag != kDynamicNeeded && entry.tag != kDynamicRpath && entry.tag != kDynamicRunpath) {
      continue;
    }
    auto text =
        entry.value < *strings_size ? bytes.text(*strings + entry.value, *strings + *strings_size) : std::nullopt;
    if (!text) {
      why = "an entry of its dynamic section is damaged";
      return std::nullopt;
    }
    if (entry.tag == kDynamicNeeded) {
      if (!plausible_name(*text)) {
        why = "an entry of its dynamic section is damaged";
        return std::nullopt;
      }
      facts.needed.push_back(std::move(*text));
    } else if (entry.tag == kDynamicRpath) {
      rpath = std::move(text);
    } else {
      runpath = std::move(text);
    }
  }
  if (runpath) {
    facts.run_path = split_path(*runpath);
    facts.run_path_is_runpath = true;
  } else if (rpath) {
    facts.run_path = split_path(*rpath);
  }
  return facts;
}

bool starts_with_bytes(std::span<const unsigned char> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin(),
                                                     [](char a, auto b) { return static_cast<unsigned char>(a) == b; });
}

constexpr std::string_view kElfMagic =
    "\x7F"
    "ELF";

}  // namespace

std::optional<ImageKind> identify_image(std::span<const unsigned char> bytes, std::string& why) {
  if (starts_with_bytes(bytes, "MZ")) {
    const auto layout = pe_layout(Bytes(bytes, true), why);
    return layout ? std::optional(layout->kind) : std::nullopt;
  }
  if (starts_with_bytes(bytes, kElfMagic)) {
    return elf_kind(bytes, why);
  }
  why = bytes.empty() ? "the file is empty" : "the file is no PE or ELF image";
  return std::nullopt;
}

std::optional<ImageFacts> read_image(std::span<const unsigned char> bytes, std::string& why) {
  if (starts_with_bytes(bytes, "MZ")) {
    return read_pe(Bytes(bytes, true), why);
  }
  if (starts_with_bytes(bytes, kElfMagic)) {
    return read_elf(bytes, why);
  }
  why = bytes.empty() ? "the file is empty" : "the file is no PE or ELF image";
  return std::nullopt;
}

std::string describe_kind(const ImageKind& kind) {
  std::string text = std::to_string(kind.bits) + "-bit ";
  if (kind.format == ImageFormat::pe) {
    return text + (kind.library ? "DLL" : "PE file that is no DLL");
  }
  return text + (kind.library ? "shared library" : "ELF file that is no shared library");
}

std::string machine_name(const ImageKind& kind) {
  struct Name {
    ImageFormat format;
    std::uint16_t machine;
    const char* name;
  };
  static constexpr std::array<Name, 10> kNames = {{{ImageFormat::pe, 0x014C, "x86"},
                                                   {ImageFormat::pe, 0x8664, "x86-64"},
                                                   {ImageFormat::pe, 0xAA64, "ARM64"},
                                                   {ImageFormat::pe, 0xA641, "ARM64EC"},
                                                   {ImageFormat::pe, 0x01C4, "ARM"},
                                                   {ImageFormat::pe, 0x0200, "Itanium"},
                                                   {ImageFormat::elf, 3, "x86"},
                                                   {ImageFormat::elf, 62, "x86-64"},
                                                   {ImageFormat::elf, 183, "ARM64"},
                                                   {ImageFormat::elf, 40, "ARM"}}};
  for (const Name& name : kNames) {
    if (name.format == kind.format && name.machine == kind.machine) {
      return name.name;
    }
  }
  return "machine " + std::to_string(kind.machine);
}

std::optional<std::vector<unsigned char>> read_file_bytes(const std::string& path, std::size_t limit,
                                                          std::string& why) {
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(platform::open_for_reading(path), &std::fclose);
  if (!file) {
    why = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::vector<unsigned char> bytes;
  std::vector<unsigned char> chunk(65536);  // on the heap: a caller may have little stack left
  while (bytes.size() < limit) {
    const std::size_t wanted = std::min(chunk.size(), limit - bytes.size());
    const std::size_t got = std::fread(chunk.data(), 1, wanted, file.get());
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(got));
    if (got < wanted) {
      break;
    }
  }
  if (std::ferror(file.get()) != 0) {
    why = std::error_code(errno != 0 ? errno : EIO, std::generic_category()).message();
    return std::nullopt;
  }
  return bytes;
}

}  // namespace orvelapi::runtime
