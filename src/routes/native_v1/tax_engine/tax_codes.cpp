/*
 * Reads tax codes on the caller's connection and returns them as JSON or as a verdict on a
 * reference. The read of one code and the book list both build their JSON through
 * tax_code_to_json. The reference resolver and the activity check do without that JSON and read
 * just the columns they test, because neither needs the rules. Queries filter by book, so a code
 * of another book behaves as if it did not exist. Database errors are rethrown through
 * internal_db, while ApiError refusals leave unchanged.
 */
#include "routes/native_v1/tax_engine/tax_codes.h"

#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/tax_engine/tax_rules.h"
#include "text/json_reader.h"

namespace corvane {

namespace {

// A stored rule text that no longer parses is shown as the default rule, unreported.
nlohmann::json stored_rule_value(const db::Statement& row, std::string_view column) {
    const std::string text = text_column(row, column);
    std::optional<nlohmann::json> parsed = parse_stored_json(text);
    if (!parsed) return tax_direction_rule_to_value(TaxDirectionRule{});
    return std::move(*parsed);
}

// The fields an item reference is checked against.
struct TaxCodeReference {
    std::string id;
    std::string status;
    std::string direction;
};

// Reads by position, so each SELECT that feeds it must list id, status and direction in that
// order. The struct owns its strings, so they stay valid after the statement steps again.
TaxCodeReference reference_row(const db::Statement& row) {
    return {row.column_text(0), row.column_text(1), row.column_text(2)};
}

// The SQL must take the book as ?1 and the reference as ?2. No row gives an empty result, which
// lets the caller go on to its next lookup.
std::optional<TaxCodeReference> single_reference(db::Connection& conn, std::string_view sql, std::string_view book_id,
                                                 std::string_view reference) {
    db::Statement statement = conn.prepare(sql);
    statement.bind(1, book_id).bind(2, reference);
    if (!statement.step()) return std::nullopt;
    return reference_row(statement);
}

}  // namespace

nlohmann::json tax_code_to_json(const db::Statement& row) {
    nlohmann::json code = nlohmann::json::object();
    code["sales_rule"] = stored_rule_value(row, "sales_rule_json");
    code["purchase_rule"] = stored_rule_value(row, "purchase_rule_json");
    // These columns must hold a value, whereas the two account ids below may be NULL.
    for (std::string_view key : {"id", "book_id", "code", "name", "rate", "direction", "status", "created_at", "updated_at"})
        code[std::string(key)] = text_column(row, key);
    code["tax_payable_account_id"] = nullable_text_column(row, "tax_payable_account_id");
    code["tax_receivable_account_id"] = nullable_text_column(row, "tax_receivable_account_id");
    return code;
}

nlohmann::json get_tax_code(db::Connection& conn, std::string_view book_id, std::string_view tax_code_id) {
    try {
        db::Statement row = conn.prepare("SELECT * FROM tax_codes WHERE book_id = ?1 AND id = ?2");
        row.bind(1, book_id).bind(2, tax_code_id);
        if (!row.step()) throw ApiError::not_found("TAX_CODE_NOT_FOUND", "tax code not found");
        return tax_code_to_json(row);
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

nlohmann::json::array_t load_book_tax_codes(db::Connection& conn, std::string_view book_id) {
    return read_json_rows(conn, R"SQL(
            SELECT tc.*
            FROM tax_codes tc
            WHERE tc.book_id = ?1
            ORDER BY tc.code ASC)SQL",
                          tax_code_to_json, book_id);
}

std::optional<std::string> resolve_optional_item_tax_code_reference(db::Connection& conn, std::string_view book_id,
                                                                    const std::optional<std::string>& reference,
                                                                    std::string_view field, std::string_view role) {
    if (!reference) return std::nullopt;
    const std::string field_name(field);
    std::optional<TaxCodeReference> candidate;
    try {
        // The lookups go from id to code to name and stop at the first hit. A reference "gst" that
        // matches the code "GST" is therefore not compared with names, even if another tax code is
        // named "gst".
        candidate = single_reference(conn, "SELECT id, status, direction FROM tax_codes WHERE book_id = ?1 AND id = ?2",
                                     book_id, *reference);
        if (!candidate)
            candidate = single_reference(
                conn, "SELECT id, status, direction FROM tax_codes WHERE book_id = ?1 AND lower(code) = lower(?2)",
                book_id, *reference);
        if (!candidate) {
            // Two rows are enough to tell a unique name from an ambiguous one. The status is not
            // part of the filter, so with the names "Standard" and "standard" in the book,
            // "STANDARD" is refused even when one of the two is inactive.
            db::Statement by_name = conn.prepare(R"SQL(
                SELECT id, status, direction FROM tax_codes
                WHERE book_id = ?1 AND lower(name) = lower(?2)
                ORDER BY created_at ASC
                LIMIT 2)SQL");
            by_name.bind(1, book_id).bind(2, *reference);
            if (by_name.step()) {
                candidate = reference_row(by_name);
                if (by_name.step())
                    throw ApiError::validation("tax_code_id", "TAX_CODE_REFERENCE_AMBIGUOUS",
                                               "tax_code_id must reference a unique tax code id, code, or exact name");
            }
        }
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    if (!candidate)
        throw ApiError::validation(field_name, "TAX_CODE_NOT_FOUND", field_name + " must reference an existing tax code");

    // A hit is final: if the code "GST" is inactive, an active tax code that is merely named "GST"
    // is not tried instead.
    if (candidate->status != "active")
        throw ApiError::validation(field_name, "TAX_CODE_INACTIVE", field_name + " must reference an active tax code");
    if (!direction_supports_tax_role(candidate->direction, role))
        throw ApiError::validation(field_name, "TAX_DIRECTION_INVALID",
                                   field_name + " must reference a tax code usable for " + std::string(role) + " lines");
    return std::move(candidate->id);
}

void ensure_tax_code_active_with_policy(db::Connection& conn, std::string_view book_id,
                                        std::string_view tax_code_id, std::string_view field_path,
                                        bool allow_inactive) {
    // Runs for every posted line with a tax code, so only the status is read.
    std::string status;
    try {
        db::Statement& row = conn.cached("SELECT status FROM tax_codes WHERE book_id = ?1 AND id = ?2");
        row.bind(1, book_id).bind(2, tax_code_id);
        const bool found = row.step();
        if (found) status = row.column_text(0);
        // The statement comes from the connection's cache and is used again by later calls, so the
        // status is copied out first and the reset comes before the refusals below can leave the
        // function.
        row.reset();
        if (!found) throw ApiError::not_found("TAX_CODE_NOT_FOUND", "tax code not found");
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
    if (allow_inactive) return;
    if (status != "active")
        throw ApiError::validation(std::string(field_path), "TAX_CODE_INACTIVE",
                                   "tax_code_id must reference an active tax code");
}

}  // namespace corvane
