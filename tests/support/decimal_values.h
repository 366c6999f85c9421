#pragma once

// Decimal literals in tests: the text must parse.

#include <string_view>

#include "decimal/decimal.h"

namespace corvane::testing {

inline Decimal dec(std::string_view text) { return *Decimal::parse(text); }

}  // namespace corvane::testing
