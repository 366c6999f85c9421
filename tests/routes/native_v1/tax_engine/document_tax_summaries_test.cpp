// The tax of posted documents read back from their entries.
#include "routes/native_v1/tax_engine/document_tax_summaries.h"

#include <gtest/gtest.h>

#include "routes/native_v1/tax_engine/tax_fixture.h"
#include "support/decimal_values.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// Reads tax back from journal entries and checks the totals, document fields and component lists
// built from it. The fixture posts an invoice, a bill with withheld tax and two manual entries,
// which the tests then look up by entry id. Tax is worked out from the lines that carry a tax
// code, using the rules of that code. The last test adds an entry of its own and also checks the
// helpers that choose the sales or purchase role and sign the base.
class DocumentTaxSummariesTest : public ::testing::Test {
protected:
    DocumentTaxSummariesTest() {
        book.account("ar", "1100", "asset", "accounts_receivable");
        book.account("exp", "5000", "expense", "expense");
        book.tax_code("vat", "VAT", "VAT", "both", rule_text("standard", {component_text("V", "0.1800", "vat-out")}),
                      rule_text("standard", {component_text("V", "0.1800", "vat-in")}));
        // The "deduct" effect takes the tax out of what is owed: the bill below costs 100.00,
        // withholds 10.00 and leaves 90.00 payable.
        book.tax_code("wh", "WH", "Withheld", "purchase", kOutOfScope,
                      rule_text("withholding", {component_text("W", "0.1000", "vat-out", "net", "deduct")}));
        book.entry("inv", "invoice", "inv:1",
                   {{.account = "ar", .debit = "118.00"},
                    {.account = "sales", .credit = "100.00", .tax_code = "vat"},
                    {.account = "vat-out", .credit = "18.00"}});
        book.entry("bill", "bill", "bill:1",
                   {{.account = "exp", .debit = "100.00", .tax_code = "wh"}, {.account = "vat-out", .credit = "10.00"},
                    {.account = "ar", .credit = "90.00"}});
        // A manual entry: a sales-coded credit and a sales-coded debit cancel out.
        book.entry("manual", "manual", "m:1",
                   {{.account = "sales", .credit = "50.00", .tax_code = "vat"},
                    {.account = "sales", .debit = "50.00", .tax_code = "vat"}});
        // No line posts to a tax account here, so the expected 9.00 can come only from the coded
        // 50.00 at 18%.
        book.entry("manual-2", "manual", "m:2",
                   {{.account = "exp", .debit = "50.00", .tax_code = "vat"}, {.account = "ar", .credit = "50.00"}});
    }
    TaxBook book;
};

TEST_F(DocumentTaxSummariesTest, DocumentFieldsCarryTheirEntrysTax) {
    // The cases differ in their stored fields: a due amount, a blank due amount, and a numeric
    // total with no entry id at all.
    std::vector<json> documents = {
        {{"journal_entry_id", "inv"}, {"amount_total", "100"}, {"amount_due", "118.00"}},
        {{"journal_entry_id", "bill"}, {"amount_total", "100.00"}, {"amount_due", " "}},
        {{"amount_total", 7}},
    };
    attach_document_tax_fields(book.conn(), "b1", documents);
    EXPECT_EQ(documents[0]["subtotal_amount"], "100.00");
    EXPECT_EQ(documents[0]["tax_amount"], "18.00");
    EXPECT_EQ(documents[0]["gross_amount_total"], "118.00");
    // The due amount already includes tax, so it stays 118.00 and the 18.00 is not added again.
    EXPECT_EQ(documents[0]["gross_amount_due"], "118.00");
    // Withheld tax lowers what is owed: no tax shown, gross equals subtotal.
    EXPECT_EQ(documents[1]["tax_amount"], "0.00");
    EXPECT_EQ(documents[1]["gross_amount_total"], "100.00");
    // A blank due amount leaves the field out instead of writing a zero.
    EXPECT_FALSE(documents[1].contains("gross_amount_due"));
    // Without a stored total nothing tells the document's places.
    EXPECT_EQ(documents[2]["subtotal_amount"], "0");
    // The single-document call adds the entry's tax to the given subtotal: 100 + 18.00.
    EXPECT_EQ(document_gross_amount(book.conn(), "b1", std::string("inv"), dec("100")), dec("118.00"));
}

TEST_F(DocumentTaxSummariesTest, LedgerEntriesAreSummedFromTheirTaxCodedLinesInAnyNumber) {
    // More ids than SQLite takes parameters in one statement.
    std::vector<std::string> ids;
    // SQLite's default limit is 32766 parameters, so 33000 ids force the lookup to be split. The
    // real ids come last, which shows that the later part is read too.
    for (int i = 0; i < 33000; ++i) ids.push_back("missing-" + std::to_string(i));
    ids.push_back("manual");
    ids.push_back("manual-2");
    // The repeated id must not be summed twice: the result below is 9.00, not 18.00.
    ids.push_back("manual-2");
    ids.push_back("inv");
    const DocumentTaxSummaries summaries = load_document_tax_summaries(book.conn(), "b1", ids);
    EXPECT_EQ(summaries.size(), 2u);
    EXPECT_EQ(summaries.at("manual-2"), dec("9.00"));  // "both" on an expense account: purchase
    EXPECT_EQ(summaries.at("inv"), dec("18.00"));
    // Its credit and debit of 50.00 net to zero, and such an entry is left out of the map, just
    // like an unknown id. Callers must treat a missing key as no tax.
    EXPECT_FALSE(summaries.contains("manual"));
    EXPECT_TRUE(load_document_tax_summaries(book.conn(), "b1", {}).empty());
}

TEST_F(DocumentTaxSummariesTest, ComponentsOfAnEntryPerTaxCode) {
    book.entry("two", "invoice", "inv:2",
               {{.account = "ar", .debit = "354.00"},
                {.account = "sales", .credit = "100.00", .tax_code = "vat"},
                {.account = "sales", .credit = "200.00", .tax_code = "vat"},
                {.account = "vat-out", .credit = "54.00"}});
    const auto components = load_document_tax_components_for_entry(book.conn(), "b1", "two", "sales");
    // Both revenue lines share one code, so they form one item with base 100.00 + 200.00 and tax
    // 54.00.
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0].subtotal_amount, dec("300.00"));
    EXPECT_EQ(components[0].tax_amount, dec("54.00"));
    ASSERT_EQ(components[0].components.size(), 1u);
    EXPECT_EQ(components[0].components[0].base_amount, dec("300.00"));
    EXPECT_EQ(failure([&] { load_document_tax_components_for_entry(book.conn(), "b1", "two", "Sales"); }),
              "500 INTERNAL_ERROR: document tax component reload requires sales or purchase direction");
    // An entry with nothing to load returns empty before the direction is checked, so the wrong
    // case goes unnoticed here.
    EXPECT_TRUE(load_document_tax_components_for_entry(book.conn(), "b1", "bill-none", "Sales").empty());
    // Direction and account type are compared without regard to case or outer spaces. "Both" is
    // settled by the account type, here revenue, while an empty direction gives no role.
    EXPECT_EQ(tax_usage_role(" BOTH ", "Revenue"), TaxUsageRole::sales);
    EXPECT_EQ(tax_usage_role("", "revenue"), TaxUsageRole::none);
    // For a purchase the first amount counts as positive. 1.005 at two places becomes 1.01, so a
    // half rounds up and not to the even digit.
    EXPECT_EQ(signed_tax_base_for_role(TaxUsageRole::purchase, dec("1.005"), dec("0"), 2), dec("1.01"));
}

}  // namespace
}  // namespace corvane::testing
