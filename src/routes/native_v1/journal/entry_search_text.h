#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "routes/native_v1/journal/journal_entry.h"

// The kept search texts of journal entries (see state/entry_search_texts.h): written here
// by the journal's writers, read by the entry list's search.

namespace corvane {

// Keeps the list layer's search text of `entry`, the entry as just read back with
// get_entry_from_conn after the last change of the caller's work to it. Database failures
// are the internal "database error: ...".
void keep_entry_search_text(db::Connection& conn, const JournalEntry& entry);
// The same for the entry of that id, written from its rows without reading it as JSON.
void keep_entry_search_text(db::Connection& conn, std::string_view book_id, std::string_view entry_id);
// The same for an entry whose rows the caller has (as just written, or read).
void keep_entry_search_text_of_rows(db::Connection& conn, const JournalEntryRows& rows);

// An entry's search text and its digest. Working it out reads no database, so a large
// entry's can run on another thread beside the writes that follow its rows.
struct EntrySearchText {
    std::string text;
    std::int64_t digest = 0;
};
EntrySearchText entry_search_text_of_rows(const JournalEntryRows& rows);
// Keeps the text entry_search_text_of_rows gave for these rows.
void keep_entry_search_text_of_rows(db::Connection& conn, const JournalEntryRows& rows, const EntrySearchText& text);

// Keeps the texts of the book's entries that have none (entries written by other paths, or
// before the texts were kept), reading them in batches. Returns how many it kept.
std::size_t keep_missing_entry_search_texts(db::Connection& conn, std::string_view book_id);

}  // namespace corvane
