// Bank deposits in books kept at 0, 1, 2 and 3 places: each source line is kept at the
// book's scale and the bank line is their exact sum, so a deposit never fails to balance;
// the deposit, its list item and its entry show the same figures.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/scaled_book.h"

namespace corvane::testing {
namespace bank_deposit_scale_e2e {

using nlohmann::json;
using Layout = std::vector<std::string>;

// Lines of "100.4" and "50.4" as one scale keeps them, and a line of "0.0005".
struct ScaleCase {
    int scale;
    const char* first;
    const char* second;
    const char* total;
    const char* tiny;  // empty where it rounds to zero
};

const ScaleCase kCases[] = {
    {0, "100", "50", "150", ""},
    {1, "100.4", "50.4", "150.8", ""},
    {2, "100.40", "50.40", "150.80", ""},
    {3, "100.400", "50.400", "150.800", "0.001"},
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << "scale " << c.scale; }

class BankDepositAtBookScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(BankDepositAtBookScale, SourceLinesAndTheBankLineAreKeptAtTheScale) {
    const ScaleCase& c = GetParam();
    ScaledBook b("DEP-SCALE", c.scale);
    const std::string bank = b.book().account("1010", "Operating Bank", "asset", "bank");
    const std::string sales = b.book().account("4000", "Sales", "revenue", "revenue");
    const std::string loans = b.book().account("2500", "Owner Loan", "liability", "non_current_liability");
    const json lines = json::array({{{"account_id", sales}, {"amount", "100.4"}},
                                    {{"account_id", loans}, {"amount", "50.4"}}});
    const json deposit =
        b.created("/bank-deposits", {{"deposit_date", "2026-04-01"}, {"bank_account", bank}, {"lines", lines}});
    EXPECT_EQ(deposit["amount"], c.total);
    EXPECT_EQ(deposit["lines"][0]["amount"], c.first);
    EXPECT_EQ(deposit["lines"][1]["amount"], c.second);
    EXPECT_EQ(b.layout(deposit["journal_entry_id"]),
              (Layout{std::string("Dr 1010 ") + c.total, std::string("Cr 4000 ") + c.first,
                      std::string("Cr 2500 ") + c.second}));
    EXPECT_EQ(b.balances({"1010"}), std::vector<std::string>{c.total});
    const json listed = b.get("/bank-deposits");
    ASSERT_EQ(listed["items"].size(), 1u);
    EXPECT_EQ(listed["items"][0]["amount"], c.total);
    EXPECT_EQ(listed["items"][0]["lines"], deposit["lines"]);
    // The list filters on the amount as it shows it.
    const std::string filter = std::string(R"([{"field":"amount","operator":"is","value":")") + c.total + R"("}])";
    EXPECT_EQ(b.get("/bank-deposits?filters=" + filter)["items"].size(), 1u);

    // A line below the scale is no amount; at three places it is kept.
    json more = lines;
    more.push_back({{"account_id", sales}, {"amount", "0.0005"}});
    const ClientResponse tiny =
        b.post("/bank-deposits", {{"deposit_date", "2026-04-02"}, {"bank_account", bank}, {"lines", more}});
    if (std::string(c.tiny).empty()) {
        expect_error(tiny, 400, "VALIDATION_FAILED", "must be greater than zero", "lines[2].amount");
    } else {
        ASSERT_EQ(tiny.status, 201) << tiny.body;
        EXPECT_EQ(body_of(tiny)["lines"][2]["amount"], c.tiny);
    }
}

INSTANTIATE_TEST_SUITE_P(Scales, BankDepositAtBookScale, ::testing::ValuesIn(kCases),
                         scale_case_name<ScaleCase>);

}  // namespace bank_deposit_scale_e2e
}  // namespace corvane::testing
