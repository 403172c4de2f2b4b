#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "marshal/fields.hpp"
#include "marshal/notation.hpp"
#include "marshal/row.hpp"
#include "marshal/typed_call.hpp"
#include "text/scratch.hpp"

// A row's arguments for one call: read from the request's fields, and their
// buffers laid out and filled before the export sees them.
namespace orvelapi::marshal {

using Arguments = std::array<Argument, notation::kMaxArguments>;

// The bytes before the first zero, at most the buffer's room.
std::string_view content(const Argument& arg);

// Reads every field the row needs, before anything is bound.
void take_from_request(const Row& row, const Fields& fields, Arguments& args);

// The export's buffers: in the request's own block when the request has one
// and they fit, so a large request needs no second copy of its text;
// otherwise side by side in a block of their own, which is returned, taken
// from `cache` when there is one. With a `guard`, each buffer of its own
// block is followed by its zero and `guard` bytes of a fixed pattern, for
// overrun().
runtime::Block fill_buffers(const Row& row, Arguments& args, std::span<char> request_block, std::size_t guard = 0,
                            runtime::BlockCache* cache = nullptr);

// The first argument whose buffer the export wrote past, into its zero or
// its guard area; none when every guard is intact.
std::optional<std::size_t> overrun(const Row& row, const Arguments& args, std::size_t guard);

}  // namespace orvelapi::marshal
