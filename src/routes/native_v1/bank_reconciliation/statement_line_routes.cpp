/*
 * Serves the HTTP routes of statement lines: a filtered and paged list, a single read, a create,
 * and actions named by a suffix on the line id. The reads take a pooled connection and check scope
 * and book themselves. The writes run in a callback that receives a transaction, checks the book
 * and the caller, and then hands over to the functions that do the work. Tables drive the list's
 * fields and the mapping from suffix to action and scope. The SQL pieces share the aliases l for
 * the line and a for its account, so columns, source, conditions and list spec must agree on them.
 */
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/handlers.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matching.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/bank_reconciliation/statement_line_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_transactions.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/list_row_counts.h"
#include "text/unicode.h"
#include "routes/native_v1/lists/list_filter_fields.h"

namespace corvane {

using nlohmann::json;

namespace statement_line_routes {

using Kind = SqlResourceFieldKind;

// The field expressions use the aliases of kBankLineSource. account_label is not a stored column:
// kAccountLabelSql builds it inside the query, and it has to follow the same format as
// code_name_label, or the query would work on another text than the one shown.
const SqlResourceListSpec kBankLineListSpec{
    "l.created_at",
    "l.id",
    "created_at",
    {
        {"created_at", "l.created_at", Kind::timestamp, true},
        {"updated_at", "l.updated_at", Kind::timestamp, true},
        {"statement_date", "l.statement_date", Kind::text, true},
        {"account_label", kAccountLabelSql, Kind::text, true},
        {"account_id", "l.account_id", Kind::text, false},
        {"account_code", "a.code", Kind::text, true},
        {"account_name", "a.name", Kind::text, true},
        {"description", "l.description", Kind::text, true},
        {"source", "l.source", Kind::text, true},
        {"reference", "l.reference", Kind::text, true},
        {"status", "l.status", Kind::text, true},
        {"amount", "l.amount", Kind::number, true},
        {"exception_kind", "l.exception_kind", Kind::text, false},
    },
    {"l.statement_date", kAccountLabelSql, "a.code", "a.name", "l.description", "l.source", "l.reference", "l.status",
     "l.amount", "l.exception_kind"},
    false,
};

// l.* also brings the stored matched_entry_id, which the batch hydration needs for lines without
// links. The two aliases must keep these names, because bank_line_to_json picks columns by name.
constexpr std::string_view kBankLineColumns = "l.*,\n  a.code AS account_code,\n  a.name AS account_name";
constexpr std::string_view kBankLineSource = "bank_statement_lines l\nJOIN accounts a ON a.id = l.account_id";

// The values travel as plain ints through the suffix table and are cast back in mutate_bank_line.
enum class LineAction {
    match,
    review_exception,
    create_entry,
    create_receipt,
    create_payment,
    create_processor_settlement,
    ignore,
    unmatch,
    unignore,
    unreview,
};

// The four create actions ask for Scope::post, the others for Scope::draft_write. A new action
// needs a row here and a case in mutate_bank_line, or in review_of if it is a review; without
// either it would be carried out as an ignore.
constexpr ActionSuffix kLineActionSuffixes[] = {
    {":match", static_cast<int>(LineAction::match), Scope::draft_write},
    {":review-exception", static_cast<int>(LineAction::review_exception), Scope::draft_write},
    {":create-entry", static_cast<int>(LineAction::create_entry), Scope::post},
    {":create-receipt", static_cast<int>(LineAction::create_receipt), Scope::post},
    {":create-payment", static_cast<int>(LineAction::create_payment), Scope::post},
    {":create-processor-settlement", static_cast<int>(LineAction::create_processor_settlement), Scope::post},
    {":ignore", static_cast<int>(LineAction::ignore), Scope::draft_write},
    {":unmatch", static_cast<int>(LineAction::unmatch), Scope::draft_write},
    {":unignore", static_cast<int>(LineAction::unignore), Scope::draft_write},
    {":unreview", static_cast<int>(LineAction::unreview), Scope::draft_write},
};

// The list of suffixes in the text is written by hand, so it has to be changed along with
// kLineActionSuffixes.
constexpr ActionRoute kLineActionRoute{
    "bank line",
    "line_target",
    ":match, :review-exception, :create-entry, :create-receipt, :create-payment, :create-processor-settlement, "
    ":ignore, :unmatch, :unignore, or :unreview",
    kLineActionSuffixes,
    "BANK_LINE_ACTION_NOT_FOUND",
    "bank statement line action not found",
};


// Meant for the four create actions. create_entry has no test of its own and is covered by the
// last return, as any other action would be.
BankLineTransaction transaction_of(LineAction action) {
    if (action == LineAction::create_receipt) return BankLineTransaction::receipt;
    if (action == LineAction::create_payment) return BankLineTransaction::payment;
    if (action == LineAction::create_processor_settlement) return BankLineTransaction::processor_settlement;
    return BankLineTransaction::entry;
}

// ignore has no case of its own and is reached through the default, so the caller must first have
// dealt with match and the create actions.
BankLineReview review_of(LineAction action) {
    switch (action) {
        case LineAction::review_exception:
            return BankLineReview::review_exception;
        case LineAction::unmatch:
            return BankLineReview::unmatch;
        case LineAction::unignore:
            return BankLineReview::unignore;
        case LineAction::unreview:
            return BankLineReview::unreview;
        default:
            break;
    }
    return BankLineReview::ignore;
}

}  // namespace statement_line_routes

// GET /v1/books/{book_id}/bank-lines
HttpResponse list_bank_lines(Request& req) {
    using namespace statement_line_routes;
    const std::string& book_id = req.param("book_id");
    const QueryFields fields(req.query, {"limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir",
                                         "status", "account_id"});
    const CursorPageQuery query = read_cursor_page_fields(fields);
    db::PooledConnection conn = req.app().connection();
    // Scope is checked before the book, so a caller without read scope gets the scope error
    // whether or not the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);

    // Conditions and parameters grow in step, since each "?" takes the value at the same position.
    // With both filters given, the order is book, status, account. Status and account are bound as
    // values rather than written into the SQL.
    std::vector<std::string> conditions = {"l.book_id = ?"};
    std::vector<SqlValue> parameters = {book_id};
    if (const std::optional<std::string> status = folded_choice(fields.text("status"))) {
        if (*status != "matched" && *status != "ignored" && *status != "reviewed_exception" && *status != "unmatched")
            throw validation_failed("status must be unmatched, matched, ignored, or reviewed_exception", "status");
        conditions.emplace_back("l.status = ?");
        parameters.emplace_back(*status);
    }
    // The id returned is already trimmed and known to be a statement account of this book; without
    // a filter no condition is added.
    if (auto account_id = statement_account_query_filter(*conn, book_id, fields.text("account_id"))) {
        conditions.emplace_back("l.account_id = ?");
        parameters.emplace_back(*account_id);
    }

    SqlResourceListSource source{kBankLineColumns, kBankLineSource, {}};
    std::vector<json> lines;
    // The kept count holds every line of the book: it serves only the unfiltered list.
    if (conditions.size() == 1) source.kept_count = kept_row_count_of("bank_statement_lines", book_id);
    // The callback builds each line with default view fields while the page is being read. The
    // match view waits until the page is complete.
    SqlKeysetPage page = read_sql_resource_page(*conn, query, kBankLineListSpec, source, conditions, parameters,
                                                [&](const SqlRow& row) { lines.push_back(bank_line_to_json(row.statement())); });
    // Running after the page is cut means that links are looked up only for the lines being
    // returned.
    hydrate_bank_line_resolutions_batch(*conn, book_id, lines);
    return json_body_response(200, finalize_keyset_page(std::move(lines), page.positions, page.state, page.total));
}

// GET /v1/books/{book_id}/bank-lines/{line_target}
HttpResponse get_bank_line(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("line_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The read route takes no action suffix.
    if (target.find(':') != std::string::npos)
        throw ApiError::not_found("BANK_LINE_NOT_FOUND", "bank statement line not found");
    // The lookup is bound to the book as well as the id, so a line of another book is answered as
    // not found.
    return json_body_response(200, get_bank_line_from_conn(*conn, book_id, target));
}

// POST /v1/books/{book_id}/bank-lines
HttpResponse create_bank_line(Request& req) {
    const std::string& book_id = req.param("book_id");
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/bank-lines", Scope::draft_write,
                                 [&](Tx& tx) -> WriteResult {
                                     // These two checks run before the payload is handed on, so
                                     // their errors come ahead of those for single fields.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_bank_line_record(tx, book_id, tx.headers(),
                                                                            request_payload(req)));
                                 });
}

