#pragma once

#include "marshal/row.hpp"

namespace orvelapi::vendors {

extern const marshal::Library kBematechFiscal;  // library code "2"

}  // namespace orvelapi::vendors
