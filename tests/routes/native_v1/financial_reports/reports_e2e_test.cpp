// Every report of a small book built through the routes, checked by hand: an owner's
// contribution, a tagged cash sale, rent, equipment bought in euros, a reversed invoice
// entry, tagged cost of goods, a loan and a draft that must not count.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "routes/native_v1/request_frame/dates.h"
#include "support/api_book.h"
#include "support/api_client.h"

namespace reports_e2e_test {

using corvane::testing::ApiBook;
using corvane::testing::entry_payload;
using corvane::testing::line_payload;
using nlohmann::json;

// One book serves the whole suite, because building it takes many requests. The tests that use it
// only read, so they can run in any order; a test that posts needs its own book, or the figures of
// the others shift. New entries here must also keep clear of the dates those tests report on.
class ReportsE2E : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. Accounts and dimension values are created
    // before the entries, since the lines carry their ids.
    static void SetUpTestSuite() {
        book = new ApiBook("REPORTS-E2E", 3, "2024-01-01", {{"2024-01-01", "2024-12-31"}});
        ApiBook& b = *book;
        bank = b.account("1000", "Bank", "asset", "bank");
        const std::string receivables = b.account("1200", "Receivables", "asset", "current_asset");
        const std::string equipment = b.account("1500", "Equipment", "asset", "fixed_asset");
        const std::string payables = b.account("2000", "Payables", "liability", "payables");
        const std::string loan = b.account("2500", "Bank loan", "liability", "loans");
        const std::string capital = b.account("3000", "Owner capital", "equity", "equity");
        const std::string sales = b.account("4000", "Sales", "revenue", "sales");
        const std::string cogs = b.account("5000", "Cost of goods", "expense", "cost_of_sales");
        const std::string rent = b.account("6000", "Rent", "expense", "operating");
        project = b.dimension("Project");
        alpha = b.dimension_value(project, "Alpha");
        beta = b.dimension_value(project, "Beta");
        // Takes the line by value and returns the tagged copy. It reads the static project, so the
        // dimension must exist before the first call.
        auto tagged = [](json line, const std::string& value) {
            line["dimensions"] = json::array({{{"dimension_id", project}, {"dimension_value_id", value}}});
            return line;
        };
        // Each entry balances by itself. Bank, sales and cost of goods carry tags on both sides of
        // their entry, so a report filtered on Alpha or Beta balances too. The equipment is 1000
        // EUR at 1.1, which is 1100 in the book's currency on both lines.
        const auto posted = b.post({
            entry_payload("2024-01-05", "Owner contribution", {line_payload(bank, "5000", "0"), line_payload(capital, "0", "5000")}),
            entry_payload("2024-01-20", "Cash sale",
                          {tagged(line_payload(bank, "1000", "0"), alpha), tagged(line_payload(sales, "0", "1000"), alpha)}),
            entry_payload("2024-02-10", "Rent", {line_payload(rent, "300", "0"), line_payload(bank, "0", "300")}),
            entry_payload("2024-02-15", "Equipment in euros",
                          {line_payload(equipment, "1000", "0", "EUR", "1.1"), line_payload(payables, "0", "1000", "EUR", "1.1")}),
            entry_payload("2024-02-20", "Invoice", {line_payload(receivables, "400", "0"), line_payload(sales, "0", "400")}),
            entry_payload("2024-02-28", "Cost of goods",
                          {tagged(line_payload(cogs, "250", "0"), beta), tagged(line_payload(bank, "0", "250"), beta)}),
            entry_payload("2024-03-01", "Loan drawn", {line_payload(bank, "2000", "0"), line_payload(loan, "0", "2000")}),
        });
        // Stops the setup here if an entry is absent, before posted[4] is used below.
        ASSERT_EQ(posted.size(), 7u);
        // Index 4 is the invoice, counting from the owner's contribution at 0, so inserting an
        // entry before it moves the reversal to another one. The reversal is dated in February
        // like the invoice: the two cancel within the month, yet both stay in the ledger.
        b.reverse(posted[4]["id"], "2024-02-25");
        // A balanced draft would not upset any total check, so it is the figure of 999 turning up
        // in bank or sales that would give it away.
        b.create_drafts({entry_payload("2024-02-01", "Draft", {line_payload(bank, "999", "0"), line_payload(sales, "0", "999")})});
        // Under a filter on Gamma the ledger is 0.005 out of balance, under Delta 0.004.
        const std::string gamma = b.dimension_value(project, "Gamma"), delta = b.dimension_value(project, "Delta");
        // Each entry balances as a whole, 10 against 9.995 + 0.005, but its last line has no tag.
        // A filter on Gamma drops that line and sees 10 against 9.995. The June date keeps both
        // entries out of the reports of January to March.
        b.post({
            entry_payload("2024-06-30", "Uneven", {tagged(line_payload(receivables, "10", "0"), gamma),
                                                    tagged(line_payload(payables, "0", "9.995"), gamma),
                                                    line_payload(payables, "0", "0.005")}),
            entry_payload("2024-06-30", "Uneven", {tagged(line_payload(receivables, "10", "0"), delta),
                                                    tagged(line_payload(payables, "0", "9.996"), delta),
                                                    line_payload(payables, "0", "0.004")}),
        });
        // The ids leave the setup through static members, as its local variables end with it.
        gamma_value = gamma;
        delta_value = delta;
    }
    static void TearDownTestSuite() { delete book; }