// POST /v1/books/{book_id}/bank-lines/{line_id}:{action}
HttpResponse mutate_bank_line(Request& req) {
    using namespace statement_line_routes;
    const std::string book_id = req.param("book_id");
    return dispatch_action_route(
        req, kLineActionRoute, "/v1/books/" + book_id + "/bank-lines",
        [&](Tx& tx, int action, const std::string& line_id, const json& payload) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            // The int is the one stored in kLineActionSuffixes, so the cast gives back the same
            // LineAction.
            const LineAction chosen = static_cast<LineAction>(action);
            // Three groups share this route. match has its own function, the four create actions
            // are told apart by transaction_of, and the five review actions leave through the
            // default and are told apart by review_of.
            switch (chosen) {
                case LineAction::match:
                    return Ok(match_bank_line_from_payload(tx, book_id, line_id, tx.headers(), payload));
                case LineAction::create_entry:
                case LineAction::create_receipt:
                case LineAction::create_payment:
                case LineAction::create_processor_settlement:
                    return Ok(create_bank_line_transaction(tx, book_id, line_id, transaction_of(chosen), tx.headers(),
                                                           payload));
                default:
                    break;
            }
            return Ok(review_bank_line(tx, book_id, line_id, review_of(chosen), tx.headers(), payload));
        });
}

// Taking the names from the list's own spec keeps them in step with the fields the list declares.
ListFilterFields bank_line_list_filter_fields() { return filter_field_names(statement_line_routes::kBankLineListSpec); }

}  // namespace corvane
