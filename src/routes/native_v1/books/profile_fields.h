#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

// The ten free-text profile fields that companies and books both carry.

namespace corvane {

inline constexpr std::array<std::string_view, 10> kProfileKeys = {
    "legal_name", "tax_id", "email", "phone", "address_line1",
    "address_line2", "city", "region", "postal_code", "country"};

// Index of the result column with that name; the internal "database error: ..." when the
// row has none.
int column_index(const db::Statement& row, std::string_view name);

// The column as JSON: its text, or null for NULL.
nlohmann::json nullable_text_column(const db::Statement& row, std::string_view name);
std::string text_column(const db::Statement& row, std::string_view name);
// An INTEGER column; any other storage is the internal "invalid column type" error.
std::int64_t integer_column(const db::Statement& row, std::string_view name);

// A create payload's profile value: a non-blank string trimmed; anything else none.
std::optional<std::string> create_profile_text(const nlohmann::json& payload, std::string_view key);

// One profile field of a partial update. Present: null or a blank string clear it, a
// string is trimmed, another kind is 400 "must be a string or null" at the key. Absent:
// the current value when it is a string, as stored.
std::optional<std::string> merge_book_profile_field(const nlohmann::json& current, const nlohmann::json& payload,
                                                    std::string_view key);

inline nlohmann::json optional_to_json(const std::optional<std::string>& value) {
    return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

std::string now_or_internal();

}  // namespace corvane