    static json rows(const std::string& query) { return book->get_ok("/reports/" + query)["rows"]; }

    // The amount columns of rows keyed by `key`, joined as "a/b/..".
    static std::map<std::string, std::string> by(const json& rows, const std::string& key,
                                                 const std::vector<std::string>& columns) {
        // The map forgets row order, and a repeated key keeps its last row. Tests that care about
        // either check the codes or the row count as well.
        std::map<std::string, std::string> out;
        for (const auto& row : rows) {
            std::string joined;
            for (const auto& column : columns)
                joined += (joined.empty() ? "" : "/") + (row.contains(column) ? row[column].get<std::string>() : "-");
            // The key must be present in each row and hold a string; a column may be absent and
            // then reads "-". That keeps a heading without an amount apart from a true zero.
            out[row[key].get<std::string>()] = joined;
        }
        return out;
    }

    // Inline statics need no definition outside the class. They are empty until the suite's setup
    // has run, so they must not be read while tests are being registered.
    static inline ApiBook* book = nullptr;
    static inline std::string bank, project, alpha, beta, gamma_value, delta_value;
};

// The report reaches up to 29 February, so the loan of 1 March is not in it. Bank is 5000 + 1000 -
// 300 - 250 = 5450.
TEST_F(ReportsE2E, TrialBalanceListsEveryAccountWithActivity) {
    const json report = book->get_ok("/reports/trial-balance?as_of=2024-02-29");
    EXPECT_EQ(report["report_name"], "trial-balance");
    EXPECT_EQ(report["restated"], false);
    EXPECT_EQ(report["basis"], "accrual");
    std::vector<std::string> codes;
    for (const auto& row : report["rows"]) codes.push_back(row["code"]);
    // Checks the order, which the map below cannot: ascending codes with the total last.
    EXPECT_EQ(codes, (std::vector<std::string>{"1000", "1200", "1500", "2000", "3000", "4000", "5000", "6000", "TOTAL"}));
    // Receivables took 400 and gave it back through the reversal; the account is still listed at
    // zero because it had activity. Debits are 5450 + 1100 + 250 + 300 = 7100 and credits 1100 +
    // 5000 + 1000 = 7100. The total row has no net column, hence the dash.
    EXPECT_EQ(by(report["rows"], "code", {"debit_balance", "credit_balance", "net"}),
              (std::map<std::string, std::string>{{"1000", "5450.000/0.000/5450.000"},
                                                  {"1200", "0.000/0.000/0.000"},
                                                  {"1500", "1100.000/0.000/1100.000"},
                                                  {"2000", "0.000/1100.000/-1100.000"},
                                                  {"3000", "0.000/5000.000/-5000.000"},
                                                  {"4000", "0.000/1000.000/-1000.000"},
                                                  {"5000", "250.000/0.000/250.000"},
                                                  {"6000", "300.000/0.000/300.000"},
                                                  {"TOTAL", "7100.000/7100.000/-"}}));
    EXPECT_EQ(report["rows"][0]["account_id"], bank);
    EXPECT_EQ(report["rows"][0]["type"], "asset");

    // Both lines of the cash sale carry Alpha, so the filtered report balances at 1000, and
    // accounts without a tagged line drop out entirely.
    EXPECT_EQ(by(rows("trial-balance?as_of=2024-02-29&dimension_value_id=" + alpha), "code",
                 {"debit_balance", "credit_balance"}),
              (std::map<std::string, std::string>{
                  {"1000", "1000.000/0.000"}, {"4000", "0.000/1000.000"}, {"TOTAL", "1000.000/1000.000"}}));
}

