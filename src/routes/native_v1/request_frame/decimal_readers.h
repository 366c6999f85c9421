#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "decimal/decimal.h"

namespace corvane {

// Places of rates and of ratios such as a claimable share; money has its book's scale
// (decimal/money.h), which the caller passes as `places`.
inline constexpr std::uint32_t kRatePlaces = 4;
inline constexpr std::uint32_t kRatioPlaces = 4;
// Places of quantities and unit prices on document lines.
inline constexpr std::uint32_t kUnitPlaces = 4;

// Decimal readers. JSON numbers are read through their JSON text, so a number written in
// exponent form is refused like any exponent text. Zero never carries a sign. Every
// refusal is the validation error at the field path (or key).

// The text exactly as given (not trimmed), no rounding; else "invalid decimal".
Decimal decimal_from_text(std::string_view text, std::string_view field_path);

// A number, or a trimmed string, no rounding. With zero_when_missing, absent, null and a
// blank string give zero; without it absent or null give "{field_path} is required" and
// a blank string "invalid decimal". Other kinds: "invalid decimal".
Decimal decimal_from_value(const nlohmann::json* value, std::string_view field_path, bool zero_when_missing);
// decimal_from_value of a string value with this text.
Decimal decimal_from_string_value(std::string_view text, std::string_view field_path, bool zero_when_missing);

// Absent, null and a blank string give none; a number or a string rounded to `places`;
// anything else "invalid decimal".
std::optional<Decimal> optional_decimal(const nlohmann::json* value, std::string_view field_path,
                                        std::uint32_t places);

// A number or a trimmed string as read; none for everything else. Never fails.
std::optional<Decimal> json_value_to_decimal(const nlohmann::json& value);

// A number or a string, greater than zero, rounded to `places` (money: the book's scale).
// Other kinds and unreadable text: "invalid decimal"; zero or less, or a value that rounds
// to zero: "must be greater than zero".
Decimal required_positive_decimal_value(const nlohmann::json& value, std::string_view field_path,
                                        std::uint32_t places);

// The field under key as a JSON string only (other kinds: "{key} is required"), then the
// grammar ("invalid decimal"), then the sign test on the value as read.
// Greater than zero, rounded to `places` (money: the book's scale); a value that rounds to
// zero is refused too.
Decimal required_decimal_positive(const nlohmann::json& payload, std::string_view key, std::uint32_t places);
// Not zero, rounded to `places`; a value that rounds to zero is refused too.
Decimal required_decimal_non_zero(const nlohmann::json& payload, std::string_view key, std::uint32_t places);
// Zero or greater, rounded to 4 places.
Decimal required_decimal_zero_or_positive(const nlohmann::json& payload, std::string_view key);

// A decimal text as the service stores it: ASCII digits with at most one inner point and
// at most `places` places, a leading "-" only where `may_be_negative`, and a value that can
// be written with all of them; none for anything else ("1e3", "NaN", "+5", " 5", "5.").
std::optional<Decimal> stored_decimal(std::string_view text, std::uint32_t places, bool may_be_negative);

// Every reader above also refuses, with "must be within range", a value too large to be
// written with the places it is read at.

// Products and sums of request amounts, rounded to `places`: a result beyond the decimal's
// range, or too large to be written with those places, is refused at the field that caused
// it with "amount is out of range" rather than left to end the request.
Decimal product_in_range(const Decimal& a, const Decimal& b, std::uint32_t places, std::string_view field_path);
Decimal sum_in_range(const Decimal& a, const Decimal& b, std::uint32_t places, std::string_view field_path);

// Shortest text: no trailing fractional zeros, "0" for zero, no exponent.
std::string decimal_to_text(const Decimal& value);
// Rounded half away from zero to `places` and written with exactly that many fractional
// digits; no point for 0 places; zero without a sign.
std::string decimal_to_scale_text(const Decimal& value, std::uint32_t places);

}  // namespace corvane
