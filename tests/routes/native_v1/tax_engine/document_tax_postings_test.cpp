// The tax lines of a document entry: one per tax account, side and dimensions, in key
// order after the entry's own lines.
#include "routes/native_v1/tax_engine/document_tax_postings.h"

#include <gtest/gtest.h>

#include "routes/native_v1/tax_engine/tax_computation.h"
#include "routes/native_v1/tax_engine/tax_fixture.h"
#include "support/decimal_values.h"

namespace corvane::testing {
namespace {

// Resolves tax breakdowns for single amounts, folds them into a posting map and checks the journal
// lines that come out. The fixture registers three codes in a book, and tax() turns an amount into
// a breakdown. accumulate_document_tax_postings() adds a breakdown to the map under its account,
// side and dimensions, and append_document_tax_posting_lines() then writes the map out after the
// lines already present. The later tests check what is derived from the same breakdowns: the cost
// left on a purchase line, the tax fields of a payload and the choice of control account.
class DocumentTaxPostingsTest : public ::testing::Test {
protected:
    DocumentTaxPostingsTest() {
        book.tax_code("vat", "VAT", "VAT", "both", rule_text("standard", {component_text("V", "0.1000", "vat-out")}),
                      rule_text("standard", {component_text("V", "0.1000", "vat-in")}));
        // Both components take 20% of the net with settlement effect "none", so tax reaches two
        // accounts while the amount owed stays the same.
        book.tax_code("rc", "RC", "Reverse charge", "purchase", kOutOfScope,
                      rule_text("reverse_charge", {component_text("RCI", "0.2000", "vat-in", "net", "none"),
                                                   component_text("RCO", "0.2000", "vat-out", "net", "none")}));
        // The code itself charges a full 10%; the claimable half comes from the ratio a test
        // passes to tax().
        book.tax_code("half", "HALF", "Half claimable", "purchase", kOutOfScope,
                      rule_text("standard", {component_text("IN", "0.1000", "vat-in")}));
    }

    // The result is dereferenced at once, so the code must exist in book b1 and resolve to a
    // breakdown. Amounts are tax-exclusive: 100.00 under "vat" gives 10.00 tax on top.
    DocumentTaxBreakdown tax(const char* code, const char* amount, const char* role,
                             std::optional<Decimal> ratio = std::nullopt) {
        return *resolve_document_tax_breakdown(book.conn(), "b1", std::string(code), dec(amount), role,
                                               "lines[0].tax_code_id", "exclusive", std::nullopt, std::nullopt, ratio,
                                               kCents);
    }