// Groups come in order of first use: the untagged contribution of 5 January, then Alpha on 20
// January, then Beta on 28 February. Gamma and Delta are first used in June, after the report's
// date, so they form no group.
TEST_F(ReportsE2E, GroupsRepeatTheReportPerProject) {
    const json report = book->get_ok("/reports/trial-balance?as_of=2024-02-29&group_by_dimension_id=" + project);
    ASSERT_EQ(report["groups"].size(), 3u);
    EXPECT_EQ(report["group_by"][0]["dimension_name"], "Project");
    EXPECT_EQ(report["groups"][0]["key"], project + "=unassigned");
    EXPECT_EQ(report["groups"][0]["label"], "Unassigned Project");
    // Untagged debits are bank 5000 - 300 = 4700, equipment 1100 and rent 300, together 6100. The
    // group totals add up to 7350 and not to the 7100 of the whole report, because Beta's bank
    // line stands as a credit of 250 in its own group but is netted against the other bank lines
    // in the whole.
    EXPECT_EQ(report["groups"][0]["report"]["rows"].back()["debit_balance"], "6100.000");
    EXPECT_EQ(report["groups"][1]["label"], "Alpha");
    EXPECT_EQ(report["groups"][1]["dimensions"][0]["dimension_value_id"], alpha);
    EXPECT_EQ(report["groups"][1]["report"]["rows"].back()["credit_balance"], "1000.000");
    EXPECT_EQ(report["groups"][2]["label"], "Beta");
    // Cost of goods, bank and the total row.
    EXPECT_EQ(report["groups"][2]["report"]["rows"].size(), 3u);
    // The report inside a group is a plain one; grouping does not nest.
    EXPECT_FALSE(report["groups"][2]["report"].contains("groups"));
}

// Revenue and expense accounts are listed with the rest, and their difference enters equity as
// retained earnings. Without that, assets would exceed liabilities and capital by the profit of
// the period.
TEST_F(ReportsE2E, BalanceSheetFoldsEarningsIntoEquity) {
    const json report = book->get_ok("/reports/balance-sheet?as_of=2024-02-29");
    std::map<std::string, std::string> totals, accounts;
    // Total rows have a "line" and account rows a "code", so this sorts each row into its map.
    // Only the chosen side of the conditional is evaluated, so no empty entry appears in the other
    // map.
    for (const auto& row : report["rows"])
        (row.contains("line") ? totals[row["line"]] : accounts[row["code"]]) = row["amount"];
    EXPECT_EQ(accounts, (std::map<std::string, std::string>{{"1000", "5450.000"},
                                                            {"1200", "0.000"},
                                                            {"1500", "1100.000"},
                                                            {"2000", "1100.000"},
                                                            {"3000", "5000.000"},
                                                            {"4000", "1000.000"},
                                                            {"5000", "250.000"},
                                                            {"6000", "300.000"}}));
    // Earnings are 1000 - 250 - 300 = 450, which makes equity 5000 + 450 = 5450. Liabilities of
    // 1100 plus that equity give 6550, equal to the assets, so the check is zero.
    EXPECT_EQ(totals, (std::map<std::string, std::string>{{"assets_total", "6550.000"},
                                                          {"liabilities_total", "1100.000"},
                                                          {"retained_earnings", "450.000"},
                                                          {"equity_total", "5450.000"},
                                                          {"equation_check", "0.000"}}));
    // Eight accounts and five totals. The count catches a row listed twice, which the maps would
    // swallow.
    EXPECT_EQ(report["rows"].size(), 13u);
    // Compares a whole row, so an extra field or a moved position fails here although the maps
    // above would accept it.
    EXPECT_EQ(report["rows"][5], (json{{"code", "4000"}, {"name", "Sales"}, {"type", "revenue"}, {"amount", "1000.000"}}));
}

