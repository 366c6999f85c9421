#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/journal/journal_entry.h"

// The only code that inserts journal entries. Runs on the caller's connection inside the
// caller's transaction; validates nothing itself (the payload goes through the
// preparation) and commits nothing. Errors are thrown as ApiError; a database failure is
// the internal "database error: ...".

namespace corvane {

// Prepares the payload (inactive references accepted exactly when reverses_entry_id is
// given), numbers it (the payload's free document_number, else the next "JVN" number),
// inserts it as posted with its lines and links and returns it read back. Writes no
// audit row: the calling workflow writes its own.
JournalEntry create_posted_entry(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                 const HeaderList& headers,
                                 const std::optional<std::string>& reverses_entry_id = std::nullopt);

// As create_posted_entry without a reversed entry, returning only the new entry's id: a
// caller that needs no more of the entry does not read it back.
std::string create_posted_entry_id(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                   const HeaderList& headers);
// The same with the lines given apart from the payload (see EntryLineInput); they are let go
// once the entry is prepared from them.
std::string create_posted_entry_id(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                   std::vector<EntryLineInput> lines, const HeaderList& headers);

// Prepares the payload with active references, checks a given document_number is free,
// inserts a draft (no number drawn), writes the audit row "create_draft".
JournalEntry create_draft_entry(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                const HeaderList& headers);
// The same, answering the new draft's JSON text (as write_json_text writes the entry).
std::string create_draft_entry_text(db::Connection& conn, std::string_view book_id, const nlohmann::json& payload,
                                    const HeaderList& headers);

// Replaces the whole content of a draft with the payload and writes the audit row
// "update_draft"; its attachment links stay when the payload has no attachment_ids. 404 "ENTRY_NOT_FOUND"; 400 "ENTRY_UPDATE_NOT_ALLOWED" for an entry that
// is not a draft or is an opening balance draft.
JournalEntry update_draft_entry(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                const nlohmann::json& payload, const HeaderList& headers);

}  // namespace corvane
