/*
 * Looks for a books row by id and turns the outcome into an error or a plain return.
 */
#include "routes/native_v1/books/book_service.h"

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

void ensure_book_exists(db::Connection& conn, std::string_view book_id) {
    bool found = false;
    try {
        auto& select = conn.cached("SELECT id FROM books WHERE id = ?1");
        select.bind(1, book_id);
        found = select.step();
        // Reset comes before the throw below, so a missing book does not leave the cached
        // statement mid-run.
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!found) throw ApiError::not_found("BOOK_NOT_FOUND", "book not found");
}

}  // namespace corvane
