// Open amounts summed across currencies: the aging, the dashboard and the task list take each
// document's open amount in the functional currency at its own rate, rounded once as its
// receivable or payable line was, so their totals agree with the ledger's control accounts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_client.h"
#include "support/subledger_book.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

json one_line(const std::string& amount) {
    // The explicit json::array keeps the outer level an array of lines; the inner pairs have
    // string keys, so they become one line object.
    return json::array({{{"description", "Work"}, {"amount_total", amount}}});
}

// The invoice flag picks both the party key and the matching id, so one builder serves invoices
// and bills. An empty rate leaves exchange_rate out of the payload altogether, which is how the
// USD documents are posted.
json document(const SubledgerBook& book, bool invoice, const std::string& due, const std::string& currency,
              const std::string& amount, const std::string& rate = "") {
    json payload = {{invoice ? "customer_id" : "vendor_id", invoice ? book.customer : book.vendor},
                    {"issue_date", "2026-01-10"},
                    {"due_date", due},
                    {"currency", currency},
                    {"lines", one_line(amount)}};
    if (!rate.empty()) payload["exchange_rate"] = rate;
    return payload;
}

// Flattens each report row to "bucket ar ap" in report order, so one vector comparison covers
// bucket names, both amounts and row order. The fixed as_of date keeps the buckets from shifting
// with the day the test runs.
std::vector<std::string> aging_rows(const SubledgerBook& book) {
    std::vector<std::string> rows;
    const json report = book.get("/reports/ar-ap-aging?as_of=2026-04-30");
    EXPECT_TRUE(report.contains("rows")) << report.dump();
    for (const json& row : report["rows"])
        rows.push_back(row["bucket"].get<std::string>() + " " + row["ar"].get<std::string>() + " " +
                       row["ap"].get<std::string>());
    return rows;
}

json dashboard(const SubledgerBook& book) {
    // The endpoint takes the bare book id, so the path prefix is cut off by its length; base has
    // to begin with exactly that prefix.
    return body_of(call_json("GET", "/api/dashboard?book_id=" + book.base.substr(std::string("/v1/books/").size()),
                             owner()));
}

TEST(OpenAmountsE2E, ForeignDocumentsCountAtTheirOwnRatesWhereverOpenAmountsAreSummed) {
    const SubledgerBook book;
    // 153.92 x 1.15 = 177.008 and 10.30 x 1.15 = 11.845 (half away from zero: 11.85);
    // 40.00 x 1.2345 = 49.38.
    book.ok("/invoices", document(book, true, "2026-03-31", "EUR", "153.92", "1.15"));
    book.ok("/invoices", document(book, true, "2026-02-15", "EUR", "10.30", "1.15"));
    book.ok("/invoices", document(book, true, "2026-04-30", "USD", "55.00"));
    book.ok("/bills", document(book, false, "2026-03-10", "EUR", "40.00", "1.2345"));
    book.ok("/bills", document(book, false, "2026-03-10", "USD", "20.00"));

    // On 2026-04-30 the invoices are 30, 74 and 0 days past due and the bills 51. Current is
    // 177.01 + 55.00. Rounding only the EUR sum would give 164.22 x 1.15 = 188.85 and a total of
    // 243.85, one cent away from the ledger.
    EXPECT_EQ(aging_rows(book), (std::vector<std::string>{"Current 232.01 0.00", "31-60 Days 0.00 69.38",
                                                           "61+ Days 11.85 0.00", "TOTAL 243.86 69.38"}));
    const std::map<std::string, Decimal> ledger = book.balances();
    EXPECT_EQ(ledger.at("1100").to_fixed(2), "243.86");
    // The payable account carries a credit balance, so it is negative here while the reports show
    // the same figure as positive.
    EXPECT_EQ(ledger.at("2000").to_fixed(2), "-69.38");

    const json figures = dashboard(book);
    EXPECT_EQ(figures["accounts_receivable"], "243.86");
    EXPECT_EQ(figures["accounts_payable"], "69.38");

    // Every document is past due today and every bill due within thirty days.
    const json overdue = book.get("/tasks/overdue-receivables");
    EXPECT_EQ(overdue["count"], 3);
    EXPECT_EQ(overdue["amount"], "243.86");
    const json due_soon = book.get("/tasks/bills-due-soon");
    EXPECT_EQ(due_soon["count"], 2);
    EXPECT_EQ(due_soon["amount"], "69.38");
}

TEST(OpenAmountsE2E, ASingleCurrencyBookKeepsItsStoredAmounts) {
    const SubledgerBook book;
    // The third decimal rounds half away from zero to 100.01, and 100.01 + 20.10 gives the 120.11
    // expected of all three readers.
    book.ok("/invoices", document(book, true, "2026-04-30", "USD", "100.005"));
    book.ok("/invoices", document(book, true, "2026-01-15", "USD", "20.10"));
    book.ok("/bills", document(book, false, "2026-03-10", "USD", "7.25"));
    EXPECT_EQ(aging_rows(book), (std::vector<std::string>{"Current 100.01 0.00", "31-60 Days 0.00 7.25",
                                                           "61+ Days 20.10 0.00", "TOTAL 120.11 7.25"}));
    const json figures = dashboard(book);
    EXPECT_EQ(figures["accounts_receivable"], "120.11");
    EXPECT_EQ(figures["accounts_payable"], "7.25");
    EXPECT_EQ(book.get("/tasks/overdue-receivables")["amount"], "120.11");
}

}  // namespace
}  // namespace corvane::testing
