/*
 * Stores one search text per journal entry, with a digest taken over the entry id, the book id and
 * the text. The text comes from the entry's JSON, from the database by id, or from rows the caller
 * already holds, and all three ways end in the same insert. For rows, working out the text is
 * separate from storing it, so only the storing needs the connection. The backfill sends entries
 * without a text through the JSON way.
 */
#include "routes/native_v1/journal/entry_search_text.h"

#include <algorithm>
#include <string>
#include <vector>

#include "error/api_error.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/entry_search_texts.h"

namespace corvane {

namespace {

void store_entry_search_text(db::Connection& conn, std::string_view id, std::string_view book_id,
                             const std::string& text, std::int64_t digest) {
    try {
        db::Statement& insert = conn.cached(R"(
            INSERT OR REPLACE INTO journal_entry_search_texts (entry_id, book_id, search_text, text_digest)
            VALUES (?1, ?2, ?3, ?4))");
        // A large entry's text is megabytes: SQLite reads it in place.
        insert.bind_all(id, book_id).bind_kept(3, text).bind(4, digest);
        insert.run();
        // The cached statement outlives this call but the text bound in place belongs to the
        // caller, so the run is ended here.
        insert.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

}  // namespace

void keep_entry_search_text(db::Connection& conn, const JournalEntry& entry) {
    const std::string id = string_member_or(entry, "id");
    const std::string book_id = string_member_or(entry, "book_id");
    if (id.empty()) throw ApiError::internal("entry id missing");
    const std::string text = value_search_blob(entry);
    store_entry_search_text(conn, id, book_id, text, entry_search_text_digest(id, book_id, text));
}

void keep_entry_search_text(db::Connection& conn, std::string_view book_id, std::string_view entry_id) {
    const std::string text = get_entry_search_text_from_conn(conn, book_id, entry_id);
    store_entry_search_text(conn, entry_id, book_id, text, entry_search_text_digest(entry_id, book_id, text));
}

EntrySearchText entry_search_text_of_rows(const JournalEntryRows& rows) {
    EntrySearchText kept{journal_entry_search_text(rows)};
    // Columns 0 and 1 are the entry id and book id; a null one is digested as empty text.
    kept.digest = entry_search_text_digest(rows.columns[0].value_or(""), rows.columns[1].value_or(""), kept.text);
    return kept;
}

// The digest is stored as given, not worked out again, so `text` must come from these same rows.
void keep_entry_search_text_of_rows(db::Connection& conn, const JournalEntryRows& rows, const EntrySearchText& text) {
    const std::optional<std::string>& id = rows.columns[0];
    if (!id || id->empty()) throw ApiError::internal("entry id missing");
    store_entry_search_text(conn, *id, rows.columns[1].value_or(""), text.text, text.digest);
}

void keep_entry_search_text_of_rows(db::Connection& conn, const JournalEntryRows& rows) {
    keep_entry_search_text_of_rows(conn, rows, entry_search_text_of_rows(rows));
}

std::size_t keep_missing_entry_search_texts(db::Connection& conn, std::string_view book_id) {
    constexpr std::size_t kBatch = 500;
    // The ids are collected first, so the select has finished before rows are added to the table
    // it tests.
    std::vector<std::string> missing;
    try {
        auto select = conn.prepare(R"(
            SELECT e.id FROM journal_entries e
            WHERE e.book_id = ?1 AND NOT EXISTS (SELECT 1 FROM journal_entry_search_texts s WHERE s.entry_id = e.id))");
        select.bind(1, book_id);
        while (select.step()) missing.push_back(select.column_text(0));
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // With 1200 missing ids the batches are 0-499, 500-999 and 1000-1199; the min stops the last
    // at the end.
    for (std::size_t first = 0; first < missing.size(); first += kBatch) {
        const std::vector<std::string> batch(missing.begin() + static_cast<std::ptrdiff_t>(first),
                                             missing.begin() + static_cast<std::ptrdiff_t>(std::min(first + kBatch, missing.size())));
        for (const JournalEntry& entry : get_entries_from_conn(conn, book_id, batch)) keep_entry_search_text(conn, entry);
    }
    return missing.size();
}

}  // namespace corvane
