// The bill routes: list, read one, create, and the seven actions of one bill.
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_records.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_service.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/posted_documents/document_action_route.h"
#include "routes/native_v1/posted_documents/document_list_source.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

using nlohmann::json;

namespace bill_routes {

const ResourceListSpec kBillListSpec{
    "created_at",
    "created_at",
    {"created_at", "updated_at", "issue_date", "due_date", "bill_number", "vendor_name", "status", "amount_total",
     "amount_due"},
    false};

// The members the row itself answers; every other member comes from the enrichments.
constexpr std::string_view kBillRowMembers[] = {
    "id",         "book_id",  "vendor_id", "journal_entry_id", "vendor_code", "vendor_name", "bill_number",
    "issue_date", "due_date", "currency",  "amount_total",     "amount_due",  "status",      "description",
    "created_at", "updated_at", "purchase_receipt_ids"};

}  // namespace bill_routes

// GET /v1/books/{book_id}/bills
HttpResponse list_bills(Request& req) {
    const std::string& book_id = req.param("book_id");
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    const EnrichedDocumentListSource source(*conn, book_id, read_book_bill_rows(*conn, book_id),
                                            bill_routes::kBillRowMembers, &enrich_bills);
    return json_body_response(200,
                              maybe_paginated_resource_list_response(source, query, bill_routes::kBillListSpec));
}

// GET /v1/books/{book_id}/bills/{bill_target}
HttpResponse get_bill_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("bill_target");
    refuse_get_action_suffix(target, "bill", "bill_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_bill(*conn, book_id, target));
}

// POST /v1/books/{book_id}/bills
HttpResponse create_bill(Request& req) {
    return create_posted_document_route(req, bill_document_kind(), "bills");
}

// POST /v1/books/{book_id}/bills/{bill_id}:{action}
HttpResponse mutate_bill(Request& req) {
    return dispatch_posted_document_action(req, bill_document_kind(), "bill_target",
                                           "/v1/books/" + req.param("book_id") + "/bills");
}

}  // namespace corvane
