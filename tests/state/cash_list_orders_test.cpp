// The indexes that keep the payment and refund lists' default orders and the refund date
// check short, over the expressions the lists use.
#include <gtest/gtest.h>

#include <string>

#include "db/sqlite.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "state/database_fixture.h"

namespace corvane {
namespace cash_list_orders_test {

class CashListOrderIndexes : public testing::DatabaseTest {};

std::string query_plan(db::Connection& conn, const std::string& sql) {
    std::string plan;
    auto explain = conn.prepare("EXPLAIN QUERY PLAN " + sql);
    while (explain.step()) plan += explain.column_text(3) + ";";
    return plan;
}

// The default orders are walked in an index, not sorted, and a book's refund dates that may
// read as decimals are found in an index of their own, over the expressions the lists use.
TEST_F(CashListOrderIndexes, TheDefaultOrdersAndTheRefundDateCheckUseTheirIndexes) {
    start();
    auto conn = open();
    const SqlResourceField created{"created_at", "p.created_at", SqlResourceFieldKind::timestamp, true};
    const std::string payments = query_plan(
        *conn, "SELECT p.id FROM payments p WHERE p.book_id = ?1 ORDER BY " + sql_comparison_expression(created) +
                   ", CAST((p.id) AS TEXT) LIMIT 101");
    EXPECT_NE(payments.find("idx_payments_list_created"), std::string::npos) << payments;
    EXPECT_EQ(payments.find("TEMP B-TREE"), std::string::npos) << payments;
    for (const std::string table : {"customer_refunds", "vendor_refunds"}) {
        const std::string date = sql_trim_white_space("r.refund_date");
        const SqlResourceField refund_date{"refund_date", date, SqlResourceFieldKind::text, true};
        const std::string order = query_plan(
            *conn, "SELECT r.id FROM " + table + " r WHERE r.book_id = ?1 ORDER BY " +
                       sql_comparison_expression(refund_date) + " DESC, CAST((r.id) AS TEXT) DESC LIMIT 101");
        EXPECT_NE(order.find("idx_" + table + "_list_date"), std::string::npos) << order;
        EXPECT_EQ(order.find("TEMP B-TREE"), std::string::npos) << order;
        const std::string party = table == "vendor_refunds" ? "vendor" : "customer";
        const std::string check = query_plan(*conn, "SELECT EXISTS (SELECT 1 FROM " + table + " r JOIN " + party +
                                                        "s p ON p.id = r." + party + "_id WHERE r.book_id = ?1 AND (" +
                                                        sql_decimal_like_text("r.refund_date") + "))");
        EXPECT_NE(check.find("idx_" + table + "_decimal_dates"), std::string::npos) << check;
    }
}

}  // namespace cash_list_orders_test
}  // namespace corvane
