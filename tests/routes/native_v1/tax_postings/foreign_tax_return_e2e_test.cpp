// Tax returns over documents in another currency: an invoice and a bill of several taxed
// lines at a rate of many places, in books of 0, 2 and 3 places. Each document converts its
// tax once per tax account; the summary, the return and the kept usage days must read that
// same tax, so that filing the return leaves the tax accounts at zero.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "routes/native_v1/tax_postings/tax_usage.h"
#include "state/derived_trust.h"
#include "state/tax_usage_days.h"
#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace foreign_tax_return_e2e_test {

using corvane::Decimal;
using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::create_book_tax_code;
using corvane::testing::post_created;
using nlohmann::json;

struct ForeignTaxBook {
    ForeignTaxBook(const std::string& code, int scale)
        : scale(scale), book(code, scale, "2026-01-01", {{"2026-01-01", "2026-12-31"}}) {
        payable = book.account("2200", "Sales Tax Payable", "liability", "current_liability");
        receivable = book.account("1400", "Input Tax", "asset", "tax_receivable");
        offset = book.account("2300", "Tax Settlement", "liability", "current_liability");
        sales10 = create_book_tax_code(book.base(), book.token(), "CT10", "Sales tax 10", "0.10", "sales", payable);
        sales8 = create_book_tax_code(book.base(), book.token(), "CT8", "Sales tax 8", "0.08", "sales", payable);
        input10 = create_book_tax_code(book.base(), book.token(), "IT10", "Input tax 10", "0.10", "purchase", receivable);
        input8 = create_book_tax_code(book.base(), book.token(), "IT8", "Input tax 8", "0.08", "purchase", receivable);
        customer = post_created(book.base() + "/customers", book.token(), {{"name", "Kestrel Foods"}})["id"];
        vendor = post_created(book.base() + "/vendors", book.token(), {{"name", "Bolt Supply"}})["id"];
    }

    // A EUR document of lines (amount, tax code, claimable ratio or "").
    std::string document(const std::string& kind, const std::string& date, const std::string& rate,
                         const std::vector<std::tuple<std::string, std::string, std::string>>& lines) {
        const bool invoice = kind == "invoices";
        json items = json::array();
        for (const auto& [amount, code, ratio] : lines) {
            json line = {{"description", "Goods"}, {"amount_total", amount}, {"tax_code_id", code}};
            if (!ratio.empty()) line["tax_claimable_ratio"] = ratio;
            items.push_back(line);
        }
        return post_created(book.base() + "/" + kind, book.token(),
                            {{invoice ? "customer_id" : "vendor_id", invoice ? customer : vendor},
                             {"issue_date", date},
                             {"due_date", date},
                             {"currency", "EUR"},
                             {"exchange_rate", rate},
                             {"lines", items}})["id"];
    }

    // Drafts the return of the month and files it; the draft.
    json file_return(const std::string& start, const std::string& end) const {
        const ClientResponse drafted =
            post("/tax-returns", {{"period_start", start}, {"period_end", end}, {"offset_account_id", offset}});
        EXPECT_EQ(drafted.status, 201) << drafted.body;
        if (drafted.status != 201) return json();
        const json draft = body_of(drafted);
        const ClientResponse filed = post("/tax-returns/" + draft["id"].get<std::string>() + ":file", json::object());
        EXPECT_EQ(filed.status, 200) << filed.body;
        return draft;
    }

    // The kept usage days give what the lines give, as of each date.
    void expect_kept_usage_agrees(corvane::db::Connection& conn, const std::vector<std::string>& dates) const {
        const std::string book_id = book.base().substr(std::string("/v1/books/").size());
        for (const std::string& as_of : dates) {
            const std::optional<corvane::TaxCodeUsageMap> kept = corvane::kept_tax_code_usage(conn, book_id, as_of);
            ASSERT_TRUE(kept.has_value());
            const corvane::TaxCodeUsageMap lines = corvane::tax_code_usage_from_lines(conn, book_id, as_of);
            ASSERT_EQ(kept->size(), lines.size()) << as_of;
            for (const auto& [code, figures] : lines) {
                EXPECT_EQ(kept->at(code).sales_tax, figures.sales_tax) << as_of;
                EXPECT_EQ(kept->at(code).purchase_tax, figures.purchase_tax) << as_of;
                EXPECT_EQ(kept->at(code).sales_tax_by_account, figures.sales_tax_by_account) << as_of;
                EXPECT_EQ(kept->at(code).purchase_tax_by_account, figures.purchase_tax_by_account) << as_of;
            }
        }
    }

    ClientResponse post(const std::string& path, const json& body) const {
        return call_json("POST", book.base() + path, book.token(), body);
    }

    // Functional credit minus debit of the account, at the book's places.
    std::string owed(const std::string& code) const {
        const auto balances = corvane::testing::book_ledger(book.base());
        const auto found = balances.find(code);
        return (found == balances.end() ? Decimal() : -found->second).to_fixed(static_cast<std::uint32_t>(scale));
    }

    // The summary's net tax of the codes, summed.
    std::string net_tax(const std::string& as_of, const std::vector<std::string>& codes) const {
        Decimal sum;
        const json summary = book.get_ok("/tax-summary?as_of=" + as_of);
        for (const json& item : summary["items"])
            if (std::find(codes.begin(), codes.end(), item["tax_code_id"].get<std::string>()) != codes.end())
                sum += *Decimal::parse(item["net_tax"].get<std::string>());
        return sum.to_fixed(static_cast<std::uint32_t>(scale));
    }

