// Statement lines in books kept at 0, 1, 2 and 3 places: a line is kept at the book's
// scale, half away from zero, and matches only entries that move exactly that amount; a
// reconciliation's figures, the account activity and a receipt made from a line are at the
// scale too.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "support/api_book.h"
#include "support/api_client.h"
#include "support/scaled_book.h"

namespace corvane::testing {
namespace bank_lines_scale_e2e {

using nlohmann::json;

struct ScaleCase {
    int scale;
    const char* spend;        // a line of "-100.50" as kept
    const char* small;        // a line of "-1.0005" as kept
    bool small_matches_one;   // whether that line matches an entry of exactly 1
    const char* unmatched;    // a line of "20.0444"
    // A reconciliation on 2026-03-31 with a statement ending balance of "918.0999".
    const char* ending;
    const char* ledger;
    const char* adjusted;
    const char* difference;
    const char* zero;
    const char* received;  // a receipt made from a line of "310.5555"
};

const ScaleCase kCases[] = {
    {0, "-101", "-1", true, "20", "918", "898", "898", "0", "0", "311"},
    {1, "-100.5", "-1.0", true, "20.0", "918.1", "898.1", "898.1", "0.0", "0.0", "310.6"},
    {2, "-100.50", "-1.00", true, "20.04", "918.10", "898.06", "898.06", "0.00", "0.00", "310.56"},
    {3, "-100.500", "-1.001", false, "20.044", "918.100", "898.055", "898.056", "0.001", "0.000", "310.556"},
};

void PrintTo(const ScaleCase& c, std::ostream* os) { *os << "scale " << c.scale; }

class BankLinesAtBookScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(BankLinesAtBookScale, LinesMatchAndReconcileAtTheScale) {
    const ScaleCase& c = GetParam();
    ScaledBook b("BANK-SCALE", c.scale);
    const std::string bank = b.book().account("1010", "Operating Bank", "asset", "bank");
    const std::string equity = b.book().account("3000", "Owner Equity", "equity", "equity");
    const std::string expense = b.book().account("6000", "Bank Charges", "expense", "expense");
    const std::vector<json> entries = b.book().post({
        entry_payload("2026-03-01", "capital", {line_payload(bank, "1000.5555", "0"), line_payload(equity, "0", "1000.5555")}),
        entry_payload("2026-03-02", "rent", {line_payload(expense, "100.50", "0"), line_payload(bank, "0", "100.50")}),
        entry_payload("2026-03-03", "fee", {line_payload(expense, "1", "0"), line_payload(bank, "0", "1")}),
        entry_payload("2026-03-04", "fee", {line_payload(expense, "1.0005", "0"), line_payload(bank, "0", "1.0005")}),
    });
    ASSERT_EQ(entries.size(), 4u);
    const auto bank_line = [&](const std::string& date, const std::string& amount) {
        return b.created("/bank-lines", {{"account_id", bank}, {"statement_date", date}, {"amount", amount},
                                         {"currency", "USD"}, {"description", "line"}, {"source", "csv"}});
    };
    const auto match = [&](const json& line, const json& entry) {
        return b.post("/bank-lines/" + line["id"].get<std::string>() + ":match", {{"entry_id", entry["id"]}});
    };

    const json spend = bank_line("2026-03-02", "-100.50");
    EXPECT_EQ(spend["amount"], c.spend);
    EXPECT_EQ(match(spend, entries[1]).status, 200);

    // Kept at the scale, the small line matches the entry of exactly 1 only where 1.0005
    // rounds to it; else only the entry that kept 1.0005 at three places.
    const json small = bank_line("2026-03-04", "-1.0005");
    EXPECT_EQ(small["amount"], c.small);
    if (c.small_matches_one) {
        EXPECT_EQ(match(small, entries[2]).status, 200);
    } else {
        expect_error(match(small, entries[2]), 400, "ENTRY_AMOUNT_MISMATCH",
                     "statement lines can only match entry movement with the same signed amount", "entry_ids");
        EXPECT_EQ(match(small, entries[3]).status, 200);
    }
    EXPECT_EQ(bank_line("2026-03-05", "20.0444")["amount"], c.unmatched);

    const json run = b.created("/reconciliations", {{"account_id", bank},
                                                    {"statement_date", "2026-03-31"},
                                                    {"statement_ending_balance", "918.0999"}});
    EXPECT_EQ(run["statement_ending_balance"], c.ending);
    EXPECT_EQ(run["ledger_balance"], c.ledger);
    EXPECT_EQ(run["adjusted_statement_balance"], c.adjusted);
    EXPECT_EQ(run["difference"], c.difference);
    EXPECT_EQ(run["reviewed_exception_amount"], c.zero);
    EXPECT_EQ(run["matched_count"], 2);
    EXPECT_EQ(run["unmatched_count"], 1);
    EXPECT_EQ(b.balances({"1010"}), std::vector<std::string>{c.ledger});

    // A receipt made from a line takes the line as kept; the account activity shows it so.
    const std::string customer = b.created("/customers", {{"name", "Kestrel Foods"}})["id"];
    const json money_in = bank_line("2026-04-01", "310.5555");
    const json receipt =
        b.acted("/bank-lines/" + money_in["id"].get<std::string>() + ":create-receipt", {{"customer_id", customer}});
    EXPECT_EQ(receipt["amount_total"], c.received);
    EXPECT_EQ(b.get("/bank-lines/" + money_in["id"].get<std::string>())["matched_entry_id"], receipt["journal_entry_id"]);
    const json activity = b.get("/bank-account-activity?account_id=" + bank + "&date_from=2026-04-01");
    ASSERT_EQ(activity["items"].size(), 1u);
    EXPECT_EQ(activity["items"][0]["movement"], c.received);
    EXPECT_EQ(activity["items"][0]["movement_functional"], c.received);
}

INSTANTIATE_TEST_SUITE_P(Scales, BankLinesAtBookScale, ::testing::ValuesIn(kCases),
                         scale_case_name<ScaleCase>);

}  // namespace bank_lines_scale_e2e
}  // namespace corvane::testing
