#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The stored journal entry read back as its resource. Every read goes through the
// caller's connection, so inside a write it sees the transaction's own rows.

namespace corvane {

// The JournalEntry resource: a generic JSON map (keys in byte order), every key present,
// null columns as null; amounts, rates and ratios as the stored decimal texts; lines in
// ascending line_no; attachment_ids and external_doc_ids from the entry's document links
// in (created_at, id) order.
using JournalEntry = nlohmann::json;

// The entry of that book. 404 "ENTRY_NOT_FOUND" "entry not found"; database failures
// are the internal "database error: ...".
JournalEntry get_entry_from_conn(db::Connection& conn, std::string_view book_id, std::string_view entry_id);

// As get_entry_from_conn (its errors unchanged), then the entry's source_type must equal
// expected_source_type byte for byte; else 404 with the caller's code and message.
JournalEntry get_source_typed_entry_from_conn(db::Connection& conn, std::string_view book_id,
                                              std::string_view entry_id, std::string_view expected_source_type,
                                              std::string_view not_found_code, std::string_view not_found_message);

// Every entry of the book with that source_type, whatever its status, newest
// posting_date first, then newest created_at.
std::vector<JournalEntry> list_entries_for_source_type_all(db::Connection& conn, std::string_view book_id,
                                                           std::string_view source_type);

// The number shown for an entry: its trimmed document_number when not blank, else its
// trimmed entry_no when not blank, else the first 8 characters of its id. Never fails.
std::string entry_display_number(const JournalEntry& entry);

}  // namespace corvane
