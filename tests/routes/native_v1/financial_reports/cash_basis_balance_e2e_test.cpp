// The cash-basis balance sheet of books whose documents touch more than a receivable, revenue
// and tax: stock bought on a bill, foreign documents with tax at a rate other than one, each
// unpaid, then partly paid, and under dimension filters. The unpaid share comes out of every
// account the document's entry touched, in the amounts it posted, so the sheet balances
// whenever the accrual one does.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_setup.h"

namespace cash_basis_balance_e2e_test {

using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::create_book_tax_code;
using corvane::testing::entry_payload;
using corvane::testing::line_payload;
using corvane::testing::post_created;
using nlohmann::json;

struct CashBook {
    CashBook(const std::string& code, int scale) : book(code, scale, "2026-01-01", {{"2026-01-01", "2026-12-31"}}) {
        bank = book.account("1000", "Bank", "asset", "bank");
        book.account("1010", "Euro Bank", "asset", "bank");
        payable_tax = book.account("2200", "Sales Tax Payable", "liability", "current_liability");
        input_tax = book.account("1400", "Input Tax", "asset", "tax_receivable");
        capital = book.account("3000", "Capital", "equity", "equity");
        sales10 = create_book_tax_code(book.base(), book.token(), "CT10", "Sales tax 10", "0.10", "sales", payable_tax);
        input10 = create_book_tax_code(book.base(), book.token(), "IT10", "Input tax 10", "0.10", "purchase", input_tax);
        customer = post_created(book.base() + "/customers", book.token(), {{"name", "Kestrel Foods"}})["id"];
        vendor = post_created(book.base() + "/vendors", book.token(), {{"name", "Bolt Supply"}})["id"];
        post_created(book.base() + "/items", book.token(), {{"item_type", "inventory"}, {"code", "BOLT"}, {"name", "Bolt"}});
        project = book.dimension("Project");
        beta = book.dimension_value(project, "Beta");
    }

    // An invoice or bill in the currency (a rate for a foreign one); its id.
    std::string document(const std::string& kind, const std::string& currency, const std::string& rate,
                         const json& lines) {
        const bool invoice = kind == "invoices";
        json payload = {{invoice ? "customer_id" : "vendor_id", invoice ? customer : vendor},
                        {"issue_date", "2026-03-02"},
                        {"due_date", "2026-03-31"},
                        {"currency", currency},
                        {"lines", lines}};
        if (!rate.empty()) payload["exchange_rate"] = rate;
        return post_created(book.base() + "/" + kind, book.token(), payload)["id"];
    }

    // Receives (an invoice) or pays (a bill) `amount` of the document on 2026-03-10.
    void settle(const std::string& kind, const std::string& document_id, const std::string& currency,
                const std::string& rate, const std::string& amount) {
        const bool invoice = kind == "invoices";
        json payload = {{invoice ? "customer_id" : "vendor_id", invoice ? customer : vendor},
                        {invoice ? "receipt_date" : "payment_date", "2026-03-10"},
                        {"currency", currency},
                        {"amount_total", amount}};
        if (invoice) payload["deposit_account"] = currency == "USD" ? "1000" : "1010";
        if (!rate.empty()) payload["exchange_rate"] = rate;
        const std::string route = invoice ? "/receipts" : "/payments";
        const std::string id = post_created(book.base() + route, book.token(), payload)["id"];
        json application = {{"application_date", "2026-03-10"},
                            {"applications", json::array({{{invoice ? "invoice_id" : "bill_id", document_id},
                                                           {"amount", amount}}})}};
        if (!rate.empty()) application["exchange_rate"] = rate;
        const auto applied = call_json("POST", book.base() + route + "/" + id + ":apply", book.token(), application);
        ASSERT_EQ(applied.status, 200) << applied.body;
    }

    // Code (or total line) -> amount of the balance sheet, or the refusal's text.
    std::map<std::string, std::string> sheet(const std::string& query) const {
        const ClientResponse response = book.get("/reports/balance-sheet?as_of=2026-03-31" + query);
        if (response.status != 200) return {{"refused", response.body}};
        std::map<std::string, std::string> rows;
        const json report = body_of(response);
        for (const json& row : report["rows"])
            rows[row.value("code", row.value("line", ""))] = row["amount"].get<std::string>();
        return rows;
    }

