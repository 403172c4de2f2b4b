#pragma once

#include <string_view>

#include "marshal/fields.hpp"
#include "marshal/library.hpp"
#include "marshal/reply.hpp"
#include "marshal/row.hpp"
#include "marshal/services.hpp"

namespace orvelapi::marshal {

// Finds the row that answers to `function_name` (already trimmed and
// upper-cased; a table answers to each name once), calls its export and
// writes the reply. An unknown name shows the library's not-found box and
// answers its text.
void dispatch(const Library& library, std::string_view function_name, const Fields& fields, const Services& services,
              ReplyWriter& reply);

// The buffer round trip and the call of one row's export.
void call_row(const Library& library, const Row& row, const Fields& fields, const Services& services,
              ReplyWriter& reply);

}  // namespace orvelapi::marshal
