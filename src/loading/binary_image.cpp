#include "loading/binary_image.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>

#include "platform/platform.hpp"

namespace orvelapi::runtime {
namespace {

// Bounds on what a damaged or hostile file can make the reader do.
constexpr std::size_t kMaxNameLength = 4096;
constexpr std::size_t kMaxImports = 4096;
constexpr std::size_t kMaxSections = 96;  // the PE format's own limit
constexpr std::size_t kMaxProgramHeaders = 4096;
constexpr std::size_t kMaxDynamicEntries = 65536;

// Where the reader's bytes come from: a block in memory, or a file read
// piece by piece.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Copies the bytes at `offset` into `into`; false unless all of them lie
  // inside and could be read.
  virtual bool copy(std::uint64_t offset, std::span<unsigned char> into) const = 0;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const unsigned char> bytes) : bytes_(bytes) {}
  std::uint64_t size() const override { return bytes_.size(); }
  bool copy(std::uint64_t offset, std::span<unsigned char> into) const override {
    if (offset > bytes_.size() || into.size() > bytes_.size() - offset) {
      return false;
    }
    std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(offset), into.size(), into.begin());
    return true;
  }

 private:
  std::span<const unsigned char> bytes_;
};

// A file read a block at a time, as the reader asks for its parts, and
// never more than `budget` bytes in all: a file claiming tables of a
// gigabyte costs no more than a small one.
class FileSource final : public ByteSource {
 public:
  FileSource(const platform::InputFile& file, std::uint64_t budget) : file_(file), budget_(budget) {}
  std::uint64_t size() const override { return file_.size(); }
  bool copy(std::uint64_t offset, std::span<unsigned char> into) const override {
    if (offset > file_.size() || into.size() > file_.size() - offset) {
      return false;
    }
    while (!into.empty()) {
      if (!block_holds(offset) && !load_block(offset)) {
        return false;
      }
      const auto from = static_cast<std::size_t>(offset - block_start_);
      const std::size_t count = std::min(into.size(), block_.size() - from);
      std::copy_n(block_.begin() + static_cast<std::ptrdiff_t>(from), count, into.begin());
      into = into.subspan(count);
      offset += count;
    }
    return true;
  }
  bool over_budget() const { return over_budget_; }

 private:
  static constexpr std::size_t kBlockBytes = 4096;

  bool block_holds(std::uint64_t offset) const {
    return offset >= block_start_ && offset - block_start_ < block_.size();
  }
  bool load_block(std::uint64_t offset) const {
    const std::uint64_t start = offset - offset % kBlockBytes;
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, file_.size() - start));
    if (wanted > budget_ - spent_) {
      over_budget_ = true;
      return false;
    }
    spent_ += wanted;
    block_.resize(wanted);
    const auto got = file_.read_at(start, block_);
    if (!got || *got != wanted) {
      block_.clear();
      return false;
    }
    block_start_ = start;
    return true;
  }

  const platform::InputFile& file_;
  std::uint64_t budget_;
  mutable std::uint64_t spent_ = 0;
  mutable bool over_budget_ = false;
  mutable std::vector<unsigned char> block_;
  mutable std::uint64_t block_start_ = 0;
};

// Numbers and texts at offsets of the file, each read only when it lies
// wholly inside it.
class Bytes {
 public:
  Bytes(const ByteSource& source, bool little_endian) : source_(source), little_endian_(little_endian) {}

  std::uint64_t size() const { return source_.size(); }

  std::optional<std::uint64_t> number(std::uint64_t offset, std::size_t width) const {
    std::array<unsigned char, 8> raw{};
    if (width > raw.size() || !source_.copy(offset, std::span(raw).first(width))) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
      value = (value << 8U) | raw[little_endian_ ? width - 1 - i : i];
    }
    return value;
  }
  std::optional<std::uint64_t> u16(std::uint64_t offset) const { return number(offset, 2); }
  std::optional<std::uint64_t> u32(std::uint64_t offset) const { return number(offset, 4); }
  std::optional<std::uint64_t> u64(std::uint64_t offset) const { return number(offset, 8); }

  // A zero-terminated text that begins at `offset` and ends before `end`.
  std::optional<std::string> text(std::uint64_t offset, std::uint64_t end) const {
    end = std::min<std::uint64_t>({end, source_.size(), offset + kMaxNameLength + 1});
    std::string found;
    std::array<unsigned char, 64> piece{};
    for (std::uint64_t at = offset; at < end;) {
      const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - at));
      if (!source_.copy(at, std::span(piece).first(count))) {
        return std::nullopt;
      }
      const auto* first = piece.data();
      const auto* zero = std::find(first, first + count, 0);
      found.append(reinterpret_cast<const char*>(first), static_cast<std::size_t>(zero - first));
      if (zero != first + count) {
        return found;
      }
      at += count;
    }
    return std::nullopt;
  }

 private:
  const ByteSource& source_;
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
constexpr std::uint64_t kProgramTls = 7;
constexpr std::uint64_t kProgramGnuProperty = 0x6474E553;
constexpr std::uint64_t kDynamicNull = 0;
constexpr std::uint64_t kDynamicNeeded = 1;
constexpr std::uint64_t kDynamicStringTable = 5;
constexpr std::uint64_t kDynamicStringTableSize = 10;
constexpr std::uint64_t kDynamicSoname = 14;
constexpr std::uint64_t kDynamicRpath = 15;
constexpr std::uint64_t kDynamicRunpath = 29;

