// The dashboard seen from outside, on a book whose figures are worked out by hand: calendar
// fiscal years 2024 and 2025 with monthly periods, the latest posting on 2025-03-17.
//
//   2024-03-10  cash 40.00 from sales          2025-02-10  rent 200.00 paid in cash
//   2025-01-05  cash 1059.90 from capital      2025-03-05  rent 150.00 paid in cash
//   2025-03-17  cash 250.10 from sales         2025-03-10  a draft rent of 999.00 (never counts)
//
// March 2025: revenue 250.10, expenses 150.00, net 100.10, cash 1000.00.
// Q1 2025: revenue 250.10, expenses 350.00, cash 1000.00, runway 1000 / (350 / 3) = 8.57.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/api_book.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// Reads /api/dashboard over HTTP and compares the JSON with figures worked out by hand. The
// suite's fixture posts five entries and leaves one draft in a single book built once; its tests
// go through dashboard(), which adds their window and compare parameters to the book's id, and
// only read, so their order does not matter. The tests outside the fixture need other contents, so
// they build their own books: one for the ranking of top expenses, one with nothing posted.
class DashboardBook : public ::testing::Test {
protected:
    // Builds the one book the whole suite shares. A test that posted to it would change the
    // figures the others expect.
    static void SetUpTestSuite() {
        book = new ApiBook("DASH-1", 2, "2024-01-01", {{"2024-01-01", "2024-12-31"}, {"2025-01-01", "2025-12-31"}});
        // The category is written with blanks and a capital on purpose. This is the book's only
        // cash account, so the cash figures below hold only if " Bank " still counts as cash.
        const std::string cash = book->account("1010", "Checking", "asset", " Bank ");
        const std::string capital = book->account("3000", "Capital", "equity", "equity");
        const std::string sales = book->account("4000", "Sales", "revenue", "revenue");
        const std::string rent = book->account("6000", "Rent", "expense", "expense");
        // Debits `to` and credits `from` with the same amount, so each entry balances. Rent paid
        // in cash is therefore a move to rent from cash.
        auto move = [](const char* date, const std::string& to, const std::string& from, const char* amount) {
            return entry_payload(date, "move", {line_payload(to, amount, "0"), line_payload(from, "0", amount)});
        };
        // Cash after each entry: 40.00, 1099.90, 899.90, 749.90 and 1000.00. The tests read
        // several of these as closing balances.
        book->post({move("2024-03-10", cash, sales, "40.00"), move("2025-01-05", cash, capital, "1059.90"),
                    move("2025-02-10", rent, cash, "200.00"), move("2025-03-05", rent, cash, "150.00"),
                    move("2025-03-17", cash, sales, "250.10")});
        // Dated inside the latest month, so a draft counted by mistake would show: March expenses
        // would read 1149.00 and cash 1.00.
        book->create_drafts({move("2025-03-10", rent, cash, "999.00")});
    }
    // The book is held by a raw static pointer, so it has to be freed here; no fixture object owns
    // it.
    static void TearDownTestSuite() {
        delete book;
        book = nullptr;
    }

    static json dashboard(const std::string& query) {
        // The dashboard takes the bare id as a query parameter, while base() is the path with the
        // id at its end.
        const std::string book_id = book->base().substr(std::string("/v1/books/").size());
        // `query` is appended as it stands: it must be empty or start with "&", with blanks
        // already percent-encoded.
        const ClientResponse response = call_json("GET", "/api/dashboard?book_id=" + book_id + query, book->token());
        // A fatal assertion cannot be used in a function that returns a value. On another status
        // the caller gets a null json, and reading a key of that const value throws, which ends
        // the test.
        EXPECT_EQ(response.status, 200) << response.body;
        return response.status == 200 ? body_of(response) : json();
    }

    static ApiBook* book;
};

ApiBook* DashboardBook::book = nullptr;

