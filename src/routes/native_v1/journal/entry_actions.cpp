/*
 * Serves the action POSTs on one journal entry. The suffix table ties each suffix to an
 * EntryAction number and a scope; mutate_entry hands it to dispatch_action_route, and its callback
 * turns the number back into the enum to pick a helper. Each helper checks the book and the caller
 * on the request's Tx before doing its own work. Post and reverse also pass the approval gate
 * before the entry is touched, while the attachment actions do not.
 */
#include "routes/native_v1/journal/entry_actions.h"

#include <filesystem>
#include <optional>

#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/attachments/attachment_links.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/journal/entry_posting.h"
#include "routes/native_v1/journal/entry_reversal_effects.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"

namespace corvane {

using nlohmann::json;

namespace {

// The action travels as a plain int, so each enumerator is cast here and cast back in
// mutate_entry.
constexpr ActionSuffix kEntryActionSuffixes[] = {
    {":post", static_cast<int>(EntryAction::post), Scope::post},
    {":reverse", static_cast<int>(EntryAction::reverse), Scope::post},
    {":add-attachments", static_cast<int>(EntryAction::add_attachments), Scope::draft_write},
    {":remove-attachments", static_cast<int>(EntryAction::remove_attachments), Scope::draft_write},
};

constexpr ActionRoute kEntryActionRoute{
    "entry", "entry_target", ":post, :reverse, :add-attachments, or :remove-attachments", kEntryActionSuffixes};

// The approval gate of :post and :reverse: the body's approval_id, and the body without
// it as the payload the approval is bound to.
void consume_entry_action_approval(Tx& tx, std::string_view book_id, std::string_view action,
                                   std::string_view entry_id, const json& body) {
    const std::optional<std::string> approval_id = optional_present_string(body, "approval_id");
    // For example, {"approval_id": "a1", "note": "x"} is bound as {"note": "x"}, so the bound
    // payload does not depend on which approval is presented.
    consume_or_auto_approval(tx, tx.headers(), book_id, approval_id, action, entry_id,
                             payload_without_keys(body, {"approval_id"}));
}

WriteResult post_action(Tx& tx, const std::string& book_id, const std::string& entry_id, const json& body) {
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    consume_entry_action_approval(tx, book_id, "entry.post", entry_id, body);
    // The body goes no further than the gate: post_entry receives only the ids and headers, so
    // other body fields matter here just as part of the approval's payload.
    return Ok(post_entry(tx, book_id, entry_id, tx.headers()));
}

WriteResult reverse_action(Tx& tx, const std::string& book_id, const std::string& entry_id, const json& body) {
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    // The workflow block comes before the approval, so a refused entry consumes none.
    ensure_generic_reverse_allowed(tx, book_id, entry_id);
    consume_entry_action_approval(tx, book_id, "entry.reverse", entry_id, body);
    // The same key is stripped as in the gate, so the reversal works from exactly the payload the
    // approval was bound to.
    return Ok(reverse_entry_with_source_effects(tx, book_id, entry_id, payload_without_keys(body, {"approval_id"}),
                                                tx.headers()));
}

WriteResult add_attachments_action(Tx& tx, const std::string& book_id, const std::string& entry_id, const json& body) {
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    // The ids are read from the body only after the book and caller checks, so an error from those
    // comes first.
    return Ok(add_attachment_links_to_entry(tx, book_id, entry_id, required_attachment_link_ids(body)));
}

WriteResult remove_attachments_action(Tx& tx, const std::string& book_id, const std::string& entry_id,
                                      const json& body, const HeldFolder& evidence_dir) {
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    const AttachmentUnlinkRequest request = required_attachment_unlink_request(body);
    return Ok(remove_attachment_links_from_entry(tx, book_id, entry_id, request.attachment_ids, evidence_dir));
}

}  // namespace

const ActionRoute& entry_action_route() { return kEntryActionRoute; }

// POST /v1/books/{book_id}/entries/{entry_id}:{action}
HttpResponse mutate_entry(Request& req) {
    // The callback captures this local by reference, so it has to run before mutate_entry returns.
    const std::string book_id = req.param("book_id");
    return dispatch_action_route(
        req, kEntryActionRoute, "/v1/books/" + book_id + "/entries",
        [&](Tx& tx, int action, const std::string& entry_id, const json& body) -> WriteResult {
            switch (static_cast<EntryAction>(action)) {
                case EntryAction::post:
                    return post_action(tx, book_id, entry_id, body);
                case EntryAction::reverse:
                    return reverse_action(tx, book_id, entry_id, body);
                case EntryAction::add_attachments:
                    return add_attachments_action(tx, book_id, entry_id, body);
                case EntryAction::remove_attachments:
                    // Leaves the switch for the call below, which is also where a value without a
                    // case would land: a new EntryAction needs its own case here. The evidence
                    // folder is requested on this path alone.
                    break;
            }
            // Unlinking may delete an attachment, and with it a file of the evidence folder.
            return remove_attachments_action(tx, book_id, entry_id, body, request_evidence_folder(req));
        });
}

}  // namespace corvane
