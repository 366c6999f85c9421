// Tax runs after the corrections a bookkeeper makes, in a USD book whose documents are in
// USD or in EUR: foreign documents, a replaced tax code, a reversed run, a void of a partly
// claimable bill. Each step's balances (functional debit minus credit) are worked out by
// hand: the tax accounts hold exactly the tax that no run has moved yet.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace tax_corrections_e2e_test {

using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::create_book_tax_code;
using corvane::testing::expect_error;
using corvane::testing::post_created;
using nlohmann::json;

// The documents' currency and the rates of the invoice and of the bill.
struct Currency {
    // Only a code other than USD makes document() send a rate, so the "1" rates of the USD entry
    // never reach a request.
    const char* code;
    const char* invoice_rate;
    const char* bill_rate;
};

// Tests pick entries by index: 0 is the book's own currency, 1 the foreign one. The two EUR rates
// differ so that a document taken at the other one's rate shows: 10.00 of invoice tax is 11.00 at
// 1.1 but would be 12.00 at 1.2.
constexpr Currency kCurrencies[] = {{"USD", "1", "1"}, {"EUR", "1.1", "1.2"}};

// A book with one sales code on 2200 and one purchase code on 1400, whose runs move the tax
// against 2290. Requests use the ids held here, while balances() reads the accounts by their
// codes.
struct CorrectionBook {
    CorrectionBook(const std::string& name, const Currency& currency)
        : currency(currency), book(name + "-" + currency.code, 2, "2024-01-01", {{"2024-01-01", "2024-12-31"}}) {
        sales_tax = book.account("2200", "Sales Tax", "liability", "current_liability");
        input_tax = book.account("1400", "Input Tax", "asset", "tax_receivable");
        clearing = book.account("2290", "Tax Clearing", "liability", "current_liability");
        // The id is dropped because no document or run here names this account; balances() reads
        // it by code, and every case expects 0.00 on it.
        book.account("1020", "Euro Bank", "asset", "bank");
        vat10 = create_book_tax_code(book.base(), book.token(), "VAT10", "Sales tax 10", "0.10", "sales", sales_tax);
        vin10 = create_book_tax_code(book.base(), book.token(), "VIN10", "Input tax 10", "0.10", "purchase", input_tax);
        customer = post_created(book.base() + "/customers", book.token(), {{"name", "Kestrel Foods"}})["id"];
        vendor = post_created(book.base() + "/vendors", book.token(), {{"name", "Bolt Supply"}})["id"];
    }

    // The kind is both the path segment and the switch: "invoices" takes the customer and
    // invoice_rate, anything else is treated as a bill with the vendor and bill_rate. The returned
    // id is what the void and replace calls need.
    std::string document(const std::string& kind, const std::string& date, const std::string& amount,
                         const std::string& tax_code, const json& line_changes = json::object()) {
        const bool invoice = kind == "invoices";
        json line = {{"description", "Goods"}, {"amount_total", amount}, {"tax_code_id", tax_code}};
        // update() adds new keys and overwrites existing ones, so a caller can add a claimable
        // ratio or change one of the default fields above.
        line.update(line_changes);
        json payload = {{invoice ? "customer_id" : "vendor_id", invoice ? customer : vendor},
                        {"issue_date", date},
                        {"due_date", date},
                        {"currency", currency.code},
                        {"lines", json::array({line})}};
        // The std::string makes this a comparison of text; two const char pointers would compare
        // addresses.
        if (std::string(currency.code) != "USD")
            payload["exchange_rate"] = invoice ? currency.invoice_rate : currency.bill_rate;
        return post_created(book.base() + "/" + kind, book.token(), payload)["id"];
    }

    ClientResponse post(const std::string& path, const json& body) const {
        return call_json("POST", book.base() + path, book.token(), body);
    }

    // Returns a value, so gtest's ASSERT macros, which need a void function, cannot be used: a
    // failed call is recorded by EXPECT and yields null json.
    json run(const std::string& as_of) const {
        const ClientResponse created = post("/tax-postings", {{"as_of", as_of}, {"offset_account_id", clearing}});
        EXPECT_EQ(created.status, 201) << created.body;
        return created.status == 201 ? body_of(created) : json();
    }

    json preview(const std::string& as_of) const {
        // Sends the same body as run(), so the rows offered for a date can be held against the
        // rows a run posts for it.
        const ClientResponse previewed =
            post("/tax-postings:preview", {{"as_of", as_of}, {"offset_account_id", clearing}});
        EXPECT_EQ(previewed.status, 200) << previewed.body;
        return previewed.status == 200 ? body_of(previewed) : json();
    }

