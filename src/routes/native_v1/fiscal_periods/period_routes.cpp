// The period routes: list, read one, and the softClose / close / reopen actions.
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/fiscal_periods/period_actions.h"
#include "routes/native_v1/fiscal_periods/period_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

namespace {

const ResourceListSpec kPeriodListSpec{
    "created_at", "start_date", {"start_date", "end_date", "period_no", "status", "closed_at", "created_at"}, false};

}  // namespace

// GET /v1/books/{book_id}/periods
HttpResponse list_periods(Request& req) {
    // The reference is into the request's own parameters, which outlive this call.
    const std::string& book_id = req.param("book_id");
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // Scope is tested before the book, so a caller without it gets the same refusal for existing
    // and missing books.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // All periods of the book are loaded in start_date order, and the page is cut from that list
    // in memory.
    return json_body_response(
        200, maybe_paginated_resource_list_response(load_book_periods(*conn, book_id), query, kPeriodListSpec));
}

// GET /v1/books/{book_id}/periods/{period_target}
HttpResponse get_period_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("period_target");
    // A colon suffix names an action, which only POST serves.
    if (target.find(':') != std::string::npos)
        throw validation_failed("GET period route does not accept action suffix", "period_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The lookup is by id and book together, so a period belonging to another book answers
    // PERIOD_NOT_FOUND.
    return json_body_response(200, get_period(*conn, book_id, target));
}

// POST /v1/books/{book_id}/periods/{period_id}:softClose | :close | :reopen
HttpResponse update_period(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("period_target");
    // Split before the write frame is entered, so a target without a known suffix is refused
    // without starting a write.
    const PeriodTarget period = split_period_target(target);
    // The operation string keeps the whole target, suffix included. Closing and reopening period
    // "p1" thus run under different names, ending in "p1:close" and "p1:reopen", and one is not
    // taken for a repeat of the other.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/periods/" + target, Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
        // No book check of its own: a missing book answers PERIOD_NOT_FOUND.
        tx.ensure_caller();
        // The write needs admin scope, set in the call above, and the returned period is the state
        // after the change, read in the same transaction.
        return Ok(apply_period_action(tx, tx.headers(), book_id, period, request_payload(req)));
    });
}

}  // namespace corvane
