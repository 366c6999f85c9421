// The opening-balance routes: post one, list them, read one.
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/fiscal_periods/opening_balances.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

namespace {

const ResourceListSpec kOpeningBalanceList{
    "created_at",
    "posting_date",
    {"posting_date", "document_number", "entry_no", "status", "source_ref", "created_at"},
    false,
};

}  // namespace

// POST /v1/books/{book_id}/opening-balances
HttpResponse create_opening_balance(Request& req) {
    // The callback below captures this string by reference and uses it for both the book check and
    // the posting.
    const std::string book_id = req.param("book_id");
    // The operation string carries the actual book id, not the route pattern, so the same request
    // sent to two books runs under two different names.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/opening-balances", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     // The book check, the caller check and the posting all use
                                     // the same transaction, and a missing book is reported before
                                     // the body is turned into an entry.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_opening_balance_entry(tx, book_id, request_payload(req),
                                                                                 tx.headers()));
                                 });
}

// GET /v1/books/{book_id}/opening-balances
HttpResponse list_opening_balances(Request& req) {
    const std::string& book_id = req.param("book_id");
    // Paging parameters are read before a connection is taken from the pool, so none is held while
    // they are parsed.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // Scope comes before the book lookup, so a caller without read scope is turned away before
    // learning whether the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // Loads all the matching entries of the book; paging is applied afterwards to this in-memory
    // list, so the cost grows with the number of entries and not with the page size.
    auto entries = list_entries_for_source_type_all(*conn, book_id, kOpeningBalanceSourceType);
    return json_body_response(200, maybe_paginated_resource_list_response(std::move(entries), query, kOpeningBalanceList));
}

// GET /v1/books/{book_id}/opening-balances/{opening_balance_target}
HttpResponse get_opening_balance_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("opening_balance_target");
    // A colon anywhere in the target is refused, not just a known suffix: "abc:close" and
    // "abc:xyz" both fail here, before any connection is taken.
    if (target.find(':') != std::string::npos)
        throw validation_failed("GET opening balance route does not accept action suffix", "opening_balance_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The source type is part of the lookup, next to book and id, and the code and message given
    // here are the answer when no entry is found.
    return json_body_response(200, get_source_typed_entry_from_conn(*conn, book_id, target, kOpeningBalanceSourceType,
                                                                    "OPENING_BALANCE_NOT_FOUND",
                                                                    "opening balance not found"));
}

}  // namespace corvane
