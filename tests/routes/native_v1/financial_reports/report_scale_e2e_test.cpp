// Books kept at 0 to 3 places: every report prints the ledger's figures at the book's scale,
// and what the aging, the dashboard and the task list count as receivable adds up to the
// receivables account.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace report_scale_e2e_test {

using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::entry_payload;
using corvane::testing::line_payload;
using corvane::testing::post_created;
using nlohmann::json;

// A value of the rows keyed by `key`.
std::string value_of(const json& rows, const std::string& key_field, const std::string& key,
                     const std::string& field) {
    for (const json& row : rows)
        if (row.value(key_field, "") == key && row.contains(field)) return row[field];
    return "missing";
}

TEST(ReportScaleE2E, EveryReportPrintsTheLedgerAtTheBookScale) {
    const struct {
        int scale;
        std::string sale, zero;
    } cases[] = {{0, "67745", "0"}, {1, "811.3", "0.0"}, {2, "811.34", "0.00"}, {3, "811.338", "0.000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        ApiBook book("REPORT-SCALE-" + std::to_string(c.scale), c.scale, "2024-01-01", {{"2024-01-01", "2024-12-31"}});
        const std::string bank = book.account("1000", "Bank", "asset", "bank");
        const std::string sales = book.account("4000", "Sales", "revenue", "sales");
        ASSERT_EQ(book.post({entry_payload("2024-03-05", "Cash sale",
                                           {line_payload(bank, c.sale, "0"), line_payload(sales, "0", c.sale)})})
                      .size(),
                  1u);
        auto rows = [&](const std::string& query) { return book.get_ok("/reports/" + query)["rows"]; };
        const json trial = rows("trial-balance?as_of=2024-03-31");
        EXPECT_EQ(value_of(trial, "code", "1000", "debit_balance"), c.sale);
        EXPECT_EQ(value_of(trial, "code", "1000", "credit_balance"), c.zero);
        EXPECT_EQ(value_of(trial, "code", "TOTAL", "credit_balance"), c.sale);
        const json sheet = rows("balance-sheet?as_of=2024-03-31");
        EXPECT_EQ(value_of(sheet, "code", "1000", "amount"), c.sale);
        EXPECT_EQ(value_of(sheet, "line", "equation_check", "amount"), c.zero);
        for (const char* basis : {"accrual", "cash"}) {
            const json income = rows(std::string("income-statement?date_from=2024-03-01&date_to=2024-03-31&basis=") + basis);
            EXPECT_EQ(value_of(income, "line", "net_income", "current"), c.sale) << basis;
            EXPECT_EQ(value_of(income, "line", "net_income", "previous"), c.zero) << basis;
        }
        EXPECT_EQ(value_of(rows("equity-rollforward?date_from=2024-03-01&date_to=2024-03-31"), "line",
                           "current_earnings", "amount"),
                  c.sale);
        EXPECT_EQ(value_of(rows("cash-flow?date_from=2024-03-01&date_to=2024-03-31"), "line", "closing_cash", "amount"),
                  c.sale);
        const json ledger = book.get_ok("/reports/general-ledger?date_from=2024-03-01&date_to=2024-03-31")["items"];
        EXPECT_EQ(value_of(ledger, "account_code", "1000", "debit_functional"), c.sale);
        EXPECT_EQ(value_of(ledger, "account_code", "1000", "credit_functional"), c.zero);
    }
}

TEST(ReportScaleE2E, AgingDashboardAndTasksAddUpToTheReceivablesAccount) {
    const struct {
        int scale;
        std::vector<std::string> amounts;  // invoice lines at 10 %, one invoice each
    } cases[] = {
        {0, {"12345", "12345", "101"}},
        {1, {"12345.5", "100.5"}},
        {2, {"123.45", "100.05"}},
        {3, {"12.345", "100.005"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        ApiBook book("AGING-SCALE-" + std::to_string(c.scale), c.scale, "2024-01-01", {{"2024-01-01", "2024-12-31"}});
        const std::string payable = book.account("2200", "Sales Tax", "liability", "current_liability");
        const std::string vat10 =
            corvane::testing::create_book_tax_code(book.base(), book.token(), "VAT10", "Sales tax 10", "0.10", "sales",
                                                   payable);
        const std::string customer = post_created(book.base() + "/customers", book.token(), {{"name", "Kestrel"}})["id"];
        std::string receivables;
        for (const std::string& amount : c.amounts) {
            const json invoice =
                post_created(book.base() + "/invoices", book.token(),
                             {{"customer_id", customer},
                              {"issue_date", "2024-03-05"},
                              {"due_date", "2024-03-05"},
                              {"currency", "USD"},
                              {"lines", json::array({{{"description", "Goods"}, {"amount_total", amount}, {"tax_code_id", vat10}}})}});
            receivables = invoice["ar_account_id"];
        }
        const std::map<std::string, std::string> codes = corvane::testing::book_account_codes(book.base());
        const std::string held = corvane::testing::book_balances(book.base(), {codes.at(receivables)},
                                                                 static_cast<std::uint32_t>(c.scale))
                                     .front();
        const json aging = book.get_ok("/reports/ar-ap-aging?as_of=2024-12-31")["rows"];
        EXPECT_EQ(value_of(aging, "bucket", "TOTAL", "ar"), held);
        const std::string book_id = book.base().substr(std::string("/v1/books/").size());
        const json dashboard = body_of(call_json("GET", "/api/dashboard?book_id=" + book_id, book.token()));
        EXPECT_EQ(dashboard["accounts_receivable"], held);
        const json tasks = book.get_ok("/tasks");
        EXPECT_EQ(value_of(tasks["items"], "id", "overdue-receivables", "amount"), held) << tasks;
    }
}

}  // namespace report_scale_e2e_test
