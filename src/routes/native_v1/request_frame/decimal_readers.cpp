/*
 * Turns JSON values and texts into Decimal amounts, or refuses them with a validation error at the
 * field. The usual path is trim, parse, round to the wanted places, test the sign, then make sure
 * that the rounded value can still be written with those places. Products and sums of amounts go
 * through the same last test. The functions share no state, and the helpers at the top hold the
 * steps that the readers have in common.
 */
#include "routes/native_v1/request_frame/decimal_readers.h"

#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

namespace {

ApiError invalid_decimal(std::string_view field_path) {
    return validation_failed("invalid decimal", std::string(field_path));
}

// The text a JSON number is written as: integers exactly, doubles shortest.
std::string json_number_text(const nlohmann::json& value) {
    switch (value.type()) {
        // Integers keep their own 64-bit paths because a double cannot hold all of them:
        // 9007199254740993 would come out as 9007199254740992.
        case nlohmann::json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        default: return format_json_double(value.get<double>());
    }
}

// A number or a string read by the grammar (strings trimmed first); none when the value
// is of another kind or does not read. `blank` tells a blank string apart.
std::optional<Decimal> read_json_decimal(const nlohmann::json& value, bool* blank = nullptr) {
    // Going through text keeps the number as written: 0.1 reads as 0.1, not as the nearest binary
    // fraction.
    if (value.is_number()) return Decimal::parse(json_number_text(value));
    if (!value.is_string()) return std::nullopt;
    const std::string_view text = trim_white_space(value.get_ref<const std::string&>());
    // Written only for strings, so the caller must set the flag to false beforehand.
    if (blank != nullptr) *blank = text.empty();
    return Decimal::parse(text);
}

// A value is kept only when it can be written with the places it is read at: 1e26 reads,
// but its text with four places needs more than the mantissa holds.
bool writable_at(const Decimal& value, std::uint32_t places) {
    unsigned __int128 mantissa = value.mantissa();
    for (std::uint32_t scale = value.scale(); scale < places; ++scale) {
        // Tested before multiplying, so the mantissa never passes the limit. 1.5 at 4 places goes
        // from 15 through 150 and 1500 to 15000. A value that already has that many places or more
        // skips the loop and passes.
        if (mantissa > Decimal::kMaxMantissa / 10) return false;
        mantissa *= 10;
    }
    return true;
}

Decimal within_range(const Decimal& value, std::uint32_t places, std::string_view field_path) {
    // Does not round; callers round to the same places first.
    if (!writable_at(value, places)) throw validation_failed("must be within range", std::string(field_path));
    return value;
}

ApiError out_of_range(std::string_view field_path) {
    return validation_failed("amount is out of range", std::string(field_path));
}

// Shared by the three payload readers: presence, then grammar.
Decimal required_decimal_text(const nlohmann::json& payload, std::string_view key) {
    // required_string has already trimmed the text and refused a blank one as missing, so only the
    // grammar is left to fail here.
    return decimal_from_text(required_string(payload, key), key);
}

}  // namespace

Decimal decimal_from_text(std::string_view text, std::string_view field_path) {
    auto value = Decimal::parse(text);
    if (!value) throw invalid_decimal(field_path);
    return *value;
}

Decimal decimal_from_value(const nlohmann::json* value, std::string_view field_path, bool zero_when_missing) {
    if (value == nullptr || value->is_null()) {
        if (zero_when_missing) return Decimal();
        throw validation_failed(std::string(field_path) + " is required", std::string(field_path));
    }
    // Strings take their own path because a blank one may mean zero, which depends on
    // zero_when_missing.
    if (value->is_string())
        return decimal_from_string_value(value->get_ref<const std::string&>(), field_path, zero_when_missing);
    auto decimal = read_json_decimal(*value);
    if (!decimal) throw invalid_decimal(field_path);
    return *decimal;
}

Decimal decimal_from_string_value(std::string_view text, std::string_view field_path, bool zero_when_missing) {
    const std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty() && zero_when_missing) return Decimal();
    auto decimal = Decimal::parse(trimmed);
    if (!decimal) throw invalid_decimal(field_path);
    return *decimal;
}