// February 2024 has 29 days, so the previous column covers 3 to 31 January and takes in the sale
// of the 20th, but not the contribution, which is not income.
TEST_F(ReportsE2E, IncomeStatementComparesWithTheEqualPeriodBefore) {
    const json report = rows("income-statement?date_from=2024-02-01&date_to=2024-02-29");
    // February's sales are the invoice of 400 less its reversal, so zero, and the gross profit is
    // 0 - 250. Total expenses join cost of goods and rent, 250 + 300 = 550, which leaves a net
    // loss of 550. Section headings carry no amounts and read "-/-".
    EXPECT_EQ(by(report, "line", {"current", "previous"}),
              (std::map<std::string, std::string>{{"income", "-/-"},
                                                  {"income:4000", "0.000/1000.000"},
                                                  {"total_income", "0.000/1000.000"},
                                                  {"cost_of_sales", "-/-"},
                                                  {"cost_of_sales:5000", "250.000/0.000"},
                                                  {"total_cost_of_sales", "250.000/0.000"},
                                                  {"gross_profit", "-250.000/1000.000"},
                                                  {"expenses", "-/-"},
                                                  {"expenses:6000", "300.000/0.000"},
                                                  {"total_operating_expenses", "300.000/0.000"},
                                                  {"total_expenses", "550.000/0.000"},
                                                  {"net_income", "-550.000/1000.000"}}));
    // No account falls under other expenses, and the count confirms that no empty section is
    // printed for it.
    EXPECT_EQ(report.size(), 12u);
}

// January holds the contribution of 5000 and the sale of 1000. The roll-forward adds them to an
// opening of zero, and its closing figure must equal the equity taken from the ledger.
TEST_F(ReportsE2E, EquityRollForwardAndCashFlow) {
    EXPECT_EQ(by(rows("equity-rollforward?date_from=2024-01-01&date_to=2024-01-31"), "line", {"amount"}),
              (std::map<std::string, std::string>{{"opening_equity", "0.000"},
                                                  {"owner_movements", "5000.000"},
                                                  {"current_earnings", "1000.000"},
                                                  {"closing_equity", "6000.000"},
                                                  {"ledger_equity", "6000.000"}}));
    // The outflow of 550 is rent 300 plus cost of goods 250, and financing is the contribution of
    // 5000 plus the loan of 2000. Investing stays at zero although equipment was bought, because
    // it was bought on payables and no cash moved. The closing cash is 450 + 7000 = 7450. The
    // method row holds text in its amount column.
    EXPECT_EQ(by(rows("cash-flow?date_from=2024-01-01&date_to=2024-03-31"), "line", {"amount"}),
              (std::map<std::string, std::string>{{"method", "direct-classified"},
                                                  {"opening_cash", "0.000"},
                                                  {"operating", "-"},
                                                  {"operating_inflows", "1000.000"},
                                                  {"operating_outflows", "-550.000"},
                                                  {"operating_net", "450.000"},
                                                  {"investing", "-"},
                                                  {"investing_inflows", "0.000"},
                                                  {"investing_outflows", "0.000"},
                                                  {"investing_net", "0.000"},
                                                  {"financing", "-"},
                                                  {"financing_inflows", "7000.000"},
                                                  {"financing_outflows", "0.000"},
                                                  {"financing_net", "7000.000"},
                                                  {"net_income", "450.000"},
                                                  {"net_cash_change", "7450.000"},
                                                  {"closing_cash", "7450.000"},
                                                  {"reconciliation_delta", "0.000"}}));
}

