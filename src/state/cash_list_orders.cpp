#include "state/cash_list_orders.h"

#include <string>
#include <utility>

#include "db/sql_text.h"
#include "state/startup_error.h"

namespace corvane {

void ensure_cash_list_order_indexes(db::Connection& conn) {
    try {
        conn.exec(R"(CREATE INDEX IF NOT EXISTS idx_payments_list_created
            ON payments (book_id, COALESCE(strftime('%Y-%m-%dT%H:%M:%fZ', (created_at)),
                         TRIM(COALESCE(CAST((created_at) AS TEXT), ''))), CAST((id) AS TEXT)))");
        // The date as the lists order it: trimmed as the item values are, lower-cased.
        const std::string date_key = "LOWER(TRIM(COALESCE(CAST((" + sql_trim_white_space("refund_date") +
                                     ") AS TEXT), '')))";
        for (const auto& [table, party] : {std::pair<std::string, std::string>{"customer_refunds", "customer_id"},
                                           {"vendor_refunds", "vendor_id"}}) {
            conn.exec("CREATE INDEX IF NOT EXISTS idx_" + table + "_list_date ON " + table + " (book_id, " + date_key +
                      ", CAST((id) AS TEXT))");
            // With the party, which the list joins, so that the check reads nothing but the index.
            conn.exec("CREATE INDEX IF NOT EXISTS idx_" + table + "_decimal_dates ON " + table + " (book_id, " +
                      party + ") WHERE " + sql_decimal_like_text("refund_date"));
        }
    } catch (const std::exception& e) {
        throw StartupError("failed to create the payment and refund list indexes", e);
    }
}

}  // namespace corvane