    int scale;
    ApiBook book;
    std::string payable, receivable, offset, sales10, sales8, input10, input8, customer, vendor;
};

TEST(ForeignTaxReturnE2E, AFiledReturnLeavesTheTaxAccountsAtZeroInEveryCurrency) {
    struct Case {
        int scale;
        std::string rate;
        std::string first_tax;  // what the first invoice's two lines of 1.10 at 10 % put on 2200
    };
    // 0.22 EUR at 161.237 is 35.47: the entry posts 35, where two lines of 0.11 each would be 18.
    const Case cases[] = {{0, "161.237", "35"}, {2, "1.045", "0.23"}, {3, "0.376913", "0.083"}};
    for (const Case& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + " at " + c.rate);
        ForeignTaxBook tax("FOREIGN-TAX-RETURN-" + std::to_string(c.scale), c.scale);
        auto conn = corvane::testing::open_shared_database();
        corvane::trust_derived_table(*conn, corvane::kTaxUsageDayTotals);

        const std::string first =
            tax.document("invoices", "2026-04-05", c.rate, {{"1.10", tax.sales10, ""}, {"1.10", tax.sales10, ""}});
        EXPECT_EQ(tax.owed("2200"), c.first_tax);
        EXPECT_EQ(tax.net_tax("2026-04-30", {tax.sales10}), c.first_tax);

        tax.document(
            "invoices", "2026-04-12", c.rate,
            {{"3.33", tax.sales8, ""}, {"12.34", tax.sales10, ""}, {"0.07", tax.sales8, ""}, {"1.15", tax.sales10, ""},
             {"2.45", tax.sales8, ""}});
        tax.document("bills", "2026-04-20", c.rate,
                     {{"2.22", tax.input10, ""}, {"5.55", tax.input8, ""}, {"0.99", tax.input10, "0.5"},
                      {"7.35", tax.input8, ""}, {"1.05", tax.input10, ""}});

        // The summary says what the accounts hold, as the kept days do.
        EXPECT_EQ(tax.net_tax("2026-04-30", {tax.sales10, tax.sales8}), tax.owed("2200"));
        EXPECT_EQ(tax.net_tax("2026-04-30", {tax.input10, tax.input8}), tax.owed("1400"));
        tax.expect_kept_usage_agrees(*conn, {"2026-04-05", "2026-04-12", "2026-04-30"});

        // The return's rows are what the accounts hold; filed, it leaves them at zero.
        const std::string owed_sales = tax.owed("2200"), owed_input = tax.owed("1400");
        const json april = tax.file_return("2026-04-01", "2026-04-30");
        Decimal payable_rows, receivable_rows;
        for (const json& row : april["rows"])
            (row["kind"] == "payable" ? payable_rows : receivable_rows) += *Decimal::parse(row["tax_amount"].get<std::string>());
        const std::uint32_t places = static_cast<std::uint32_t>(c.scale);
        EXPECT_EQ(payable_rows.to_fixed(places), owed_sales);
        EXPECT_EQ((-receivable_rows).to_fixed(places), owed_input);
        const std::string zero = Decimal().to_fixed(places);
        EXPECT_EQ(tax.owed("2200"), zero);
        EXPECT_EQ(tax.owed("1400"), zero);

        // A credit note and a void in May give back tax converted as their documents took it;
        // May's new documents keep both positions owing.
        const std::string third =
            tax.document("invoices", "2026-05-04", c.rate, {{"0.55", tax.sales10, ""}, {"9.95", tax.sales10, ""}});
        const ClientResponse credited =
            tax.post("/invoices/" + third + ":credit-note",
                     {{"credit_amount", "4.44"}, {"posting_date", "2026-05-05"}, {"exchange_rate", c.rate}});
        ASSERT_EQ(credited.status, 200) << credited.body;
        const ClientResponse voided = tax.post("/invoices/" + first + ":void", {{"action_date", "2026-05-06"}});
        ASSERT_EQ(voided.status, 200) << voided.body;
        tax.document("invoices", "2026-05-07", c.rate, {{"0.55", tax.sales8, ""}, {"9.95", tax.sales10, ""}});
        tax.document("bills", "2026-05-08", c.rate, {{"3.95", tax.input8, ""}, {"6.65", tax.input10, ""}});
        EXPECT_EQ(tax.net_tax("2026-05-31", {tax.sales10, tax.sales8}),
                  (*Decimal::parse(tax.owed("2200")) + payable_rows).to_fixed(places));
        EXPECT_EQ(tax.net_tax("2026-05-31", {tax.input10, tax.input8}),
                  (*Decimal::parse(tax.owed("1400")) - receivable_rows).to_fixed(places));
        tax.expect_kept_usage_agrees(*conn, {"2026-05-05", "2026-05-06", "2026-05-31"});
        tax.file_return("2026-05-01", "2026-05-31");
        EXPECT_EQ(tax.owed("2200"), zero);
        EXPECT_EQ(tax.owed("1400"), zero);
    }
}

}  // namespace foreign_tax_return_e2e_test
