#pragma once

#include <array>
#include <memory>
#include <span>
#include <string_view>

#include "marshal/fields.hpp"
#include "marshal/notation.hpp"
#include "marshal/row.hpp"
#include "marshal/typed_call.hpp"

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
// otherwise side by side in a block of their own, which is returned.
std::unique_ptr<char[]> fill_buffers(const Row& row, Arguments& args, std::span<char> request_block);

}  // namespace orvelapi::marshal
