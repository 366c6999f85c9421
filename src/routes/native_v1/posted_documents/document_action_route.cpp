/*
 * Turns the action suffix on a posted document's address, and the request that creates one, into
 * calls on the correction, credit note, attachment and creation code. For an action, the kind
 * first selects a suffix table; the shared dispatcher then calls back with a transaction, the
 * action's number, the document id and the payload. The matching operation runs, and the search
 * text is brought up to date from its answer within the same callback. Creation takes a separate
 * path through the idempotent write frame and answers with ready-made text instead of a JSON
 * value.
 */
#include "routes/native_v1/posted_documents/document_action_route.h"

#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/attachments/document_attachment_action.h"
#include "routes/native_v1/posted_documents/document_corrections.h"
#include "routes/native_v1/posted_documents/document_creation.h"
#include "routes/native_v1/posted_documents/document_credit_notes.h"
#include "routes/native_v1/posted_documents/document_search_text.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/write_frame.h"

namespace corvane {

namespace posted_document_action_route {

// The values travel through the suffix tables as plain ints and are cast back in
// dispatch_posted_document_action, so both tables must take their numbers from this enum. A new
// action needs an enumerator, a table row, a case in run_posted_document_action and a mention in
// the suffix list of its route.
enum class DocumentAction { void_document, reopen, add_attachments, remove_attachments, replace, replace_tax_code,
                            credit_note };

// Each row also sets the scope the action asks for: changing attachments takes draft_write, while
// the actions that correct or credit the document take post.
constexpr ActionSuffix kDocumentActionSuffixes[] = {
    {":void", static_cast<int>(DocumentAction::void_document), Scope::post},
    {":reopen", static_cast<int>(DocumentAction::reopen), Scope::post},
    {":add-attachments", static_cast<int>(DocumentAction::add_attachments), Scope::draft_write},
    {":remove-attachments", static_cast<int>(DocumentAction::remove_attachments), Scope::draft_write},
    {":replace", static_cast<int>(DocumentAction::replace), Scope::post},
    {":replace-tax-code", static_cast<int>(DocumentAction::replace_tax_code), Scope::post},
    {":credit-note", static_cast<int>(DocumentAction::credit_note), Scope::post},
};

// Documents paid at once are cancelled rather than voided, and have no tax-code correction
// or credit note.
constexpr ActionSuffix kPaidAtOnceActionSuffixes[] = {
    {":add-attachments", static_cast<int>(DocumentAction::add_attachments), Scope::draft_write},
    {":remove-attachments", static_cast<int>(DocumentAction::remove_attachments), Scope::draft_write},
    {":replace", static_cast<int>(DocumentAction::replace), Scope::post},
    {":cancel", static_cast<int>(DocumentAction::void_document), Scope::post},
    {":reopen", static_cast<int>(DocumentAction::reopen), Scope::post},
};

// Carries out one action inside the caller's transaction and returns its result unchanged. The
// table chosen earlier limits what arrives: a kind paid at once has no row for a tax-code
// replacement or a credit note, and this function does not check that again.
WriteResult run_posted_document_action(Tx& tx, const PostedDocumentKind& kind, const DocumentAttachmentKind& attachments,
                                       DocumentAction action, const std::string& book_id, const std::string& id,
                                       const nlohmann::json& payload, Request& req) {
    switch (action) {
        // Both ":void" and ":cancel" arrive here, since the two tables map them to the same value;
        // any difference between them has to come from the kind.
        case DocumentAction::void_document:
            return void_posted_document(tx, kind, book_id, id, payload);
        case DocumentAction::reopen:
            return reopen_posted_document(tx, kind, book_id, id, payload);
        case DocumentAction::add_attachments:
            return document_attachment_action(tx, attachments, AttachmentChange::add, book_id, id, payload, {});
        case DocumentAction::remove_attachments:
            // Removal is handed the evidence folder of the request, while adding passes an empty
            // value in its place.
            return document_attachment_action(tx, attachments, AttachmentChange::remove, book_id, id, payload,
                                              request_evidence_folder(req));
        case DocumentAction::replace:
            return replace_posted_document(tx, kind, book_id, id, payload);
        case DocumentAction::replace_tax_code:
            return replace_posted_document_tax_code(tx, kind, book_id, id, payload);
        // The credit note leaves the switch for the return below, so that the function ends in a
        // return on every path. An enumerator added without its own case would end there too and
        // post a credit note.
        case DocumentAction::credit_note:
            break;
    }
    return credit_posted_document(tx, kind, book_id, id, payload);
}

}  // namespace posted_document_action_route

HttpResponse dispatch_posted_document_action(Request& req, const PostedDocumentKind& kind,
                                             std::string_view target_param, const std::string& collection) {
    using posted_document_action_route::DocumentAction;
    using posted_document_action_route::run_posted_document_action;
    // The suffixes in the text are written by hand beside the table, so a row added to or taken
    // from either table has to be changed here as well.
    const ActionRoute route =
        kind.paid_at_once
            ? ActionRoute{kind.word, target_param, ":add-attachments, :remove-attachments, :replace, :cancel, or :reopen",
                          posted_document_action_route::kPaidAtOnceActionSuffixes}
            : ActionRoute{
                  kind.word, target_param,
                  ":add-attachments, :remove-attachments, :void, :reopen, :replace, :replace-tax-code, or :credit-note",
                  posted_document_action_route::kDocumentActionSuffixes};
    // The attachment code works on its own description of a document, built here from the kind's
    // word, entity and read function. The callback below holds this and the book id by reference,
    // so it must run before this function returns.
    const DocumentAttachmentKind attachments{kind.word, document_entity(kind), kind.read};
    const std::string book_id = req.param("book_id");
    return dispatch_action_route(
        req, route, collection, [&](Tx& tx, int action, const std::string& id, const nlohmann::json& payload) {
            // The cast is sound because the number comes from a row of the chosen table, and each
            // row was filled from DocumentAction.
            WriteResult result = run_posted_document_action(tx, kind, attachments, static_cast<DocumentAction>(action),
                                                            book_id, id, payload, req);
            // An action that answers with the document answers with it after its last change.
            keep_answered_document_search_text(tx, kind, book_id, id, result.body);
            return result;
        });
}

HttpResponse create_posted_document_route(Request& req, const PostedDocumentKind& kind, std::string_view collection) {
    const std::string& book_id = req.param("book_id");
    // The operation is named with the actual book and collection, not a route pattern: book b1 and
    // collection bills give "POST /v1/books/b1/bills".
    return idempotent_json_write(
        req, "POST /v1/books/" + book_id + "/" + std::string(collection), Scope::post, [&](Tx& tx) -> WriteResult {
            // The JSON body stays null, because the created document comes back already written
            // out as text and goes into body_text.
            WriteResult created = Created(nlohmann::json());
            // The caller check is passed as a callback and not run here, which leaves its moment
            // to the creation code. It refers to tx and so is valid only during this call.
            created.body_text = create_posted_document_text_in_tx(tx, kind, book_id, tx.headers(),
                                                                  take_request_payload(req),
                                                                  [&tx] { tx.ensure_caller(); });
            return created;
        });
}

}  // namespace corvane
