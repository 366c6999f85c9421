// The invoice routes: list, read one, create, and the seven actions of one invoice.
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/posted_documents/document_action_route.h"
#include "routes/native_v1/posted_documents/document_list_source.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "routes/native_v1/sales_invoices/invoice_records.h"
#include "routes/native_v1/sales_invoices/invoice_service.h"
#include "state/app_state.h"

namespace corvane {

using nlohmann::json;

namespace invoice_routes {

const ResourceListSpec kInvoiceListSpec{
    "created_at",
    "created_at",
    {"created_at", "updated_at", "issue_date", "due_date", "invoice_number", "customer_name", "status",
     "amount_total", "amount_due"},
    false};

// The members the row itself answers; every other member comes from the enrichments.
constexpr std::string_view kInvoiceRowMembers[] = {
    "id",          "book_id",        "customer_id", "journal_entry_id", "customer_code", "customer_name",
    "invoice_number", "issue_date",  "due_date",    "currency",         "amount_total",  "amount_due",
    "status",      "description",    "created_at",  "updated_at"};

std::vector<json> read_book_invoice_rows(db::Connection& conn, std::string_view book_id) {
    static const std::string sql = "SELECT " + std::string(kInvoiceColumns) +
                                   " FROM invoices i JOIN customers c ON c.id = i.customer_id WHERE i.book_id = ?1";
    return read_json_rows(conn, sql, invoice_to_json, book_id);
}

}  // namespace invoice_routes

// GET /v1/books/{book_id}/invoices
HttpResponse list_invoices(Request& req) {
    const std::string& book_id = req.param("book_id");
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    const EnrichedDocumentListSource source(*conn, book_id, invoice_routes::read_book_invoice_rows(*conn, book_id),
                                            invoice_routes::kInvoiceRowMembers, &enrich_invoices);
    return json_body_response(200, maybe_paginated_resource_list_response(source, query,
                                                                          invoice_routes::kInvoiceListSpec));
}

// GET /v1/books/{book_id}/invoices/{invoice_target}
HttpResponse get_invoice_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("invoice_target");
    refuse_get_action_suffix(target, "invoice", "invoice_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_invoice(*conn, book_id, target));
}

// POST /v1/books/{book_id}/invoices
HttpResponse create_invoice(Request& req) {
    return create_posted_document_route(req, invoice_document_kind(), "invoices");
}

// POST /v1/books/{book_id}/invoices/{invoice_id}:{action}
HttpResponse mutate_invoice(Request& req) {
    return dispatch_posted_document_action(req, invoice_document_kind(), "invoice_target",
                                           "/v1/books/" + req.param("book_id") + "/invoices");
}

}  // namespace corvane
