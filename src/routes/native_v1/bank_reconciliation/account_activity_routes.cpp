/*
 * Lists the journal lines on a book's statement accounts, one item per line rather than per entry.
 * The handler turns the query into SQL conditions with their values, hands them to the shared
 * pager together with the list spec, and each row comes back through the JSON builder. The
 * document label and the movement exist twice, in SQL for sorting and searching and in C++ for the
 * output, so a change to one has to be made in the other. The kept count repeats the account and
 * date narrowing, so a new condition has to reach it too.
 */
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "decimal/money.h"
#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/handlers.h"
#include "routes/native_v1/bank_reconciliation/account_activity_count.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matching.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "routes/native_v1/transfers/journal_resource_list.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "state/app_state.h"
#include "state/entry_list_order.h"
#include "text/unicode.h"
#include "routes/native_v1/lists/list_filter_fields.h"

namespace corvane {

using nlohmann::json;

namespace account_activity_routes {

using Kind = SqlResourceFieldKind;

// TRIM and NULLIF turn a blank text into NULL, which makes COALESCE go on to the next choice. A
// document number of spaces with entry number "JE-7" gives "JE-7"; with neither, the first eight
// characters of the entry id remain.
constexpr std::string_view kDocumentLabel =
    "COALESCE(NULLIF(TRIM(je.document_number), ''), NULLIF(TRIM(je.entry_no), ''), substr(je.id, 1, 8))";
// An amount of 25 on the credit side is +25 on a credit card account, where it raises the debt,
// and -25 on other statement accounts. The cast to REAL is approximate and serves ordering and
// matching; the amount shown is computed from exact decimals in line_movement.
constexpr std::string_view kMovement =
    "CASE WHEN a.statement_account_kind = 'credit_card_liability' "
    "THEN CAST(jl.credit_source AS REAL) - CAST(jl.debit_source AS REAL) "
    "ELSE CAST(jl.debit_source AS REAL) - CAST(jl.credit_source AS REAL) END";

// The lines of one entry share its creation time and id, so the line number is needed to tell rows
// apart. The joined text is the same as the item's "id". The expressions rely on the aliases je,
// jl and a, which the source below has to keep.
const SqlResourceListSpec kActivityListSpec{
    "je.created_at",
    "je.id || ':' || CAST(jl.line_no AS TEXT)",
    "posting_date",
    {
        {"posting_date", "je.posting_date", Kind::text, true},
        {"document_label", kDocumentLabel, Kind::text, true},
        {"account_label", kAccountLabelSql, Kind::text, true},
        {"source_type", "je.source_type", Kind::text, true},
        {"movement", kMovement, Kind::number, true},
        {"source_ref", "je.source_ref", Kind::text, true},
        {"created_at", "je.created_at", Kind::timestamp, true},
        {"description", "je.description", Kind::text, false},
    },
    {"je.posting_date", kDocumentLabel, kAccountLabelSql, "a.code", "a.name", "je.description", "je.source_type",
     "je.source_ref", kMovement},
    true,
};

constexpr std::string_view kActivityColumns =
    "je.id AS entry_id, je.entry_no, je.document_number, je.posting_date, je.description, je.source_type, "
    "je.source_ref, je.status, je.created_at, jl.line_no, jl.account_id, jl.debit_source, jl.credit_source, "
    "jl.debit_functional, jl.credit_functional, a.code AS account_code, a.name AS account_name, "
    "a.statement_account_kind";
// An entry with two statement-account lines yields two rows, one for each line. The account must
// belong to the entry's own book, otherwise the line drops out of the join.
constexpr std::string_view kActivitySource =
    "journal_entries je\nJOIN journal_lines jl ON jl.entry_id = je.id\n"
    "JOIN accounts a ON a.id = jl.account_id AND a.book_id = je.book_id";

// Handles one text only: it returns the trimmed text, or an empty string for both a missing and a
// blank value. The caller makes the choice by testing for empty and trying the next column.
std::string first_non_blank(const std::optional<std::string>& text) {
    return text ? std::string(trim_unicode_view(*text)) : std::string();
}

// The line's movement on the statement account from one pair of its amounts, in the
// account's own sign, at the places the ledger wrote them with (the book's scale).
std::string line_movement(const SqlRow& row, const std::string& debit_column, const std::string& credit_column) {
    const std::string debit_text = row.text(debit_column);
    const std::string credit_text = row.text(credit_column);
    const Decimal debit = decimal_from_text(debit_text, "bank_account_activity " + debit_column);
    const Decimal credit = decimal_from_text(credit_text, "bank_account_activity " + credit_column);
    const Decimal movement =
        row.text("statement_account_kind") == "credit_card_liability" ? credit - debit : debit - credit;
    // The more precise of the two texts sets the places: a debit of "100.00" and a credit of "0"
    // give "100.00" on a bank account, not "100".
    return money_text(movement, std::max(stored_amount_places(debit_text), stored_amount_places(credit_text)));
}

json bank_account_activity_to_json(const SqlRow& row) {
    const std::string movement = line_movement(row, "debit_source", "credit_source");
    // The functional amounts go through the same sign rule as the source amounts, so a credit card
    // line has both movements turned the same way.
    const std::string movement_functional = line_movement(row, "debit_functional", "credit_functional");
    const std::string entry_id = row.text("entry_id");
    // Read as an integer from the statement, so that the JSON holds a number and the id below gets
    // its plain digits.
    const std::int64_t line_no = row.statement().column_int64(row.index("line_no"));
    std::string document_label = first_non_blank(row.optional_text("document_number"));
    if (document_label.empty()) document_label = first_non_blank(row.optional_text("entry_no"));
    // An id shorter than eight characters is used whole, as substr stops at the end of the text.
    if (document_label.empty()) document_label = entry_id.substr(0, 8);
    const std::string code = row.text("account_code");
    const std::string name = row.text("account_name");
    json item = json::object();
    item["account_code"] = code;
    item["account_id"] = row.text("account_id");
    item["account_label"] = code_name_label(code, name);
    item["account_name"] = name;
    item["created_at"] = row.text("created_at");
    item["description"] = row.text("description");
    item["document_label"] = document_label;
    item["entry_id"] = entry_id;
    item["id"] = entry_id + ":" + std::to_string(line_no);
    item["line_no"] = line_no;
    item["movement"] = movement;
    item["movement_functional"] = movement_functional;
    item["posting_date"] = row.text("posting_date");
    item["source_ref"] = row.text("source_ref");
    item["source_type"] = row.text("source_type");
    item["status"] = row.text("status");
    return item;
}

}  // namespace account_activity_routes

// GET /v1/books/{book_id}/bank-account-activity
HttpResponse list_bank_account_activity(Request& req) {
    using namespace account_activity_routes;
    const std::string& book_id = req.param("book_id");
    const QueryFields fields(req.query, {"limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir",
                                         "account_id", "date_from", "date_to"});
    const CursorPageQuery query = read_cursor_page_fields(fields);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);

