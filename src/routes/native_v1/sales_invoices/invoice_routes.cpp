// The invoice routes: list, read one, create, and the seven actions of one invoice.
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/posted_documents/document_action_route.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "routes/native_v1/sales_invoices/invoice_list.h"
#include "routes/native_v1/sales_invoices/invoice_records.h"
#include "routes/native_v1/sales_invoices/invoice_service.h"
#include "state/app_state.h"
#include "state/trust_arrival.h"

namespace corvane {

using nlohmann::json;

// GET /v1/books/{book_id}/invoices
HttpResponse list_invoices(Request& req) {
    const std::string& book_id = req.param("book_id");
    // Parsed before a connection is taken, so a query refused here does not occupy one from the
    // pool.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // The scope check comes before the book check, so a caller refused for its token is not told
    // whether the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // One read snapshot for the page and its invoices' completion.
    TrustSnapshot snapshot(*conn);
    json page = list_invoice_page(*conn, book_id, query);
    // Ends the snapshot once the page is complete; rows and enrichments have all been read by
    // then, and building the response needs no database.
    snapshot.commit();
    return json_body_response(200, std::move(page));
}

// GET /v1/books/{book_id}/invoices/{invoice_target}
HttpResponse get_invoice_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("invoice_target");
    // A read takes a bare invoice id. A target carrying an action suffix is refused here, before
    // it could be looked up as an id and answered as not found.
    refuse_get_action_suffix(target, "invoice", "invoice_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_invoice(*conn, book_id, target));
}

// POST /v1/books/{book_id}/invoices
HttpResponse create_invoice(Request& req) {
    // No check is made here: the shared route receives the request and the invoice descriptor and
    // does the rest.
    return create_posted_document_route(req, invoice_document_kind(), "invoices");
}

// POST /v1/books/{book_id}/invoices/{invoice_id}:{action}
HttpResponse mutate_invoice(Request& req) {
    // The "invoice_target" parameter holds id and action together, so it is passed by name for the
    // shared dispatcher to take apart. The last argument is the collection path with the book
    // filled in: for book "b1" it is "/v1/books/b1/invoices".
    return dispatch_posted_document_action(req, invoice_document_kind(), "invoice_target",
                                           "/v1/books/" + req.param("book_id") + "/invoices");
}

}  // namespace corvane