// Five February entries of two lines each make 10. The reversed invoice stays listed next to its
// reversal, since the ledger shows what was posted rather than the net; the draft of 1 February is
// absent.
TEST_F(ReportsE2E, GeneralLedgerListsPostedAndReversedLines) {
    const json page = book->get_ok("/reports/general-ledger?date_from=2024-02-01&date_to=2024-02-29");
    ASSERT_EQ(page["items"].size(), 10u);
    EXPECT_EQ(page["page"]["total_count"], 10);
    std::map<std::string, int> per_date;
    for (const auto& row : page["items"]) {
        ++per_date[row["posting_date"]];
        // Picks the debit line of the equipment entry, the one entry in euros. Its 1000 EUR at 1.1
        // is shown as 1100.000 in the book's currency, at three places.
        if (row["source_currency"] == "EUR" && row["line_no"] == 1) {
            EXPECT_EQ(row["debit_functional"], "1100.000");
            EXPECT_EQ(row["credit_functional"], "0.000");
            EXPECT_EQ(row["account_code"], "1500");
            EXPECT_EQ(row["description"], "Equipment in euros");
            // A row's id is the entry's id, a colon and the line number; the paging test below
            // builds the ids it expects in the same way.
            EXPECT_EQ(row["id"], row["entry_id"].get<std::string>() + ":1");
        }
    }
    EXPECT_EQ(per_date, (std::map<std::string, int>{
                            {"2024-02-10", 2}, {"2024-02-15", 2}, {"2024-02-20", 2}, {"2024-02-25", 2}, {"2024-02-28", 2}}));
    // The filter is written as dimension id, colon, value id. January also holds the untagged
    // contribution, so two rows mean that the filter applied to the lines.
    const json tagged = book->get_ok("/reports/general-ledger?date_from=2024-01-01&date_to=2024-01-31&dimension_filter=" +
                                     project + ":" + alpha);
    ASSERT_EQ(tagged["items"].size(), 2u);
    EXPECT_EQ(tagged["items"][0]["dimensions"][0]["dimension_value_name"], "Alpha");
}

// Posting dates are business dates: lines dated after today belong to the ledger of their
// range like any other, and a chain of pages keeps to the lines that existed at its first
// page while entries are posted between its pages.
TEST(GeneralLedgerE2E, ListsLinesDatedAfterTodayAndItsChainStaysFixed) {
    // The dates hang on the current day, since the rule is about lines before and after today. It
    // is read once, and later dates are counted from that value, so they stay consistent if
    // midnight passes during the run.
    const std::string today = corvane::today_iso();
    const int year = std::stoi(today.substr(0, 4));
    const auto first_of = [](int y) { return std::to_string(y) + "-01-01"; };
    std::vector<std::pair<std::string, std::string>> years;
    // Three years are opened because a range from ten days back to sixty days ahead can cross a
    // year end in either direction.
    for (int y = year - 1; y <= year + 1; ++y) years.emplace_back(first_of(y), std::to_string(y) + "-12-31");
    ApiBook book("LEDGER-DATES", 2, first_of(year - 1), years);
    const std::string bank = book.account("1000", "Bank", "asset", "bank");
    const std::string sales = book.account("4000", "Sales", "revenue", "sales");
    // Offsets are added to a day number, so month ends and leap days need no care here.
    const std::int64_t today_number = corvane::days_from_civil(corvane::parse_date(today));
    const auto day = [&](int offset) { return corvane::format_date(corvane::civil_from_days(today_number + offset)); };
    // Posts one sale for each offset and returns the ids its ledger rows should have. Every entry
    // has two lines, so four offsets give eight ids.
    const auto post_on = [&](const std::vector<int>& offsets) {
        std::vector<json> entries;
        for (int offset : offsets)
            entries.push_back(entry_payload(day(offset), "Sale on day " + std::to_string(offset),
                                            {line_payload(bank, "10", "0"), line_payload(sales, "0", "10")}));
        std::set<std::string> ids;
        for (const json& entry : book.post(entries))
            for (const char* line : {":1", ":2"}) ids.insert(entry["id"].get<std::string>() + line);
        return ids;
    };
    const std::set<std::string> posted = post_on({-5, 0, 5, 40});
    ASSERT_EQ(posted.size(), 8u);
    const std::string range = "/reports/general-ledger?date_from=" + day(-10) + "&date_to=" + day(60);

    // The first page fixes the chain; lines posted before the next pages stay out of it.
    json page = book.get_ok(range + "&limit=3");
    std::set<std::string> listed;
    std::string last_date;
    std::set<std::string> added;
    for (int pages = 1;; ++pages) {
        // Ends the test if the cursor never runs out; otherwise a fault in paging would loop for
        // ever.
        ASSERT_LT(pages, 10) << "the chain did not end";
        // The count must stay at 8 on the later pages too, after four more lines have been posted
        // in the same range.
        EXPECT_EQ(page["page"]["total_count"], 8) << page.dump();
        for (const json& row : page["items"]) {
            // The insert reports false for an id already seen, so a row repeated across two pages
            // is caught at once.
            EXPECT_TRUE(listed.insert(row["id"].get<std::string>()).second) << "listed twice: " << row["id"];
            // ISO dates sort as text in calendar order, and the empty start value sorts before any
            // date.
            EXPECT_LE(last_date, row["posting_date"].get<std::string>());
            last_date = row["posting_date"];
        }
        if (!page["page"]["has_more"].get<bool>()) break;
        // Days 1 and 3 lie between lines still to be listed, on day 0 and day 5, so later pages
        // would run into them if the chain were not fixed. Lines dated before the first page's
        // last row would prove nothing, as the cursor has passed them already.
        if (pages == 1) added = post_on({1, 3});
        page = book.get_ok(range + "&limit=3&cursor=" + page["page"]["next_cursor"].get<std::string>());
    }
    // The chain gives the eight original lines, none lost and none of the added ones.
    EXPECT_EQ(listed, posted);

    // A new chain lists them all; a range that starts after today holds the later ones.
    EXPECT_EQ(book.get_ok(range + "&limit=500")["page"]["total_count"], 12);
    // Starting tomorrow leaves the entries of days 1, 3, 5 and 40, so eight lines, with day 1
    // first and day 40 last. Two of these entries come from the first posting and two from the one
    // made between pages.
    const json ahead =
        book.get_ok("/reports/general-ledger?date_from=" + day(1) + "&date_to=" + day(60) + "&limit=500");
    EXPECT_EQ(ahead["page"]["total_count"], 8);
    EXPECT_EQ(ahead["items"].size(), 8u);
    EXPECT_EQ(ahead["items"][0]["posting_date"], day(1));
    EXPECT_EQ(ahead["items"][7]["posting_date"], day(40));
}

