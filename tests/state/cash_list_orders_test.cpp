// The conditions that tell when SQL may order or compare a payment or refund list's values
// otherwise than the list rule, and the indexes that keep the default orders and the refund
// date check short.
#include <gtest/gtest.h>

#include <compare>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "state/cash_list_orders.h"
#include "state/database_fixture.h"

namespace corvane {
namespace cash_list_orders_test {

using nlohmann::json;

struct TextCase {
    const char* text;
    bool flagged;
};

// Every text the rule reads as a decimal is flagged; dates, document numbers and words are not.
const std::vector<TextCase> kTexts = {
    {"10", true},          {" 9.50 ", true},       {"\u00a09\u3000", true}, {"-3", true},
    {"+5", true},          {"1_000", true},        {".5", true},            {"20240115", true},
    {"5 5", true},         {"2024-01-15", false},  {" 2024-06-30 ", false}, {"PAY-1001", false},
    {"7-Eleven", false},   {"1e3", false},         {"Acme", false},         {"", false},
    {"   ", false},        {"_", false},           {"\u00c4rger 9", false}, {"9-", false},
};

TEST(CashListOrders, FlagsEveryTextTheRuleMayReadAsADecimal) {
    db::Connection conn(":memory:");
    for (const TextCase& c : kTexts) {
        auto select = conn.prepare("SELECT coalesce(" + sql_text_may_read_as_decimal("?1") + ", 0)");
        select.bind(1, std::string(c.text));
        ASSERT_TRUE(select.step());
        EXPECT_EQ(select.column_int64(0) != 0, c.flagged) << c.text;
        const json value = c.text;
        if (json_value_to_decimal(value)) EXPECT_TRUE(c.flagged) << c.text;
    }
}

int sign(std::weak_ordering order) { return order < 0 ? -1 : order > 0 ? 1 : 0; }

// Amounts not flagged compare in SQL (as the list casts them) as the rule compares them,
// ties included; the others are flagged.
TEST(CashListOrders, AmountsNotFlaggedCompareInSqlAsTheirDecimals) {
    const std::vector<std::string> plain = {"100.00", "9.50", "9.5", "10", "0.50", "-3.00", "-0", "0.00", "5.",
                                            "00012.5", "99999999999.99", "0.000000000001", "1000000.00"};
    const std::vector<std::string> flagged = {"100000000000000001", "100000000000000000.00", " 9.50", "", "1e3",
                                              "1_000.00", "abc", "+5", ".5", "-.5", "1.2.3", "--1", "-", "9.50\u00a0"};
    db::Connection conn(":memory:");
    auto flag = [&](const std::string& text) {
        auto select = conn.prepare("SELECT " + sql_amount_beyond_double("?1"));
        select.bind(1, text);
        return select.step() && select.column_int64(0) != 0;
    };
    for (const std::string& text : flagged) EXPECT_TRUE(flag(text)) << text;
    const std::string key_a = sql_comparison_expression({"a", "?1", SqlResourceFieldKind::number, true});
    const std::string key_b = sql_comparison_expression({"b", "?2", SqlResourceFieldKind::number, true});
    auto compare = conn.prepare("SELECT (" + key_a + " > " + key_b + ") - (" + key_a + " < " + key_b + ")");
    for (const std::string& a : plain) {
        ASSERT_FALSE(flag(a)) << a;
        for (const std::string& b : plain) {
            compare.bind(1, a).bind(2, b);
            ASSERT_TRUE(compare.step());
            const json ja = a, jb = b;
            EXPECT_EQ(sign(compare_json_sort_values(&ja, &jb)), compare.column_int64(0)) << a << " against " << b;
            compare.reset();
        }
    }
}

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
                                                        sql_text_may_read_as_decimal("r.refund_date") + "))");
        EXPECT_NE(check.find("idx_" + table + "_decimal_dates"), std::string::npos) << check;
    }
}

}  // namespace cash_list_orders_test
}  // namespace corvane
