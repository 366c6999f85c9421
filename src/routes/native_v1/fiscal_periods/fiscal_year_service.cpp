/*
 * Keeps fiscal years and the periods that divide them. A new or changed year is cut into periods
 * along calendar months, and removing periods also removes the close runs that refer to them.
 * Before a year is deleted, a fixed list of activity tables is counted for rows dated inside it;
 * the same list, less the refunds, tells whether a book's policy is already in use. The functions
 * open no transaction of their own, so a caller that needs several steps to hold together must
 * supply one.
 */
#include "routes/native_v1/fiscal_periods/fiscal_year_service.h"

#include <array>
#include <string>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

namespace {

using nlohmann::json;

json fiscal_year_to_json(const db::Statement& row) {
    json year = json::object();
    year["book_id"] = text_column(row, "book_id");
    year["created_at"] = text_column(row, "created_at");
    year["end_date"] = text_column(row, "end_date");
    year["id"] = text_column(row, "id");
    year["start_date"] = text_column(row, "start_date");
    return year;
}

// Guards the functions that take a year as JSON: a missing or non-text field becomes an internal
// error naming the key, instead of a JSON exception.
std::string year_text(const json& fiscal_year, const char* key) {
    auto it = fiscal_year.find(key);
    if (it == fiscal_year.end() || !it->is_string())
        throw ApiError::internal(std::string("fiscal year ") + key + " missing");
    return it->get<std::string>();
}

// One dated kind of accounting activity: it keeps a fiscal year from being deleted and,
// but for the refunds, a book's policy from being corrected.
struct ActivitySource {
    // The key goes into the error detail and can differ from the table's name, as fixed_asset_runs
    // does from fixed_asset_depreciation_runs.
    std::string_view key;
    std::string_view table;
    std::string_view date_column;
    std::string_view label;
    bool pins_policy;
};

// The order here is the order of the error details. The size must match the rows: a larger one
// would leave entries with empty table names, which would end up in the SQL.
constexpr std::array<ActivitySource, 18> kActivitySources = {{
    {"journal_entries", "journal_entries", "posting_date", "Journal entries", true},
    {"items", "items", "created_at", "Items", true},
    {"invoices", "invoices", "issue_date", "Invoices", true},
    {"bills", "bills", "issue_date", "Bills", true},
    {"purchase_receipts", "purchase_receipts", "receipt_date", "Purchase receipts", true},
    {"sales_receipts", "sales_receipts", "sale_date", "Sales receipts", true},
    {"customer_refunds", "customer_refunds", "refund_date", "Customer refunds", false},
    {"expenses", "expenses", "expense_date", "Expenses", true},
    {"vendor_refunds", "vendor_refunds", "refund_date", "Vendor refunds", false},
    {"receipts", "receipts", "receipt_date", "Receipts", true},
    {"payments", "payments", "payment_date", "Payments", true},
    {"inventory_adjustments", "inventory_adjustments", "posting_date", "Inventory adjustments", true},
    {"payroll_runs", "payroll_runs", "pay_date", "Payroll runs", true},
    {"fixed_asset_runs", "fixed_asset_depreciation_runs", "posting_date", "Fixed asset depreciation runs", true},
    {"bank_lines", "bank_statement_lines", "statement_date", "Bank statement lines", true},
    {"tax_returns", "tax_returns", "posting_date", "Tax returns", true},
    {"tax_posting_runs", "tax_posting_runs", "posting_date", "Tax posting runs", true},
    {"fx_remeasurements", "fx_remeasurement_runs", "as_of", "FX remeasurement runs", true},
}};

// Table and column names come from the fixed list above, never from input.
std::string activity_count_sql(const ActivitySource& source, bool dated) {
    std::string sql = "SELECT COUNT(*) FROM " + quote_sql_identifier(source.table) + " WHERE book_id = ?1";
    if (!dated) return sql;
    // items needs the cut because dates are compared as text: "2024-12-31T18:00:00Z" sorts after
    // "2024-12-31" and would fall outside a year ending that day, while its first ten characters
    // fall inside.
    std::string date = quote_sql_identifier(source.date_column);
    // items carry an RFC 3339 creation time; its calendar date places the item.
    if (source.key == "items") date = "substr(" + date + ", 1, 10)";
    return sql + " AND " + date + " >= ?2 AND " + date + " <= ?3";
}

// One detail per kind with rows: all of the book's rows for the policy check, the rows
// dated inside [start, end] for the fiscal-year check.
std::vector<ErrorDetail> activity_details(db::Connection& conn, std::string_view book_id,
                                          const std::optional<std::pair<std::string_view, std::string_view>>& range,
                                          std::string_view code, std::string_view where) {
    std::vector<ErrorDetail> details;
    for (const ActivitySource& source : kActivitySources) {
        // No range means the policy check, which skips the two refund kinds. With a range, all
        // kinds are counted.
        if (!range && !source.pins_policy) continue;
        std::int64_t count = 0;
        try {
            auto& select = conn.cached(activity_count_sql(source, range.has_value()));
            select.bind(1, book_id);
            // The undated SQL has only ?1, so the two range values are bound just when the dated
            // form was built. Both ends count as inside.
            if (range) select.bind(2, range->first).bind(3, range->second);
            if (select.step()) count = select.column_int64(0);
            select.reset();
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
        // Kinds are gathered instead of stopping at the first, so the caller can be told of every
        // obstacle at once.
        if (count > 0)
            details.push_back({std::string(source.key), std::string(code),
                               std::string(source.label) + " already exist " + std::string(where) + " (" +
                                   std::to_string(count) + "). Delete or redate them first."});
    }
    return details;
}

}  // namespace

// An empty result means that no activity pins the policy; deciding what to do about a non-empty
// one is left to the caller.
std::vector<ErrorDetail> book_policy_activity_details(db::Connection& conn, std::string_view book_id) {
    return activity_details(conn, book_id, std::nullopt, "BOOK_POLICY_IN_USE", "in this book");
}

json get_fiscal_year(db::Connection& conn, std::string_view book_id, std::string_view fiscal_year_id) {
    try {
        // The book is part of the condition, so the id of another book's year gives the same 404
        // as an unknown id.
        auto& select = conn.cached("SELECT * FROM fiscal_years WHERE id = ?1 AND book_id = ?2");
        select.bind(1, fiscal_year_id);
        select.bind(2, book_id);
        if (!select.step()) throw ApiError::not_found("FISCAL_YEAR_NOT_FOUND", "fiscal year not found");
        json year = fiscal_year_to_json(select);
        select.reset();
        return year;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

std::vector<json> list_book_fiscal_years(db::Connection& conn, std::string_view book_id) {
    return read_json_rows(conn, "SELECT * FROM fiscal_years WHERE book_id = ?1 ORDER BY start_date ASC, created_at ASC",
                          fiscal_year_to_json, book_id);
}

// Latest means the greatest start_date, not the most recently created; created_at only breaks
// ties. A book without fiscal years gives nullopt and no error.
std::optional<json> latest_book_fiscal_year_json(db::Connection& conn, std::string_view book_id) {
    try {
        auto& select = conn.cached(
            "SELECT * FROM fiscal_years WHERE book_id = ?1 ORDER BY start_date DESC, created_at DESC LIMIT 1");
        select.bind(1, book_id);
        if (!select.step()) return std::nullopt;
        json year = fiscal_year_to_json(select);
        select.reset();
        return year;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

void ensure_fiscal_year_range_available(db::Connection& conn, std::string_view book_id, std::string_view start_date,
                                        std::string_view end_date) {
    bool overlaps = false;
    try {
        // Two ranges overlap when each starts no later than the other ends, and shared end days
        // count. Against a stored 2024-01-01 to 2024-12-31, a new year starting 2024-12-31 is
        // refused and one starting 2025-01-01 is free.
        auto& select = conn.cached(
            "SELECT 1 FROM fiscal_years WHERE book_id = ?1 AND ?3 >= start_date AND ?2 <= end_date LIMIT 1");
        select.bind_all(book_id, start_date, end_date);
        overlaps = select.step();
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (overlaps)
        throw ApiError::conflict("FISCAL_YEAR_OVERLAP", "fiscal year date range overlaps an existing fiscal year");
}

// Cuts the year at month ends, so the first and last periods may be short: 2024-01-15 to
// 2024-03-10 gives 01-15 to 01-31, 02-01 to 02-29 and 03-01 to 03-10, numbered 1 to 3. An end
// before the start creates no periods. All periods begin as open.
void create_periods_for_fiscal_year(db::Connection& conn, const json& fiscal_year) {
    const CivilDate start = parse_date(year_text(fiscal_year, "start_date"));
    const CivilDate end = parse_date(year_text(fiscal_year, "end_date"));
    const std::string year_id = year_text(fiscal_year, "id");
    const std::string book_id = year_text(fiscal_year, "book_id");

    CivilDate cursor = start;
    std::int64_t period_no = 1;
    while (cursor <= end) {
        CivilDate period_end{cursor.year, cursor.month, days_in_month(cursor.year, cursor.month)};
        // Shortens the last period when the year ends before the month does.
        if (end < period_end) period_end = end;
        const std::string created_at = now_or_internal();
        try {
            auto& insert = conn.cached(R"(
                INSERT INTO periods (id, book_id, fiscal_year_id, period_no, start_date, end_date, status, created_at)
                VALUES (?1, ?2, ?3, ?4, ?5, ?6, 'open', ?7))");
            insert.bind_all(crypto::uuid_v4(), book_id, year_id, period_no, format_date(cursor),
                            format_date(period_end), created_at);
            insert.run();
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
        ++period_no;
        // Stepping by day number carries over months and years: after 2024-12-31 comes 2025-01-01.
        // From the second period on, the cursor is therefore the first of a month.
        cursor = civil_from_days(days_from_civil(period_end) + 1);
    }
}

// Gives the last day of a twelve-month year, the day before the start date's anniversary.
std::string derive_fiscal_year_end_date(std::string_view start_date) {
    const CivilDate start = parse_date(start_date);
    const std::int32_t next_year = start.year + 1;
    // From the 2nd on, the day before lies in the same month: 2024-04-06 gives 2025-04-05, and
    // 2024-02-29 gives 2025-02-28.
    if (start.day >= 2) return format_date({next_year, start.month, start.day - 1});
    // A start on January 1 is the one case that ends in the same calendar year.
    if (start.month == 1) return format_date({start.year, 12, 31});
    const std::uint32_t month = start.month - 1;
    // A start on the first of another month ends with the month before it, whose length is taken
    // in the end year: 2023-03-01 gives 2024-02-29.
    return format_date({next_year, month, days_in_month(next_year, month)});
}

std::int64_t delete_fiscal_year_periods(db::Connection& conn, std::string_view book_id,
                                        std::string_view fiscal_year_id) {
    try {
        // Close runs refer to periods, so they go first.
        auto& runs = conn.cached(R"(
            DELETE FROM close_runs
            WHERE book_id = ?1
              AND period_id IN (SELECT id FROM periods WHERE book_id = ?1 AND fiscal_year_id = ?2))");
        runs.bind_all(book_id, fiscal_year_id);
        runs.run();
        auto& periods = conn.cached("DELETE FROM periods WHERE book_id = ?1 AND fiscal_year_id = ?2");
        periods.bind_all(book_id, fiscal_year_id);
        periods.run();
        // changes() reports on the latest statement, so this counts the deleted periods and leaves
        // out the close runs. Another write in between would alter the result.
        return conn.changes();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Keeps the year's id and created_at but replaces its periods, which get new ids and are open
// again; their close runs are lost. Neither overlap nor existing activity is tested here, so the
// caller has to settle both first.
json rebuild_fiscal_year(db::Connection& conn, std::string_view book_id, std::string_view fiscal_year_id,
                         std::string_view start_date, std::string_view end_date) {
    delete_fiscal_year_periods(conn, book_id, fiscal_year_id);
    try {
        auto& update = conn.cached("UPDATE fiscal_years SET start_date = ?3, end_date = ?4 WHERE book_id = ?1 AND id = ?2");
        update.bind_all(book_id, fiscal_year_id, start_date, end_date);
        update.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // Read back so that the periods follow the stored dates. An id the book does not have matches
    // nothing in the steps above and ends here as a 404.
    json year = get_fiscal_year(conn, book_id, fiscal_year_id);
    create_periods_for_fiscal_year(conn, year);
    return year;
}

json delete_fiscal_year(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                        std::string_view fiscal_year_id) {
    // Read first, as the row is gone later: the copy supplies the range for the activity check,
    // the audit entry's former state and the reply.
    const json year = get_fiscal_year(conn, book_id, fiscal_year_id);
    const std::string start = year_text(year, "start_date");
    const std::string end = year_text(year, "end_date");

    std::vector<ErrorDetail> details =
        activity_details(conn, book_id, std::pair{start, end}, "FISCAL_YEAR_IN_USE", "inside this fiscal year");
    if (!details.empty())
        throw ApiError::conflict_with_details(
            "FISCAL_YEAR_DELETE_CONFLICT",
            "Fiscal year cannot be deleted because related accounting activity already exists inside its date range.",
            std::move(details));

    // Periods refer to the year, so they go before its row; the count is kept for the reply.
    const std::int64_t deleted_period_count = delete_fiscal_year_periods(conn, book_id, fiscal_year_id);
    try {
        auto& remove = conn.cached("DELETE FROM fiscal_years WHERE book_id = ?1 AND id = ?2");
        remove.bind_all(book_id, fiscal_year_id);
        remove.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // A deletion has a former state and no new one, the reverse of the entry written on creation.
    write_audit(conn, std::string(book_id), "fiscal_year", fiscal_year_id, "delete", headers, year, std::nullopt);

    json result = json::object();
    result["book_id"] = std::string(book_id);
    result["deleted"] = true;
    result["deleted_period_count"] = deleted_period_count;
    result["end_date"] = end;
    result["id"] = year["id"];
    result["start_date"] = start;
    return result;
}

}  // namespace corvane
