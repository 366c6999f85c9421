/*
 * Routes the action suffixes on a single refund and carries out cancel and reopen itself, handing
 * attachment changes and replace to their own functions. The same code serves each refund side,
 * with the side descriptor supplying the wording, error codes and audit kind. Cancel and reopen
 * follow one path: load the refund, check its status, write a journal entry, move stock, update
 * the row, then audit the states before and after. Cancel leaves the row pointing at the entry it
 * reversed, and reopen relies on that pointer to find what to copy.
 */
#include "error/api_error.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/attachments/document_attachment_action.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/fiscal_periods/posting_period_lock.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_stock.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/refunds/refund_records.h"
#include "routes/native_v1/refunds/refund_service.h"
#include "routes/native_v1/refunds/refund_writes.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

using nlohmann::json;

namespace refund_actions {

enum class RefundAction { add_attachments, remove_attachments, replace, cancel, reopen };

// The number stored with each suffix is cast back to RefundAction in dispatch_refund_action. A new
// action needs an enum value, an entry here and a case in that switch, since a value without a
// case falls through to reopen.
constexpr ActionSuffix kRefundActionSuffixes[] = {
    {":add-attachments", static_cast<int>(RefundAction::add_attachments), Scope::draft_write},
    {":remove-attachments", static_cast<int>(RefundAction::remove_attachments), Scope::draft_write},
    {":replace", static_cast<int>(RefundAction::replace), Scope::post},
    {":cancel", static_cast<int>(RefundAction::cancel), Scope::post},
    {":reopen", static_cast<int>(RefundAction::reopen), Scope::post},
};

}  // namespace refund_actions

// Returns the refund as it stands before the action changes it. The book check comes first, so a
// bad book id is reported ahead of a bad refund id.
json load_refund_for_action(Tx& tx, const RefundSide& side, std::string_view book_id, std::string_view refund_id) {
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    return get_refund(tx, side, book_id, refund_id);
}

// A refund without a status counts as not cancelled, because an empty optional never equals a
// string.
bool refund_is_cancelled(const json& refund) { return document_string(refund, "status") == std::string("cancelled"); }

// The caller's message finishes a sentence that starts with the side's word, so it must read on
// from it, as "must have a source entry" does. A refund without an entry is a conflict, as there
// is nothing to reverse or copy.
std::string refund_entry_id(const RefundSide& side, const json& refund, std::string_view message) {
    std::optional<std::string> entry_id = document_string(refund, "journal_entry_id");
    if (!entry_id) throw ApiError::conflict("SUBLEDGER_NOT_POSTED", std::string(side.word) + " " + std::string(message));
    return *entry_id;
}

// A missing id here is an internal error, not a conflict: the entry was just written by our own
// call, so the request cannot be the cause.
std::string new_refund_entry_id(const json& entry, const std::string& missing_message) {
    std::optional<std::string> id = document_string(entry, "id");
    if (!id) throw ApiError::internal(missing_message);
    return *id;
}

// Reads the refund again for the audit's after state and the response, so it must run after the
// action's last write or both would show stale values.
WriteResult audited_refund(Tx& tx, const RefundSide& side, std::string_view book_id, std::string_view refund_id,
                           std::string_view action, const json& before) {
    json after = get_refund(tx, side, book_id, refund_id);
    write_audit(tx, std::string(book_id), side.kind, refund_id, action, tx.headers(), before, after);
    return Ok(std::move(after));
}

WriteResult cancel_refund(Tx& tx, const RefundSide& side, std::string_view book_id, std::string_view refund_id,
                          const json& payload) {
        const json before = load_refund_for_action(tx, side, book_id, refund_id);
    // Refusing a second cancel keeps the same entry from being reversed twice.
    if (refund_is_cancelled(before))
        throw ApiError::conflict(refund_code(side, "ALREADY_CANCELLED"), std::string(side.word) + " is already cancelled");
    const std::string entry_id = refund_entry_id(side, before, "must be posted before it can be cancelled");
    const json reversal_input = {
        {"reversal_date", optional_action_date(payload, "action_date")},
        {"reason",
         action_reason(payload, "Cancel " + std::string(side.word) + " " + refund_display_number(side, before))}};
    const json reversal =
        reverse_entry_with_request_approval(tx, tx.headers(), book_id, entry_id, payload, reversal_input);
    const std::string reversal_id = new_refund_entry_id(reversal, std::string(side.word) + " reversal entry id missing");
    // A balance refund moved no stock; this then does nothing.
    reverse_document_stock(tx, book_id, entry_id, reversal_id);
    // Only the status and time change. The row keeps journal_entry_id on the reversed entry, which
    // reopen_refund later reads as its source.
    update_refund_row(tx, side, book_id, refund_id, "status = 'cancelled', updated_at = ?3", now_or_internal());
    return audited_refund(tx, side, book_id, refund_id, "cancel", before);
}