    // The summary's net tax of one code.
    std::string net_tax(const std::string& as_of, const std::string& tax_code) const {
        const json summary = book.get_ok("/tax-summary?as_of=" + as_of);
        for (const json& item : summary["items"])
            if (item["tax_code_id"] == tax_code) return item["net_tax"];
        // No amount reads like this, so a code absent from the summary fails the caller's
        // comparison instead of passing for 0.00.
        return "missing";
    }

    // 2200, 1400, 2290 and 1020: functional debit minus credit over every entry.
    std::vector<std::string> balances() const {
        // The order is a contract: the Balances literals list their amounts this way, and
        // balances()[0] relies on 2200 coming first. Credits are negative, so 10.00 of sales tax
        // owed reads "-10.00".
        return corvane::testing::book_balances(book.base(), {"2200", "1400", "2290", "1020"});
    }

    Currency currency;
    ApiBook book;
    std::string sales_tax, input_tax, clearing, vat10, vin10, customer, vendor;
};

using Balances = std::vector<std::string>;

// "kind code base/tax" of each row.
std::vector<std::string> row_texts(const json& rows) {
    // The order of the rows is kept, so comparing the result with a vector also checks how many
    // rows there are and in which order.
    std::vector<std::string> texts;
    for (const json& row : rows)
        texts.push_back(row["kind"].get<std::string>() + " " + row["code"].get<std::string>() + " " +
                        row["base_amount"].get<std::string>() + "/" + row["tax_amount"].get<std::string>());
    return texts;
}

