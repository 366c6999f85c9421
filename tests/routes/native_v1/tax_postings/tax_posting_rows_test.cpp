// How a row's due tax is split over the accounts the documents put it on.
#include "routes/native_v1/tax_postings/tax_posting_rows.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/decimal_values.h"

namespace corvane {
namespace {

using testing::dec;

// Keeps the order in which the shares were returned, so the comparison checks that order as well
// as the amounts.
std::vector<std::string> texts(const TaxAccountShares& shares) {
    std::vector<std::string> out;
    for (const auto& [account, amount] : shares) out.push_back(account + " " + amount.to_fixed(2));
    return out;
}

// The shares add up to the due amount exactly because one account takes what rounding leaves:
// 10.00 over city 1.00 and payable 2.00 gives city 3.33, and payable gets 10.00 - 3.33 = 6.67.
TEST(SplitTaxOverAccounts, FollowsWhatEachAccountHolds) {
    struct Case {
        const char* name;
        const char* due;
        // Sorted by account name, so "last" in a case means last by name, not by the order
        // written.
        std::map<std::string, Decimal> held;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no holdings: the row's account", "10.00", {}, {"payable 10.00"}},
        {"one other account takes all", "10.00", {{"state", dec("4.00")}}, {"state 10.00"}},
        {"in proportion, the row's account takes the remainder",
         "10.00",
         {{"city", dec("1.00")}, {"payable", dec("2.00")}},
         {"city 3.33", "payable 6.67"}},
        {"without the row's account the last takes the remainder",
         "10.00",
         {{"a", dec("1.00")}, {"b", dec("1.00")}, {"c", dec("1.00")}},
         {"a 3.33", "b 3.33", "c 3.34"}},
        {"a withheld part goes the other way",
         "8.00",
         {{"payable", dec("10.00")}, {"withheld", dec("-2.00")}},
         {"withheld -2.00", "payable 10.00"}},
        {"accounts holding nothing are left out", "5.00", {{"payable", dec("5.00")}, {"spare", dec("0")}},
         {"payable 5.00"}},
        {"nothing held in total: the row's account", "5.00", {{"a", dec("2.00")}, {"b", dec("-2.00")}},
         {"payable 5.00"}},
    };
    // "payable" is the row's account in each case, including those where the documents put nothing
    // on it; it is expected last whenever it shares the tax with another account.
    for (const Case& c : cases)
        EXPECT_EQ(texts(split_tax_over_accounts(dec(c.due), c.held, "payable", 2)), c.expected) << c.name;
}

}  // namespace
}  // namespace corvane
