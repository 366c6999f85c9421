// The receipt routes: list, read one, create, the eight actions of one receipt, and the
// receivables application workspace.
#include <string>

#include "routes/handlers.h"
#include "error/api_error.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/attachments/document_attachment_action.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/cash_application/cash_application.h"
#include "routes/native_v1/customer_receipts/receipt_cash_side.h"
#include "routes/native_v1/customer_receipts/receipt_corrections.h"
#include "routes/native_v1/customer_receipts/receipt_creation.h"
#include "routes/native_v1/customer_receipts/receipt_list.h"
#include "routes/native_v1/customer_receipts/receipt_records.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/posted_documents/document_corrections.h"
#include "routes/native_v1/recognition_schedules/source_schedule_creation.h"
#include "routes/native_v1/posted_documents/document_search_text.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

using nlohmann::json;

namespace receipt_routes {

// The values travel as int through the suffix table and are cast back in apply_receipt. A new
// action needs an entry here, a suffix with its scope in kReceiptActionSuffixes, a case in the
// switch of apply_receipt and a mention in the suffix list of its ActionRoute.
enum class ReceiptAction { create_recognition_schedule, apply, unapply, add_attachments, remove_attachments, replace,
                           cancel, reopen };

// In the order the suffixes are tested.
constexpr ActionSuffix kReceiptActionSuffixes[] = {
    {":create-recognition-schedule", static_cast<int>(ReceiptAction::create_recognition_schedule), Scope::post},
    {":apply", static_cast<int>(ReceiptAction::apply), Scope::post},
    {":unapply", static_cast<int>(ReceiptAction::unapply), Scope::post},
    {":add-attachments", static_cast<int>(ReceiptAction::add_attachments), Scope::draft_write},
    {":remove-attachments", static_cast<int>(ReceiptAction::remove_attachments), Scope::draft_write},
    {":replace", static_cast<int>(ReceiptAction::replace), Scope::post},
    {":cancel", static_cast<int>(ReceiptAction::cancel), Scope::post},
    {":reopen", static_cast<int>(ReceiptAction::reopen), Scope::post},
};

// A receipt's deposit becomes revenue: each line debits the deposits account.
const SourceScheduleSide kReceiptScheduleSide{
    "receipt", "RECEIPT", "Receipt", "receipt_number", "receipt_date", "deferred_revenue", " deferred revenue",
    &get_receipt, &resolve_receipt_unapplied_account_id_from_value, -1, false,
    "receipt customer deposits account could not be resolved",
    "receipt customer deposits balance is not available for deferred revenue recognition", &receipt_cash_side};

}  // namespace receipt_routes

// GET /v1/books/{book_id}/receipts
HttpResponse list_receipts(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The query is read before a pooled connection is taken, so a query refused here does not
    // occupy one.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // Scope comes before the book check, so a caller without read access is turned away before
    // learning whether the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, list_receipt_page(*conn, book_id, query));
}

// GET /v1/books/{book_id}/receipts/{receipt_target}
HttpResponse get_receipt_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("receipt_target");
    // POST actions share this path shape, so a target such as "r1:apply" is checked for an action
    // suffix before it could be looked up as a receipt id.
    refuse_get_action_suffix(target, "receipt", "receipt_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    // Checked apart from the receipt, so that an unknown book gets its own error and not "receipt
    // not found".
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_receipt(*conn, book_id, target));
}

// POST /v1/books/{book_id}/receipts
HttpResponse create_receipt(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The route text carries the book id, for example "POST /v1/books/b1/receipts", so writes to
    // different books are told apart by it. The lambda holds req and book_id by reference and must
    // finish within this call.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/receipts", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     // The checks run on the write's own transaction and before
                                     // the record is created, so a failure here leaves no receipt
                                     // behind.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_receipt_record(tx, book_id, request_payload(req),
                                                                          tx.headers()));
                                 });
}

// POST /v1/books/{book_id}/receipts/{receipt_id}:{action}
HttpResponse apply_receipt(Request& req) {
    using receipt_routes::ReceiptAction;
    // The text lists the suffixes for the caller, while kReceiptActionSuffixes decides what is
    // matched and which scope it needs. They are kept apart and in different orders, so a change
    // to one must be carried to the other by hand.
    const ActionRoute route{
        "receipt", "receipt_target",
        ":add-attachments, :remove-attachments, :apply, :unapply, :replace, :cancel, :reopen, or "
        ":create-recognition-schedule",
        receipt_routes::kReceiptActionSuffixes};
    // Both attachment actions share this description, and get_receipt is handed over as the way to
    // read the receipt.
    const DocumentAttachmentKind attachments{"receipt", "receipt", &get_receipt};
    const std::string book_id = req.param("book_id");
    return dispatch_action_route(
        req, route, "/v1/books/" + book_id + "/receipts",
        [&](Tx& tx, int action, const std::string& id, const json& payload) -> WriteResult {
            // The inner lambda lets each case return its own result while control still comes back
            // here, so the search text step below runs after every action that succeeds.
            WriteResult result = [&]() -> WriteResult {
                switch (static_cast<ReceiptAction>(action)) {
                    case ReceiptAction::create_recognition_schedule:
                        ensure_book_exists(tx, book_id);
                        tx.ensure_caller();
                        // The schedule side carries what sets receipts apart from other sources,
                        // such as the resolver for the unapplied account and the messages for an
                        // account or balance that is unavailable.
                        return create_source_recognition_schedule(tx, receipt_routes::kReceiptScheduleSide, book_id,
                                                                  id, payload);
                    case ReceiptAction::apply:
                        // Apply and unapply are shared cash document code; receipt_cash_side()
                        // makes them work on receipts.
                        return apply_cash_document(tx, receipt_cash_side(), book_id, id, payload);
                    case ReceiptAction::unapply:
                        return unapply_cash_document(tx, receipt_cash_side(), book_id, id, payload);
                    case ReceiptAction::add_attachments:
                        return document_attachment_action(tx, attachments, AttachmentChange::add, book_id, id, payload, {});
                    case ReceiptAction::remove_attachments:
                        // Only removal passes the request's evidence folder; adding passes an
                        // empty value in its place.
                        return document_attachment_action(tx, attachments, AttachmentChange::remove, book_id, id, payload,
                                                          request_evidence_folder(req));
                    case ReceiptAction::replace:
                        return replace_receipt(tx, book_id, id, payload);
                    case ReceiptAction::cancel:
                        // Cancelling goes through the shared voiding of posted documents, with the
                        // same document kind that reopening uses.
                        return void_posted_document(tx, receipt_document_kind(), book_id, id, payload);
                    case ReceiptAction::reopen:
                        // Reopen leaves the switch and is done by the return after it, which gives
                        // the lambda a result on every path. An action added to the enum without a
                        // case would also end up there and reopen the receipt, so give each new
                        // one its own case.
                        break;
                }
                return reopen_posted_document(tx, receipt_document_kind(), book_id, id, payload);
            }();
            // Runs last because it takes the body the action answered with, and on the same
            // transaction as the action. If the action throws, this step is skipped.
            keep_answered_document_search_text(tx, receipt_document_kind(), book_id, id, result.body);
            return result;
        });
}

// GET /v1/books/{book_id}/workspaces/apply-ar
HttpResponse get_apply_ar_workspace(Request& req) { return get_apply_workspace(req, receipt_workspace_side()); }

}  // namespace corvane
