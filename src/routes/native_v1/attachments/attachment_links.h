#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "routes/native_v1/request_frame/write_frame.h"
#include "state/runtime_folders.h"

// The links between attachments and journal entries (document_links rows carrying an
// attachment id). Every action that gives or takes evidence, on entries and on documents,
// goes through these; an attachment that loses its last link is deleted with its file.

namespace corvane {

// The payload's attachment_ids: one or more distinct non-blank strings, trimmed; else
// 400 "attachment_ids must contain at least one attachment id" at "attachment_ids" (or the
// list reader's element errors).
std::vector<std::string> required_attachment_link_ids(const nlohmann::json& payload);

struct AttachmentUnlinkRequest {
    std::vector<std::string> attachment_ids;
    std::string reason;  // checked, never stored
};
// The ids first, then a non-blank "reason" ("reason is required").
AttachmentUnlinkRequest required_attachment_unlink_request(const nlohmann::json& payload);

// Links the active attachments of the book that the entry lacks, under one time stamp,
// with one audit row "add_attachment"; nothing is written when every id is linked
// already. Returns the entry after the change.
nlohmann::json add_attachment_links_to_entry(Tx& tx, std::string_view book_id, std::string_view entry_id,
                                             const std::vector<std::string>& attachment_ids);

// Unlinks each distinct id in request order (delete_entry_attachment_from_entry); the
// first failure ends it. Returns the entry after the change.
nlohmann::json remove_attachment_links_from_entry(Tx& tx, std::string_view book_id, std::string_view entry_id,
                                                  const std::vector<std::string>& attachment_ids,
                                                  const HeldFolder& evidence_dir);

// Unlinks one attachment (404 "ATTACHMENT_LINK_NOT_FOUND" "attachment is not linked to
// this entry" when it is not linked); deletes it when no entry links it any more; audit
// row "remove_attachment" on the entry.
void delete_entry_attachment_from_entry(Tx& tx, std::string_view book_id, std::string_view entry_id,
                                        std::string_view attachment_id, const HeldFolder& evidence_dir);

// A recurring template's attachment_ids read as a list of trimmed ids (errors at
// "template.attachment_ids"); absent or null give [].
nlohmann::json normalize_attachment_ids_value(const nlohmann::json* value);

}  // namespace corvane