// Posts a fresh copy of the cancelled refund's entry instead of undoing the reversal, then moves
// the row to that copy.
WriteResult reopen_refund(Tx& tx, const RefundSide& side, std::string_view book_id, std::string_view refund_id,
                          const json& payload) {
        const json before = load_refund_for_action(tx, side, book_id, refund_id);
    if (!refund_is_cancelled(before))
        throw ApiError::conflict(refund_code(side, "REOPEN_NOT_ALLOWED"),
                                 "only cancelled " + std::string(side.word) + "s may be reopened");
    const std::string source_entry_id = refund_entry_id(side, before, "must have a source entry");
    const std::string posting_date = optional_action_date(payload, "posting_date");
    // Checked before the first write, against the date of the new entry and not that of the
    // cancelled one.
    ensure_posting_period_open(tx, book_id, posting_date, false);
    const std::string reason =
        action_reason(payload, "Reopen " + std::string(side.word) + " " + refund_display_number(side, before));
    const json entry =
        clone_posted_document_entry(tx, book_id, source_entry_id, posting_date, "reopen", reason, tx.headers());
    const std::string entry_id = new_refund_entry_id(entry, "reopened " + std::string(side.word) + " entry id missing");
    // Only a document refund has lines to store again; a balance refund keeps none.
    std::vector<DocumentInputLine> lines;
    // The lines are read under the source entry's id, which must happen while that id is still at
    // hand from the row as loaded.
    if (document_string(before, "refund_mode") == std::string("document"))
        lines = load_document_input_lines_for_entry(tx, book_id, source_entry_id, side.direction);
    reapply_document_stock(tx, book_id, source_entry_id, entry_id, posting_date);
    // Example: a refund posted as E1 and cancelled still points at E1. Reopening copies E1 to E2
    // and stores E2 here, so a later cancel reverses E2 and leaves E1 alone.
    update_refund_row(tx, side, book_id, refund_id,
                         "journal_entry_id = ?3, status = 'posted', updated_at = ?4", entry_id, now_or_internal());
    // Ties the lines to the new entry, so that a later reopen, which looks them up by the row's
    // entry id, finds them again.
    persist_document_source_lines(tx, book_id, side.kind, refund_id, entry_id, lines);
    return audited_refund(tx, side, book_id, refund_id, "reopen", before);
}

HttpResponse dispatch_refund_action(Request& req, const RefundSide& side) {
    using refund_actions::RefundAction;
    const ActionRoute route{side.word, side.target_param,
                            ":add-attachments, :remove-attachments, :replace, :cancel, or :reopen",
                            refund_actions::kRefundActionSuffixes};
    const DocumentAttachmentKind attachments{side.word, side.kind, side.read};
    const std::string book_id = req.param("book_id");
    return dispatch_action_route(
        req, route, "/v1/books/" + book_id + "/" + std::string(side.collection),
        [&](Tx& tx, int action, const std::string& id, const json& payload) -> WriteResult {
            switch (static_cast<RefundAction>(action)) {
                case RefundAction::add_attachments:
                    return document_attachment_action(tx, attachments, AttachmentChange::add, book_id, id, payload, {});
                case RefundAction::remove_attachments:
                    return document_attachment_action(tx, attachments, AttachmentChange::remove, book_id, id, payload,
                                                      request_evidence_places(req).evidence_dir);
                case RefundAction::replace:
                    return replace_refund(tx, side, book_id, id, payload);
                case RefundAction::cancel:
                    return cancel_refund(tx, side, book_id, id, payload);
                // Leaves the switch for the return below it, which gives the lambda a result on
                // every path.
                case RefundAction::reopen:
                    break;
            }
            return reopen_refund(tx, side, book_id, id, payload);
        });
}

}  // namespace corvane
