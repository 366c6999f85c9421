// The purchase receipt routes: list, read one, create, and :void and :reopen of one receipt.
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_list.h"
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_service.h"
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_records.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/posted_documents/document_action_route.h"
#include "routes/native_v1/posted_documents/document_corrections.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/trust_arrival.h"

namespace corvane {

namespace purchase_receipt_routes {

// The values travel as plain ints through the suffix table and the dispatcher, and are cast back
// in mutate_purchase_receipt.
enum class ReceiptAction { void_receipt, reopen };

// Both actions ask for the post scope. A further action needs an enumerator, a row here and its
// own branch in mutate_purchase_receipt.
constexpr ActionSuffix kReceiptActionSuffixes[] = {
    {":void", static_cast<int>(ReceiptAction::void_receipt), Scope::post},
    {":reopen", static_cast<int>(ReceiptAction::reopen), Scope::post},
};

}  // namespace purchase_receipt_routes

// GET /v1/books/{book_id}/purchase-receipts
HttpResponse list_purchase_receipts(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The query is read before a pooled connection is taken, so parsing it holds no connection.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // The scope check precedes the book check, so a caller without read scope does not learn
    // whether the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // One read snapshot for the page and its receipts' completion.
    TrustSnapshot snapshot(*conn);
    nlohmann::json page = list_purchase_receipt_page(*conn, book_id, query);
    // The page is already complete JSON here, so the snapshot can end before the response is
    // built.
    snapshot.commit();
    return json_body_response(200, std::move(page));
}

// GET /v1/books/{book_id}/purchase-receipts/{receipt_target}
HttpResponse get_purchase_receipt_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("receipt_target");
    // A GET on a target such as "abc:void" is refused here, before any database work, instead of
    // being looked up as a receipt id.
    refuse_get_action_suffix(target, "purchase receipt", "receipt_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_purchase_receipt(*conn, book_id, target));
}

// POST /v1/books/{book_id}/purchase-receipts
HttpResponse create_purchase_receipt(Request& req) {
    // What is particular to receipts, such as the line checks and the accrual account, reaches the
    // shared flow through the document kind.
    return create_posted_document_route(req, purchase_receipt_document_kind(), "purchase-receipts");
}

// POST /v1/books/{book_id}/purchase-receipts/{receipt_id}:{action}
HttpResponse mutate_purchase_receipt(Request& req) {
    using purchase_receipt_routes::ReceiptAction;
    // The text in the third field names the same suffixes as the table, so the two change
    // together.
    const ActionRoute route{"purchase receipt", "receipt_target", ":void or :reopen",
                            purchase_receipt_routes::kReceiptActionSuffixes};
    const std::string book_id = req.param("book_id");
    // The dispatcher passes the matched action and the receipt id to the lambda, which runs inside
    // the write transaction it is given. The lambda borrows book_id by reference, so it must not
    // outlive this call.
    return dispatch_action_route(
        req, route, "/v1/books/" + book_id + "/purchase-receipts",
        [&](Tx& tx, int action, const std::string& id, const nlohmann::json& payload) -> WriteResult {
            if (static_cast<ReceiptAction>(action) == ReceiptAction::void_receipt)
                return void_posted_document(tx, purchase_receipt_document_kind(), book_id, id, payload);
            // Whatever is not a void ends up here, so a new action must be handled above this line
            // or it would reopen the receipt.
            return reopen_posted_document(tx, purchase_receipt_document_kind(), book_id, id, payload);
        });
}

}  // namespace corvane
