#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <utility>

#include "marshal/kinds.hpp"
#include "platform/platform.hpp"

// The call of an export through its exact C function type, which a row's
// argument and result kinds select at compile time.
namespace orvelapi::marshal {

// One argument during a call: where its value came from, its room and
// buffer, its number and the machine value the export sees.
struct Argument {
  std::string_view bytes;  // what a buffer holds before the call
  std::size_t room = 0;    // the buffer's capacity, never told to the export
  char* buffer = nullptr;
  double number = 0.0;  // the request's number; after the call, what a pointer kind stored
  std::int32_t int32 = 0;
  std::int16_t int16 = 0;
};

struct RawResult {
  std::int32_t number = 0;
  const char* text = nullptr;
};

using Invoker = RawResult (*)(runtime::platform::ProcAddress entry, Argument* args);

template <ArgKind Kind>
auto machine_value(Argument& arg) {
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
using MachineType = decltype(machine_value<Kind>(std::declval<Argument&>()));

template <ResultKind Kind>
using ResultType = std::conditional_t<Kind == ResultKind::number, std::int32_t,
                                      std::conditional_t<Kind == ResultKind::text, const char*, void>>;

template <ResultKind Result, ArgKind... Kinds, std::size_t... I>
RawResult call_through_type(runtime::platform::ProcAddress entry, Argument* args,
                            std::index_sequence<I...> /*indexes*/) {
  using Function = ResultType<Result>(ORVELAPI_VENDOR_CALL*)(MachineType<Kinds>...);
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
RawResult invoke(runtime::platform::ProcAddress entry, Argument* args) {
  return call_through_type<Result, Kinds...>(entry, args, std::make_index_sequence<sizeof...(Kinds)>{});
}

template <ResultKind Result, const auto& Kinds, std::size_t... I>
constexpr Invoker invoker_for(std::index_sequence<I...> /*indexes*/) {
  return &invoke<Result, Kinds[I]...>;
}

}  // namespace orvelapi::marshal
