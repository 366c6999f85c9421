// The cash basis over HTTP on a book built through its routes: two invoices (one taxed), a
// receipt applied in part in May and the rest in June, a voided invoice, a taxed bill half
// paid in June, and the balance sheet, income statement and aging that follow, figures
// checked by hand.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/api_client.h"
#include "support/book_setup.h"

namespace cash_basis_e2e_test {

using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::create_book_account;
using corvane::testing::create_book_tax_code;
using corvane::testing::owner;
using corvane::testing::post_created;
using nlohmann::json;

// Invoice A: 250.00 untaxed; invoice B: 120.00 + 5 % tax = 126.00; both issued 2025-05-01
// and due 2025-05-31. A receipt of 200.00 on 2025-05-06 pays half of B (63.00) and 100.00
// of A on 2025-05-07; its last 37.00 go to A on 2025-06-10. A third invoice of 50.00 is
// voided on 2025-05-20. A bill of 80.00 + 8 % input tax = 86.40, issued that day and due
// 2025-06-15, is half paid by a payment applied on 2025-06-05.
class CashBasisE2E : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base = "/v1/books/" + corvane::testing::create_posting_book(owner(), "CASH-BASIS-E2E", 2025);
        const std::string tax5 = create_book_tax_code(
            base, owner(), "TAX5", "Tax 5", "0.05", "sales",
            create_book_account(base, owner(), "2200", "Sales Tax Payable", "liability", "current_liability"));
        const std::string customer = post_created(base + "/customers", owner(), {{"name", "Kestrel Foods"}})["id"];
        auto invoice = [&](const json& line) {
            return post_created(base + "/invoices", owner(),
                                {{"customer_id", customer},
                                 {"issue_date", "2025-05-01"},
                                 {"due_date", "2025-05-31"},
                                 {"currency", "USD"},
                                 {"lines", json::array({line})}})["id"]
                .get<std::string>();
        };
        const std::string a = invoice({{"description", "Catering"}, {"amount_total", "250.00"}});
        const std::string b = invoice({{"description", "Delivery"}, {"amount_total", "120.00"}, {"tax_code_id", tax5}});
        const std::string receipt = post_created(base + "/receipts", owner(),
                                                 {{"customer_id", customer},
                                                  {"receipt_date", "2025-05-06"},
                                                  {"currency", "USD"},
                                                  {"amount_total", "200.00"},
                                                  {"deposit_account", "1000"}})["id"];
        // Voided before the end of May: its entry and the reversal cancel on either basis.
        const std::string voided = invoice({{"description", "Cancelled"}, {"amount_total", "50.00"}});
        const auto void_answer =
            call_json("POST", base + "/invoices/" + voided + ":void", owner(), {{"action_date", "2025-05-20"}});
        ASSERT_EQ(void_answer.status, 200) << void_answer.body;
        const std::string vin = create_book_tax_code(
            base, owner(), "VIN", "Input VAT 8", "0.08", "purchase",
            create_book_account(base, owner(), "1400", "Input VAT", "asset", "tax_receivable"));
        const std::string vendor = post_created(base + "/vendors", owner(), {{"name", "Bolt Supply"}})["id"];
        const std::string bill = post_created(base + "/bills", owner(),
                     {{"vendor_id", vendor},
                      {"issue_date", "2025-05-20"},
                      {"due_date", "2025-06-15"},
                      {"currency", "USD"},
                      {"lines", json::array({{{"description", "Courier"}, {"amount_total", "80.00"}, {"tax_code_id", vin}}})}})["id"];
        apply("/receipts/" + receipt, "2025-05-07", {{{"invoice_id", b}, {"amount", "63.00"}}, {{"invoice_id", a}, {"amount", "100.00"}}});
        apply("/receipts/" + receipt, "2025-06-10", {{{"invoice_id", a}, {"amount", "37.00"}}});
        const std::string payment = post_created(base + "/payments", owner(),
                                                 {{"vendor_id", vendor},
                                                  {"payment_date", "2025-06-03"},
                                                  {"currency", "USD"},
                                                  {"amount_total", "43.20"}})["id"];
        apply("/payments/" + payment, "2025-06-05", {{{"bill_id", bill}, {"amount", "43.20"}}});
    }

    static void apply(const std::string& cash_document, const std::string& date, const json& applications) {
        const auto response = call_json("POST", base + cash_document + ":apply", owner(),
                                        {{"application_date", date}, {"applications", applications}});
        ASSERT_EQ(response.status, 200) << response.body;
    }

    static json report(const std::string& query) {
        const auto response = call_json("GET", base + "/reports/" + query, owner());
        EXPECT_EQ(response.status, 200) << query << ": " << response.body;
        return response.status == 200 ? body_of(response) : json();
    }

    // "code amount" or "line amount" of each balance-sheet row.
    static std::vector<std::string> balance_sheet(const std::string& query) {
        std::vector<std::string> rows;
        const json sheet = report("balance-sheet?" + query);
        for (const json& row : sheet["rows"])
            rows.push_back(row.value("code", row.value("line", "")) + " " + row["amount"].get<std::string>());
        return rows;
    }

    // line -> "current/previous" of the income statement.
    static std::map<std::string, std::string> income(const std::string& query) {
        std::map<std::string, std::string> rows;
        const json statement = report("income-statement?" + query);
        for (const json& row : statement["rows"])
            if (row.contains("current"))
                rows[row["line"]] = row["current"].get<std::string>() + "/" + row["previous"].get<std::string>();
        return rows;
    }

    static inline std::string base;
};