    TaxBook book;
};

TEST_F(DocumentTaxPostingsTest, LinesOfOneCodeAndDimensionsPostOneTaxLine) {
    const nlohmann::json region = nlohmann::json::array({{{"dimension_id", "d1"}, {"dimension_value_id", "v1"}}});
    DocumentTaxPostings postings;
    // The same account, side and dimensions merge: 10% of 100.00 and of 50.00 add up to one line
    // of 15.00.
    accumulate_document_tax_postings(postings, tax("vat", "100.00", "sales"), region, false);
    accumulate_document_tax_postings(postings, tax("vat", "50.00", "sales"), region, false);
    // No dimensions and an empty array share a key, which sorts before the one with links;
    // the key keeps the first line's value (null: no dimensions written).
    accumulate_document_tax_postings(postings, tax("vat", "20.00", "sales"), nullptr, false);
    accumulate_document_tax_postings(postings, tax("vat", "30.00", "sales"), nlohmann::json::array(), false);

    // Two empty objects stand in for the entry's own lines, so the tax lines land at index 2 and 3
    // and numbering starts at 3.
    std::vector<nlohmann::json> lines{nlohmann::json::object(), nlohmann::json::object()};
    std::int64_t next = 3;
    append_document_tax_posting_lines(lines, next, "EUR", dec("0.850000"), std::move(postings));
    ASSERT_EQ(lines.size(), 4u);
    // The counter is advanced in place, once per appended line, so a caller can go on numbering
    // from it.
    EXPECT_EQ(next, 5);
    // Comparing the whole object also proves that no dimensions key is written. The amount is 2.00
    // + 3.00 from the two lines without dimensions, and the rate 0.850000 loses its trailing
    // zeros.
    EXPECT_EQ(lines[2], (nlohmann::json{{"line_no", 3},
                                        {"account_id", "vat-out"},
                                        {"source_currency", "EUR"},
                                        {"exchange_rate", "0.85"},
                                        {"credit_source", "5.00"}}));
    EXPECT_EQ(lines[3]["credit_source"], "15.00");
    EXPECT_EQ(lines[3]["dimensions"], region);
    EXPECT_EQ(lines[3]["line_no"], 4);
}

TEST_F(DocumentTaxPostingsTest, ReverseChargeDebitsAssetAndCreditsLiabilityWithoutChangingTheGross) {
    const DocumentTaxBreakdown breakdown = tax("rc", "300.00", "purchase");
    // Gross is net plus settlement tax. With neither component settling, 300.00 stays 300.00 even
    // though 60.00 is posted on each side.
    EXPECT_EQ(breakdown.gross_amount, dec("300.00"));
    EXPECT_EQ(breakdown.settlement_tax_amount, dec("0"));
    DocumentTaxPostings postings;
    accumulate_document_tax_postings(postings, breakdown, nullptr, false);
    std::vector<nlohmann::json> lines;
    std::int64_t next = 1;
    append_document_tax_posting_lines(lines, next, "USD", dec("1"), postings);
    ASSERT_EQ(lines.size(), 2u);
    // vat-in comes first here as a debit and again below as a credit, so the order follows the
    // account and not the side.
    EXPECT_EQ(lines[0]["account_id"], "vat-in");
    EXPECT_EQ(lines[0]["debit_source"], "60.00");
    EXPECT_FALSE(lines[0].contains("credit_source"));
    EXPECT_EQ(lines[1]["account_id"], "vat-out");
    EXPECT_EQ(lines[1]["credit_source"], "60.00");
    EXPECT_FALSE(lines[1].contains("dimensions"));

    // A credit note posts the same components with the sides swapped.
    DocumentTaxPostings reversed;
    accumulate_document_tax_postings(reversed, breakdown, nullptr, true);
    // Reading begin() relies on that order: vat-in is still the first key after its side has
    // changed.
    EXPECT_EQ(reversed.begin()->second.side, "credit");
    EXPECT_EQ(reversed.begin()->second.account_id, "vat-in");
}

TEST_F(DocumentTaxPostingsTest, UnclaimedPurchaseTaxBecomesCost) {
    DocumentInputLine line;
    line.amount_total = dec("100.00");
    // Tax on 100.00 is 10.00, and the ratio 0.5 makes 5.00 of it claimable. The other 5.00 is what
    // the nonclaimable amount must return.
    line.tax = tax("half", "100.00", "purchase", dec("0.5"));
    EXPECT_EQ(document_line_nonclaimable_tax_amount(line), dec("5.00"));
    DocumentTaxPostings postings;
    accumulate_document_tax_postings(postings, *line.tax, nullptr, false);
    // Just the claimable part goes to the tax account; together with the 5.00 of cost it makes up
    // the full 10.00.
    EXPECT_EQ(postings.begin()->second.amount, dec("5.00"));
    // A line without a tax breakdown yields zero instead of failing.
    EXPECT_EQ(document_line_nonclaimable_tax_amount(DocumentInputLine{}), dec("0"));
}

TEST_F(DocumentTaxPostingsTest, TaxFieldsOnTheBusinessLine) {
    // The payload starts with an old code and an override, to tell fields that are overwritten
    // from those left alone.
    nlohmann::json payload = {{"tax_code_id", "old"}, {"tax_amount_override", "9.99"}};
    add_document_tax_fields_to_line_payload(payload, tax("vat", "100.00", "sales"));
    EXPECT_EQ(payload["tax_code_id"], "vat");
    EXPECT_EQ(payload["tax_amount_override"], "9.99");  // untouched without an override
    // No ratio was passed, which counts as fully claimable and is written with four places.
    EXPECT_EQ(payload["tax_claimable_ratio"], "1.0000");
    EXPECT_EQ(payload["tax_treatment"], "standard");
    EXPECT_EQ(payload["tax_detail"]["tax_amount"], "10.00");
}

TEST_F(DocumentTaxPostingsTest, TaxControlAccountOfACode) {
    const nlohmann::json code = {{"code", "VAT"}, {"tax_payable_account_id", "vat-out"},
                                 {"tax_receivable_account_id", nullptr}};
    EXPECT_EQ(document_tax_account_id_for_direction(code, "vat", "sales", "f"), "vat-out");
    // The message names the code by its "code" value, VAT, and not by the id passed in. The last
    // argument becomes the field that the error points to.
    EXPECT_EQ(failure([&] { document_tax_account_id_for_direction(code, "vat", "purchase", "replacement_tax_code_id"); }),
              "400 TAX_ACCOUNT_REQUIRED: tax code VAT requires tax_receivable_account_id @ replacement_tax_code_id");
    // The direction is matched by exact case. Any other word is answered with a 500, as an
    // internal error and not as bad input.
    EXPECT_EQ(failure([&] { document_tax_account_id_for_direction(code, "vat", "Sales", "f"); }),
              "500 INTERNAL_ERROR: document tax account resolution requires sales or purchase direction");
}

}  // namespace
}  // namespace corvane::testing
