/*
 * Fills the link fields of document JSON from the links of each document's journal entry. Entry
 * ids are collected from the documents, their links are loaded with a single statement into a map,
 * and each document then looks up its own entry there. Collecting and looking up use the same
 * trimming, so a document whose entry id has blanks around it still finds its links.
 */
#include "routes/native_v1/attachments/document_link_fields.h"

#include <algorithm>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

// Gives empty text for a missing, null or non-text id. Collecting drops empty ids, so a document
// without an entry finds nothing in the loaded map and gets empty lists.
std::string trimmed_entry_id(const json& document) {
    const auto found = document.find("journal_entry_id");
    if (found == document.end() || !found->is_string()) return "";
    return trim_unicode(found->get_ref<const std::string&>());
}

}  // namespace

std::unordered_map<std::string, DocumentLinkPayload> load_document_link_payloads(
    db::Connection& conn, std::string_view book_id, const std::vector<std::string>& entry_ids) {
    std::unordered_map<std::string, DocumentLinkPayload> payloads;
    if (entry_ids.empty()) return payloads;
    try {
        db::Statement& select = conn.cached(
            "SELECT entry_id, attachment_id, external_doc_id FROM document_links WHERE book_id = ?1 AND entry_id IN "
            "(SELECT value FROM json_each(?2)) ORDER BY created_at ASC, id ASC");
        // The whole list is bound as one JSON text, so the SQL stays the same for any number of
        // ids and the cached statement can be reused. A repeated id inside IN does not repeat its
        // rows.
        select.bind_all(book_id, json_text_array(entry_ids));
        while (select.step()) {
            DocumentLinkPayload& payload = payloads[select.column_text(0)];
            // The two columns are read independently: a row may add to either list, to both or to
            // neither, and NULL adds nothing.
            if (auto id = select.column_optional_text(1)) payload.attachment_ids.push_back(std::move(*id));
            if (auto id = select.column_optional_text(2)) payload.external_doc_ids.push_back(std::move(*id));
        }
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    return payloads;
}

std::vector<std::string> collect_journal_entry_ids(const std::vector<json>& documents) {
    std::vector<std::string> ids;
    for (const json& document : documents) {
        if (!document.is_object()) continue;
        std::string id = trimmed_entry_id(document);
        if (!id.empty()) ids.push_back(std::move(id));
    }
    return ids;
}

void attach_document_attachment_fields(db::Connection& conn, std::string_view book_id, std::vector<json>& documents) {
    if (documents.empty()) return;
    const auto payloads = load_document_link_payloads(conn, book_id, collect_journal_entry_ids(documents));
    for (json& document : documents) {
        // Collecting passes over an element that is no object, but here it ends the call;
        // documents earlier in the list have their field set by then.
        if (!document.is_object()) throw ApiError::internal("document payload must be a JSON object");
        const auto found = payloads.find(trimmed_entry_id(document));
        document["attachment_ids"] = found == payloads.end() ? json::array() : json(found->second.attachment_ids);
    }
}

void attach_document_link_fields(std::vector<json>& items,
                                 const std::unordered_map<std::string, DocumentLinkPayload>& payloads) {
    for (json& item : items) {
        if (!item.is_object()) throw ApiError::internal("document payload must be a JSON object");
        const auto found = payloads.find(trimmed_entry_id(item));
        item["attachment_ids"] = found == payloads.end() ? json::array() : json(found->second.attachment_ids);
        item["external_doc_ids"] = found == payloads.end() ? json::array() : json(found->second.external_doc_ids);
    }
}

}  // namespace corvane
