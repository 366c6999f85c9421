// The indexes that keep the payment, refund, expense and sales receipt lists' default
// orders and their date checks short, over the expressions the lists use.
#include <gtest/gtest.h>

#include <string>

#include "db/sqlite.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "state/cash_list_orders.h"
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
    struct DatedList {
        std::string table, date, party;
    };
    for (const DatedList& list : {DatedList{"customer_refunds", "refund_date", "customer"},
                                  DatedList{"vendor_refunds", "refund_date", "vendor"},
                                  DatedList{"expenses", "expense_date", "vendor"},
                                  DatedList{"sales_receipts", "sale_date", "customer"}}) {
        const std::string table = list.table;
        const std::string date = sql_trim_white_space("r." + list.date);
        const SqlResourceField date_field{"date", date, SqlResourceFieldKind::text, true};
        const std::string order = query_plan(
            *conn, "SELECT r.id FROM " + table + " r WHERE r.book_id = ?1 ORDER BY " +
                       sql_comparison_expression(date_field) + " DESC, CAST((r.id) AS TEXT) DESC LIMIT 101");
        EXPECT_NE(order.find("idx_" + table + "_list_date"), std::string::npos) << order;
        EXPECT_EQ(order.find("TEMP B-TREE"), std::string::npos) << order;
        const std::string check = query_plan(*conn, "SELECT EXISTS (SELECT 1 FROM " + table + " r JOIN " + list.party +
                                                        "s p ON p.id = r." + list.party + "_id WHERE r.book_id = ?1 AND (" +
                                                        sql_decimal_like_text("r." + list.date) + "))");
        EXPECT_NE(check.find("idx_" + table + "_decimal_dates"), std::string::npos) << check;
    }
}

// A file whose expense list index was built over the untrimmed date gets it built anew;
// one built as wanted is left alone.
TEST_F(CashListOrderIndexes, AnIndexOverOtherExpressionsIsBuiltAnew) {
    start();
    auto conn = open();
    auto definition = [&] {
        return conn->query_text("SELECT sql FROM sqlite_master WHERE name = 'idx_expenses_list_date'").value_or("");
    };
    const std::string wanted = definition();
    conn->exec(R"(DROP INDEX idx_expenses_list_date;
        CREATE INDEX idx_expenses_list_date
        ON expenses (book_id, LOWER(TRIM(COALESCE(CAST((expense_date) AS TEXT), ''))), CAST((id) AS TEXT));)");
    ASSERT_NE(definition(), wanted);
    ensure_cash_list_order_indexes(*conn);
    EXPECT_EQ(definition(), wanted);
    EXPECT_NE(wanted.find("char(9"), std::string::npos) << wanted;
    ensure_cash_list_order_indexes(*conn);
    EXPECT_EQ(definition(), wanted);
}

}  // namespace cash_list_orders_test
}  // namespace corvane
