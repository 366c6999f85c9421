/*
 * Starts, reads and lists a book's bank reconciliation runs. Creation is an idempotent write under
 * admin scope that leaves the work to create_reconciliation_run, while the two reads take a pooled
 * connection and ask for read scope only. The list joins each run to its account for the code and
 * name, and passes the rows through reconciliation_to_json. The spec that drives its sorting and
 * searching also supplies the filter field names.
 */
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/handlers.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/bank_reconciliation/reconciliation_runs.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matching.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "text/unicode.h"
#include "routes/native_v1/lists/list_filter_fields.h"

namespace corvane {

using nlohmann::json;

namespace reconciliation_routes {

using Kind = SqlResourceFieldKind;

// The balance, difference and counts are columns of the run, so the list sorts by the figures
// stored with it and does not compute them from the ledger. The run's id is enough to separate
// equal sort values, as each row is one run. The expressions need the aliases r and a of the
// source in the list handler.
const SqlResourceListSpec kReconciliationListSpec{
    "r.created_at",
    "r.id",
    "statement_date",
    {
        {"statement_date", "r.statement_date", Kind::text, true},
        {"account_label", kAccountLabelSql, Kind::text, true},
        {"status", "r.status", Kind::text, true},
        {"ledger_balance", "r.ledger_balance", Kind::number, true},
        {"difference", "r.difference", Kind::number, true},
        {"unmatched_count", "r.unmatched_count", Kind::number, true},
        {"matched_count", "r.matched_count", Kind::number, false},
        {"reviewed_exception_count", "r.reviewed_exception_count", Kind::number, false},
        {"created_at", "r.created_at", Kind::timestamp, true},
        {"note", "r.note", Kind::text, false},
    },
    {"r.statement_date", kAccountLabelSql, "a.code", "a.name", "r.status", "r.ledger_balance", "r.difference",
     "r.unmatched_count", "r.note"},
    true,
};

}  // namespace reconciliation_routes

// POST /v1/books/{book_id}/reconciliations
HttpResponse create_reconciliation(Request& req) {
    const std::string& book_id = req.param("book_id");
    // Creating a run asks for admin scope, more than the read scope of the other two handlers. The
    // book id in the operation name keeps requests to different books apart.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/reconciliations", Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
                                     // The book comes before the scope on this route.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_reconciliation_run(tx, book_id, tx.headers(),
                                                                              request_payload(req)));
                                 });
}

// GET /v1/books/{book_id}/reconciliations/{run_id}
HttpResponse get_reconciliation(Request& req) {
    const std::string& book_id = req.param("book_id");
    db::PooledConnection conn = req.app().connection();
    // The reads check the scope before the book, the opposite of the create handler, so a caller
    // without read scope learns nothing about whether the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_reconciliation_from_conn(*conn, book_id, req.param("run_id")));
}

// GET /v1/books/{book_id}/reconciliations
HttpResponse list_reconciliations(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The account is the only narrowing with a parameter of its own; statement_date is reachable
    // as a field of the list spec.
    const QueryFields fields(req.query,
                             {"limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir", "account_id"});
    const CursorPageQuery query = read_cursor_page_fields(fields);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    std::vector<std::string> conditions = {"r.book_id = ?"};
    std::vector<SqlValue> parameters = {book_id};
    // The id the helper returns is what gets bound, not the raw query text. The condition and its
    // value are added together because the placeholder is matched by position.
    if (auto account_id = statement_account_query_filter(*conn, book_id, fields.text("account_id"))) {
        conditions.emplace_back("r.account_id = ?");
        parameters.emplace_back(*account_id);
    }
    // The account columns are renamed so that they cannot clash with columns of the run. The inner
    // join leaves out a run whose account row does not exist. No kept count is set here, unlike in
    // the activity list.
    const SqlResourceListSource source{"r.*,\n  a.code AS account_code,\n  a.name AS account_name",
                                       "bank_reconciliations r\nJOIN accounts a ON a.id = r.account_id",
                                       [](const SqlRow& row) { return reconciliation_to_json(row); }};
    return json_body_response(200, sql_paginated_resource_list_response(
                                       *conn, query, reconciliation_routes::kReconciliationListSpec, source,
                                       conditions, parameters));
}

ListFilterFields reconciliation_list_filter_fields() {
    // Taken from the same spec the list uses, so the advertised filter fields follow any change
    // made there.
    return filter_field_names(reconciliation_routes::kReconciliationListSpec);
}

}  // namespace corvane
