#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "decimal/decimal.h"

// A running total of stored amounts that adds the common plain ones ("123.45", "-0.10":
// an optional minus, digits, a point and exactly two decimals) as whole hundredths, and
// reads only the others as decimals, so that summing many rows costs a few instructions a row.

namespace corvane {

class MoneyTotal {
public:
    // The places of a plain amount: a book of fewer keeps its documents' plain amounts only
    // once rounded to its own.
    static constexpr std::uint32_t kPlainPlaces = 2;

    // Adds the amount (its absolute value with `absolute`) when the text is plain; false,
    // adding nothing, otherwise, so that the caller reads it as a decimal its own way.
    bool add_plain(std::string_view text, bool absolute = false) {
        const std::optional<std::int64_t> cents = plain_cents(text);
        if (!cents) return false;
        cents_ += absolute && *cents < 0 ? -static_cast<__int128>(*cents) : *cents;
        return true;
    }
    void add(const Decimal& amount) { others_ += amount; }
    void add_cents(std::int64_t cents) { cents_ += cents; }

    Decimal total() const {
        const bool negative = cents_ < 0;
        const auto magnitude = static_cast<unsigned __int128>(negative ? -cents_ : cents_);
        return Decimal::from_parts(negative, magnitude, kPlainPlaces) + others_;
    }

    // The text as whole hundredths when it is plain; a minus on zero is left to the decimals.
    static std::optional<std::int64_t> plain_cents(std::string_view text) {
        const bool negative = !text.empty() && text.front() == '-';
        if (negative) text.remove_prefix(1);
        if (text.size() < 4 || text.size() > 17 || text[text.size() - 3] != '.') return std::nullopt;
        std::int64_t cents = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (i == text.size() - 3) continue;
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            cents = cents * 10 + (text[i] - '0');
        }
        if (negative && cents == 0) return std::nullopt;
        return negative ? -cents : cents;
    }

private:
    __int128 cents_ = 0;
    Decimal others_;
};

}  // namespace corvane
