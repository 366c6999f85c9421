/*
 * Reads policy versions from the database and checks the payload of a new one. The row readers all
 * run through load_policy_rows, which maps each row with policy_to_json and turns database errors
 * into the API's internal error. The payload reader fills defaults and refuses bad values field by
 * field, but does not look at the database. Whether the new range is free is a separate check,
 * which a caller must make before inserting.
 */
#include "routes/native_v1/book_policies/policy_records.h"

#include "error/api_error.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

namespace {

using nlohmann::json;

// An open range ends on the last representable date, so text comparison still works.
constexpr std::string_view kOpenEnd = "9999-12-31";

// An enumerated text field: a string is trimmed, any other JSON type takes the default.
std::string enumerated_text(const json& payload, std::string_view key, std::string_view default_value) {
    // Only a missing or non-string value takes the default. A blank string trims to "" and is
    // returned as such, so the caller's check of allowed values refuses it.
    const json* value = payload_field(payload, key);
    if (!value || !value->is_string()) return std::string(default_value);
    return std::string(trim_white_space(value->get_ref<const std::string&>()));
}

// An integer field: only a JSON integer that fits 64 signed bits counts; a fraction, an
// exponent, a string or null all take the default.
std::int64_t integer_field(const json& payload, std::string_view key, std::int64_t default_value) {
    const json* value = payload_field(payload, key);
    if (!value) return default_value;
    // The JSON library counts unsigned numbers as integers too, and its parser stores non-negative
    // ones as unsigned. This branch is therefore for signed values such as -1, which pass through
    // for the caller's range check.
    if (value->is_number_integer() && !value->is_number_unsigned()) return value->get<std::int64_t>();
    if (value->is_number_unsigned()) {
        const auto unsigned_value = value->get<std::uint64_t>();
        // Guards the cast: 9223372036854775807 still fits, while one more would turn negative and
        // so takes the default.
        if (unsigned_value <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(unsigned_value);
    }
    return default_value;
}

std::string currency_field(const json& payload, std::string_view key) {
    return uppercase_code(required_string(payload, key));
}

// Keeps whatever JSON type was sent, without trimming or checking; an absent field becomes JSON
// null.
json free_form_field(const json& payload, std::string_view key) {
    const json* value = payload_field(payload, key);
    return value ? *value : json(nullptr);
}

}  // namespace

// The three key lists sort the columns by how they are read: required text, text that may be NULL,
// and integers. A new column belongs in the list that matches its nullability, since a NULL in the
// first list throws.
json policy_to_json(const db::Statement& row) {
    json policy = json::object();
    for (std::string_view key : {"id", "book_id", "effective_from", "accounting_basis", "functional_currency",
                                 "presentation_currency", "rounding_mode", "year_close_mode", "tax_mode", "created_at"})
        policy[std::string(key)] = text_column(row, key);
    for (std::string_view key : {"effective_to", "document_sequence_policy", "change_reason", "approved_by"})
        policy[std::string(key)] = nullable_text_column(row, key);
    for (std::string_view key : {"scale", "fiscal_year_start_month"})
        policy[std::string(key)] = integer_column(row, key);
    return policy;
}

// The query must select every column that policy_to_json names. Mapping happens inside the try, so
// an unreadable column is reported like a failed query.
std::vector<json> load_policy_rows(db::Connection& conn, std::string_view sql,
                                   const std::vector<std::string>& parameters) {
    std::vector<json> rows;
    try {
        auto& query = conn.cached(sql);
        // SQLite numbers its parameters from 1, so parameters[0] becomes ?1. All of them are bound
        // as text.
        for (size_t i = 0; i < parameters.size(); ++i) query.bind(static_cast<int>(i + 1), parameters[i]);
        while (query.step()) rows.push_back(policy_to_json(query));
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return rows;
}

json get_book_policy_json(db::Connection& conn, std::string_view book_id, std::string_view policy_id) {
    auto rows = load_policy_rows(conn, "SELECT * FROM book_policies WHERE id = ?1 AND book_id = ?2",
                                 {std::string(policy_id), std::string(book_id)});
    if (rows.empty()) throw ApiError::not_found("POLICY_NOT_FOUND", "policy not found");
    return std::move(rows.front());
}

// No date is involved: a version that starts in the future counts as the newest.
std::optional<json> latest_book_policy_json(db::Connection& conn, std::string_view book_id) {
    auto rows = load_policy_rows(conn, R"(
        SELECT * FROM book_policies WHERE book_id = ?1
        ORDER BY effective_from DESC, created_at DESC LIMIT 1)",
                                 {std::string(book_id)});
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

std::vector<json> load_book_policies(db::Connection& conn, std::string_view book_id) {
    return load_policy_rows(conn, "SELECT * FROM book_policies WHERE book_id = ?1", {std::string(book_id)});
}

// Compares the new range with every version of the book and throws at the first that meets it.
// Nothing is reserved, so the check and the insert belong in one transaction.
void ensure_policy_range_available(db::Connection& conn, std::string_view book_id, std::string_view effective_from,
                                   const std::optional<std::string>& effective_to) {
    const std::string new_end = effective_to.value_or(std::string(kOpenEnd));
    try {
        auto& query = conn.cached("SELECT effective_from, effective_to FROM book_policies WHERE book_id = ?1");
        query.bind(1, book_id);
        while (query.step()) {
            const std::string from = query.column_text(0);
            const std::string end = query.column_optional_text(1).value_or(std::string(kOpenEnd));
            // Two inclusive ranges meet when each starts no later than the other ends. A new open
            // range from 2024-07-01 passes beside 2024-01-01..2024-06-30, as "2024-07-01" <=
            // "2024-06-30" is false. Had the old one ended on 2024-07-01, the shared day would be
            // a conflict.
            if (new_end >= from && effective_from <= end)
                throw ApiError::conflict("POLICY_OVERLAP", "policy effective range overlaps an existing version");
        }
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Fields are checked one after another and the first bad one throws, so the order here decides
// which error a payload with several faults gets.
PolicyVersionInput read_policy_version_input(const json& payload) {
    PolicyVersionInput input;
    input.effective_from = checked_date(required_string(payload, "effective_from"), "effective_from");
    input.effective_to = optional_date(payload, "effective_to");
    // Equal dates are allowed and make a version of a single day.
    if (input.effective_to && *input.effective_to < input.effective_from)
        throw validation_failed("effective_to must be on or after effective_from", "effective_to");

    input.accounting_basis = enumerated_text(payload, "accounting_basis", "accrual");
    if (input.accounting_basis != "accrual")
        throw validation_failed("only accrual basis is supported in v1", "accounting_basis");
    input.scale = integer_field(payload, "scale", kDefaultPolicyScale);
    // Only whole numbers get this far: 7 or -1 is refused, while 2.5 or "3" has already been
    // replaced by the default of 2.
    if (input.scale < 0 || input.scale > 6) throw validation_failed("scale must be between 0 and 6", "scale");
    input.rounding_mode = enumerated_text(payload, "rounding_mode", "half_up");
    if (input.rounding_mode != "half_up") throw validation_failed("only half_up is supported", "rounding_mode");
    input.fiscal_year_start_month = integer_field(payload, "fiscal_year_start_month", 1);
    if (input.fiscal_year_start_month < 1 || input.fiscal_year_start_month > 12)
        throw validation_failed("fiscal_year_start_month must be 1..12", "fiscal_year_start_month");
    input.year_close_mode = enumerated_text(payload, "year_close_mode", "closing_entries");
    if (input.year_close_mode != "closing_entries" && input.year_close_mode != "report_time_rollforward")
        throw validation_failed("invalid year_close_mode", "year_close_mode");
    input.tax_mode = enumerated_text(payload, "tax_mode", "exclusive");
    if (input.tax_mode != "exclusive" && input.tax_mode != "inclusive" && input.tax_mode != "none")
        throw validation_failed("invalid tax_mode", "tax_mode");
    input.functional_currency = currency_field(payload, "functional_currency");
    input.presentation_currency = currency_field(payload, "presentation_currency");
    input.document_sequence_policy = free_form_field(payload, "document_sequence_policy");
    input.change_reason = free_form_field(payload, "change_reason");
    input.approved_by = free_form_field(payload, "approved_by");
    return input;
}

}  // namespace corvane