TEST_F(DashboardBook, MonthWindowShowsTheLatestMonthAgainstThePreviousOne) {
    // With neither window nor compare given, the answer falls back to the month and the previous
    // period.
    const json d = dashboard("");
    EXPECT_EQ(d["book_name"], "DASH-1");
    EXPECT_EQ(d["window"], "month");
    EXPECT_EQ(d["period_label"], "Mar 2025");
    EXPECT_EQ(d["period_start"], "2025-03-01");
    EXPECT_EQ(d["period_end"], "2025-03-31");
    // The date of the latest posting, not today and not the end of the period; it decides which
    // month is shown.
    EXPECT_EQ(d["as_of"], "2025-03-17");
    EXPECT_EQ(d["revenue_total"], "250.10");
    EXPECT_EQ(d["revenue_mtd"], "250.10");
    EXPECT_EQ(d["expenses_total"], "150.00");
    EXPECT_EQ(d["expenses_mtd"], "150.00");
    EXPECT_EQ(d["net_profit"], "100.10");
    // A quarter of the net profit: 100.10 * 0.25 = 25.025.
    EXPECT_EQ(d["tax_estimate"], "25.02");  // 25.025 goes to the even neighbour
    EXPECT_EQ(d["cash_on_hand"], "1000.00");
    // Cash over the month's expenses: 1000.00 / 150.00 = 6.67, written with one decimal.
    EXPECT_EQ(d["runway_months"], "6.7");
    EXPECT_EQ(d["accounts_receivable"], "0.00");
    EXPECT_EQ(d["accounts_payable"], "0.00");
    EXPECT_EQ(d["compare_mode"], "previous_period");
    EXPECT_EQ(d["compare_label"], "Previous month");
    // February 2025: cash 40.00 + 1059.90 - 200.00 = 899.90, and runway 899.90 / 200.00 = 4.4995,
    // written 4.5. The month made a loss, so its tax estimate is zero and not negative.
    EXPECT_EQ(d["comparison"], json({{"cash_on_hand", "899.90"}, {"expenses_total", "200.00"},
                                     {"net_profit", "-200.00"}, {"revenue_total", "0.00"},
                                     {"runway_months", "4.5"}, {"tax_estimate", "0.00"}}));
    EXPECT_EQ(d["top_expenses"], json::array({{{"amount", "150.00"}, {"label", "Rent"}}}));

    // Twelve months up to March 2025; cash before April 2024 opens the running balance.
    ASSERT_EQ(d["operating_trend"].size(), 12u);
    ASSERT_EQ(d["cash_trend"].size(), 12u);
    EXPECT_EQ(d["operating_trend"][0]["label"], "Apr");
    const json& last = d["operating_trend"][11];
    EXPECT_EQ(last["label"], "Mar");
    EXPECT_EQ(last["revenue"], "250.10");
    EXPECT_EQ(last["expenses"], "150.00");
    // Nothing was posted in April 2024, so the 40.00 of March 2024 must be carried in; a trend
    // that started from zero would show 0.00.
    EXPECT_EQ(d["cash_trend"][0]["closing_balance"], "40.00");
    // March's own movement, 250.10 in less 150.00 out; added to February's 899.90 it gives the
    // closing 1000.00.
    EXPECT_EQ(d["cash_trend"][11]["net_change"], "100.10");
    EXPECT_EQ(d["cash_trend"][11]["closing_balance"], "1000.00");
    // Both trends name the same bucket by the same key, so their points can be matched.
    EXPECT_EQ(d["cash_trend"][11]["period"], last["period"]);
}

TEST_F(DashboardBook, QuarterWindowFollowsTheFiscalYearsQuarters) {
    // The value decodes to " QUARTER ": blanks around it and its case are ignored.
    const json d = dashboard("&window=%20QUARTER%20");
    EXPECT_EQ(d["window"], "quarter");
    EXPECT_EQ(d["period_label"], "Q1 2025");
    EXPECT_EQ(d["period_start"], "2025-01-01");
    EXPECT_EQ(d["period_end"], "2025-03-31");
    EXPECT_EQ(d["expenses_total"], "350.00");
    EXPECT_EQ(d["cash_on_hand"], "1000.00");
    EXPECT_EQ(d["runway_months"], "8.6");
    // Revenue 250.10 less expenses 350.00 is a loss of 99.90, and a loss is estimated at no tax.
    EXPECT_EQ(d["tax_estimate"], "0.00");
    EXPECT_EQ(d["compare_label"], "Previous quarter");
    // The previous quarter is Q4 2024, which has no postings. Cash is a balance up to the
    // quarter's end, so it still reads 40.00 and not zero.
    EXPECT_EQ(d["comparison"]["cash_on_hand"], "40.00");
    json labels = json::array();
    for (const json& point : d["operating_trend"]) labels.push_back(point["label"]);
    // The trend starts with the book's first quarter and stops at the current one; the remaining
    // quarters of 2025 are left out.
    EXPECT_EQ(labels, json::array({"Q1 24", "Q2 24", "Q3 24", "Q4 24", "Q1 25"}));
    // The key is an identifier of 36 characters followed by the quarter, so cutting the identifier
    // off leaves ":q1".
    EXPECT_EQ(d["operating_trend"][4]["period"].get<std::string>().substr(36), ":q1");
}

TEST_F(DashboardBook, ComparisonModes) {
    struct Case {
        const char* query;
        const char* mode;
        const char* label;
        json comparison_revenue;  // null: no comparison
    };
    // The 40.00 is the sale of March 2024, which lies in the same month, the same quarter and the
    // fiscal year before. A year window compared with the same period last year gives no
    // comparison, though 2024 exists. Unknown values fall back to month and previous period, hence
    // February's 0.00.
    const Case cases[] = {
        {"&compare=same_period_last_year", "same_period_last_year", "Same month last year", "40.00"},
        {"&window=quarter&compare=same_period_last_year", "same_period_last_year", "Same quarter last year", "40.00"},
        {"&window=year", "previous_period", "Previous fiscal year", "40.00"},
        {"&window=year&compare=same_period_last_year", "none", "No comparison", nullptr},
        {"&compare=NONE", "none", "No comparison", nullptr},
        {"&compare=bogus&window=weekly", "previous_period", "Previous month", "0.00"},
    };
    for (const Case& c : cases) {
        const json d = dashboard(c.query);
        EXPECT_EQ(d["compare_mode"], c.mode) << c.query;
        EXPECT_EQ(d["compare_label"], c.label) << c.query;
        if (c.comparison_revenue.is_null()) EXPECT_TRUE(d["comparison"].is_null()) << c.query;
        else EXPECT_EQ(d["comparison"]["revenue_total"], c.comparison_revenue) << c.query;
    }
    // One trend point for each of the book's two fiscal years, the current one last.
    const json year = dashboard("&window=year");
    EXPECT_EQ(year["period_label"], "FY 2025");
    EXPECT_EQ(year["operating_trend"].size(), 2u);
    EXPECT_EQ(year["operating_trend"][1]["label"], "FY25");
}

