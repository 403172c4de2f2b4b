#pragma once

#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "marshal/kinds.hpp"
#include "marshal/notation.hpp"
#include "marshal/typed_call.hpp"

namespace orvelapi::marshal {

// One export a library serves: pure data plus the invoker its argument kinds
// select.
struct Row {
  std::string_view request;
  std::string_view alias;  // a second request name, or empty
  std::string_view export_name;
  std::string_view dll;  // empty: the library's own DLL
  std::span<const Arg> args;
  std::span<const ReplyItem> reply;
  ResultKind result;
  bool malformed = false;  // has stopped the build with its error; nothing else of it is built
  Invoker invoke;

  // The request name binds an export of another name.
  constexpr Row exports(std::string_view name) const {
    Row changed = *this;
    changed.export_name = name;
    return changed;
  }
  // The export lives in another DLL than the library's own.
  constexpr Row from(std::string_view library_file) const {
    Row changed = *this;
    changed.dll = library_file;
    return changed;
  }
  // The row also answers to a second request name.
  constexpr Row also(std::string_view name) const {
    Row changed = *this;
    changed.alias = name;
    return changed;
  }
};

// A row read from its notation. A malformed row stops the build with one
// error that names the fault and where it lies; nothing else of the row is
// built, so no other error follows.
template <notation::Text Arguments, notation::Text LogNames, notation::Text Reply>
consteval Row row(std::string_view request) {
  constexpr notation::Finding finding = notation::row_finding<Arguments, LogNames, Reply>();
  if constexpr (finding.found()) {
    static_cast<void>(sizeof(notation::row_error::Malformed<finding.fault, finding.where>));
    Row stopped{};
    stopped.malformed = true;
    return stopped;
  } else {
    using List = notation::ArgumentList<Arguments, LogNames>;
    return Row{.request = request,
               .alias = {},
               .export_name = request,
               .dll = {},
               .args = List::args,
               .reply = notation::ReplyLayout<Arguments, LogNames, Reply>::items,
               .result = List::result,
               .malformed = false,
               .invoke = invoker_for<List::result, List::kinds>(std::make_index_sequence<List::size>{})};
  }
}

}  // namespace orvelapi::marshal
