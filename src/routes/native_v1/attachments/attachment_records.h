#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/lists/sql_values.h"
#include "routes/native_v1/request_frame/write_frame.h"

// The attachments table: registration of an evidence file (its managed copy checked
// against the caller's SHA-256), the Attachment JSON, and deletion of rows together with
// their files. Files follow the transaction: a copy written by a registration that rolls
// back is removed, and a deleted row's file is removed only after the commit.

namespace corvane {

// The number of distinct entries of its book that link an attachment, over a FROM clause
// naming the table attachments.
inline constexpr std::string_view kAttachmentLinkCountSql =
    "(SELECT COUNT(DISTINCT entry_id) FROM document_links WHERE document_links.book_id = attachments.book_id AND "
    "document_links.attachment_id = attachments.id)";

// The Attachment object of a row of attachments.* plus, when present, an integer column
// linked_document_count (0 when absent or not an integer). A missing or mistyped column
// is a db::DbError.
nlohmann::json attachment_row_to_json(const SqlRow& row);

// Registers the payload's file for the book (the book and the caller already checked)
// and returns the record: the ten columns, without linked_document_count. Bytes come from
// content_base64, else from the import file that uri names.
nlohmann::json create_attachment_record(Tx& tx, std::string_view book_id, const EvidencePlaces& places,
                                        const nlohmann::json& payload);

// Deletes each attachment (404 "ATTACHMENT_NOT_FOUND" "attachment not found" for an id
// the book lacks) with its audit row "delete"; its managed file goes after the commit,
// and only when managed_evidence_name accepts it (else the file stays and a warning with
// the attachment id is logged).
void delete_attachment_records(Tx& tx, std::string_view book_id, const std::vector<std::string>& ids,
                               const HeldFolder& evidence);

// Removes the managed file of a deleted attachment once the deletion has committed, only
// when managed_evidence_name accepts its uri (else the file stays and a warning is logged).
void remove_managed_file_after_commit(Tx& tx, const HeldFolder& evidence, std::string_view book_id,
                                      const std::string& attachment_id, std::string_view uri);

// Points each attachment whose managed file lies in its book's folder below the open folder
// `found_in` at that file as it is named below `named_in` (canonical), on the caller's
// transaction; rows that name it so already are left alone. A runtime folder moved or copied,
// or a database restored elsewhere, then names its evidence where this installation keeps
// it. Throws db::DbError.
void point_attachments_at_managed_files(db::Connection& conn, int found_in, const std::filesystem::path& named_in);

// Logs a warning for each attachment whose managed file is not in its book's folder below the
// open folder `evidence_fd` (-1: none), naming the attachment and the file its row names;
// `what` says what goes without it ("export of book ...", "snapshot ..."). Gives one text per
// such file, for the answer that goes without it. Throws db::DbError.
std::vector<std::string> warn_of_missing_evidence(db::Connection& conn, int evidence_fd, std::string_view what,
                                                  std::optional<std::string_view> book_id = std::nullopt);

}  // namespace corvane
