// The refund routes of both sides: list, read one, create, and the five actions of one
// refund. Each handler is its side's descriptor over one shared handler.
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/posted_documents/document_action_route.h"
#include "routes/native_v1/posted_documents/document_creation.h"
#include "routes/native_v1/refunds/refund_list.h"
#include "routes/native_v1/refunds/refund_records.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/trust_arrival.h"

namespace corvane {

namespace refund_routes {

// GET /v1/books/{book_id}/{collection}
HttpResponse list_refunds(Request& req, const RefundSide& side) {
    // The query is parsed before a connection is taken from the pool, so a malformed one does not
    // occupy a connection. The scope is checked before the book, so a caller without read scope
    // gets the scope error whether or not the book exists.
    const std::string& book_id = req.param("book_id");
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // One read snapshot for the page and its refunds' completion.
    TrustSnapshot snapshot(*conn);
    // The page and its completion take several statements; inside the snapshot a write committed
    // between them cannot mix old and new values.
    nlohmann::json page = list_refund_page(*conn, side, book_id, query);
    snapshot.commit();
    return json_body_response(200, std::move(page));
}

// GET /v1/books/{book_id}/{collection}/{target}
HttpResponse get_refund_detail(Request& req, const RefundSide& side) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param(side.target_param);
    // The same path segment carries {id}:{action} on a POST, so the target is checked for an
    // action suffix before it is used as an id.
    refuse_get_action_suffix(target, side.document->word, side.target_param);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_refund(*conn, side, book_id, target));
}

// POST /v1/books/{book_id}/{collection}
HttpResponse create_refund_route(Request& req, const RefundSide& side) {
    // Creation runs in the shared posted-document route; the side supplies only its document kind
    // and collection.
    return create_posted_document_route(req, *side.document, side.collection);
}

// The last argument is the collection's path for this book: book b1 on the customer side gives
// /v1/books/b1/customer-refunds.
HttpResponse dispatch_refund_action(Request& req, const RefundSide& side) {
    return dispatch_posted_document_action(req, *side.document, side.target_param,
                                           "/v1/books/" + req.param("book_id") + "/" + std::string(side.collection));
}

}  // namespace refund_routes

// These handlers must pass the accessor's own object and not a copy, since the record code tells
// the sides apart by address.
HttpResponse list_customer_refunds(Request& req) { return refund_routes::list_refunds(req, customer_refund_side()); }
HttpResponse list_vendor_refunds(Request& req) { return refund_routes::list_refunds(req, vendor_refund_side()); }

// The side also names the path parameter, here customer_refund_target, so the route pattern has to
// use that same name.
HttpResponse get_customer_refund_detail(Request& req) {
    return refund_routes::get_refund_detail(req, customer_refund_side());
}
HttpResponse get_vendor_refund_detail(Request& req) {
    return refund_routes::get_refund_detail(req, vendor_refund_side());
}

HttpResponse create_customer_refund(Request& req) {
    return refund_routes::create_refund_route(req, customer_refund_side());
}
HttpResponse create_vendor_refund(Request& req) {
    return refund_routes::create_refund_route(req, vendor_refund_side());
}

// POST /v1/books/{book_id}/{collection}/{id}:{action}
HttpResponse mutate_customer_refund(Request& req) {
    // One path parameter holds both the id and the action, and the shared dispatcher receives its
    // name rather than its value.
    return refund_routes::dispatch_refund_action(req, customer_refund_side());
}
HttpResponse mutate_vendor_refund(Request& req) {
    return refund_routes::dispatch_refund_action(req, vendor_refund_side());
}

}  // namespace corvane
