// The tax code routes: list, read, create and change.
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "routes/native_v1/tax_engine/tax_code_writes.h"
#include "routes/native_v1/tax_engine/tax_codes.h"
#include "state/app_state.h"

namespace corvane {

namespace {

const ResourceListSpec kTaxCodeListSpec{
    "created_at", "code", {"code", "name", "rate", "direction", "status", "created_at", "updated_at"}, false};

}  // namespace

// GET /v1/books/{book_id}/tax-codes
HttpResponse list_tax_codes(Request& req) {
    const std::string& book_id = req.param("book_id");
    // Paging parameters are read before a connection is taken from the pool, so a request rejected
    // for them never holds one.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // The scope comes before the book check, so a caller without read access does not learn
    // whether the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // All tax codes of the book are loaded first; sorting out a page happens on that list, not in
    // SQL.
    return json_body_response(
        200, maybe_paginated_resource_list_response(load_book_tax_codes(*conn, book_id), query, kTaxCodeListSpec));
}

// GET /v1/books/{book_id}/tax-codes/{tax_code_id}
HttpResponse get_tax_code_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& tax_code_id = req.param("tax_code_id");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_tax_code(*conn, book_id, tax_code_id));
}

// POST /v1/books/{book_id}/tax-codes
HttpResponse create_tax_code(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The operation text carries the actual book id, so the same request body sent to two books
    // belongs to two different operations.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/tax-codes", Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
                                     // Everything in here goes through the connection handed in,
                                     // so the checks, the insert and the audit record share it.
                                     // The payload is asked for after both checks have passed.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_tax_code_from_payload(tx, book_id, tx.headers(),
                                                                                 request_payload(req)));
                                 });
}

// PATCH /v1/books/{book_id}/tax-codes/{tax_code_id}
HttpResponse patch_tax_code(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& tax_code_id = req.param("tax_code_id");
    // Unlike the create route, the text also names the tax code, which keeps changes to two codes
    // of one book apart.
    return idempotent_json_write(req, "PATCH /v1/books/" + book_id + "/tax-codes/" + tax_code_id, Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Ok(patch_tax_code_from_payload(tx, book_id, tax_code_id, tx.headers(),
                                                                           request_payload(req)));
                                 });
}

}  // namespace corvane
