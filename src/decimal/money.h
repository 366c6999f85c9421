#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "decimal/decimal.h"

// Money is kept at its book's scale: the `scale` of the policy in effect on the amount's
// date (0 for yen, 2 for dollars, 3 for dinars). The scale is read once, where the policy
// is read, and passed down; nothing below takes a number of places of its own.

namespace corvane {

// An amount in a currency other than the book's functional one keeps at least its cents,
// so a dollar document in a yen book still settles to the cent.
inline constexpr std::uint32_t kMinForeignPlaces = 2;

// Half away from zero to the scale; a value with fewer places is kept as it is.
inline Decimal round_money(const Decimal& amount, std::uint32_t scale) { return amount.round_dp(scale); }

// Exactly `scale` fractional digits, no point at scale 0, zero without a sign.
inline std::string money_text(const Decimal& amount, std::uint32_t scale) { return amount.to_fixed(scale); }

// Places of an amount in a document's or line's currency: the book's scale when it is the
// functional currency, else at least kMinForeignPlaces.
inline std::uint32_t currency_places(std::uint32_t scale, bool functional_currency) {
    return functional_currency ? scale : std::max(scale, kMinForeignPlaces);
}

}  // namespace corvane
