#include "state/cash_list_orders.h"

#include <string>

#include "db/sql_text.h"
#include "state/derived_tables.h"
#include "state/startup_error.h"

namespace corvane {

namespace cash_list_orders {

// Creates the index, or builds it anew where a file holds one of that name over other
// expressions (an older list compared its columns otherwise).
void ensure_index(db::Connection& conn, const std::string& name, const std::string& definition) {
    ensure_indexes(conn, "CREATE INDEX " + name + " " + definition + ";");
}

}  // namespace cash_list_orders

void ensure_cash_list_order_indexes(db::Connection& conn) {
    using cash_list_orders::ensure_index;
    try {
        // The lists ordered by creation time: the time as the lists compare it, then id.
        for (const char* table : {"payments", "receipts", "invoices", "bills", "purchase_receipts"})
            ensure_index(conn, std::string("idx_") + table + "_list_created",
                         std::string("ON ") + table + " (book_id, " + sql_timestamp_key("created_at") +
                             ", CAST((id) AS TEXT))");
        // The few receipts whose amounts have more digits than a double holds, which the
        // receipt list looks for before it compares amounts in SQL.
        ensure_index(conn, "idx_receipts_long_amounts",
                     "ON receipts (book_id) WHERE length(amount_total) > 15 OR length(unapplied_amount) > 15");
        // Each dated list's order: its date as the list compares it (trimmed as the item
        // values are, lower-cased), then id; and, with the party the list joins so that the
        // check reads nothing but the index, the dates the list rule may read as decimals.
        struct DatedList {
            const char* table;
            const char* date;
            const char* party;
        };
        for (const DatedList& list : {DatedList{"customer_refunds", "refund_date", "customer_id"},
                                      DatedList{"vendor_refunds", "refund_date", "vendor_id"},
                                      DatedList{"expenses", "expense_date", "vendor_id"},
                                      DatedList{"sales_receipts", "sale_date", "customer_id"}}) {
            const std::string table = list.table;
            const std::string date_key =
                "LOWER(TRIM(COALESCE(CAST((" + sql_trim_white_space(list.date) + ") AS TEXT), '')))";
            ensure_index(conn, "idx_" + table + "_list_date",
                         "ON " + table + " (book_id, " + date_key + ", CAST((id) AS TEXT))");
            ensure_index(conn, "idx_" + table + "_decimal_dates",
                         "ON " + table + " (book_id, " + list.party + ") WHERE " + sql_decimal_like_text(list.date));
        }
    } catch (const std::exception& e) {
        throw StartupError("failed to create the document list indexes", e);
    }
}

}  // namespace corvane