std::optional<ImageKind> elf_kind(const ByteSource& source, std::string& why) {
  std::array<unsigned char, 20> header{};
  if (!source.copy(0, header)) {
    why = "its ELF header is cut short";
    return std::nullopt;
  }
  ImageKind kind;
  kind.format = ImageFormat::elf;
  if (header[4] != 1 && header[4] != 2) {
    why = "its ELF header names no known class";
    return std::nullopt;
  }
  if (header[5] != 1 && header[5] != 2) {
    why = "its ELF header names no known byte order";
    return std::nullopt;
  }
  kind.bits = header[4] == 2 ? 64 : 32;
  kind.little_endian = header[5] == 1;
  const Bytes bytes(source, kind.little_endian);
  kind.library = bytes.u16(16) == kElfSharedObject;
  kind.machine = static_cast<std::uint16_t>(*bytes.u16(18));
  return kind;
}

struct Segment {
  std::uint64_t type, offset, address, file_size, memory_size;
};

std::optional<std::uint64_t> offset_of_address(std::uint64_t address, const std::vector<Segment>& loads) {
  for (const Segment& load : loads) {
    if (address >= load.address && address - load.address < load.file_size) {
      return load.offset + (address - load.address);
    }
  }
  return std::nullopt;
}

// Whether `size` bytes at `address` lie in the memory of one loaded
// segment: what the loader reads there once the file is mapped.
bool in_loaded_memory(std::uint64_t address, std::uint64_t size, const std::vector<Segment>& loads) {
  return std::any_of(loads.begin(), loads.end(), [&](const Segment& load) {
    return address >= load.address && address - load.address <= load.memory_size &&
           size <= load.memory_size - (address - load.address);
  });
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

// What the system loader maps and reads before any of the library's code
// runs, and trusts to be consistent: a segment reaching past the end of the
// file, or a table outside the memory mapped, makes it fault rather than
// fail. Checked here first, so that such a file is refused with a reason.
// Only what every valid library keeps to.
std::string segments_problem(const std::vector<Segment>& segments, std::uint64_t file_size) {
  std::vector<Segment> loads;
  for (const Segment& segment : segments) {
    if (segment.type != kProgramLoad) {
      continue;
    }
    if (segment.offset > file_size || segment.file_size > file_size - segment.offset) {
      return "a segment of it reaches past the end of the file";
    }
    if (segment.file_size > segment.memory_size) {
      return "a segment of it holds more of the file than of memory";
    }
    loads.push_back(segment);
  }
  for (const Segment& segment : segments) {
    const bool read_in_memory =
        segment.type == kProgramDynamic || segment.type == kProgramTls || segment.type == kProgramGnuProperty;
    if (read_in_memory && segment.offset <= file_size && segment.file_size <= file_size - segment.offset &&
        in_loaded_memory(segment.address, segment.file_size, loads)) {
      continue;
    }
    if (read_in_memory) {
      return segment.type == kProgramDynamic ? "its dynamic section lies outside what is loaded of it"
                                             : "a header of it points outside what is loaded of it";
    }
  }
  return {};
}

// The dynamic entries that give an address in the loaded library, and the
// entry that gives the size of what is there (0: none).
struct AddressEntry {
  std::uint64_t tag, size_tag;
};
constexpr std::array<AddressEntry, 17> kAddressEntries = {{
    {3, 0},           // DT_PLTGOT
    {4, 0},           // DT_HASH
    {5, 10},          // DT_STRTAB, DT_STRSZ
    {6, 0},           // DT_SYMTAB
    {7, 8},           // DT_RELA, DT_RELASZ
    {12, 0},          // DT_INIT
    {13, 0},          // DT_FINI
    {17, 18},         // DT_REL, DT_RELSZ
    {23, 2},          // DT_JMPREL, DT_PLTRELSZ
    {25, 27},         // DT_INIT_ARRAY, DT_INIT_ARRAYSZ
    {26, 28},         // DT_FINI_ARRAY, DT_FINI_ARRAYSZ
    {32, 33},         // DT_PREINIT_ARRAY, DT_PREINIT_ARRAYSZ
    {36, 35},         // DT_RELR, DT_RELRSZ
    {0x6FFFFEF5, 0},  // DT_GNU_HASH
    {0x6FFFFFF0, 0},  // DT_VERSYM
    {0x6FFFFFFC, 0},  // DT_VERDEF
    {0x6FFFFFFE, 0},  // DT_VERNEED
}};

struct Entry {
  std::uint64_t tag, value;
};

std::string entries_problem(const std::vector<Entry>& entries, const std::vector<Segment>& segments) {
  std::vector<Segment> loads;
  std::copy_if(segments.begin(), segments.end(), std::back_inserter(loads),
               [](const Segment& segment) { return segment.type == kProgramLoad; });
  const auto value_of = [&](std::uint64_t tag) -> std::optional<std::uint64_t> {
    const auto found =
        std::find_if(entries.begin(), entries.end(), [tag](const Entry& entry) { return entry.tag == tag; });
    return found != entries.end() ? std::optional(found->value) : std::nullopt;
  };
  for (const AddressEntry& address : kAddressEntries) {
    const auto at = value_of(address.tag);
    if (!at) {
      continue;
    }
    const std::uint64_t size = address.size_tag != 0 ? value_of(address.size_tag).value_or(0) : 0;
    if (!in_loaded_memory(*at, size, loads)) {
      return "an entry of its dynamic section points outside what is loaded of it";
    }
  }
  return {};
}

// The dynamic section's entries up to DT_NULL.
std::optional<std::vector<Entry>> dynamic_entries(const Bytes& bytes, const Segment& dynamic, bool wide,
                                                  std::string& why) {
  std::vector<Entry> entries;
  const std::uint64_t width = wide ? 8 : 4;
  const std::uint64_t limit = std::min<std::uint64_t>(dynamic.file_size / (2 * width), kMaxDynamicEntries);
  for (std::uint64_t i = 0; i < limit; ++i) {
    const std::uint64_t at = dynamic.offset + i * 2 * width;
    const auto tag = bytes.number(at, width);
    const auto value = bytes.number(at + width, width);
    if (!tag || !value) {
      why = "its dynamic section lies outside the file";
      return std::nullopt;
    }
    if (*tag == kDynamicNull) {
      break;
    }
    entries.push_back({*tag, *value});
  }
  return entries;
}

std::optional<ImageFacts> read_elf(const ByteSource& source, std::string& why) {
  const auto kind = elf_kind(source, why);
  if (!kind) {
    return std::nullopt;
  }
  ImageFacts facts;
  facts.kind = *kind;
  const bool wide = kind->bits == 64;
  const Bytes bytes(source, kind->little_endian);
  const auto table = wide ? bytes.u64(32) : bytes.u32(28);
  const auto entry_size = bytes.u16(wide ? 54 : 42);
  const auto count = bytes.u16(wide ? 56 : 44);
  const std::uint64_t least_entry = wide ? 56 : 32;
  if (!table || !entry_size || !count || *entry_size < least_entry || *count > kMaxProgramHeaders) {
    why = "its ELF header is damaged";
    return std::nullopt;
  }

  std::vector<Segment> segments;
  for (std::uint64_t i = 0; i < *count; ++i) {
    const std::uint64_t at = *table + i * *entry_size;
    const auto type = bytes.u32(at);
    const auto offset = wide ? bytes.u64(at + 8) : bytes.u32(at + 4);
    const auto address = wide ? bytes.u64(at + 16) : bytes.u32(at + 8);
    const auto file_size = wide ? bytes.u64(at + 32) : bytes.u32(at + 16);
    const auto memory_size = wide ? bytes.u64(at + 40) : bytes.u32(at + 20);
    if (!type || !offset || !address || !file_size || !memory_size) {
      why = "its program headers are cut short";
      return std::nullopt;
    }
    segments.push_back({*type, *offset, *address, *file_size, *memory_size});
  }
  if (why = segments_problem(segments, bytes.size()); !why.empty()) {
    return std::nullopt;
  }
  const auto dynamic = std::find_if(segments.begin(), segments.end(),
                                    [](const Segment& segment) { return segment.type == kProgramDynamic; });
  if (dynamic == segments.end()) {
    return facts;  // linked statically: it needs nothing
  }
  const auto entries = dynamic_entries(bytes, *dynamic, wide, why);
  if (!entries) {
    return std::nullopt;
  }
  if (why = entries_problem(*entries, segments); !why.empty()) {
    return std::nullopt;
  }
  std::vector<Segment> loads;
  std::copy_if(segments.begin(), segments.end(), std::back_inserter(loads),
               [](const Segment& segment) { return segment.type == kProgramLoad; });
  std::optional<std::uint64_t> strings;
  std::optional<std::uint64_t> strings_size;
  for (const Entry& entry : *entries) {
    if (entry.tag == kDynamicStringTable) {
      strings = offset_of_address(entry.value, loads);
    } else if (entry.tag == kDynamicStringTableSize) {
      strings_size = entry.value;
    }
  }
  const auto names_text = [](std::uint64_t tag) {
    return tag == kDynamicNeeded || tag == kDynamicSoname || tag == kDynamicRpath || tag == kDynamicRunpath;
  };
  const bool needs_strings =
      std::any_of(entries->begin(), entries->end(), [&](const Entry& entry) { return names_text(entry.tag); });
  if (needs_strings && (!strings || !strings_size)) {
    why = "its dynamic section has no string table";
    return std::nullopt;
  }
  std::optional<std::string> rpath;
  std::optional<std::string> runpath;
  for (const Entry& entry : *entries) {
    if (!names_text(entry.tag)) {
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
    } else if (entry.tag == kDynamicRunpath) {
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

bool starts_with_bytes(const ByteSource& source, std::string_view prefix) {
  std::array<unsigned char, 4> start{};
  const auto wanted = std::span(start).first(prefix.size());
  return source.copy(0, wanted) && std::equal(prefix.begin(), prefix.end(), wanted.begin(),
                                              [](char a, auto b) { return static_cast<unsigned char>(a) == b; });
}

constexpr std::string_view kElfMagic =
    "\x7F"
    "ELF";

std::string no_image(const ByteSource& source) {
  return source.size() == 0 ? "the file is empty" : "the file is no PE or ELF image";
}

std::optional<ImageKind> identify(const ByteSource& source, std::string& why) {
  if (starts_with_bytes(source, "MZ")) {
    const auto layout = pe_layout(Bytes(source, true), why);
    return layout ? std::optional(layout->kind) : std::nullopt;
  }
  if (starts_with_bytes(source, kElfMagic)) {
    return elf_kind(source, why);
  }
  why = no_image(source);
  return std::nullopt;
}

std::optional<ImageFacts> read(const ByteSource& source, std::string& why) {
  if (starts_with_bytes(source, "MZ")) {
    return read_pe(Bytes(source, true), why);
  }
  if (starts_with_bytes(source, kElfMagic)) {
    return read_elf(source, why);
  }
  why = no_image(source);
  return std::nullopt;
}

std::string mebibytes(std::uint64_t bytes) {
  return std::to_string((bytes + (std::uint64_t{1} << 20U) - 1) >> 20U) + " MiB";
}

}  // namespace

std::optional<ImageKind> identify_image(std::span<const unsigned char> bytes, std::string& why) {
  return identify(MemorySource(bytes), why);
}

std::optional<ImageFacts> read_image(std::span<const unsigned char> bytes, std::string& why) {
  return read(MemorySource(bytes), why);
}

std::unique_ptr<platform::InputFile> open_image_file(const std::string& path, std::string& why) {
  auto file = platform::InputFile::open(path, why);
  if (file && file->size() > kMaxImageFileBytes) {
    why = "it is too large for a library (" + mebibytes(file->size()) + "; at most " + mebibytes(kMaxImageFileBytes) +
          ")";
    return nullptr;
  }
  return file;
}

std::optional<ImageKind> identify_image(const platform::InputFile& file, std::string& why) {
  return identify(FileSource(file, kImageReadBudget), why);
}

std::optional<ImageKind> identify_image_file(const std::string& path, std::string& why) {
  const auto file = open_image_file(path, why);
  return file ? identify_image(*file, why) : std::nullopt;
}

std::optional<ImageFacts> read_image(const platform::InputFile& file, std::string& why) {
  const FileSource source(file, kImageReadBudget);
  auto facts = read(source, why);
  if (!facts && source.over_budget()) {
    why = "its headers and tables need more than the " + mebibytes(kImageReadBudget) + " read to check them";
  }
  return facts;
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

}  // namespace orvelapi::runtime
