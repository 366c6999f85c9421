// The running total that adds plain two-decimal amounts as hundredths: the same figure as
// adding every amount as a decimal, whatever mix of plain and other texts it meets.
#include "decimal/money_total.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(MoneyTotal, SumsAsTheDecimalsWouldWhateverTheirSpelling) {
    const std::vector<std::string> texts = {
        "123.45", "-0.10", "0.01", "007.50", "-0.00", "0.00", "1.5", "2", "-3.125", ".25", "99999999999999.99",
        "-99999999999999.99", "12345678901234.56", "1234567890123456.78", "1.2.3", "1.23.", "-", "", "+1.00",
        "1,00", " 1.00", "1.0a", "--1.00"};
    for (const bool absolute : {false, true}) {
        MoneyTotal total;
        Decimal expected;
        for (const std::string& text : texts) {
            SCOPED_TRACE(text);
            const std::optional<Decimal> value = Decimal::parse(text);
            const bool plain = total.add_plain(text, absolute);
            if (plain) {
                ASSERT_TRUE(value.has_value());
            } else if (value) {
                total.add(absolute ? value->abs() : *value);
            }
            if (value) expected += absolute ? value->abs() : *value;
        }
        EXPECT_EQ(total.total(), expected);
        EXPECT_EQ(total.total().to_fixed(3), expected.to_fixed(3));
    }
    // Exactly the spelling with two decimals goes the fast way.
    EXPECT_EQ(MoneyTotal::plain_cents("-12.34"), -1234);
    EXPECT_EQ(MoneyTotal::plain_cents("0.05"), 5);
    for (const char* other : {"12.3", "12.345", "-0.00", ".12", "1e2.00", "+1.00", "12.3a", "1234567890123456.00"})
        EXPECT_EQ(MoneyTotal::plain_cents(other), std::nullopt) << other;
}

}  // namespace
}  // namespace corvane
