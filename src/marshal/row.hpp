#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "marshal/kinds.hpp"
#include "marshal/notation.hpp"
#include "runtime/platform.hpp"

namespace orvelapi::marshal {

// The machine form of one argument during a call.
struct MachineArg {
  char* buffer = nullptr;
  std::int32_t int32 = 0;
  std::int16_t int16 = 0;
};

struct RawResult {
  std::int32_t number = 0;
  const char* text = nullptr;
};

using Invoker = RawResult (*)(runtime::platform::ProcAddress entry, MachineArg* args);

template <ArgKind Kind>
auto machine_value(MachineArg& arg) {
  if constexpr (Kind == ArgKind::buf) {
    return arg.buffer;
  } else if constexpr (Kind == ArgKind::int32) {
    return arg.int32;
  } else if constexpr (Kind == ArgKind::int32_ref) {
    return &arg.int32;
  } else if constexpr (Kind == ArgKind::int16) {
    return arg.int16;
  } else {
    return &arg.int16;
  }
}

template <ArgKind Kind>
using MachineType = decltype(machine_value<Kind>(std::declval<MachineArg&>()));

template <ResultKind Kind>
using ResultType = std::conditional_t<Kind == ResultKind::number, std::int32_t,
                                      std::conditional_t<Kind == ResultKind::text, const char*, void>>;

template <ResultKind Result, ArgKind... Kinds, std::size_t... I>
RawResult call_through_type(runtime::platform::ProcAddress entry, MachineArg* args,
                            std::index_sequence<I...> /*indexes*/) {
  using Function = ResultType<Result> (*)(MachineType<Kinds>...);
  const auto function = reinterpret_cast<Function>(entry);
  if constexpr (Result == ResultKind::none) {
    function(machine_value<Kinds>(args[I])...);
    return {};
  } else if constexpr (Result == ResultKind::number) {
    return {function(machine_value<Kinds>(args[I])...), nullptr};
  } else {
    return {0, function(machine_value<Kinds>(args[I])...)};
  }
}

// Calls the export through its exact C function type.
template <ResultKind Result, ArgKind... Kinds>
RawResult invoke(runtime::platform::ProcAddress entry, MachineArg* args) {
  return call_through_type<Result, Kinds...>(entry, args, std::make_index_sequence<sizeof...(Kinds)>{});
}

template <ResultKind Result, const auto& Kinds, std::size_t... I>
constexpr Invoker invoker_for(std::index_sequence<I...> /*indexes*/) {
  return &invoke<Result, Kinds[I]...>;
}

// One export a library serves: pure data plus the invoker its argument kinds
// select.
struct Row {
  std::string_view request;
  std::string_view export_name;
  std::string_view dll;  // empty: the library's own DLL
  std::span<const Arg> args;
  std::span<const ReplyItem> reply;
  ResultKind result;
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
};

template <notation::Text Arguments, notation::Text LogNames, notation::Text Reply,
          ResultKind Result = ResultKind::number>
consteval Row row(std::string_view request) {
  using List = notation::ArgumentList<Arguments, LogNames>;
  return Row{request,
             request,
             {},
             List::args,
             notation::ReplyLayout<Arguments, LogNames, Reply>::items,
             Result,
             invoker_for<Result, List::kinds>(std::make_index_sequence<List::size>{})};
}

struct Library {
  std::string_view code;
  std::string_view dll;
  std::span<const Row> rows;
  std::string_view not_found_prefix;
  std::string_view not_found_title;
};

}  // namespace orvelapi::marshal
