// The payment routes: list, read one, create, and the eight actions of one payment.
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/attachments/document_attachment_action.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/cash_application/cash_application.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/posted_documents/document_corrections.h"
#include "routes/native_v1/posted_documents/document_search_text.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "routes/native_v1/vendor_payments/payables_application.h"
#include "routes/native_v1/vendor_payments/payment_actions.h"
#include "routes/native_v1/vendor_payments/payment_list.h"
#include "routes/native_v1/vendor_payments/payment_records.h"
#include "routes/native_v1/vendor_payments/payment_service.h"
#include "state/app_state.h"
#include "state/trust_arrival.h"

namespace corvane {

using nlohmann::json;

namespace payment_routes {

// These values travel as plain ints through the suffix table and are cast back in apply_payment. A
// new action therefore needs an enumerator, a table entry and a case in the switch.
enum class PaymentAction { create_recognition_schedule, apply, unapply, add_attachments, remove_attachments, replace,
                           cancel, reopen };

// Ties each URL suffix to its action and to the scope it demands: the two attachment actions ask
// for draft_write, the other six for post. The leading colon keeps similar suffixes apart:
// "p1:unapply" ends in "apply" but not in ":apply".
constexpr ActionSuffix kPaymentActionSuffixes[] = {
    {":create-recognition-schedule", static_cast<int>(PaymentAction::create_recognition_schedule), Scope::post},
    {":apply", static_cast<int>(PaymentAction::apply), Scope::post},
    {":unapply", static_cast<int>(PaymentAction::unapply), Scope::post},
    {":add-attachments", static_cast<int>(PaymentAction::add_attachments), Scope::draft_write},
    {":remove-attachments", static_cast<int>(PaymentAction::remove_attachments), Scope::draft_write},
    {":replace", static_cast<int>(PaymentAction::replace), Scope::post},
    {":cancel", static_cast<int>(PaymentAction::cancel), Scope::post},
    {":reopen", static_cast<int>(PaymentAction::reopen), Scope::post},
};

// The prose list repeats the table's suffixes by hand and in another order, so an action added to
// the table has to be added to this text as well.
const ActionRoute kPaymentActionRoute{
    "payment", "payment_target",
    ":add-attachments, :remove-attachments, :apply, :unapply, :replace, :cancel, :reopen, or "
    ":create-recognition-schedule",
    kPaymentActionSuffixes};

}  // namespace payment_routes

// GET /v1/books/{book_id}/payments
HttpResponse list_payments(Request& req) {
    const std::string& book_id = req.param("book_id");
    // Read before a connection is taken from the pool, so a query refused here does not occupy
    // one.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // The scope is checked before the book, so a caller without read scope gets the same refusal
    // whether or not the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // One read snapshot for the page and its payments' completion.
    TrustSnapshot snapshot(*conn);
    json page = list_payment_page(*conn, book_id, query);
    // By now the page is complete JSON and nothing more is read from the database, so the snapshot
    // can end before the response is built.
    snapshot.commit();
    return json_body_response(200, std::move(page));
}

// GET /v1/books/{book_id}/payments/{payment_target}
HttpResponse get_payment_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("payment_target");
    // Runs before any database work. A GET on a target such as "p1:cancel" is refused for its
    // suffix instead of being looked up as an id and reported as a missing payment.
    refuse_get_action_suffix(target, "payment", "payment_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_payment(*conn, book_id, target));
}

// POST /v1/books/{book_id}/payments
HttpResponse create_payment(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The operation name holds the actual book id, so creations in two books run under different
    // names.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/payments", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     // The book and the caller are settled first, so a missing
                                     // book is reported ahead of a wrong payment field.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_payment_record(tx, book_id, request_payload(req),
                                                                          tx.headers()));
                                 });
}

// GET /v1/books/{book_id}/workspaces/apply-ap
HttpResponse get_apply_ap_workspace(Request& req) { return get_apply_workspace(req, payables_workspace_side()); }

// POST /v1/books/{book_id}/payments/{payment_id}:{action}
HttpResponse apply_payment(Request& req) {
    using payment_routes::PaymentAction;
    const std::string book_id = req.param("book_id");
    const PostedDocumentKind& kind = payment_document_kind();
    // kind.read is get_payment, so the attachment actions load the payment through the same reader
    // as the detail route.
    const DocumentAttachmentKind attachments{kind.word, kind.word, kind.read};
    // The callback receives the target already split: for "p1:cancel" the id is "p1" and the int
    // is that of PaymentAction::cancel.
    return dispatch_action_route(
        req, payment_routes::kPaymentActionRoute, "/v1/books/" + book_id + "/payments",
        [&](Tx& tx, int action, const std::string& id, const json& payload) -> WriteResult {
            // The switch sits in a lambda called at once, so each case can simply return its
            // result while the search text step below still runs for all the actions. An action
            // that throws skips that step.
            WriteResult result = [&]() -> WriteResult {
                switch (static_cast<PaymentAction>(action)) {
                    case PaymentAction::create_recognition_schedule:
                        return create_payment_recognition_schedule(tx, book_id, id, payload);
                    case PaymentAction::apply:
                        return apply_cash_document(tx, payables_application_side(), book_id, id, payload);
                    case PaymentAction::unapply:
                        return unapply_cash_document(tx, payables_application_side(), book_id, id, payload);
                    case PaymentAction::add_attachments:
                        return document_attachment_action(tx, attachments, AttachmentChange::add, book_id, id, payload, {});
                    case PaymentAction::remove_attachments:
                        return document_attachment_action(tx, attachments, AttachmentChange::remove, book_id, id, payload,
                                                          request_evidence_folder(req));
                    case PaymentAction::replace:
                        return replace_payment(tx, book_id, id, payload);
                    // The kind supplies what is special to payments in this shared flow: the
                    // "cancelled" status and the guards that demand a fully unapplied payment.
                    case PaymentAction::cancel:
                        return void_posted_document(tx, kind, book_id, id, payload);
                    // Leaves the switch for the return below it, which gives the lambda a result
                    // on every path. An enumerator without its own case would land there too and
                    // reopen the payment, so add the case together with the enumerator.
                    case PaymentAction::reopen:
                        break;
                }
                return reopen_posted_document(tx, kind, book_id, id, payload);
            }();
            // Needs the answered body, so it can only follow the action. It works on the same
            // transaction, so the search text and the change are kept or rolled back together.
            // Creation does not pass here and makes its own call in create_payment_record.
            keep_answered_document_search_text(tx, kind, book_id, id, result.body);
            return result;
        });
}

}  // namespace corvane
