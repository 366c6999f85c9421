// The purchase receipt routes: list, read one and create.
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_creation.h"
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_records.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

namespace purchase_receipt_routes {

const ResourceListSpec kPurchaseReceiptListSpec{
    "created_at",
    "created_at",
    {"created_at", "updated_at", "receipt_date", "purchase_receipt_number", "vendor_name", "status", "amount_total"},
    false};

}  // namespace purchase_receipt_routes

// GET /v1/books/{book_id}/purchase-receipts
HttpResponse list_purchase_receipts(Request& req) {
    const std::string& book_id = req.param("book_id");
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, maybe_paginated_resource_list_response(
                                       list_book_purchase_receipts(*conn, book_id), query,
                                       purchase_receipt_routes::kPurchaseReceiptListSpec));
}

// GET /v1/books/{book_id}/purchase-receipts/{receipt_target}
HttpResponse get_purchase_receipt_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("receipt_target");
    refuse_get_action_suffix(target, "purchase receipt", "receipt_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_purchase_receipt(*conn, book_id, target));
}

// POST /v1/books/{book_id}/purchase-receipts
HttpResponse create_purchase_receipt(Request& req) {
    const std::string& book_id = req.param("book_id");
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/purchase-receipts", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_purchase_receipt_in_tx(tx, book_id, tx.headers(),
                                                                                  request_payload(req)));
                                 });
}

}  // namespace corvane
