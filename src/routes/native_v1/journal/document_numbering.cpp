/*
 * Hands out numbers from counters kept per book and document type, and tests whether a number or
 * code is already in use. advance_sequence_number moves a counter by one, and
 * draw_unused_sequence_number repeats that until the caller's test finds the candidate free.
 * Journal numbers are tested against journal_entries, entity codes against a table and column the
 * caller names. A counter is read and written in separate statements, so concurrent draws need a
 * surrounding write transaction to stay distinct.
 */
#include "routes/native_v1/journal/document_numbering.h"

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "text/unicode.h"

namespace corvane {

// Four digits is a minimum width, not a limit: JVN with 7 gives JVN-0007, with 12345 gives
// JVN-12345.
std::string format_sequence_number(std::string_view prefix, int64_t number) {
    return fmt::format("{}-{:04}", prefix, number);
}

std::string advance_sequence_number(db::Connection& conn, std::string_view book_id, std::string_view doc_type,
                                    std::string_view default_prefix) {
    const std::string prefix = uppercase_code(trim_unicode(default_prefix));
    // An empty prefix would produce numbers that begin with the hyphen.
    if (prefix.empty())
        throw ApiError::internal("default prefix is empty for sequence type " + std::string(doc_type));
    const std::string now = now_or_internal();
    try {
        // current_no holds the last number handed out, so the next is one higher.
        auto& select = conn.cached("SELECT id, current_no FROM document_sequences WHERE book_id = ?1 AND doc_type = ?2");
        select.bind_all(book_id, doc_type);
        std::string row_id;
        int64_t next = 1;
        if (select.step()) {
            row_id = select.column_text(0);
            next = select.column_int64(1) + 1;
            // The id is copied out before the reset, which ends the read so that the cached
            // statement can be used again.
            select.reset();
        } else {
            // The first draw for a type inserts its row at 0 and then falls through to the shared
            // update, which stores 1; the first number is thus 0001.
            select.reset();
            row_id = crypto::uuid_v4();
            auto& insert = conn.cached(R"(
                INSERT INTO document_sequences (id, book_id, doc_type, prefix, current_no, gap_detection_enabled, updated_at)
                VALUES (?1, ?2, ?3, ?4, 0, 1, ?5))");
            insert.bind_all(row_id, book_id, doc_type, prefix, now);
            insert.run();
        }
        // The prefix is rewritten on every draw while the count carries on: after JVN-0007, a draw
        // with prefix ABC gives ABC-0008.
        auto& update = conn.cached(
            "UPDATE document_sequences SET prefix = ?1, current_no = ?2, updated_at = ?3 WHERE id = ?4");
        update.bind_all(prefix, next, now, row_id);
        update.run();
        return format_sequence_number(prefix, next);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Rejected candidates stay consumed. With JVN-0005 and JVN-0006 taken and the counter at 4, the
// result is JVN-0007 and the counter ends at 7. The number of attempts is bounded, so a long run
// of taken numbers ends in an internal error.
std::string draw_unused_sequence_number(db::Connection& conn, std::string_view book_id, std::string_view doc_type,
                                        std::string_view default_prefix,
                                        const std::function<bool(const std::string&)>& is_taken) {
    for (int attempt = 0; attempt < kMaxSequenceCandidates; ++attempt) {
        std::string candidate = advance_sequence_number(conn, book_id, doc_type, default_prefix);
        if (!is_taken(candidate)) return candidate;
    }
    throw ApiError::internal("failed to allocate unique document number for " + std::string(doc_type));
}

// excluded_entry_id lets an entry keep its own number when it is checked again; without it, every
// entry of the book counts.
bool journal_document_number_exists(db::Connection& conn, std::string_view book_id,
                                    std::string_view document_number,
                                    std::optional<std::string_view> excluded_entry_id) {
    try {
        auto& stmt = conn.cached(R"(
            SELECT id FROM journal_entries
            WHERE book_id = ?1 AND document_number = ?2 AND (?3 IS NULL OR id != ?3) LIMIT 1)");
        stmt.bind_all(book_id, document_number);
        // SQLite keeps bindings across a reset, so the null is bound explicitly; otherwise an id
        // from an earlier call could remain in the cached statement.
        if (excluded_entry_id)
            stmt.bind(3, *excluded_entry_id);
        else
            stmt.bind(3, nullptr);
        const bool found = stmt.step();
        stmt.reset();
        return found;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

void ensure_document_number_available(db::Connection& conn, std::string_view book_id,
                                      std::string_view document_number,
                                      std::optional<std::string_view> excluded_entry_id) {
    if (journal_document_number_exists(conn, book_id, document_number, excluded_entry_id))
        throw ApiError::conflict("DOCUMENT_SEQUENCE_CONFLICT", "document number already exists");
}

std::string next_document_number(db::Connection& conn, std::string_view book_id,
                                 std::optional<std::string_view> excluded_entry_id) {
    return resolve_journal_resource_document_number(conn, book_id, "journal", "JVN", excluded_entry_id);
}

// Each type has its own counter, but the test covers all journal entries of the book, so two types
// sharing a prefix do not receive the same number.
std::string resolve_journal_resource_document_number(db::Connection& conn, std::string_view book_id,
                                                     std::string_view doc_type, std::string_view default_prefix,
                                                     std::optional<std::string_view> excluded_entry_id) {
    return draw_unused_sequence_number(conn, book_id, doc_type, default_prefix, [&](const std::string& candidate) {
        return journal_document_number_exists(conn, book_id, candidate, excluded_entry_id);
    });
}

bool book_scoped_text_value_exists_ci(db::Connection& conn, std::string_view table, std::string_view column,
                                      std::string_view book_id, std::string_view value) {
    // Identifiers cannot be bound as parameters, so they are quoted into the text, while the
    // values are bound. The table needs id and book_id columns. SQLite's built-in lower() folds
    // ASCII letters only.
    const std::string sql = "SELECT id FROM " + quote_sql_identifier(table) + " WHERE book_id = ?1 AND lower(" +
                            quote_sql_identifier(column) + ") = lower(?2) LIMIT 1";
    try {
        auto& stmt = conn.cached(sql);
        stmt.bind_all(book_id, value);
        const bool found = stmt.step();
        stmt.reset();
        return found;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

std::string resolve_book_scoped_entity_code(db::Connection& conn, std::string_view table, std::string_view column,
                                            std::string_view book_id,
                                            const std::optional<std::string>& requested_code,
                                            std::string_view conflict_code, std::string_view conflict_message,
                                            std::string_view doc_type, std::string_view default_prefix) {
    // A requested code is returned as given and leaves the counter alone. No row is excluded from
    // the test, so a record already holding the code counts as a conflict.
    if (requested_code) {
        if (book_scoped_text_value_exists_ci(conn, table, column, book_id, *requested_code))
            throw ApiError::conflict(std::string(conflict_code), std::string(conflict_message));
        return *requested_code;
    }
    // Generated codes step over ones entered by hand in any ASCII case: an existing "itm-0003"
    // makes a draw of ITM-0003 move on to ITM-0004.
    return draw_unused_sequence_number(conn, book_id, doc_type, default_prefix, [&](const std::string& candidate) {
        return book_scoped_text_value_exists_ci(conn, table, column, book_id, candidate);
    });
}

}  // namespace corvane
