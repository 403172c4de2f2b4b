#pragma once

#include <string>
#include <string_view>

#include "marshal/fields.hpp"
#include "marshal/row.hpp"
#include "marshal/services.hpp"

namespace orvelapi::marshal {

// Finds the first row whose request name equals `function_name` (already
// trimmed and upper-cased), calls its export and builds the reply. An
// unknown name shows the library's not-found box and answers its text.
std::string dispatch(const Library& library, std::string_view function_name, const Fields& fields,
                     const Services& services);

// The buffer round trip and the call of one row's export.
std::string call_row(const Library& library, const Row& row, const Fields& fields, const Services& services);

}  // namespace orvelapi::marshal
