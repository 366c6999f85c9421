#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "http/message.h"

// What happens to statement lines when the entry they are matched to goes away: the
// lines matched to an entry, their links, and the clear that the entry reversal runs.
// Everything runs on the caller's connection inside its write transaction.

namespace corvane {

// The lines of book ?1 whose stored matched_entry_id or any link names entry ?3, each way
// looked up through its own index: the FROM of every search for an entry's lines.
#define CORVANE_LINES_NAMING_ENTRY_SQL                                                     \
    "(SELECT id FROM bank_statement_lines WHERE book_id = ?1 AND matched_entry_id = ?3 "   \
    "UNION SELECT bank_line_id FROM bank_line_matches WHERE book_id = ?1 AND entry_id = ?3) AS named " \
    "CROSS JOIN bank_statement_lines l ON l.id = named.id "

// One statement line matched to a given entry, held between snapshot and carry-over.
struct BankLineMatchSnapshot {
    std::string bank_line_id;
    std::vector<std::string> matched_entry_ids;  // the line's matched_entry_ids view
};

// Lines of the book in status "matched" whose stored matched_entry_id or any link names
// the entry, by statement date, creation time, id. Reads only.
std::vector<BankLineMatchSnapshot> matched_bank_line_snapshots_for_entry(db::Connection& conn,
                                                                         std::string_view book_id,
                                                                         std::string_view entry_id);
// The ids of the same lines in the same order.
std::vector<std::string> matched_bank_line_ids_for_entry(db::Connection& conn, std::string_view book_id,
                                                         std::string_view entry_id);

// Replaces every link of the line by one link per entry id (in order) stamped `timestamp`
// and mirrors the sole entry id in matched_entry_id (NULL for none or several).
void sync_bank_line_match_links(db::Connection& conn, std::string_view book_id, std::string_view line_id,
                                const std::vector<std::string>& entry_ids, std::string_view timestamp);

// Un-matches every line matched to the entry: all its links go (also those to other
// entries), status "unmatched", matched_entry_id, exception_kind, matched_at and
// reviewed_at NULL, the note kept; one "unmatch" audit row per line with the line before
// and after. No matched line: nothing is written.
void clear_bank_line_matches_for_entry(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                       const HeaderList& headers);

}  // namespace corvane
