/*
 * Hands ensure_indexes one CREATE INDEX statement for each of three partial indexes on
 * journal_entries, and turns a standard exception from any of them into a StartupError.
 */
#include "state/journal_resource_list_orders.h"

#include <string>

#include "state/derived_tables.h"
#include "state/startup_error.h"

namespace corvane {

void ensure_journal_resource_list_order_indexes(db::Connection& conn) {
    try {
        // The key is the lists' comparison of a text field over the bare posting date.
        const std::string order = "(book_id, LOWER(TRIM(COALESCE(CAST((posting_date) AS TEXT), ''))), CAST((id) AS TEXT))";
        // SQLite matches an indexed expression only when the query spells it the same way, so this
        // key must change together with the lists' SQL. A null posting date becomes '' and sorts
        // first.
        ensure_indexes(conn, "CREATE INDEX idx_journal_entries_transfer_list ON journal_entries " + order +
                                 " WHERE source_type = 'transfer';");
        ensure_indexes(conn, "CREATE INDEX idx_journal_entries_bank_deposit_list ON journal_entries " + order +
                                 " WHERE source_type = 'bank_deposit';");
        // Holds rebuilt entries alone, so a book without one costs a single empty seek.
        ensure_indexes(conn, "CREATE INDEX idx_journal_entries_rebuilt_ledger ON journal_entries (book_id) "
                             "WHERE source_type = 'professional_gl_rebuild';");
    } catch (const std::exception& e) {
        throw StartupError("failed to create the transfer and deposit list indexes", e);
    }
}

}  // namespace corvane
