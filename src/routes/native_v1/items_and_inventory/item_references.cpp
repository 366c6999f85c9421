/*
 * Resolves a client's text to an item id by trying one query after another within one book,
 * stopping at the first hit. Names come last and are the one step that checks for a second match.
 * Database errors leave as the API's internal error.
 */
#include "routes/native_v1/items_and_inventory/item_references.h"

#include <array>

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane {

namespace {

// The first column of the first row, or none; the cached statement is reset either way.
std::optional<std::string> first_id(db::Connection& conn, std::string_view sql, std::string_view book_id,
                                    std::string_view reference) {
    db::Statement& statement = conn.cached(sql);
    statement.bind(1, book_id).bind(2, reference);
    std::optional<std::string> id;
    // Copied into an owned string before the reset ends the row.
    if (statement.step()) id = statement.column_text(0);
    statement.reset();
    return id;
}

}  // namespace

std::optional<std::string> find_item_id_by_reference(db::Connection& conn, std::string_view book_id,
                                                     std::string_view reference) {
    // The order settles clashes: a text that is one item's id and another's code gives the first
    // item.
    static constexpr std::array<std::string_view, 3> kSingleLookups{
        "SELECT id FROM items WHERE book_id = ?1 AND id = ?2",
        "SELECT id FROM items WHERE book_id = ?1 AND inventory_item_id = ?2",
        "SELECT id FROM items WHERE book_id = ?1 AND lower(code) = lower(?2)",
    };
    try {
        for (std::string_view sql : kSingleLookups)
            if (auto id = first_id(conn, sql, book_id, reference)) return id;

        // Two rows are enough to tell a unique name from a shared one.
        db::Statement& by_name = conn.cached(R"SQL(
            SELECT id FROM items
            WHERE book_id = ?1 AND lower(name) = lower(?2)
            ORDER BY created_at ASC
            LIMIT 2)SQL");
        by_name.bind(1, book_id).bind(2, reference);
        std::optional<std::string> id;
        bool ambiguous = false;
        if (by_name.step()) {
            id = by_name.column_text(0);
            // Steps off the first row, so the id had to be copied before.
            ambiguous = by_name.step();
        }
        by_name.reset();
        if (ambiguous)
            throw ApiError::validation("item_id", "ITEM_REFERENCE_AMBIGUOUS",
                                       "item_id must reference a unique item id, code, or exact name");
        return id;
    } catch (const db::DbError& error) {
        throw internal_db(error);
    }
}

}  // namespace corvane
