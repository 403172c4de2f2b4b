#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>

#include "marshal/notation.hpp"
#include "marshal/protocol.hpp"
#include "marshal/row.hpp"
#include "text/text.hpp"

// A vendor library: its rows, and the index that finds a row by its request
// name, laid out at compile time.
namespace orvelapi::marshal {

// Orders names as their upper-case forms order.
constexpr int compare_ignoring_case(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto x = static_cast<unsigned char>(runtime::to_upper(a[i]));
    const auto y = static_cast<unsigned char>(runtime::to_upper(b[i]));
    if (x != y) {
      return x < y ? -1 : 1;
    }
  }
  return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

// Eight bytes of `text` from `from` on as one number, zero past its end.
constexpr std::uint64_t word_at(std::string_view text, std::size_t from) {
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < 8 && from + i < text.size(); ++i) {
    word |= std::uint64_t{static_cast<unsigned char>(text[from + i])} << (8 * i);
  }
  return word;
}

// Hashes a name's length and its last 16 bytes: names share long prefixes,
// and the cost is the same for every name.
constexpr std::size_t request_hash(std::string_view name) {
  const std::size_t tail = name.size() > 16 ? name.size() - 16 : 0;
  std::uint64_t hash =
      (word_at(name, tail) * 0x9E3779B97F4A7C15ULL) ^ (word_at(name, tail + 8) * 0xC2B2AE3D27D4EB4FULL) ^ name.size();
  hash = (hash ^ (hash >> 29)) * 0xBF58476D1CE4E5B9ULL;
  return static_cast<std::size_t>(hash ^ (hash >> 32));
}

struct RequestName {
  std::string_view name;
  const Row* row = nullptr;
};

// Every request name of a table in a hash table laid out at compile time, so that finding a row costs one hash and, as
// a rule, one comparison, wherever the row stands. Names are compared whole and without regard to case; two rows
// answering to one name would leave the second unreachable, so that does not build. A malformed row has stopped the
// build already and is left out, so that it causes no second error here.
template <const auto& Rows>
struct RequestIndex {
  static constexpr std::size_t size = [] {
    std::size_t count = 0;
    for (const Row& entry : Rows) {
      count += entry.malformed ? 0 : entry.alias.empty() ? 1 : 2;
    }
    return count;
  }();

  static constexpr std::array<RequestName, size> names = [] {
    std::array<RequestName, size> sorted{};
    std::size_t next = 0;
    for (const Row& entry : Rows) {
      if (entry.malformed) {
        continue;
      }
      sorted[next++] = {entry.request, &entry};
      if (!entry.alias.empty()) {
        sorted[next++] = {entry.alias, &entry};
      }
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const RequestName& a, const RequestName& b) { return compare_ignoring_case(a.name, b.name) < 0; });
    return sorted;
  }();

  // A name that two rows answer to, or two names of one row that are one.
  static constexpr notation::Finding finding = [] {
    notation::Finding found{};
    for (std::size_t i = 1; i < size && !found.found(); ++i) {
      if (compare_ignoring_case(names[i - 1].name, names[i].name) == 0) {
        const auto first = static_cast<std::size_t>(names[i - 1].row - std::begin(Rows)) + 1;
        const auto second = static_cast<std::size_t>(names[i].row - std::begin(Rows)) + 1;
        found.note(notation::Fault::duplicate_request_name, "the request name", names[i].name);
        found.add(" of rows ");
        found.add_number(std::min(first, second));
        found.add(" and ");
        found.add_number(std::max(first, second));
      }
    }
    return found;
  }();

  // The names upper-cased, one after another, for the hash table.
  static constexpr std::size_t text_size = [] {
    std::size_t total = 0;
    for (const RequestName& entry : names) {
      total += entry.name.size();
    }
    return total;
  }();

  static constexpr std::array<char, text_size> upper_text = [] {
    std::array<char, text_size> text{};
    std::size_t next = 0;
    for (const RequestName& entry : names) {
      for (const char c : entry.name) {
        text[next++] = runtime::to_upper(c);
      }
    }
    return text;
  }();

  // Open addressing, at most half full, so that probes stay short.
  static constexpr std::size_t slot_count = std::bit_ceil(2 * size);

  static constexpr std::array<RequestName, slot_count> slots = [] {
    std::array<RequestName, slot_count> table{};
    std::size_t offset = 0;
    for (const RequestName& entry : names) {
      const std::string_view upper(upper_text.data() + offset, entry.name.size());
      offset += entry.name.size();
      std::size_t slot = request_hash(upper) & (slot_count - 1);
      while (table[slot].row != nullptr) {
        slot = (slot + 1) & (slot_count - 1);
      }
      table[slot] = {upper, entry.row};
    }
    return table;
  }();
};

