#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/journal/journal_entry.h"

// The one way to undo a posted journal entry: post its mirror and mark it reversed. Runs
// on the caller's connection inside the caller's write transaction and never commits; a
// failure half-way is undone by the caller's rollback. Errors are thrown as ApiError.

namespace corvane {

// Reverses the posted entry `entry_id` of the book and returns the reversal entry.
//
// payload: {"reversal_date": "YYYY-MM-DD" (required, not before the original posting
// date), "reason": optional text that becomes the description}. The caller must already
// have consumed the "entry.reverse" approval under the request id of `headers` (the
// schema refuses the status change otherwise, except for the document source types it
// exempts). The token in `headers` must hold the "post" scope.
//
// Afterwards the target is "reversed" with reversed_by_entry_id = the new entry's id,
// bank statement lines matched to it are unmatched, and two audit rows are written
// ("reverse_source" on the target, then "reverse_created" on the reversal).
// Refusals: 400 "REVERSAL_NOT_ALLOWED" (not a posted entry of the book), 400
// "VALIDATION_FAILED" at "reversal_date", 400 "REVERSAL_DATE_INVALID", the period errors,
// and the errors of the entry writer.
JournalEntry reverse_entry(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                           const nlohmann::json& payload, const HeaderList& headers);

// The lines of the reversal entry: each line of `entry` (a JournalEntry) with debit and
// credit swapped in both currencies and everything else carried over. Internal "entry
// lines missing" when `entry` has no line array.
nlohmann::json build_reversal_lines(const JournalEntry& entry);

}  // namespace corvane
