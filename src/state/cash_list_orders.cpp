#include "state/cash_list_orders.h"

#include <utility>

#include "state/startup_error.h"
#include "text/unicode.h"

namespace corvane {

std::string sql_text_may_read_as_decimal(std::string_view column) {
    const std::string text = "(" + std::string(column) + ")";
    return text + " GLOB '*[0-9]*' AND trim(" + text + ", char(" + std::string(kWhiteSpaceSqlCharCodes) +
           ") || '0123456789._+-') = '' AND " + text + " NOT GLOB '*[0-9._]*[-+]*'";
}

std::string sql_amount_beyond_double(std::string_view column) {
    const std::string amount = "(" + std::string(column) + ")";
    return "NOT (length(" + amount + ") <= 15 AND (" + amount + " GLOB '[0-9]*' OR " + amount +
           " GLOB '-[0-9]*') AND substr(" + amount + ", 2) NOT GLOB '*[^0-9.]*' AND " + amount +
           " NOT GLOB '*.*.*')";
}

namespace cash_list_orders {

// The key the lists order a refund date by: trimmed as the item values are, lower-cased.
std::string refund_date_key() {
    return "LOWER(TRIM(COALESCE(CAST((TRIM((refund_date), char(" + std::string(kWhiteSpaceSqlCharCodes) +
           "))) AS TEXT), '')))";
}

}  // namespace cash_list_orders

void ensure_cash_list_order_indexes(db::Connection& conn) {
    try {
        conn.exec(R"(CREATE INDEX IF NOT EXISTS idx_payments_list_created
            ON payments (book_id, COALESCE(strftime('%Y-%m-%dT%H:%M:%fZ', (created_at)),
                         TRIM(COALESCE(CAST((created_at) AS TEXT), ''))), CAST((id) AS TEXT)))");
        for (const auto& [table, party] : {std::pair<std::string, std::string>{"customer_refunds", "customer_id"},
                                           {"vendor_refunds", "vendor_id"}}) {
            conn.exec("CREATE INDEX IF NOT EXISTS idx_" + table + "_list_date ON " + table + " (book_id, " +
                      cash_list_orders::refund_date_key() + ", CAST((id) AS TEXT))");
            // With the party, which the list joins, so that the check reads nothing but the index.
            conn.exec("CREATE INDEX IF NOT EXISTS idx_" + table + "_decimal_dates ON " + table + " (book_id, " +
                      party + ") WHERE " + sql_text_may_read_as_decimal("refund_date"));
        }
    } catch (const std::exception& e) {
        throw StartupError("failed to create the payment and refund list indexes", e);
    }
}

}  // namespace corvane
