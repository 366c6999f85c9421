#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/sqlite.h"

// The link fields of document resources: a document keeps its evidence on its journal
// entry, so its attachment_ids (and, for transfers and deposits, external_doc_ids) are
// read from the document_links rows of that entry, for a whole list in one pass.

namespace corvane {

// The links of one journal entry, in link order (created_at, then link id).
struct DocumentLinkPayload {
    std::vector<std::string> attachment_ids;
    std::vector<std::string> external_doc_ids;
};

// The links of the given entries (duplicates allowed) in the book, keyed by entry id;
// entries without links are absent. No statement runs for an empty list; longer lists are
// bound in chunks well below SQLite's parameter limit.
std::unordered_map<std::string, DocumentLinkPayload> load_document_link_payloads(
    db::Connection& conn, std::string_view book_id, const std::vector<std::string>& entry_ids);

// The trimmed non-blank journal_entry_id texts of the documents, in document order.
std::vector<std::string> collect_journal_entry_ids(const std::vector<nlohmann::json>& documents);

// Sets attachment_ids on every document from its entry's links ([] without any).
// Internal "document payload must be a JSON object" for an element that is no object.
void attach_document_attachment_fields(db::Connection& conn, std::string_view book_id,
                                       std::vector<nlohmann::json>& documents);

// Sets attachment_ids and external_doc_ids on every item from the loaded links.
void attach_document_link_fields(std::vector<nlohmann::json>& items,
                                 const std::unordered_map<std::string, DocumentLinkPayload>& payloads);

}  // namespace corvane
