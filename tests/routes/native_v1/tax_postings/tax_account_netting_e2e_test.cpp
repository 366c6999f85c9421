// Tax runs read the tax the entries posted, and the codes of one tax account net, so each
// run moves what the account holds: runs after credit notes that cross codes, a credit note
// by amount, and books kept at 0 to 3 places, where a filed return leaves the tax account at
// zero and the summary prints at the book's scale.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace tax_account_netting_e2e_test {

using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::create_book_tax_code;
using corvane::testing::post_created;
using nlohmann::json;

// A USD book at `scale` with 2200 (sales tax) and 2290 (its clearing account).
struct NettingBook {
    NettingBook(const std::string& name, int scale)
        : scale(static_cast<std::uint32_t>(scale)), book(name, scale, "2024-01-01", {{"2024-01-01", "2024-12-31"}}) {
        sales_tax = book.account("2200", "Sales Tax", "liability", "current_liability");
        clearing = book.account("2290", "Tax Clearing", "liability", "current_liability");
        customer = post_created(book.base() + "/customers", book.token(), {{"name", "Kestrel Foods"}})["id"];
    }

    std::string code(const std::string& code, const std::string& rate) const {
        return create_book_tax_code(book.base(), book.token(), code, "Sales tax " + code, rate, "sales", sales_tax);
    }

    std::string invoice(const std::string& date, const std::vector<std::pair<std::string, std::string>>& lines) const {
        json items = json::array();
        for (const auto& [amount, tax_code] : lines)
            items.push_back({{"description", "Goods"}, {"amount_total", amount}, {"tax_code_id", tax_code}});
        return post_created(book.base() + "/invoices", book.token(),
                            {{"customer_id", customer},
                             {"issue_date", date},
                             {"due_date", date},
                             {"currency", "USD"},
                             {"lines", items}})["id"];
    }

    ClientResponse post(const std::string& path, const json& body) const {
        return call_json("POST", book.base() + path, book.token(), body);
    }

    void credit_note(const std::string& invoice_id, const json& body) const {
        const ClientResponse credited = post("/invoices/" + invoice_id + ":credit-note", body);
        ASSERT_EQ(credited.status, 200) << credited.body;
    }

    json run(const std::string& as_of) const {
        const ClientResponse created = post("/tax-postings", {{"as_of", as_of}, {"offset_account_id", clearing}});
        EXPECT_EQ(created.status, 201) << created.body;
        return created.status == 201 ? body_of(created) : json();
    }

    // 2200: functional debit minus credit over every entry, at the scale.
    std::string sales_tax_balance() const {
        return corvane::testing::book_balances(book.base(), {"2200"}, scale).front();
    }

    std::string net_tax(const std::string& as_of, const std::string& tax_code) const {
        const json summary = book.get_ok("/tax-summary?as_of=" + as_of);
        for (const json& item : summary["items"])
            if (item["tax_code_id"] == tax_code) return item["net_tax"];
        return "missing";
    }

    std::uint32_t scale;
    ApiBook book;
    std::string sales_tax, clearing, customer;
};

// "code base/tax" of each row.
std::vector<std::string> row_texts(const json& run) {
    std::vector<std::string> texts;
    for (const json& row : run["rows"])
        texts.push_back(row["code"].get<std::string>() + " " + row["base_amount"].get<std::string>() + "/" +
                        row["tax_amount"].get<std::string>());
    return texts;
}

