// The account routes: list, create, read, change, deactivate and reactivate.
#include "routes/native_v1/chart_of_accounts/account_routes.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/lists/record_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

using nlohmann::json;

namespace {

const ResourceListSpec kAccountListSpec{
    "created_at", "code", {"code", "name", "type", "report_category", "status", "created_at", "updated_at"}, false};

// Both suffixes are 11 characters long, and update_or_deactivate_account relies on that: it cuts
// either one off by the length of this one. A suffix of another length would need its own cut
// there.
constexpr std::string_view kDeactivateSuffix = ":deactivate";
constexpr std::string_view kReactivateSuffix = ":reactivate";

// Every account of the book (only the active ones for the banking view) with its two
// statement-line counts, in code order.
std::vector<AccountRecord> load_book_accounts(db::Connection& conn, std::string_view book_id, bool active_only) {
    // The left join keeps accounts that have no statement lines, and COALESCE turns their missing
    // counts into 0. With ?2 = 0 the status test is switched off, so inactive accounts come too.
    std::vector<AccountRecord> accounts;
    try {
        auto statement = conn.prepare(R"(
            SELECT a.*,
                   COALESCE(s.statement_line_count, 0) AS statement_line_count,
                   COALESCE(s.unmatched_statement_line_count, 0) AS unmatched_statement_line_count
            FROM accounts a
            LEFT JOIN (
                SELECT account_id, COUNT(*) AS statement_line_count,
                       SUM(CASE WHEN status = 'unmatched' THEN 1 ELSE 0 END) AS unmatched_statement_line_count
                FROM bank_statement_lines
                WHERE book_id = ?1
                GROUP BY account_id
            ) s ON s.account_id = a.id
            WHERE a.book_id = ?1 AND (?2 = 0 OR a.status = 'active')
            ORDER BY a.code ASC)");
        statement.bind_all(book_id, active_only ? 1 : 0);
        // The reader finds its columns by name from the prepared statement, so it is built once,
        // before the first step, and then serves every row.
        const AccountRowReader reader(statement);
        // Sized first: growing a vector of ten thousand records moves every string each time.
        auto& count = conn.cached("SELECT COUNT(*) FROM accounts WHERE book_id = ?1");
        count.bind(1, book_id);
        // The count takes in inactive accounts as well, so for the banking view it may reserve
        // more than is filled, which costs memory but changes no result. The clamp to 0 keeps a
        // negative number from turning into a huge size_t.
        if (count.step()) accounts.reserve(static_cast<size_t>(std::max<std::int64_t>(count.column_int64(0), 0)));
        count.reset();
        while (statement.step()) reader.read_record(statement, accounts.emplace_back());
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return accounts;
}

}  // namespace

// The view is only picked up as text here. is_banking_view judges it later, so an unknown view is
// reported after the scope and book checks, while a malformed query is refused before them.
AccountListQuery read_account_list_query(std::string_view raw_query) {
    QueryFields fields(raw_query,
                       {"limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir", "view"});
    AccountListQuery query;
    query.page = read_cursor_page_fields(fields);
    query.view = fields.text("view");
    return query;
}

bool is_banking_view(const std::optional<std::string>& view) {
    if (!view) return false;
    // Only the surrounding white space is forgiven: " banking " selects the banking view,
    // "Banking" is refused with a validation error.
    std::string_view text = trim_white_space(*view);
    if (text.empty() || text == "all") return false;
    if (text == "banking") return true;
    throw validation_failed("view must be all or banking", "view");
}

// GET /v1/books/{book_id}/accounts
HttpResponse list_accounts(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The query is parsed before a connection is taken from the pool, so a request refused for its
    // query never holds one.
    const AccountListQuery query = read_account_list_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    const bool banking = is_banking_view(query.view);

    // The whole chart is shaped per request, but as plain records: only the page's
    // items become JSON.
    std::vector<AccountRecord> accounts = load_book_accounts(*conn, book_id, banking);
    // The SQL has already dropped inactive accounts. The statement kind is filtered here instead,
    // because the record carries the kind as the rules accept it today, which may differ from the
    // stored column. Filtering comes before the balances so that only the accounts left are given
    // one.
    if (banking) {
        std::erase_if(accounts, [](const AccountRecord& account) { return account.statement_account_kind == "none"; });
        attach_account_current_balances(*conn, book_id, accounts);
    }
    return json_body_response(
        200, maybe_paginated_resource_list_response(RecordListSource(accounts, account_record_fields()), query.page,
                                                    kAccountListSpec));
}

// POST /v1/books/{book_id}/accounts
HttpResponse create_account(Request& req) {
    const std::string& book_id = req.param("book_id");
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/accounts", Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
                                     // create_account_from_payload does not check the book itself,
                                     // so a missing book has to be refused here, before any
                                     // account work starts.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_account_from_payload(tx, book_id, tx.headers(),
                                                                                request_payload(req)));
                                 });
}

// GET /v1/books/{book_id}/accounts/{account_target}
HttpResponse get_account_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("account_target");
    // A colon anywhere in the target is refused before a connection is taken, so "a1:deactivate"
    // gives a validation error and not an account that is not found.
    if (target.find(':') != std::string::npos)
        throw validation_failed("GET account route does not accept action suffix", "account_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_account(*conn, book_id, target));
}

// PATCH /v1/books/{book_id}/accounts/{account_target}
HttpResponse patch_account(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("account_target");
    // The same colon test as in get_account_detail, made before the write frame is entered, so a
    // refused target never reaches the write callback.
    if (target.find(':') != std::string::npos)
        throw ApiError::bad_request("VALIDATION_FAILED", "PATCH account route does not accept action suffix");
    // No book check of its own: a missing book is an account that is not found.
    return idempotent_json_write(req, "PATCH /v1/books/" + book_id + "/accounts/" + target, Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
                                     tx.ensure_caller();
                                     return Ok(patch_account_metadata(tx, book_id, target, tx.headers(),
                                                                      request_payload(req)));
                                 });
}

// POST /v1/books/{book_id}/accounts/{account_target}, the target ending in ":deactivate"
// or ":reactivate". The body only enters the request hash.
HttpResponse update_or_deactivate_account(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("account_target");
    bool reactivate;
    // The suffix alone picks the action. A target without either suffix is refused before the
    // write frame is entered, and what stands before the suffix is checked only by the account
    // lookup in set_account_status.
    if (target.ends_with(kDeactivateSuffix)) {
        reactivate = false;
    } else if (target.ends_with(kReactivateSuffix)) {
        reactivate = true;
    } else {
        throw ApiError::bad_request("VALIDATION_FAILED",
                                    "POST on account route requires :deactivate or :reactivate suffix");
    }
    // For "a1:reactivate", 13 characters less 11 leaves "a1". The subtraction cannot wrap, since
    // one of the two suffixes has matched by now.
    const std::string account_id = target.substr(0, target.size() - kDeactivateSuffix.size());
    // The operation string keeps the whole target with its suffix, so deactivating and
    // reactivating one account are named as two different operations.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/accounts/" + target, Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
                                     tx.ensure_caller();
                                     return Ok(set_account_status(tx, book_id, account_id, tx.headers(), reactivate));
                                 });
}

}  // namespace corvane