    ApiBook book;
    std::string bank, payable_tax, input_tax, capital, sales10, input10, customer, vendor, project, beta;
};

json stock_line(const std::string& quantity, const std::string& price, const std::string& tax_code = "") {
    json line = {{"item_id", "BOLT"}, {"quantity", quantity}, {"unit_price", price}};
    if (!tax_code.empty()) line["tax_code_id"] = tax_code;
    return line;
}

json taxed_line(const std::string& amount, const std::string& tax_code) {
    return {{"description", "Goods"}, {"amount_total", amount}, {"tax_code_id", tax_code}};
}

TEST(CashBasisBalanceE2E, TheCashBasisSheetBalancesWheneverTheAccrualOneDoes) {
    struct Case {
        std::string name;
        int scale;
        std::function<void(CashBook&)> documents;
        // Accounts the documents leave nothing on when nothing of them is settled.
        std::vector<std::string> emptied;
        // Cash-basis amounts worked out by hand.
        std::map<std::string, std::string> by_hand = {};
    };
    const Case cases[] = {
        {"an unpaid bill of stock", 3,
         [](CashBook& b) { b.document("bills", "USD", "", json::array({stock_line("40", "12.345")})); },
         {"1200", "2000"}},
        {"an unpaid taxed invoice in euros at 1.5", 2,
         [](CashBook& b) {
             b.document("invoices", "EUR", "1.5", json::array({taxed_line("1.10", b.sales10), taxed_line("1.10", b.sales10)}));
         },
         {"1100", "2200", "4000"}},
        {"an unpaid bill of stock in euros with tax, at 161.237", 0,
         [](CashBook& b) {
             b.document("bills", "EUR", "161.237",
                        json::array({stock_line("3", "1.15", b.input10), taxed_line("2.35", b.input10)}));
         },
         {"1200", "1400", "2000", "5000"}},
        {"a stock bill 40 % paid and an invoice a third received", 3,
         [](CashBook& b) {
             const std::string bill = b.document("bills", "USD", "", json::array({stock_line("40", "12.345")}));
             b.settle("bills", bill, "USD", "", "197.52");
             const std::string invoice = b.document("invoices", "USD", "", json::array({taxed_line("300.00", b.sales10)}));
             b.settle("invoices", invoice, "USD", "", "110.00");
         },
         {},
         // 60 % of the bill's stock and payable come out; two thirds of the invoice's 300.000
         // of revenue, 30.000 of tax and 330.000 of receivable.
         {{"1100", "0.000"}, {"1200", "197.520"}, {"2000", "0.000"}, {"2200", "10.000"}, {"4000", "100.000"}}},
        {"foreign documents partly settled at their own rates", 2,
         [](CashBook& b) {
             const std::string invoice = b.document(
                 "invoices", "EUR", "1.5", json::array({taxed_line("1.10", b.sales10), taxed_line("3.35", b.sales10)}));
             b.settle("invoices", invoice, "EUR", "1.45", "1.21");
             const std::string bill = b.document(
                 "bills", "EUR", "1.045", json::array({stock_line("7", "0.33", b.input10), taxed_line("9.99", b.input10)}));
             b.settle("bills", bill, "EUR", "1.05", "5.00");
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CashBook b("CASH-SHEET-" + std::to_string(&c - cases), c.scale);
        const std::string zero = corvane::Decimal().to_fixed(static_cast<std::uint32_t>(c.scale));
        // A capital entry on the project's Beta: a filter on Beta keeps it and leaves out
        // every document, whose receivable or payable carries no project.
        const std::string beta = json::array({{{"dimension_id", b.project}, {"dimension_value_id", b.beta}}}).dump();
        json capital = entry_payload("2026-03-01", "Capital",
                                     {line_payload(b.bank, "500", "0"), line_payload(b.capital, "0", "500")});
        for (json& line : capital["lines"]) line["dimensions"] = json::parse(beta);
        b.book.post({capital});
        c.documents(b);

        for (const std::string& filter : {std::string(), "&dimension_value_id=" + b.beta, "&dimension_filter=" + b.project}) {
            SCOPED_TRACE("filter " + filter);
            const std::map<std::string, std::string> accrual = b.sheet(filter);
            ASSERT_EQ(accrual.count("refused"), 0u) << accrual.at("refused");
            const std::map<std::string, std::string> cash = b.sheet("&basis=cash" + filter);
            ASSERT_EQ(cash.count("refused"), 0u) << cash.at("refused");
            EXPECT_EQ(cash.at("equation_check"), zero);
            if (!filter.empty()) {
                // Only the capital entry is shown, on either basis.
                EXPECT_EQ(cash, accrual);
                continue;
            }
            for (const std::string& code : c.emptied)
                EXPECT_EQ(cash.count(code) ? cash.at(code) : zero, zero) << code;
            for (const auto& [code, amount] : c.by_hand) EXPECT_EQ(cash.at(code), amount) << code;
        }
    }
}

}  // namespace cash_basis_balance_e2e_test
