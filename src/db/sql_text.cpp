#include "db/sql_text.h"

namespace corvane {

std::string sql_trim_white_space(std::string_view expression) {
    // The White_Space characters of Unicode, the set the item values are trimmed of.
    return "TRIM((" + std::string(expression) +
           "), char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, "
           "8201, 8202, 8232, 8233, 8239, 8287, 12288))";
}

std::string sql_decimal_like_text(std::string_view expression) {
    // The sign may only lead, so dates ("2024-01-15") are not taken for numbers.
    const std::string unsigned_text = "ltrim(" + sql_trim_white_space(expression) + ", '+-')";
    return "(" + unsigned_text + " GLOB '*[0-9]*' AND " + unsigned_text + " NOT GLOB '*[^0-9._]*')";
}

std::string sql_timestamp_key(std::string_view expression) {
    const std::string value = "(" + std::string(expression) + ")";
    // SQLite's date functions read 'now', 'subsec' and 'subsecond' in any case as the clock.
    return "COALESCE(CASE WHEN lower(" + value + ") GLOB 'now*' OR lower(" + value +
           ") GLOB 'subsec*' THEN NULL ELSE strftime('%Y-%m-%dT%H:%M:%fZ', " + value +
           ") END, TRIM(COALESCE(CAST(" + value + " AS TEXT), '')))";
}

std::string sql_quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

}  // namespace corvane