TEST(TaxCorrectionsE2E, ForeignDocumentsAreTaxedInFunctionalAmounts) {
    // EUR: the invoice's 10.00 of tax is 11.00 at 1.1, the bill's 5.00 is 6.00 at 1.2.
    const struct {
        Currency currency;
        std::string invoice_net, invoice_row, bill_row;
        // One snapshot per step, in the order the loop reaches them. Each includes the effect of
        // all earlier steps, so inserting a step changes the columns after it.
        Balances invoiced, first_run, billed, second_run, voided;
    } cases[] = {
        {kCurrencies[0], "10.00", "payable VAT10 100.00/10.00", "receivable VIN10 50.00/5.00",
         {"-10.00", "0.00", "0.00", "0.00"}, {"0.00", "0.00", "-10.00", "0.00"}, {"0.00", "5.00", "-10.00", "0.00"},
         {"0.00", "0.00", "-5.00", "0.00"}, {"10.00", "0.00", "-5.00", "0.00"}},
        {kCurrencies[1], "11.00", "payable VAT10 110.00/11.00", "receivable VIN10 60.00/6.00",
         {"-11.00", "0.00", "0.00", "0.00"}, {"0.00", "0.00", "-11.00", "0.00"}, {"0.00", "6.00", "-11.00", "0.00"},
         {"0.00", "0.00", "-5.00", "0.00"}, {"11.00", "0.00", "-5.00", "0.00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.currency.code);
        CorrectionBook tax("TAX-FOREIGN", c.currency);
        const std::string invoice = tax.document("invoices", "2024-03-05", "100.00", tax.vat10);
        EXPECT_EQ(tax.balances(), c.invoiced);
        EXPECT_EQ(tax.net_tax("2024-03-31", tax.vat10), c.invoice_net);

        // The run debits 2200 and credits 2290 by the invoice's tax, in EUR 11.00, which empties
        // 2200.
        const json march = tax.run("2024-03-31");
        EXPECT_EQ(row_texts(march["rows"]), std::vector<std::string>{c.invoice_row});
        EXPECT_EQ(tax.balances(), c.first_run);

        tax.document("bills", "2024-04-05", "50.00", tax.vin10);
        EXPECT_EQ(tax.balances(), c.billed);
        // Only the bill's row is expected, although as_of also covers the March invoice: its tax
        // has already been posted. In EUR, 1400 gives up 6.00 and 2290 goes from -11.00 to -5.00.
        const json april = tax.run("2024-04-30");
        EXPECT_EQ(row_texts(april["rows"]), std::vector<std::string>{c.bill_row});
        EXPECT_EQ(tax.balances(), c.second_run);

        // A void cancels the invoice's tax to the cent, in the summary as in the account;
        // the negative position it leaves is not posted.
        ASSERT_EQ(tax.post("/invoices/" + invoice + ":void", {{"action_date", "2024-05-10"}}).status, 200);
        // The March run had already emptied 2200, so the void's debit leaves it on the debit side,
        // in EUR at 11.00. The summary still reads 0.00, because it sets the void against the
        // invoice and does not count what runs moved.
        EXPECT_EQ(tax.balances(), c.voided);
        EXPECT_EQ(tax.net_tax("2024-05-31", tax.vat10), "0.00");
        EXPECT_EQ(tax.run("2024-05-31")["rows"], json::array());
        EXPECT_EQ(tax.balances(), c.voided);
    }
}

// The order matters: the run comes before the replacement, so the tax has left 2200 by the time
// its code changes. A run that looked at the new code alone would find 10.00 never posted under it
// and move it twice.
TEST(TaxCorrectionsE2E, ReplacingATaxCodeAfterARunMakesNothingDueAgain) {
    const struct {
        Currency currency;
        Balances invoiced, run, replaced, next_run;
    } cases[] = {
        {kCurrencies[0], {"-10.00", "0.00", "0.00", "0.00"}, {"0.00", "0.00", "-10.00", "0.00"},
         {"0.00", "0.00", "-10.00", "0.00"}, {"0.00", "0.00", "-10.00", "0.00"}},
        {kCurrencies[1], {"-11.00", "0.00", "0.00", "0.00"}, {"0.00", "0.00", "-11.00", "0.00"},
         {"0.00", "0.00", "-11.00", "0.00"}, {"0.00", "0.00", "-11.00", "0.00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.currency.code);
        CorrectionBook tax("TAX-REPLACE", c.currency);
        // Same rate and same tax account as VAT10, so the replacement changes the code but neither
        // the amount nor the balance of 2200.
        const std::string vat10b =
            create_book_tax_code(tax.book.base(), tax.book.token(), "VAT10B", "Sales tax 10 b", "0.10", "sales",
                                 tax.sales_tax);
        const std::string invoice = tax.document("invoices", "2024-03-01", "100.00", tax.vat10);
        EXPECT_EQ(tax.balances(), c.invoiced);
        tax.run("2024-03-31");
        EXPECT_EQ(tax.balances(), c.run);

        const ClientResponse replaced = tax.post("/invoices/" + invoice + ":replace-tax-code",
                                                 {{"source_tax_code_id", tax.vat10}, {"replacement_tax_code_id", vat10b}});
        ASSERT_EQ(replaced.status, 200) << replaced.body;
        EXPECT_EQ(tax.balances(), c.replaced);

        // The tax on 2200 was moved by the March run under VAT10: under VAT10b it is not due again.
        EXPECT_EQ(tax.preview("2024-04-30")["rows"], json::array());
        EXPECT_EQ(tax.run("2024-04-30")["rows"], json::array());
        EXPECT_EQ(tax.balances(), c.next_run);

        // New tax under the replacement code is due as usual.
        tax.document("invoices", "2024-05-02", "30.00", vat10b);
        // The row holds the May invoice alone: 30.00 at 1.1 is 33.00 with 3.30 of tax. The 100.00
        // that the March invoice now carries under this code stays out.
        const json may = tax.run("2024-05-31");
        EXPECT_EQ(row_texts(may["rows"]),
                  std::vector<std::string>{std::string(c.currency.code) == "USD" ? "payable VAT10B 30.00/3.00"
                                                                                  : "payable VAT10B 33.00/3.30"});
        // Only 2200 is compared, as 2290 has moved past the table's last column by the May tax, in
        // USD from -10.00 to -13.00.
        EXPECT_EQ(tax.balances()[0], "0.00");
    }
}

TEST(TaxCorrectionsE2E, TheReversalOfARunEntryCannotBeReversed) {
    const struct {
        Currency currency;
        Balances run, reversed, next_run;
    } cases[] = {
        {kCurrencies[0], {"0.00", "0.00", "-10.00", "0.00"}, {"-10.00", "0.00", "0.00", "0.00"},
         {"0.00", "0.00", "-10.00", "0.00"}},
        {kCurrencies[1], {"0.00", "0.00", "-11.00", "0.00"}, {"-11.00", "0.00", "0.00", "0.00"},
         {"0.00", "0.00", "-11.00", "0.00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.currency.code);
        CorrectionBook tax("TAX-REREVERSE", c.currency);
        tax.document("invoices", "2024-03-05", "100.00", tax.vat10);
        const json march = tax.run("2024-03-31");
        EXPECT_EQ(tax.balances(), c.run);

        // Reversing the run's entry puts the tax back on 2200 and turns the run's own status to
        // "reversed", which makes the tax due again.
        const json reversal = tax.book.reverse(march["generated_entry_ids"][0], "2024-04-01");
        EXPECT_EQ(tax.balances(), c.reversed);
        const std::string run_path = "/tax-postings/" + march["id"].get<std::string>();
        EXPECT_EQ(tax.book.get_ok(run_path)["status"], "reversed");

        // Were this accepted, the run's posting would be back in the ledger while the run still
        // read "reversed", and the next run would move the same tax a second time. The balances
        // and the status are read again below to show that the refusal changed nothing.
        expect_error(tax.post("/entries/" + reversal["id"].get<std::string>() + ":reverse",
                              {{"reversal_date", "2024-04-02"}}),
                     409, "ENTRY_REVERSE_USE_TAX_POSTING_RUN",
                     "the reversal of a tax posting run entry cannot be reversed: post a new tax posting run instead");
        EXPECT_EQ(tax.balances(), c.reversed);
        EXPECT_EQ(tax.book.get_ok(run_path)["status"], "reversed");

        // The March invoice is picked up by a later as_of, since a run reaches back to all tax not
        // yet posted. 2290 ends where the first run had left it.
        tax.run("2024-04-30");
        EXPECT_EQ(tax.balances(), c.next_run);
    }
}

TEST(TaxCorrectionsE2E, AVoidCancelsThePartlyClaimableTaxItWasPostedWith) {
    // Bill A: 80.00 at half claimable, Dr 6000 84 / Dr 1400 4 / Cr payables 88 (EUR at 1.2:
    // 1400 4.80); voided. Bill B: 50.00 fully claimable (EUR 6.00). The run claims only B.
    const struct {
        Currency currency;
        Balances billed, voided, second_bill, run;
    } cases[] = {
        {kCurrencies[0], {"0.00", "4.00", "0.00", "0.00"}, {"0.00", "0.00", "0.00", "0.00"},
         {"0.00", "5.00", "0.00", "0.00"}, {"0.00", "0.00", "5.00", "0.00"}},
        {kCurrencies[1], {"0.00", "4.80", "0.00", "0.00"}, {"0.00", "0.00", "0.00", "0.00"},
         {"0.00", "6.00", "0.00", "0.00"}, {"0.00", "0.00", "6.00", "0.00"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.currency.code);
        CorrectionBook tax("TAX-VOID-RATIO", c.currency);
        // The tax is 8.00, of which half goes to 1400 and half into the expense, hence 84.00
        // there.
        const std::string bill =
            tax.document("bills", "2024-03-10", "80.00", tax.vin10, {{"tax_claimable_ratio", "0.5"}});
        EXPECT_EQ(tax.balances(), c.billed);
        // The void has to take back the claimable 4.00, not the full 8.00, which would leave 1400
        // at -4.00. It is dated before the run, so the bill and its void both fall within the
        // run's as_of and cancel out.
        ASSERT_EQ(tax.post("/bills/" + bill + ":void", {{"action_date", "2024-03-20"}}).status, 200);
        EXPECT_EQ(tax.balances(), c.voided);
        EXPECT_EQ(tax.net_tax("2024-03-31", tax.vin10), "0.00");

        tax.document("bills", "2024-03-25", "50.00", tax.vin10);
        EXPECT_EQ(tax.balances(), c.second_bill);
        tax.run("2024-03-31");
        EXPECT_EQ(tax.balances(), c.run);
    }
}

// The dates are one day apart, the closest case that is refused. The error must name posting_date
// as the field on both paths.
TEST(TaxCorrectionsE2E, APostingDateBeforeAsOfIsRefusedByThePreviewAsByTheRun) {
    CorrectionBook tax("TAX-EARLY", kCurrencies[0]);
    tax.document("invoices", "2024-03-05", "100.00", tax.vat10);
    const json body = {{"as_of", "2024-03-31"}, {"posting_date", "2024-03-30"}, {"offset_account_id", tax.clearing}};
    for (const char* path : {"/tax-postings:preview", "/tax-postings"})
        expect_error(tax.post(path, body), 400, "VALIDATION_FAILED",
                     "posting_date cannot be earlier than transaction_date", "posting_date");
    // The invoice's tax is still on 2200 and 2290 is untouched, so neither request posted an
    // entry.
    EXPECT_EQ(tax.balances(), (Balances{"-10.00", "0.00", "0.00", "0.00"}));
}

}  // namespace tax_corrections_e2e_test
