/*
 * Adds or removes attachment links on the journal entry behind one document, within the caller's
 * transaction. The kind's read function gives the document before and after the change; the first
 * reading supplies the entry id for the link helpers, and the two together decide on the audit row
 * and fill it.
 */
#include "routes/native_v1/attachments/document_attachment_action.h"

#include <string>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/attachments/attachment_links.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/book_service.h"

namespace corvane {

using nlohmann::json;

WriteResult document_attachment_action(Tx& tx, const DocumentAttachmentKind& kind, AttachmentChange change,
                                       std::string_view book_id, std::string_view document_id, const json& payload,
                                       const HeldFolder& evidence_dir) {
    ensure_book_exists(tx, book_id);
    tx.ensure_caller();
    const bool adding = change == AttachmentChange::add;
    const std::vector<std::string> ids = adding ? required_attachment_link_ids(payload)
                                                : required_attachment_unlink_request(payload).attachment_ids;

    // This reading has to come before the link change: it is the audit row's old state as well as
    // the source of the entry id.
    const json before = kind.read(tx, book_id, document_id);
    const auto entry = before.find("journal_entry_id");
    // A null journal_entry_id is refused just like an absent one, since neither is a string.
    if (entry == before.end() || !entry->is_string())
        throw ApiError::conflict("SUBLEDGER_NOT_POSTED", std::string(kind.word) + " must be posted before attachments can be " +
                                                             (adding ? "added" : "removed"));
    const std::string entry_id = entry->get<std::string>();
    if (adding)
        add_attachment_links_to_entry(tx, book_id, entry_id, ids);
    else
        remove_attachment_links_from_entry(tx, book_id, entry_id, ids, evidence_dir);

    json after = kind.read(tx, book_id, document_id);
    if (after != before)
        write_audit(tx, std::string(book_id), kind.entity_type, document_id,
                    adding ? "add_attachment" : "remove_attachment", tx.headers(), before, after);
    return Ok(std::move(after));
}

}  // namespace corvane
