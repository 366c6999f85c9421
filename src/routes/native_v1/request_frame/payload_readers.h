#pragma once

#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/dates.h"

namespace corvane {

// The one validation error: 400 "VALIDATION_FAILED" with one detail at field_path.
ApiError validation_failed(std::string message, std::string field_path);

// Without leading and trailing Unicode White_Space; a view into `text`.
std::string_view trim_white_space(std::string_view text);

// The value under `key`, or nullptr when the payload is not an object or lacks the key.
const nlohmann::json* payload_field(const nlohmann::json& payload, std::string_view key);
// The string under `key` as it stands (not trimmed), else the fallback: for reading back
// records this system wrote, where a missing or non-string member is not an input error.
std::string string_member_or(const nlohmann::json& object, std::string_view key, std::string_view fallback = "");
// Absent or blank: none; else trimmed and ASCII-lower-cased, for choices among fixed words.
std::optional<std::string> folded_choice(const std::optional<std::string>& text);

// Readers of a payload field; `key` is also the field path of every error. Text results
// are trimmed. Each throws the validation error.

// A non-blank string, else "{key} is required".
std::string required_string(const nlohmann::json& payload, std::string_view key);
// A non-blank string; anything else is none.
std::optional<std::string> optional_string(const nlohmann::json& payload, std::string_view key);
// Absent or null give none; blank: "must not be empty"; another kind: "must be a string".
std::optional<std::string> optional_present_string(const nlohmann::json& payload, std::string_view key);
// As required_string, then checked_date.
std::string required_date(const nlohmann::json& payload, std::string_view key);
// The same with checked_common_era_date.
std::string required_common_era_date(const nlohmann::json& payload, std::string_view key);
// A non-blank string put through checked_date; anything else is none.
std::optional<std::string> optional_date(const nlohmann::json& payload, std::string_view key);
// Absent or null give none; a string goes through checked_date untrimmed; another kind:
// "must be a date string".
std::optional<std::string> parse_optional_date_field(const nlohmann::json& payload, std::string_view key);
// A non-blank string, else today's UTC date; then checked_date.
std::string optional_action_date(const nlohmann::json& payload, std::string_view key);
// The non-blank "posting_date", else `date`; then checked_date, and never before `date`:
// "posting_date must be on or after {date_key}" at "posting_date".
std::string posting_date_on_or_after(const nlohmann::json& payload, const std::string& date,
                                     std::string_view date_key);
// The non-blank string (or `default_value` for anything else), lower-cased with the full
// Unicode mapping, when it is one of `allowed`; else "{key} has an unsupported value".
std::string optional_status(const nlohmann::json& payload, std::string_view key,
                            std::initializer_list<std::string_view> allowed, std::string_view default_value);
// The non-blank string under "reason", else `default_reason`. Never fails.
std::string action_reason(const nlohmann::json& payload, std::string_view default_reason);

// Readers of a value already looked up (nullptr when absent); errors at field_path.

// A non-blank string, else "{field_path} is required".
std::string required_value_string(const nlohmann::json* value, std::string_view field_path);
// Absent or null give none; blank: "must not be empty"; another kind: "must be a string".
std::optional<std::string> optional_value_string(const nlohmann::json* value, std::string_view field_path);
// Absent or null give an empty list. Not an array: "must be an array"; an element that
// is not a non-blank string: "must contain non-empty strings"; a repeated trimmed text:
// "duplicate values are not allowed"; element errors at "{field_path}[{index}]".
std::vector<std::string> optional_string_array(const nlohmann::json* value, std::string_view field_path);
// Absent or null give none; a non-negative JSON integer ("must be within range" from
// 2^32 on) or a string of an optional "+" and ASCII digits below 2^32; everything else:
// "must be an integer".
std::optional<std::uint32_t> optional_u32_field(const nlohmann::json* value, std::string_view field_path);

// Text for a nullable text column: absent or null give none, a string its text as is,
// any other value its compact JSON text.
std::optional<std::string> nullable_json_text(const nlohmann::json* value);
// A copy of an object without the listed top-level keys; any other value unchanged.
nlohmann::json payload_without_keys(const nlohmann::json& payload, std::initializer_list<std::string_view> keys);

}  // namespace corvane
