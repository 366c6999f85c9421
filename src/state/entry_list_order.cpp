/*
 * Builds the SQL sort keys, conditions and indexes that let entries be walked in list order. The
 * two text orders share one builder, so an order's index and the condition looked up through it
 * come from the same strings. A caller can pass an order's unsure condition and index to the
 * lookup to learn whether a book needs the list's own sort.
 */
#include "state/entry_list_order.h"

#include <string>

#include "state/derived_tables.h"
#include "state/startup_error.h"

namespace corvane {

namespace entry_list_order {

// "INV-7" starts and ends with printed bytes and leaves "INV" once digits and signs are trimmed,
// so SQL may order it. "1001" leaves nothing, so it is unsure.
EntryTextOrder text_order(const std::string& column, const std::string& index, const std::string& unsure_index) {
    const std::string trimmed = "trim(" + column + ")";
    // SQLite sorts text below every blob, so without the cast the comparisons with X'21' and X'7E'
    // would fail for each nonblank number.
    const std::string bytes = "CAST(" + trimmed + " AS BLOB)";
    return {trimmed + " COLLATE NOCASE",
            column + " IS NOT NULL AND " + trimmed + " <> '' AND NOT (substr(" + bytes +
                ", 1, 1) BETWEEN X'21' AND X'7E' AND substr(" + bytes + ", -1, 1) BETWEEN X'21' AND X'7E' AND trim(" +
                trimmed + ", '0123456789._+-') <> '')",
            index, unsure_index};
}

void ensure_text_order_indexes(db::Connection& conn, const EntryTextOrder& order) {
    ensure_indexes(conn, "CREATE INDEX " + order.index + " ON journal_entries (book_id, " + order.key + ", id);");
    ensure_indexes(conn, "CREATE INDEX " + order.unsure_index + " ON journal_entries (book_id) WHERE " +
                             order.unsure + ";");
}

}  // namespace entry_list_order

const EntryTextOrder& entry_document_number_order() {
    static const EntryTextOrder order = entry_list_order::text_order(
        "document_number", "idx_journal_entries_document_order", "idx_journal_entries_unsure_document_order");
    return order;
}

const EntryTextOrder& entry_number_order() {
    static const EntryTextOrder order = entry_list_order::text_order(
        "entry_no", "idx_journal_entries_entry_no_order", "idx_journal_entries_unsure_entry_no_order");
    return order;
}

// `index` and `condition` become part of the SQL text, while the book is bound. The condition must
// imply that of the partial index, or SQLite refuses INDEXED BY when it prepares the statement.
bool book_has_entry_in(db::Connection& conn, std::string_view book_id, std::string_view index,
                       std::string_view condition) {
    db::Statement& found = conn.cached("SELECT 1 FROM journal_entries INDEXED BY " + std::string(index) +
                                       " WHERE book_id = ?1 AND " + std::string(condition) + " LIMIT 1");
    found.bind(1, book_id);
    const bool any = found.step();
    // The cached statement may still stand on a row; resetting it ends its read and readies it for
    // the next call.
    found.reset();
    return any;
}

void ensure_entry_list_order_indexes(db::Connection& conn) {
    try {
        entry_list_order::ensure_text_order_indexes(conn, entry_document_number_order());
        entry_list_order::ensure_text_order_indexes(conn, entry_number_order());
        // Posting-date order and ranges, with or without a status, and the creation time the
        // snapshot bounds, so that a walk or a count reads the index alone. The status makes it
        // the general ledger's walk of a book's finalized entries too: one index fewer for
        // every entry written.
        ensure_indexes(conn, "CREATE INDEX idx_journal_entries_posting_order ON journal_entries "
                             "(book_id, posting_date, id, created_at, status);");
        ensure_indexes(conn, "CREATE INDEX idx_journal_entries_status_posting_order ON journal_entries "
                             "(book_id, status, posting_date, id, created_at);");
        ensure_indexes(conn, "CREATE INDEX " + std::string(kEntryPostingDateUnsureIndex) +
                                 " ON journal_entries (book_id) WHERE " + std::string(kEntryPostingDateUnsure) + ";");
    } catch (const std::exception& e) {
        throw StartupError("failed to create the entry list order indexes", e);
    }
}

}  // namespace corvane
