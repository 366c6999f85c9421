/*
 * Reads typed values out of result rows by column name and takes profile texts from request
 * payloads. The column readers all go through column_index, so a query that lacks an expected
 * column fails as an internal error instead of yielding a wrong value. The payload functions
 * decide between a new text, a cleared field and the current one.
 */
#include "routes/native_v1/books/profile_fields.h"

#include <sqlite3.h>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/timestamps.h"

namespace corvane {

int column_index(const db::Statement& row, std::string_view name) {
    // Names are compared exactly, and the first match wins when a join returns the same name
    // twice.
    for (int col = 0; col < row.column_count(); ++col)
        if (row.column_name(col) == name) return col;
    throw ApiError::internal("database error: no such column: " + std::string(name));
}

nlohmann::json nullable_text_column(const db::Statement& row, std::string_view name) {
    const int col = column_index(row, name);
    if (row.is_null(col)) return nullptr;
    return row.column_text(col);
}

std::string text_column(const db::Statement& row, std::string_view name) {
    const int col = column_index(row, name);
    // Unlike nullable_text_column, a NULL here is an error, since the plain string result could
    // not tell it from empty text.
    if (row.is_null(col))
        throw ApiError::internal("database error: invalid column type Null at column " + std::string(name));
    return row.column_text(col);
}

std::int64_t integer_column(const db::Statement& row, std::string_view name) {
    const int col = column_index(row, name);
    // Checked first because SQLite would convert other storage silently: the text "12" would read
    // as 12 and "abc" as 0.
    if (row.column_type(col) != SQLITE_INTEGER)
        throw ApiError::internal("database error: invalid column type at column " + std::string(name));
    return row.column_int64(col);
}

std::optional<std::string> create_profile_text(const nlohmann::json& payload, std::string_view key) {
    return optional_string(payload, key);
}

std::optional<std::string> merge_book_profile_field(const nlohmann::json& current, const nlohmann::json& payload,
                                                    std::string_view key) {
    if (const nlohmann::json* value = payload_field(payload, key)) {
        // A null that is present clears the field; only an absent key falls through to the current
        // value below.
        if (value->is_null()) return std::nullopt;
        if (!value->is_string()) throw validation_failed("must be a string or null", std::string(key));
        std::string_view trimmed = trim_white_space(value->get_ref<const std::string&>());
        if (trimmed.empty()) return std::nullopt;
        return std::string(trimmed);
    }
    if (current.is_object()) {
        auto it = current.find(std::string(key));
        if (it != current.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

std::string now_or_internal() {
    try {
        return now_rfc3339();
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    }
}

}  // namespace corvane
