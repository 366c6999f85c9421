#include "routes/native_v1/bank_reconciliation/unmatched_lines.h"

#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

std::int64_t unmatched_bank_line_count(db::Connection& conn, std::string_view book_id, std::string_view date) {
    try {
        auto& select = conn.cached(
            "SELECT COUNT(*) FROM bank_statement_lines WHERE book_id = ?1 AND statement_date <= ?2 AND status = 'unmatched'");
        select.bind(1, book_id);
        select.bind(2, date);
        const std::int64_t count = select.step() ? select.column_int64(0) : 0;
        select.reset();
        return count;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

}  // namespace corvane