TEST_F(CashBasisE2E, BalanceSheetKeepsOnlyTheSettledShareOfEachInvoice) {
    // Accrual: receivables 376.00 less 163.00 received, all revenue, tax and the bill.
    EXPECT_EQ(balance_sheet("as_of=2025-05-31"),
              (std::vector<std::string>{"1000 200.00", "1100 213.00", "1400 6.40", "2000 86.40", "2105 37.00",
                                        "2200 6.00", "4000 370.00", "5000 80.00", "assets_total 419.40",
                                        "liabilities_total 129.40", "retained_earnings 290.00", "equity_total 290.00",
                                        "equation_check 0.00"}));
    // Cash: B is half paid (63.00 of receivable, 60.00 of revenue and 3.00 of tax taken
    // out), A is 40 % paid (150.00 of receivable and of revenue taken out), the bill is
    // taken out whole, and the voided invoice is not taken out a second time.
    const std::vector<std::string> cash = {
        "1000 200.00", "1100 0.00",   "1400 0.00",           "2000 0.00",               "2105 37.00",
        "2200 3.00",   "4000 160.00", "5000 0.00",           "assets_total 200.00",     "liabilities_total 40.00",
        "retained_earnings 160.00",   "equity_total 160.00", "equation_check 0.00"};
    EXPECT_EQ(balance_sheet("as_of=2025-05-31&basis=cash"), cash);
    EXPECT_EQ(balance_sheet("as_of=2025-05-31&basis=tax"), cash);
    const json tax = report("balance-sheet?as_of=2025-05-31&basis=tax");
    EXPECT_EQ(tax["requested_basis"], "tax");
    EXPECT_EQ(tax["basis"], "cash");
    // Once June's 37.00 is applied, A has 113.00 open (ratio 0.452); the bill is half paid,
    // so half its expense (40.00) and tax (3.20) count.
    EXPECT_EQ(balance_sheet("as_of=2025-06-30&basis=cash"),
              (std::vector<std::string>{"1000 156.80", "1100 0.00", "1305 0.00", "1400 3.20", "2000 0.00", "2105 0.00",
                                        "2200 3.00", "4000 197.00", "5000 40.00", "assets_total 160.00",
                                        "liabilities_total 3.00", "retained_earnings 157.00", "equity_total 157.00",
                                        "equation_check 0.00"}));
}

TEST_F(CashBasisE2E, IncomeStatementCountsRevenueWhenItIsSettled) {
    EXPECT_EQ(income("date_from=2025-05-01&date_to=2025-05-31"),
              (std::map<std::string, std::string>{{"income:4000", "370.00/0.00"},
                                                  {"total_income", "370.00/0.00"},
                                                  {"expenses:5000", "80.00/0.00"},
                                                  {"total_expenses", "80.00/0.00"},
                                                  {"net_income", "290.00/0.00"}}));
    EXPECT_EQ(income("date_from=2025-05-01&date_to=2025-05-31&basis=cash"),
              (std::map<std::string, std::string>{{"income:4000", "160.00/0.00"},
                                                  {"total_income", "160.00/0.00"},
                                                  {"expenses:5000", "0.00/0.00"},
                                                  {"total_expenses", "0.00/0.00"},
                                                  {"net_income", "160.00/0.00"}}));
    // June earns the 37.00 applied and spends half the bill on the cash basis; May is its
    // comparison period.
    EXPECT_EQ(income("date_from=2025-06-01&date_to=2025-06-30&basis=cash"),
              (std::map<std::string, std::string>{{"income:4000", "37.00/160.00"},
                                                  {"total_income", "37.00/160.00"},
                                                  {"expenses:5000", "40.00/0.00"},
                                                  {"total_expenses", "40.00/0.00"},
                                                  {"net_income", "-3.00/160.00"}}));
}

TEST_F(CashBasisE2E, AgingShowsWhatTheInvoicesStillOwe) {
    std::vector<std::string> rows;
    const json aging = report("ar-ap-aging?as_of=2025-07-15");
    for (const json& row : aging["rows"])
        rows.push_back(row["bucket"].get<std::string>() + " " + row["ar"].get<std::string>() + " " +
                       row["ap"].get<std::string>() + " " + row["net"].get<std::string>());
    // Invoices due 2025-05-31 are 45 days past due (A owes 113.00, B 63.00, the voided one
    // nothing); the bill due 2025-06-15, 43.20 still owed, is 30 days past due.
    EXPECT_EQ(rows, (std::vector<std::string>{"Current 0.00 43.20 -43.20", "31-60 Days 176.00 0.00 176.00",
                                              "61+ Days 0.00 0.00 0.00", "TOTAL 176.00 43.20 132.80"}));
}

}  // namespace cash_basis_e2e_test
