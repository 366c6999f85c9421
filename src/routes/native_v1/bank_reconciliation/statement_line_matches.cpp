/*
 * Maintains the ties between statement lines and ledger entries, which live both in link rows and
 * in a column on the line that holds a sole entry. One search finds the matched lines of an entry
 * through either place, and both the snapshots and the clear start from it. Take snapshots before
 * clearing, since afterwards the search finds nothing for that entry. Syncing rewrites links and
 * the column together but leaves the line's status to its caller.
 */
#include "routes/native_v1/bank_reconciliation/statement_line_matches.h"

#include "crypto/crypto.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bank_reconciliation/statement_line_records.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

namespace {

void delete_bank_line_match_links(db::Connection& conn, std::string_view book_id, std::string_view line_id) {
    run_cached(conn, "DELETE FROM bank_line_matches WHERE book_id = ?1 AND bank_line_id = ?2", book_id, line_id);
}

}  // namespace

// The UNION in the shared FROM drops duplicates, so a line named by both its column and a link is
// returned once and gets a single audit row from the clear.
std::vector<std::string> matched_bank_line_ids_for_entry(db::Connection& conn, std::string_view book_id,
                                                         std::string_view entry_id) {
    try {
        // A line is matched to the entry through its stored id or any of its links.
        db::Statement rows = conn.prepare("SELECT l.id FROM " CORVANE_LINES_NAMING_ENTRY_SQL
                                          "WHERE l.book_id = ?1 AND l.status = 'matched' "
                                          "ORDER BY l.statement_date, l.created_at, l.id");
        // The entry goes to ?3 because the shared FROM uses that number; ?2 does not occur in this
        // query and needs no value.
        rows.bind(1, book_id).bind(3, entry_id);
        std::vector<std::string> ids;
        while (rows.step()) ids.push_back(rows.column_text(0));
        return ids;
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

std::vector<BankLineMatchSnapshot> matched_bank_line_snapshots_for_entry(db::Connection& conn,
                                                                         std::string_view book_id,
                                                                         std::string_view entry_id) {
    std::vector<BankLineMatchSnapshot> snapshots;
    for (auto& id : matched_bank_line_ids_for_entry(conn, book_id, entry_id)) {
        const nlohmann::json line = get_bank_line_from_conn(conn, book_id, id);
        // The id is moved into the snapshot only after the line has been loaded with it; swapping
        // these two steps would look up an emptied string.
        BankLineMatchSnapshot snapshot{std::move(id), {}};
        // A line without this array still gets a snapshot, with an empty entry list.
        if (auto it = line.find("matched_entry_ids"); it != line.end() && it->is_array())
            for (const auto& entry : *it)
                if (entry.is_string()) snapshot.matched_entry_ids.push_back(entry.get<std::string>());
        snapshots.push_back(std::move(snapshot));
    }
    return snapshots;
}

// Deleting before inserting means that repeated calls replace the links instead of piling them up.
// An empty list removes every link and sets the column to NULL.
void sync_bank_line_match_links(db::Connection& conn, std::string_view book_id, std::string_view line_id,
                                const std::vector<std::string>& entry_ids, std::string_view timestamp) {
    delete_bank_line_match_links(conn, book_id, line_id);
    try {
        for (const auto& entry_id : entry_ids) {
            conn.cached(R"SQL(
                INSERT INTO bank_line_matches (
                    id, book_id, bank_line_id, entry_id, created_at, updated_at
                ) VALUES (?1, ?2, ?3, ?4, ?5, ?5))SQL")
                .bind_all(crypto::uuid_v4(), book_id, line_id, entry_id, timestamp)
                .run();
        }
        // With one id the column repeats the link; with two or more it stays empty, so no single
        // entry is mistaken for the whole match.
        std::optional<std::string> sole_entry;
        if (entry_ids.size() == 1) sole_entry = entry_ids.front();
        conn.cached(R"SQL(
            UPDATE bank_statement_lines
            SET matched_entry_id = ?3,
                updated_at = ?4
            WHERE book_id = ?1 AND id = ?2)SQL")
            .bind_all(book_id, line_id, sole_entry, timestamp)
            .run();
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

void clear_bank_line_matches_for_entry(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                       const HeaderList& headers) {
    // The full id list is collected before any write, because each pass changes the status and
    // links that the search depends on.
    const std::vector<std::string> line_ids = matched_bank_line_ids_for_entry(conn, book_id, entry_id);
    if (line_ids.empty()) return;
    const std::string now = now_or_internal();
    const std::optional<std::string> audit_book{std::string(book_id)};
    for (const auto& line_id : line_ids) {
        // Loaded before the links go, so the audit row can still show what the line was matched
        // to.
        const nlohmann::json before = get_bank_line_from_conn(conn, book_id, line_id);
        // Every link goes, also those to entries that stay: the line is reviewed afresh.
        delete_bank_line_match_links(conn, book_id, line_id);
        try {
            // From here the line counts as unmatched in any new reconciliation summary that covers
            // its date.
            conn.prepare(R"SQL(
                UPDATE bank_statement_lines
                SET status = 'unmatched',
                    matched_entry_id = NULL,
                    exception_kind = NULL,
                    matched_at = NULL,
                    reviewed_at = NULL,
                    updated_at = ?3
                WHERE book_id = ?1 AND id = ?2)SQL")
                .bind_all(book_id, line_id, now)
                .run();
        } catch (const db::DbError& error) {
            throw internal_db(error);
        }
        const nlohmann::json after = get_bank_line_from_conn(conn, book_id, line_id);
        write_audit(conn, audit_book, "bank_line", line_id, "unmatch", headers, before, after);
    }
}

}  // namespace corvane
