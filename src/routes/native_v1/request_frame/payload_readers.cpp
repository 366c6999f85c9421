/*
 * Reads fields of JSON request bodies as text, dates, choices, lists and integers, and builds the
 * validation errors for those it refuses. payload_field looks the key up, and the readers work on
 * the pointer it returns, where null means absent. Some optional readers are lenient and take a
 * value of the wrong kind as absent; others are strict and refuse it, so choosing a reader also
 * chooses that behaviour. Dates go on to the checks in dates.h, and the decimal readers build on
 * the trimming and required text found here.
 */
#include "routes/native_v1/request_frame/payload_readers.h"

#include "text/unicode.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "routes/native_v1/request_frame/canonical_json.h"
#include "text/ascii.h"

namespace corvane {

namespace {

// The trimmed text of a string value that is not blank.
std::optional<std::string> non_blank_string(const nlohmann::json* value) {
    // Absent, wrong kind and blank all come out as nullopt, so a caller with a separate message
    // for one of them must test for it itself.
    if (value == nullptr || !value->is_string()) return std::nullopt;
    const std::string_view trimmed = trim_white_space(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

bool is_absent_or_null(const nlohmann::json* value) { return value == nullptr || value->is_null(); }

std::string is_required(std::string_view name) { return std::string(name) + " is required"; }

std::string unicode_lower(std::string_view text) {
    std::string lowered;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lowered);
    return lowered;
}

}  // namespace

ApiError validation_failed(std::string message, std::string field_path) {
    return ApiError::validation(std::move(field_path), "VALIDATION_FAILED", std::move(message));
}

std::string_view trim_white_space(std::string_view text) { return trim_unicode_view(text); }

// The pointer leads into the payload and is good only while that lives unchanged. A JSON null is
// found like any other value, so callers test for it separately.
const nlohmann::json* payload_field(const nlohmann::json& payload, std::string_view key) {
    if (!payload.is_object()) return nullptr;
    const auto it = payload.find(key);
    return it == payload.end() ? nullptr : &*it;
}

std::optional<std::string> folded_choice(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view trimmed = trim_white_space(*text);
    if (trimmed.empty()) return std::nullopt;
    // Folds ASCII letters only, and leaves it to the caller to test the result against the
    // choices.
    return ascii_lower(trimmed);
}

std::string string_member_or(const nlohmann::json& object, std::string_view key, std::string_view fallback) {
    const nlohmann::json* value = payload_field(object, key);
    // The string is taken as it stands: a blank or empty one is returned untrimmed and does not
    // give way to the fallback.
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

// A value of the wrong kind counts as missing: the number 12 gives the "is required" message.
std::string required_string(const nlohmann::json& payload, std::string_view key) {
    return required_value_string(payload_field(payload, key), key);
}

// The lenient reader: null, a number or a blank string gives nullopt without an error.
std::optional<std::string> optional_string(const nlohmann::json& payload, std::string_view key) {
    return non_blank_string(payload_field(payload, key));
}

// The strict counterpart of optional_string: only an absent key or null gives nullopt, and a wrong
// kind or a blank string is refused.
std::optional<std::string> optional_present_string(const nlohmann::json& payload, std::string_view key) {
    return optional_value_string(payload_field(payload, key), key);
}

std::string required_date(const nlohmann::json& payload, std::string_view key) {
    // The text arrives trimmed, so white space around the date is accepted here although
    // checked_date itself allows none.
    return checked_date(required_string(payload, key), key);
}

std::string required_common_era_date(const nlohmann::json& payload, std::string_view key) {
    return checked_common_era_date(required_string(payload, key), key);
}

std::optional<std::string> optional_date(const nlohmann::json& payload, std::string_view key) {
    auto text = optional_string(payload, key);
    if (!text) return std::nullopt;
    return checked_date(*text, key);
}

std::optional<std::string> parse_optional_date_field(const nlohmann::json& payload, std::string_view key) {
    const nlohmann::json* value = payload_field(payload, key);
    if (is_absent_or_null(value)) return std::nullopt;
    if (!value->is_string()) throw validation_failed("must be a date string", std::string(key));
    // Passed on untrimmed, so a blank string or a date with spaces around it is refused, where
    // optional_date takes the first as absent and trims the second.
    return checked_date(value->get_ref<const std::string&>(), key);
}

std::string optional_action_date(const nlohmann::json& payload, std::string_view key) {
    auto text = optional_string(payload, key);
    // Today stands in whenever optional_string finds no text, which includes a value that is not a
    // string.
    return checked_date(text ? *text : today_iso(), key);
}

std::string posting_date_on_or_after(const nlohmann::json& payload, const std::string& date,
                                     std::string_view date_key) {
    auto text = optional_string(payload, "posting_date");
    // When the payload names no posting date, the given date is used and checked in its place, so
    // a malformed one is reported at "posting_date".
    std::string posting_date = checked_date(text ? *text : date, "posting_date");
    // Comparing the texts gives calendar order only because both are zero-padded YYYY-MM-DD;
    // without padding, 2024-10-01 would sort before 2024-9-30. Equal dates pass.
    if (posting_date < date)
        throw validation_failed("posting_date must be on or after " + std::string(date_key), "posting_date");
    return posting_date;
}

std::string optional_status(const nlohmann::json& payload, std::string_view key,
                            std::initializer_list<std::string_view> allowed, std::string_view default_value) {
    const auto text = optional_string(payload, key);
    // The default is lowered and looked up like a sent value, so it must be among the allowed
    // ones, and those must be listed in lower case. " Draft " is matched as "draft".
    std::string candidate = unicode_lower(text ? std::string_view(*text) : default_value);
    if (std::find(allowed.begin(), allowed.end(), candidate) == allowed.end()) {
        throw validation_failed(std::string(key) + " has an unsupported value", std::string(key));
    }
    return candidate;
}

std::string action_reason(const nlohmann::json& payload, std::string_view default_reason) {
    auto text = optional_string(payload, "reason");
    return text ? std::move(*text) : std::string(default_reason);
}

std::string required_value_string(const nlohmann::json* value, std::string_view field_path) {
    // Shared by required_string and by callers that hold a value already, whose field path may be
    // longer than a key.
    auto text = non_blank_string(value);
    if (!text) throw validation_failed(is_required(field_path), std::string(field_path));
    return std::move(*text);
}

std::optional<std::string> optional_value_string(const nlohmann::json* value, std::string_view field_path) {
    if (is_absent_or_null(value)) return std::nullopt;
    // The kind is tested before the text, because non_blank_string would answer nullopt for both
    // and the messages differ.
    if (!value->is_string()) throw validation_failed("must be a string", std::string(field_path));
    auto text = non_blank_string(value);
    if (!text) throw validation_failed("must not be empty", std::string(field_path));
    return text;
}

std::vector<std::string> optional_string_array(const nlohmann::json* value, std::string_view field_path) {
    std::vector<std::string> texts;
    if (is_absent_or_null(value)) return texts;
    if (!value->is_array()) throw validation_failed("must be an array", std::string(field_path));
    texts.reserve(value->size());
    for (std::size_t index = 0; index < value->size(); ++index) {
        const std::string element_path = std::string(field_path) + "[" + std::to_string(index) + "]";
        auto text = non_blank_string(&(*value)[index]);
        if (!text) throw validation_failed("must contain non-empty strings", element_path);
        // Compared after trimming and with case kept: "a" followed by " a " is refused at index 1,
        // while "a" and "A" may stand together.
        if (std::find(texts.begin(), texts.end(), *text) != texts.end()) {
            throw validation_failed("duplicate values are not allowed", element_path);
        }
        texts.push_back(std::move(*text));
    }
    return texts;
}

std::optional<std::uint32_t> optional_u32_field(const nlohmann::json* value, std::string_view field_path) {
    constexpr std::uint64_t kLimit = 4294967295ULL;
    if (is_absent_or_null(value)) return std::nullopt;
    const auto not_an_integer = [&] { return validation_failed("must be an integer", std::string(field_path)); };
    const auto out_of_range = [&] { return validation_failed("must be within range", std::string(field_path)); };
    switch (value->type()) {
        case nlohmann::json::value_t::number_unsigned: {
            const auto number = value->get<std::uint64_t>();
            if (number > kLimit) throw out_of_range();
            return static_cast<std::uint32_t>(number);
        }
        case nlohmann::json::value_t::number_integer: {
            const auto number = value->get<std::int64_t>();
            // The JSON parser stores non-negative integers as unsigned, so a parsed number that
            // gets here is negative. Values built in code may be signed and positive, and pass on
            // to the limit.
            if (number < 0) throw not_an_integer();
            if (static_cast<std::uint64_t>(number) > kLimit) throw out_of_range();
            return static_cast<std::uint32_t>(number);
        }
        case nlohmann::json::value_t::string: {
            std::string_view text = trim_white_space(value->get_ref<const std::string&>());
            // One plus sign is allowed; a second fails the digit test below. Leading zeros are
            // harmless, so "+007" gives 7.
            if (!text.empty() && text.front() == '+') text.remove_prefix(1);
            if (text.empty()) throw not_an_integer();
            std::uint64_t number = 0;
            for (const char c : text) {
                if (c < '0' || c > '9') throw not_an_integer();
                number = number * 10 + static_cast<std::uint64_t>(c - '0');
                // Tested after each digit, so the 64-bit number cannot overflow however long the
                // text is. A text above the limit is refused as not an integer, whereas a JSON
                // number above it is out of range.
                if (number > kLimit) throw not_an_integer();
            }
            return static_cast<std::uint32_t>(number);
        }
        // Fractional numbers end here even when whole, so 5.0 is refused, as are booleans, arrays
        // and objects.
        default: throw not_an_integer();
    }
}

std::optional<std::string> nullable_json_text(const nlohmann::json* value) {
    if (is_absent_or_null(value)) return std::nullopt;
    // A string is returned without quotes and untrimmed, so the result alone does not tell a
    // string that holds JSON from the JSON value itself.
    if (value->is_string()) return value->get<std::string>();
    return write_json_text(*value);
}

nlohmann::json payload_without_keys(const nlohmann::json& payload, std::initializer_list<std::string_view> keys) {
    // A payload that is not an object has no keys to drop and is returned as a copy.
    if (!payload.is_object()) return payload;
    nlohmann::json result = nlohmann::json::object();
    for (auto it = payload.begin(); it != payload.end(); ++it) {
        // Only the top level is filtered; a key of the same name inside a nested object stays.
        if (std::find(keys.begin(), keys.end(), it.key()) == keys.end()) result.emplace(it.key(), it.value());
    }
    return result;
}

}  // namespace corvane