TEST_F(ReportsE2E, RefusalsAtTheRoundingEdgeAndCashBasisWithoutDocuments) {
    // The book keeps 3 places, so a filter leaving the last place out of balance is refused.
    for (const auto& [value, difference] : {std::pair{gamma_value, "0.005"}, std::pair{delta_value, "0.004"}}) {
        // Both differences are tried because they sit on either side of half a cent: at two places
        // 0.004 would round away. The message must also name the exact difference.
        corvane::testing::expect_error(
            book->get("/reports/trial-balance?as_of=2024-06-30&dimension_value_id=" + value), 400,
            "REPORT_NOT_RECONCILED", std::string("trial balance is out of balance by ") + difference + " as of 2024-06-30");
        // The balance sheet is refused for the same reason: receivables of 10 stand against tagged
        // payables of 9.995 or 9.996.
        corvane::testing::expect_error(
            book->get("/reports/balance-sheet?as_of=2024-06-30&dimension_value_id=" + value), 400, "REPORT_NOT_RECONCILED",
            std::string("balance sheet equation is out of balance by ") + difference + " as of 2024-06-30");
    }
    // Without invoices or bills the cash basis is the accrual basis.
    EXPECT_EQ(rows("balance-sheet?as_of=2024-03-31&basis=cash"), rows("balance-sheet?as_of=2024-03-31"));
    // Only the last rows are compared here, whereas the balance sheets above must agree in full.
    EXPECT_EQ(rows("income-statement?date_from=2024-01-01&date_to=2024-03-31&basis=tax").back(),
              rows("income-statement?date_from=2024-01-01&date_to=2024-03-31").back());
    // A parameter given twice is refused even when both values are the same.
    EXPECT_EQ(book->get("/reports/trial-balance?as_of=2024-06-30&as_of=2024-06-30").status, 400);
}

}  // namespace reports_e2e_test
