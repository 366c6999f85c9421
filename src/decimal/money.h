#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "decimal/decimal.h"

// Money is kept at its book's scale: the `scale` of the policy in effect on the amount's
// date (0 for yen, 2 for dollars, 3 for dinars). The scale is read once, where the policy
// is read, and passed down; nothing below takes a number of places of its own.

namespace corvane {

// The most minor units a currency has (the Chilean unidad de fomento's four).
inline constexpr std::uint32_t kLargestMinorUnits = 4;

// Half away from zero to the scale; a value with fewer places is kept as it is.
inline Decimal round_money(const Decimal& amount, std::uint32_t scale) { return amount.round_dp(scale); }

// Exactly `scale` fractional digits, no point at scale 0, zero without a sign.
inline std::string money_text(const Decimal& amount, std::uint32_t scale) { return amount.to_fixed(scale); }

// The minor units of a currency by its upper-case ISO 4217 code: none in a yen, three in a
// dinar, four in a unidad de fomento; 2 for every other code, the table's or not.
std::uint32_t currency_minor_units(std::string_view code);

// Places of an amount in `currency` in a book: the book's scale in its functional currency,
// else the currency's own minor units. Both codes as the caller keeps them (upper-case).
inline std::uint32_t currency_places(std::uint32_t scale, std::string_view currency,
                                     std::string_view functional_currency) {
    return currency == functional_currency ? scale : currency_minor_units(currency);
}

}  // namespace corvane
