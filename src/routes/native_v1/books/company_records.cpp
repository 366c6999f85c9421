/*
 * Reads companies together with the number of books that name them, and checks company ids that
 * arrive in payloads. The single read and the list extend one shared SELECT and pass their rows
 * through the same JSON mapping, so both return the same keys. The payload check queries the
 * companies table alone and needs no count.
 */
#include "routes/native_v1/books/company_records.h"

#include "error/api_error.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

namespace {

// The LEFT JOIN keeps companies without books, and COALESCE turns their missing count into 0.
// Callers append WHERE or ORDER BY, so the text has to end right after the join condition.
constexpr std::string_view kCompanyWithCountSql = R"(
    SELECT c.*, COALESCE(book_counts.book_count, 0) AS book_count
    FROM companies c
    LEFT JOIN (SELECT company_id, COUNT(*) AS book_count FROM books GROUP BY company_id) book_counts
      ON book_counts.company_id = c.id)";

}  // namespace

nlohmann::json company_to_json(const db::Statement& row) {
    nlohmann::json company = nlohmann::json::object();
    company["id"] = text_column(row, "id");
    company["name"] = text_column(row, "name");
    for (std::string_view key : kProfileKeys) company[std::string(key)] = nullable_text_column(row, key);
    company["status"] = text_column(row, "status");
    company["created_at"] = text_column(row, "created_at");
    company["updated_at"] = text_column(row, "updated_at");
    company["book_count"] = row.column_int64(column_index(row, "book_count"));
    return company;
}

nlohmann::json fetch_company(db::Connection& conn, std::string_view company_id) {
    static const std::string sql = std::string(kCompanyWithCountSql) + " WHERE c.id = ?1 LIMIT 1";
    auto company = read_json_row(conn, sql, company_to_json, company_id);
    if (!company) throw ApiError::not_found("COMPANY_NOT_FOUND", "company not found");
    return std::move(*company);
}

void ensure_company_exists(db::Connection& conn, std::string_view company_id) {
    bool found = false;
    try {
        auto& select = conn.cached("SELECT id FROM companies WHERE id = ?1 LIMIT 1");
        select.bind(1, company_id);
        found = select.step();
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // Shares its code with fetch_company but is a bad request: the id comes from the body, not
    // from the path.
    if (!found) {
        const std::string message = "company_id does not match an existing company";
        throw ApiError(ApiError::Kind::BadRequest, "COMPANY_NOT_FOUND", message,
                       std::vector<ErrorDetail>{{"company_id", "COMPANY_NOT_FOUND", message}});
    }
}

std::vector<nlohmann::json> load_companies(db::Connection& conn) {
    static const std::string sql = std::string(kCompanyWithCountSql) + " ORDER BY c.created_at ASC";
    return read_json_rows(conn, sql, company_to_json);
}

}  // namespace corvane