    // A reversed entry and its reversal both stand in the ledger: listing both, the window's
    // functional movements sum to the account's balance over it.
    std::vector<std::string> conditions = {"je.book_id = ?", "je.status IN ('posted', 'reversed')",
                                           "a.statement_account_kind != ?"};
    // The placeholders are positional, so the values must stand in the order of the conditions:
    // the book, then "none". The status condition has its values written in and takes none. Each
    // condition added below has to add its value at the same time.
    std::vector<SqlValue> parameters = {book_id, std::string("none")};
    // When no account comes back, the condition is left out and the lines of all the book's
    // statement accounts are listed.
    const std::optional<std::string> account_id = statement_account_query_filter(*conn, book_id, fields.text("account_id"));
    std::optional<std::string> date_from, date_to;
    // A blank date counts as not given, so an empty form field does not raise a date error.
    if (auto text = fields.text("date_from"); text && !trim_unicode_view(*text).empty())
        date_from = checked_date(trim_unicode_view(*text), "date_from");
    if (auto text = fields.text("date_to"); text && !trim_unicode_view(*text).empty())
        date_to = checked_date(trim_unicode_view(*text), "date_to");
    // Equal dates pass, and since both bounds are inclusive they select the entries posted on that
    // one day.
    if (date_from && date_to && *date_to < *date_from)
        throw validation_failed("date_to must be on or after date_from", "date_to");
    if (account_id) {
        conditions.emplace_back("jl.account_id = ?");
        parameters.emplace_back(*account_id);
    }
    if (date_from) {
        conditions.emplace_back("je.posting_date >= ?");
        parameters.emplace_back(*date_from);
    }
    if (date_to) {
        conditions.emplace_back("je.posting_date <= ?");
        parameters.emplace_back(*date_to);
    }
    SqlResourceListSource source{kActivityColumns, kActivitySource,
                                 [](const SqlRow& row) { return bank_account_activity_to_json(row); }};
    // The scope is captured by value, so the callback does not depend on the handler's local
    // variables. An empty result means the kept counts cannot answer and the lines have to be
    // counted.
    source.kept_count = [scope = AccountActivityScope{book_id, account_id, date_from, date_to}](
                            db::Connection& c, const std::string& snapshot) {
        return kept_account_activity_count(c, scope, snapshot);
    };
    // Posting dates of the writer's shape are their own sort keys: the page then walks the
    // entries' posting-date index and stops, instead of sorting every line of the account.
    try {
        // A single entry with a doubtful posting date in the book is enough to leave the shortcut
        // unset. The name has to be that of a field in the list spec.
        if (!book_has_entry_in(*conn, book_id, kEntryPostingDateUnsureIndex, kEntryPostingDateUnsure))
            source.bare_sort_field = "posting_date";
    } catch (const db::DbError& e) {
        // A database failure in this probe fails the request as an internal error instead of
        // falling back to the slower sort.
        throw internal_db(e);
    }
    return json_body_response(
        200, sql_paginated_resource_list_response(*conn, query, kActivityListSpec, source, conditions, parameters));
}

ListFilterFields bank_account_activity_list_filter_fields() {
    // The names come from the list spec itself, so a field added there shows up here without a
    // second list to maintain.
    return filter_field_names(account_activity_routes::kActivityListSpec);
}

}  // namespace corvane
