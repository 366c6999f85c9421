#include "routes/native_v1/attachments/document_link_fields.h"

#include <algorithm>
#include <unordered_set>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

// Entry ids bound per statement; one statement of 32,766 parameters is SQLite's limit.
constexpr std::size_t kEntryIdsPerStatement = 500;

std::string placeholders(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += (i == 0 ? "?" : ", ?") + std::to_string(i + 2);
    return out;
}

std::string trimmed_entry_id(const json& document) {
    const auto found = document.find("journal_entry_id");
    if (found == document.end() || !found->is_string()) return "";
    return trim_unicode(found->get_ref<const std::string&>());
}

}  // namespace

std::unordered_map<std::string, DocumentLinkPayload> load_document_link_payloads(
    db::Connection& conn, std::string_view book_id, const std::vector<std::string>& entry_ids) {
    std::unordered_map<std::string, DocumentLinkPayload> payloads;
    // Each entry once, so that all rows of one entry come from one statement in link order.
    std::vector<std::string> distinct;
    std::unordered_set<std::string> seen;
    for (const std::string& id : entry_ids)
        if (seen.insert(id).second) distinct.push_back(id);

    try {
        for (std::size_t start = 0; start < distinct.size(); start += kEntryIdsPerStatement) {
            const std::size_t count = std::min(kEntryIdsPerStatement, distinct.size() - start);
            db::Statement select = conn.prepare(
                "SELECT entry_id, attachment_id, external_doc_id FROM document_links WHERE book_id = ?1 AND entry_id IN (" +
                placeholders(count) + ") ORDER BY created_at ASC, id ASC");
            select.bind(1, book_id);
            for (std::size_t i = 0; i < count; ++i) select.bind(static_cast<int>(i + 2), distinct[start + i]);
            while (select.step()) {
                DocumentLinkPayload& payload = payloads[select.column_text(0)];
                if (auto id = select.column_optional_text(1)) payload.attachment_ids.push_back(std::move(*id));
                if (auto id = select.column_optional_text(2)) payload.external_doc_ids.push_back(std::move(*id));
            }
        }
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