// Six expense accounts: the five largest debit totals, equal totals by name without case; a
// credit to an expense account lowers the expenses but no top total.
TEST(Dashboard, TopExpensesRankDebitTotalsAndIgnoreCredits) {
    ApiBook book("DASH-TOP", 2, "2025-01-01", {{"2025-01-01", "2025-12-31"}});
    const std::string cash = book.account("1010", "Checking", "asset", "cash");
    std::vector<json> entries;
    int code = 6000;
    // Account codes rise in the order listed, so a tie broken by code would put banana before
    // Apple.
    for (const auto& [name, amount] : std::vector<std::pair<std::string, std::string>>{
             {"Travel", "80.00"}, {"banana", "50.00"}, {"Apple", "50.00"}, {"cherry", "50.00"},
             {"Postage", "10.00"}, {"Tea", "5.00"}}) {
        const std::string account = book.account(std::to_string(++code), name, "expense", "expense");
        entries.push_back(entry_payload("2025-06-10", name, {line_payload(account, amount, "0"),
                                                             line_payload(cash, "0", amount)}));
        // The refund credits Travel with 30.00. It must lower the expense total while Travel keeps
        // its 80.00 in the ranking.
        if (name == "Travel")
            entries.push_back(entry_payload("2025-06-11", "refund", {line_payload(cash, "30.00", "0"),
                                                                     line_payload(account, "0", "30.00")}));
    }
    book.post(entries);
    const std::string book_id = book.base().substr(std::string("/v1/books/").size());
    const ClientResponse response = call_json("GET", "/api/dashboard?book_id=" + book_id, book.token());
    ASSERT_EQ(response.status, 200) << response.body;
    const json d = body_of(response);
    // Debits of 80 + 3 * 50 + 10 + 5 = 245.00, less the refund of 30.00.
    EXPECT_EQ(d["expenses_total"], "215.00");
    // Travel leads with its full debits, the three equal totals follow by name, and Tea, the
    // sixth, falls off the list of five.
    EXPECT_EQ(d["top_expenses"], json::parse(R"([
        {"amount": "80.00", "label": "Travel"}, {"amount": "50.00", "label": "Apple"},
        {"amount": "50.00", "label": "banana"}, {"amount": "50.00", "label": "cherry"},
        {"amount": "10.00", "label": "Postage"}])"));
}

TEST(Dashboard, BookWithoutPostingsOrNoBookGivesTheEmptySnapshot) {
    const ApiBook drafts_only("DASH-EMPTY", 2, "2025-01-01", {{"2025-01-01", "2025-12-31"}});
    const std::string book_id = drafts_only.base().substr(std::string("/v1/books/").size());
    // Asks for a year and no comparison, yet the snapshot expected below says month and previous
    // period: without postings the parameters have no effect.
    const ClientResponse empty_book =
        call_json("GET", "/api/dashboard?window=year&compare=none&book_id=" + book_id, owner());
    ASSERT_EQ(empty_book.status, 200) << empty_book.body;
    json expected = {{"book_name", "DASH-EMPTY"}, {"period_label", "Current"}, {"window", "month"},
                     {"compare_mode", "previous_period"}, {"compare_label", "Previous month"},
                     {"period_start", ""}, {"period_end", ""}, {"as_of", ""}, {"runway_months", "0.0"},
                     {"comparison", nullptr}, {"operating_trend", json::array()}, {"cash_trend", json::array()},
                     {"top_expenses", json::array()}};
    // The money fields carry two decimals. The runway is a number of months with one decimal, so
    // it is set apart as "0.0".
    for (const char* key : {"cash_on_hand", "revenue_total", "revenue_mtd", "expenses_total", "expenses_mtd",
                            "net_profit", "accounts_receivable", "accounts_payable", "tax_estimate"})
        expected[key] = "0.00";
    // Comparing the whole object also fails on a missing or an additional key.
    EXPECT_EQ(body_of(empty_book), expected);

    // An unknown book is answered with 200 and an empty snapshot, not with a 404.
    const ClientResponse no_book =
        call_json("GET", "/api/dashboard?book_id=00000000-0000-4000-8000-000000000000", owner());
    ASSERT_EQ(no_book.status, 200) << no_book.body;
    // Apart from the name and the label, the answer equals that of the empty book, so the same
    // object is reused.
    expected["book_name"] = "Corvane";
    expected["period_label"] = "No Book";
    EXPECT_EQ(body_of(no_book), expected);
}

}  // namespace
}  // namespace corvane::testing