// Two codes on 2200, credit notes that leave one code owing back what the other owes: every
// run moves all 2200 holds, so the April run posts the 1.00 of the 5 % code with the 9.00 of
// the 10 % code although the 5 % code's own base due is 0.00.
TEST(TaxAccountNettingE2E, CodesSharingATaxAccountNetAndEveryRunClearsIt) {
    NettingBook tax("TAX-NETTING", 2);
    const std::string vat10 = tax.code("VAT10", "0.10");
    const std::string vat5 = tax.code("VAT5", "0.05");
    const struct Step {
        const char* as_of;
        std::vector<std::string> rows;
    } expected[] = {
        {"2024-01-31", {"VAT10 100.00/10.00", "VAT5 100.00/5.00"}},
        {"2024-02-28", {"VAT10 100.00/15.00"}},
        {"2024-03-31", {"VAT5 240.00/9.00"}},
        {"2024-04-30", {"VAT10 100.00/10.00"}},
    };
    std::string second, third;
    const std::vector<std::function<void()>> writes = {
        [&] {
            tax.invoice("2024-01-05", {{"100.00", vat10}});
            second = tax.invoice("2024-01-06", {{"100.00", vat5}});
        },
        [&] {
            tax.credit_note(second, {{"posting_date", "2024-02-02"},
                                     {"lines", json::array({{{"description", "Back"}, {"amount_total", "100.00"},
                                                             {"tax_code_id", vat5}}})}});
            third = tax.invoice("2024-02-03", {{"200.00", vat10}});
        },
        [&] {
            tax.credit_note(third, {{"posting_date", "2024-03-02"},
                                    {"lines", json::array({{{"description", "Back"}, {"amount_total", "60.00"},
                                                            {"tax_code_id", vat10}}})}});
            tax.invoice("2024-03-03", {{"300.00", vat5}});
        },
        [&] { tax.invoice("2024-04-03", {{"100.00", vat10}}); },
    };
    const char* held[] = {"-15.00", "-15.00", "-9.00", "-10.00"};
    for (std::size_t i = 0; i < writes.size(); ++i) {
        SCOPED_TRACE(expected[i].as_of);
        writes[i]();
        EXPECT_EQ(tax.sales_tax_balance(), held[i]);
        EXPECT_EQ(row_texts(tax.run(expected[i].as_of)), expected[i].rows);
        EXPECT_EQ(tax.sales_tax_balance(), "0.00");
    }
    // Nothing is left for a later run or preview to offer.
    EXPECT_EQ(tax.run("2024-05-31")["rows"], json::array());
}

// A credit note by amount posts its own share of the invoice's tax (12.02 of 12.35); the
// summary and the run take that posted tax, not the base times the rate (12.01).
TEST(TaxAccountNettingE2E, ACreditNoteByAmountIsTakenAtTheTaxItPosted) {
    NettingBook tax("TAX-CREDIT-AMOUNT", 2);
    const std::string vat10 = tax.code("VAT10", "0.10");
    const std::string invoice = tax.invoice("2024-03-05", {{"123.45", vat10}});
    tax.credit_note(invoice, {{"credit_amount", "132.14"}, {"reason", "Damaged"}, {"posting_date", "2024-03-10"}});
    EXPECT_EQ(tax.sales_tax_balance(), "-0.33");
    EXPECT_EQ(tax.net_tax("2024-03-31", vat10), "0.33");
    tax.run("2024-03-31");
    EXPECT_EQ(tax.sales_tax_balance(), "0.00");
}

// At every scale the summary prints at the book's places, and a filed return moves what the
// tax account holds, to the last place the book keeps.
TEST(TaxAccountNettingE2E, AFiledReturnLeavesTheTaxAccountAtZeroAtEveryScale) {
    const struct {
        int scale;
        std::vector<std::string> amounts;  // one invoice line each, at 10 %
        std::string held, net_tax;
    } cases[] = {
        {0, {"12345", "101", "5"}, "-1246", "1246"},
        {1, {"12345.5", "100.5", "0.5"}, "-1244.8", "1244.8"},
        {2, {"123.45", "100.05", "0.05"}, "-22.37", "22.37"},
        {3, {"12.345", "100.005", "0.005"}, "-11.237", "11.237"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale));
        NettingBook tax("TAX-SCALE-" + std::to_string(c.scale), c.scale);
        const std::string vat10 = tax.code("VAT10", "0.10");
        for (const std::string& amount : c.amounts) tax.invoice("2024-03-05", {{amount, vat10}});
        EXPECT_EQ(tax.sales_tax_balance(), c.held);
        EXPECT_EQ(tax.net_tax("2024-03-31", vat10), c.net_tax);

        const ClientResponse drafted = tax.post(
            "/tax-returns", {{"period_start", "2024-03-01"}, {"period_end", "2024-03-31"}, {"offset_account_id", tax.clearing}});
        ASSERT_EQ(drafted.status, 201) << drafted.body;
        const json draft = body_of(drafted);
        EXPECT_EQ(draft["net_tax"], c.net_tax);
        const ClientResponse filed = tax.post("/tax-returns/" + draft["id"].get<std::string>() + ":file", json::object());
        ASSERT_EQ(filed.status, 200) << filed.body;
        EXPECT_EQ(tax.sales_tax_balance(), corvane::Decimal().to_fixed(tax.scale));
        EXPECT_EQ(tax.run("2024-04-30")["rows"], json::array());
    }
}

}  // namespace tax_account_netting_e2e_test