struct Library {
  std::string_view code;
  std::string_view dll;
  std::span<const Row> rows;                           // in the vendor's order
  std::span<const RequestName> slots;                  // the names upper-cased in a hash table
  std::string_view not_found_prefix;                   // the unmatched name's reply is this and the name
  std::string_view not_found_title;                    // the unmatched name's message box title
  std::span<const std::string_view> masked_log_names;  // buffers logged as asterisks

  // The row answering to `upper_name`, or null.
  constexpr const Row* find(std::string_view upper_name) const {
    const std::size_t mask = slots.size() - 1;
    for (std::size_t slot = request_hash(upper_name) & mask;; slot = (slot + 1) & mask) {
      const RequestName& entry = slots[slot];
      if (entry.row == nullptr || entry.name == upper_name) {
        return entry.row;
      }
    }
  }
};

// A library of these rows. Two rows that answer to one name stop the build
// with one error naming the name and the rows.
template <const auto& Rows>
consteval Library library(std::string_view code, std::string_view dll, std::string_view not_found_prefix,
                          std::string_view not_found_title, std::span<const std::string_view> masked_log_names = {}) {
  constexpr notation::Finding finding = RequestIndex<Rows>::finding;
  if constexpr (finding.found()) {
    static_cast<void>(sizeof(notation::row_error::Malformed<finding.fault, finding.where>));
    return Library{};
  } else {
    return Library{code, dll, Rows, RequestIndex<Rows>::slots, not_found_prefix, not_found_title, masked_log_names};
  }
}

// A code that two of these libraries take, or one that the bridge answers
// itself. `names` are the libraries' names, in the same order.
constexpr notation::Finding code_finding(std::span<const Library* const> libraries,
                                         std::span<const std::string_view> names) {
  notation::Finding found{};
  for (std::size_t i = 0; i < libraries.size() && !found.found(); ++i) {
    const std::string_view code = libraries[i]->code;
    for (const std::string_view reserved : kCodesAnsweredByTheBridge) {
      if (compare_ignoring_case(code, reserved) == 0 && !found.found()) {
        found.note(notation::Fault::reserved_library_code, "the code", code);
        found.add(" of the library ");
        found.add(names[i]);
        found.add(", which the bridge answers itself");
      }
    }
    for (std::size_t j = 0; j < i && !found.found(); ++j) {
      if (compare_ignoring_case(code, libraries[j]->code) == 0) {
        found.note(notation::Fault::duplicate_library_code, "the code", code);
        found.add(" of the libraries ");
        found.add(names[j]);
        found.add(" and ");
        found.add(names[i]);
      }
    }
  }
  return found;
}

// Refuses two of these libraries with one code, and a code that the bridge
// answers itself: either stops the build with one error naming the code and
// the libraries. True when the codes are sound.
template <const auto& Libraries, const auto& Names>
consteval bool check_codes() {
  static_assert(std::size(Libraries) == std::size(Names), "one name per library");
  constexpr notation::Finding finding = code_finding(Libraries, Names);
  if constexpr (finding.found()) {
    static_cast<void>(sizeof(notation::row_error::Malformed<finding.fault, finding.where>));
  }
  return !finding.found();
}

}  // namespace orvelapi::marshal
