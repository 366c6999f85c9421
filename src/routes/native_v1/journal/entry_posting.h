#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/journal/journal_entry.h"

// Drafts become posted entries here, one at a time or as an all-or-nothing batch. The
// row is turned into a posted row in place; its lines, links and dates stay as drafted.

namespace corvane {

// Posts one stored draft of the book and writes the audit row "post". Checks the token's
// "post" scope itself; the approval step is the caller's (the schema refuses the status
// change without an "entry.post" consumption under the request id). The draft is
// prepared again, so every rule of drafting holds at posting time too. Its own number is
// kept, else the next journal number is drawn.
// Refusals: 404 "ENTRY_NOT_FOUND", 400 "VALIDATION_FAILED" "only draft entries can be
// posted", the preparation's errors, 409 "DOCUMENT_SEQUENCE_CONFLICT".
JournalEntry post_entry(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                        const HeaderList& headers);

// A hash of what posting the entry would post: its dates, references, number and
// description, and every line (account, amounts, currency and rate, tax, dimensions);
// never its status, stamps or links. None when the book has no such entry. An approval of
// posting keeps it, so that a draft changed after the approval was requested is seen.
std::optional<std::string> entry_posting_content_hash(db::Connection& conn, std::string_view book_id,
                                                      std::string_view entry_id);

// The trimmed ids of a batch body's "entry_ids", in request order: a non-empty array of
// non-blank strings without repeats. 400 "VALIDATION_FAILED" at "entry_ids".
std::vector<std::string> read_batch_entry_ids(const nlohmann::json& body);

// The approval target of a batch: the ids sorted by byte value and joined with ",".
std::string batch_post_approval_target(std::vector<std::string> entry_ids);

}  // namespace corvane
