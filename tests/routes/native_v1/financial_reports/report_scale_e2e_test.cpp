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
    // Takes the first row that matches and has the field. A row without the field is passed over,
    // and "missing" comes back instead of an exception, so the failed comparison shows what was
    // absent. The field must hold a string.
    for (const json& row : rows)
        if (row.value(key_field, "") == key && row.contains(field)) return row[field];
    return "missing";
}

// One sale is the book's whole activity, so each figure checked is either the sale or zero.
// Comparing text rather than numbers also checks the count of places: at scale 2 a zero must print
// as "0.00", not "0".
TEST(ReportScaleE2E, EveryReportPrintsTheLedgerAtTheBookScale) {
    const struct {
        int scale;
        std::string sale, zero;
    } cases[] = {{0, "67745", "0"}, {1, "811.3", "0.0"}, {2, "811.34", "0.00"}, {3, "811.338", "0.000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        // Each scale gets a book of its own, so no figure carries over from the case before.
        ApiBook book("REPORT-SCALE-" + std::to_string(c.scale), c.scale, "2024-01-01", {{"2024-01-01", "2024-12-31"}});
        const std::string bank = book.account("1000", "Bank", "asset", "bank");
        const std::string sales = book.account("4000", "Sales", "revenue", "sales");
        ASSERT_EQ(book.post({entry_payload("2024-03-05", "Cash sale",
                                           {line_payload(bank, c.sale, "0"), line_payload(sales, "0", c.sale)})})
                      .size(),
                  1u);
        // The auto return type hands back a copy of the rows, so they outlive the response they
        // came from.
        auto rows = [&](const std::string& query) { return book.get_ok("/reports/" + query)["rows"]; };
        const json trial = rows("trial-balance?as_of=2024-03-31");
        EXPECT_EQ(value_of(trial, "code", "1000", "debit_balance"), c.sale);
        EXPECT_EQ(value_of(trial, "code", "1000", "credit_balance"), c.zero);
        EXPECT_EQ(value_of(trial, "code", "TOTAL", "credit_balance"), c.sale);
        const json sheet = rows("balance-sheet?as_of=2024-03-31");
        EXPECT_EQ(value_of(sheet, "code", "1000", "amount"), c.sale);
        // Bank holds the sale as an asset and the same amount reaches equity as earnings, so the
        // check line is zero, printed at the book's scale.
        EXPECT_EQ(value_of(sheet, "line", "equation_check", "amount"), c.zero);
        // The sale goes straight to the bank without an invoice, so both bases recognise it on the
        // same day and agree.
        for (const char* basis : {"accrual", "cash"}) {
            const json income = rows(std::string("income-statement?date_from=2024-03-01&date_to=2024-03-31&basis=") + basis);
            EXPECT_EQ(value_of(income, "line", "net_income", "current"), c.sale) << basis;
            // The comparison period for March runs from 2024-01-30 to 2024-02-29. The sale is
            // dated 5 March, so it is zero.
            EXPECT_EQ(value_of(income, "line", "net_income", "previous"), c.zero) << basis;
        }
        EXPECT_EQ(value_of(rows("equity-rollforward?date_from=2024-03-01&date_to=2024-03-31"), "line",
                           "current_earnings", "amount"),
                  c.sale);
        EXPECT_EQ(value_of(rows("cash-flow?date_from=2024-03-01&date_to=2024-03-31"), "line", "closing_cash", "amount"),
                  c.sale);
        // The general ledger answers with "items" where the other reports have "rows", so the
        // helper above does not fit. One entry touches the bank, so the first match is its line.
        const json ledger = book.get_ok("/reports/general-ledger?date_from=2024-03-01&date_to=2024-03-31")["items"];
        EXPECT_EQ(value_of(ledger, "account_code", "1000", "debit_functional"), c.sale);
        EXPECT_EQ(value_of(ledger, "account_code", "1000", "credit_functional"), c.zero);
    }
}

// A loan drawn net of a fee, and a sale at all the scale's places: the statement splits the
// cash at the book's scale, its rows foot and it reconciles to the bank account.
TEST(ReportScaleE2E, TheCashFlowStatementTiesToTheLedgerAtTheBookScale) {
    // The 980 received is shared over the lines opposite the bank by their size: the loan takes
    // 980 x 1000 / 1020 = 960.784 and the fee 19.216. The fee's share joins the sale under
    // operating, so scale 3 expects 811.338 + 19.216 = 830.554. At scale 0 the shares are 961 and
    // 19, which still add up to 980. If each share were rounded without regard to the other, the
    // rows could miss the bank by one last place.
    const struct {
        int scale;
        std::string drawn, fee, loan, sale, financing, operating, closing;
    } cases[] = {
        {0, "980", "20", "1000", "67745", "961", "67764", "68725"},
        {1, "980.0", "20.0", "1000.0", "811.3", "960.8", "830.5", "1791.3"},
        {2, "980.00", "20.00", "1000.00", "811.34", "960.78", "830.56", "1791.34"},
        {3, "980.000", "20.000", "1000.000", "811.338", "960.784", "830.554", "1791.338"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        ApiBook book("CASH-FLOW-SCALE-" + std::to_string(c.scale), c.scale, "2024-01-01",
                     {{"2024-01-01", "2024-12-31"}});
        const std::string bank = book.account("1000", "Bank", "asset", "bank");
        const std::string loan = book.account("2500", "Bank loan", "liability", "non_current_liability");
        const std::string fees = book.account("6100", "Bank fees", "expense", "expense");
        const std::string sales = book.account("4000", "Sales", "revenue", "sales");
        ASSERT_EQ(book.post({entry_payload("2024-03-04", "Loan drawn net of its fee",
                                           {line_payload(bank, c.drawn, "0"), line_payload(fees, c.fee, "0"),
                                            line_payload(loan, "0", c.loan)}),
                             entry_payload("2024-03-05", "Cash sale",
                                           {line_payload(bank, c.sale, "0"), line_payload(sales, "0", c.sale)})})
                      .size(),
                  2u);
        const json rows = book.get_ok("/reports/cash-flow?date_from=2024-03-01&date_to=2024-03-31")["rows"];
        EXPECT_EQ(value_of(rows, "line", "financing_inflows", "amount"), c.financing);
        EXPECT_EQ(value_of(rows, "line", "operating_inflows", "amount"), c.operating);
        // The book starts empty, so the change over March and the closing cash are the same
        // figure: the loan's 980 plus the sale.
        EXPECT_EQ(value_of(rows, "line", "net_cash_change", "amount"), c.closing);
        EXPECT_EQ(value_of(rows, "line", "closing_cash", "amount"), c.closing);
        // Scale 0 has no decimal point at all, so its zero needs a case of its own; scale 2 gives
        // "0." followed by "00".
        const std::string zero = c.scale == 0 ? "0" : "0." + std::string(static_cast<std::size_t>(c.scale), '0');
        EXPECT_EQ(value_of(rows, "line", "opening_cash", "amount"), zero);
        // Zero here means that the classified cash movements explain the whole change in the bank
        // account, down to the last place.
        EXPECT_EQ(value_of(rows, "line", "reconciliation_delta", "amount"), zero);
    }
}

TEST(ReportScaleE2E, AgingDashboardAndTasksAddUpToTheReceivablesAccount) {
    // A tenth of each amount needs one place more than the book keeps: 12345 gives 1234.5 at scale
    // 0 and 123.45 gives 12.345 at scale 2. Each invoice therefore has to be rounded, and a report
    // that rounded the sum instead could differ from the account.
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
            // Due on the day of issue, so each invoice is long overdue when the reports are read.
            // That is why the overdue task below must show the whole account and not a part of it.
            const json invoice =
                post_created(book.base() + "/invoices", book.token(),
                             {{"customer_id", customer},
                              {"issue_date", "2024-03-05"},
                              {"due_date", "2024-03-05"},
                              {"currency", "USD"},
                              {"lines", json::array({{{"description", "Goods"}, {"amount_total", amount}, {"tax_code_id", vat10}}})}});
            // Keeps the account of the last invoice; the comparison relies on the invoices of a
            // book sharing one receivables account.
            receivables = invoice["ar_account_id"];
        }
        // Invoices name the account by id while the balance is read by code, so this map
        // translates. A missing id throws at the lookup.
        const std::map<std::string, std::string> codes = corvane::testing::book_account_codes(book.base());
        // The expected figure is the account's balance in the ledger, not a sum worked out here,
        // so the three views are held to what was really posted.
        const std::string held = corvane::testing::book_balances(book.base(), {codes.at(receivables)},
                                                                 static_cast<std::uint32_t>(c.scale))
                                     .front();
        const json aging = book.get_ok("/reports/ar-ap-aging?as_of=2024-12-31")["rows"];
        EXPECT_EQ(value_of(aging, "bucket", "TOTAL", "ar"), held);
        // The dashboard lies outside the book's routes and takes the id as a parameter, so the
        // prefix is cut from the base path to leave the bare id.
        const std::string book_id = book.base().substr(std::string("/v1/books/").size());
        const json dashboard = body_of(call_json("GET", "/api/dashboard?book_id=" + book_id, book.token()));
        EXPECT_EQ(dashboard["accounts_receivable"], held);
        const json tasks = book.get_ok("/tasks");
        EXPECT_EQ(value_of(tasks["items"], "id", "overdue-receivables", "amount"), held) << tasks;
    }
}

}  // namespace report_scale_e2e_test