std::optional<Decimal> optional_decimal(const nlohmann::json* value, std::string_view field_path,
                                        std::uint32_t places) {
    if (value == nullptr || value->is_null()) return std::nullopt;
    bool blank = false;
    auto decimal = read_json_decimal(*value, &blank);
    // Must come before the test below: a blank string is an absent value here, not an unreadable
    // one.
    if (blank) return std::nullopt;
    if (!decimal) throw invalid_decimal(field_path);
    return within_range(decimal->round_dp(places), places, field_path);
}

std::optional<Decimal> stored_decimal(std::string_view text, std::uint32_t places, bool may_be_negative) {
    // Only the digits after an allowed sign are scanned; with may_be_negative false, a minus stays
    // in and fails the scan as a non-digit.
    const std::string_view digits = may_be_negative && !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.front() == '.' || digits.back() == '.') return std::nullopt;
    std::size_t point = std::string_view::npos;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // Only the first point is recorded. A second one falls to the next branch and is refused,
        // since it is not a digit.
        if (digits[i] == '.' && point == std::string_view::npos) point = i;
        else if (digits[i] < '0' || digits[i] > '9') return std::nullopt;
    }
    // Extra places are refused, not rounded away: at 2 places 1.25 passes and 1.250 does not.
    if (point != std::string_view::npos && digits.size() - point - 1 > places) return std::nullopt;
    // Parses the whole text, so that the sign skipped for the scan counts in the value.
    const std::optional<Decimal> value = Decimal::parse(text);
    if (!value || !writable_at(*value, places)) return std::nullopt;
    return value;
}

// Leaves the value unrounded and without a range test; a caller that needs fixed places must see
// to both.
std::optional<Decimal> json_value_to_decimal(const nlohmann::json& value) { return read_json_decimal(value); }

Decimal required_positive_decimal_value(const nlohmann::json& value, std::string_view field_path,
                                        std::uint32_t places) {
    auto decimal = read_json_decimal(value);
    if (!decimal) throw invalid_decimal(field_path);
    const Decimal rounded = decimal->round_dp(places);
    // 0.001 is above zero but would be kept as 0.00 at 2 places.
    if (!rounded.is_positive()) throw validation_failed("must be greater than zero", std::string(field_path));
    return within_range(rounded, places, field_path);
}

Decimal required_decimal_positive(const nlohmann::json& payload, std::string_view key, std::uint32_t places) {
    const Decimal rounded = required_decimal_text(payload, key).round_dp(places);
    if (!rounded.is_positive()) throw validation_failed("must be greater than zero", std::string(key));
    return within_range(rounded, places, key);
}

Decimal required_decimal_non_zero(const nlohmann::json& payload, std::string_view key, std::uint32_t places) {
    const Decimal rounded = required_decimal_text(payload, key).round_dp(places);
    // Negative amounts pass. The test follows the rounding, so -0.001 at 2 places is refused as
    // zero.
    if (rounded.is_zero()) throw validation_failed("must not be zero", std::string(key));
    return within_range(rounded, places, key);
}

Decimal required_decimal_zero_or_positive(const nlohmann::json& payload, std::string_view key) {
    const Decimal value = required_decimal_text(payload, key);
    // Tested before rounding: -0.00001 is refused although it rounds to zero.
    if (value.is_negative()) throw validation_failed("must not be negative", std::string(key));
    return within_range(value.round_dp(kRatePlaces), kRatePlaces, key);
}

Decimal product_in_range(const Decimal& a, const Decimal& b, std::uint32_t places, std::string_view field_path) {
    try {
        // Rounds once, after multiplying: 0.3333 times 3 is 0.9999, which becomes 1.00 at 2
        // places.
        const Decimal product = (a * b).round_dp(places);
        if (writable_at(product, places)) return product;
    } catch (const DecimalOverflow&) {
    }
    // Reached both after an overflow and when the product cannot be written with its places, so
    // the two give the same error.
    throw out_of_range(field_path);
}

Decimal sum_in_range(const Decimal& a, const Decimal& b, std::uint32_t places, std::string_view field_path) {
    try {
        // Two amounts that are each in range can still add up to one that is not, so the sum is
        // tested again.
        const Decimal sum = (a + b).round_dp(places);
        if (writable_at(sum, places)) return sum;
    } catch (const DecimalOverflow&) {
    }
    throw out_of_range(field_path);
}

std::string decimal_to_text(const Decimal& value) { return value.normalized().to_string(); }

std::string decimal_to_scale_text(const Decimal& value, std::uint32_t places) { return value.to_fixed(places); }

}  // namespace corvane
