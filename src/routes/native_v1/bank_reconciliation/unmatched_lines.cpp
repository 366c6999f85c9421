/*
 * Counts the statement lines of a book that still await a match, with one aggregate query that
 * yields 0 when none qualify.
 */
#include "routes/native_v1/bank_reconciliation/unmatched_lines.h"

#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

std::int64_t unmatched_bank_line_count(db::Connection& conn, std::string_view book_id, std::string_view date) {
    return count_cached(
        conn,
        "SELECT COUNT(*) FROM bank_statement_lines WHERE book_id = ?1 AND statement_date <= ?2 AND status = 'unmatched'",
        book_id, date);
}

}  // namespace corvane
