// The bill routes: list, read one, create, and the seven actions of one bill.
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_list.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_records.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_service.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/posted_documents/document_action_route.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/trust_arrival.h"

namespace corvane {

using nlohmann::json;

// GET /v1/books/{book_id}/bills
HttpResponse list_bills(Request& req) {
    const std::string& book_id = req.param("book_id");
    // Reading the query first refuses a bad one before a connection is taken from the pool.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // The scope is checked before the book, so a caller without read access does not learn whether
    // the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // One read snapshot for the page and its bills' completion.
    TrustSnapshot snapshot(*conn);
    json page = list_bill_page(*conn, book_id, query);
    // The page is plain JSON by now and needs no further reads, so the snapshot can end before the
    // answer is built.
    snapshot.commit();
    return json_body_response(200, std::move(page));
}

// GET /v1/books/{book_id}/bills/{bill_target}
HttpResponse get_bill_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("bill_target");
    // The POST route puts an action after the id, as in id:action; a GET of such a target is
    // refused here rather than looked up as an id.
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
    // The last argument is the path of the book's bill collection, rebuilt without the bill
    // target; the kind supplies everything else that is particular to bills.
    return dispatch_posted_document_action(req, bill_document_kind(), "bill_target",
                                           "/v1/books/" + req.param("book_id") + "/bills");
}

}  // namespace corvane
