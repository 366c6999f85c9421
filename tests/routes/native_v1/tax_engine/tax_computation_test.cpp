/*
 * Checks how a line's tax is worked out anew from the rule stored with a tax code: component bases
 * and amounts, settlement and gross totals, the claimable share, and the refusals. Each test
 * stores its codes in a fresh TaxBook, then calls the rebuild helper, which passes on what varies
 * and fixes book, rounding and default field. The rule's side is picked by the role, sales or
 * purchase, so most codes here leave the side they do not use out of scope. Expected amounts can
 * be followed by hand, as most lines are on 100.
 */
#include "routes/native_v1/tax_engine/tax_computation.h"

#include <functional>

#include "routes/native_v1/tax_engine/tax_fixture.h"
#include "support/decimal_values.h"

namespace corvane::testing {
namespace {

class TaxRebuild : public ::testing::Test {
protected:
    // The field is the path of the tax code on the line. Errors about the ratio replace its last
    // part: lines[1].tax_code_id turns into lines[1].tax_claimable_ratio, and a bare tax_code_id
    // into a bare tax_claimable_ratio.
    DocumentTaxBreakdown rebuild(const char* code_id, const char* amount, const char* role,
                                 std::optional<Decimal> override_amount = std::nullopt,
                                 std::optional<Decimal> ratio = std::nullopt,
                                 const char* field = "lines[1].tax_code_id") {
        return rebuild_document_tax_breakdown_exclusive(book.conn(), "b1", code_id, dec(amount), role, override_amount,
                                                        std::nullopt, ratio, kCents, field);
    }
    TaxBook book;
};

TEST_F(TaxRebuild, SingleLiabilityComponentOnASalesLine) {
    book.tax_code("vat", "VAT10", "VAT", "sales",
                  rule_text("standard", {component_text("VAT", "0.1000", "vat-out", "net", "add")}), kOutOfScope);
    const auto b = rebuild("vat", "100.00", "sales");
    EXPECT_EQ(b.subtotal_amount, dec("100"));
    ASSERT_EQ(b.components.size(), 1u);
    EXPECT_EQ(b.components[0].tax_amount, dec("10"));
    EXPECT_EQ(b.components[0].claimable_amount, dec("10"));
    EXPECT_EQ(b.components[0].account_type, "liability");
    EXPECT_EQ(b.tax_amount, dec("10"));
    EXPECT_EQ(b.settlement_tax_amount, dec("10"));
    EXPECT_EQ(b.gross_amount, dec("110"));
    EXPECT_EQ(b.claimable_tax_amount, dec("0"));  // only asset components are claimable
    EXPECT_EQ(b.tax_claimable_ratio, Decimal(1));
    EXPECT_EQ(b.treatment, "standard");
}

TEST_F(TaxRebuild, CompoundingAndAnOverrideSpreadProRata) {
    // B is charged on the net amount plus the added tax before it, so component order matters: A
    // gives 100 * 0.05 = 5, then B gives 105 * 0.10 = 10.5, and the gross is 115.5.
    book.tax_code("cmp", "CMP", "Compound", "both",
                  rule_text("custom", {component_text("A", "0.0500", "vat-out", "net", "add"),
                                       component_text("B", "0.1000", "vat-out", "net_plus_prior_additive_tax", "add")}),
                  kOutOfScope);
    auto b = rebuild("cmp", "100.00", "sales");
    EXPECT_EQ(b.components[0].base_amount, dec("100"));
    EXPECT_EQ(b.components[0].tax_amount, dec("5"));
    EXPECT_EQ(b.components[1].base_amount, dec("105"));
    EXPECT_EQ(b.components[1].tax_amount, dec("10.5"));
    EXPECT_EQ(b.gross_amount, dec("115.5"));

    // The override replaces the implied 15.50 and is shared out in proportion. The last component
    // takes what is left, so the parts add up to exactly 15.49 however the first one rounds. The
    // bases stay as they were before the override.
    b = rebuild("cmp", "100.00", "sales", dec("15.49"));
    EXPECT_EQ(b.components[0].tax_amount, dec("5.00"));   // 15.49 * 5.00 / 15.50 rounded
    EXPECT_EQ(b.components[1].tax_amount, dec("10.49"));  // the remainder
    EXPECT_EQ(b.components[1].base_amount, dec("105"));
    EXPECT_EQ(b.settlement_tax_amount, dec("15.49"));
    EXPECT_EQ(b.gross_amount, dec("115.49"));
    EXPECT_EQ(b.tax_amount_override, dec("15.49"));
}

TEST_F(TaxRebuild, SettlementEffectsDecideTheGross) {
    // One component per effect: ADD raises the settlement by 10, DED lowers it by 5, and NONE has
    // an amount of its own but leaves the totals alone. That makes 10 - 5 = 5 and a gross of 105.
    book.tax_code("wh", "WH", "Withholding", "both",
                  rule_text("withholding", {component_text("ADD", "0.1000", "vat-out", "net", "add"),
                                            component_text("DED", "0.0500", "vat-in", "net", "deduct"),
                                            component_text("NONE", "0.2000", "vat-out", "net_plus_prior_additive_tax",
                                                           "none")}),
                  kOutOfScope);
    const auto b = rebuild("wh", "100.00", "sales");
    EXPECT_EQ(b.settlement_tax_amount, dec("5"));
    EXPECT_EQ(b.tax_amount, dec("5"));
    EXPECT_EQ(b.gross_amount, dec("105"));
    // Only the added tax enters the compounding base; the asset component is primary.
    EXPECT_EQ(b.components[2].base_amount, dec("110"));
    // 20 percent of 110 is 22, yet neither the tax amount nor the settlement above contains it.
    EXPECT_EQ(b.components[2].tax_amount, dec("22"));
    EXPECT_EQ(b.tax_account_id, "vat-in");
}

TEST_F(TaxRebuild, PurchaseClaimableShareAndRatioRules) {
    book.tax_code("in", "IN", "Input", "purchase", kOutOfScope,
                  rule_text("standard", {component_text("IN", "0.1000", "vat-in", "net", "add")}));
    // The negative amount comes back as a positive subtotal of 100, and half of the 10 in tax is
    // claimable.
    const auto b = rebuild("in", "-100.00", "purchase", std::nullopt, dec("0.5"));
    EXPECT_EQ(b.subtotal_amount, dec("100"));
    EXPECT_EQ(b.components[0].tax_amount, dec("10"));
    EXPECT_EQ(b.components[0].claimable_amount, dec("5"));
    EXPECT_EQ(b.claimable_tax_amount, dec("5"));
    EXPECT_EQ(b.tax_claimable_ratio, dec("0.5"));

    // The ratio is rounded to four places before its range is checked: 1.00004 becomes 1.0000 and
    // passes, while 1.00005 becomes 1.0001 and is refused.
    EXPECT_EQ(rebuild("in", "1", "purchase", std::nullopt, dec("1.00004")).tax_claimable_ratio, Decimal(1));
    EXPECT_EQ(failure([&] { rebuild("in", "1", "purchase", std::nullopt, dec("1.00005")); }),
              "400 VALIDATION_FAILED: tax_claimable_ratio must be between 0 and 1 @ lines[1].tax_claimable_ratio");
    EXPECT_EQ(failure([&] { rebuild("in", "1", "sales"); }),
              "400 TAX_DIRECTION_INVALID: tax code IN does not support sales postings @ lines[1].tax_code_id");
}

TEST_F(TaxRebuild, RefusalsOfTheRebuild) {
    // With both rates at zero the implied tax is 0, so an override has no proportions to be shared
    // out by.
    book.tax_code("two0", "ZERO2", "Zero pair", "both",
                  rule_text("custom", {component_text("A", "0", "vat-out", "net", "add"),
                                       component_text("B", "0", "vat-out", "net", "add")}),
                  kOutOfScope);
    book.tax_code("rev", "REV", "Revenue account", "both",
                  rule_text("standard", {component_text("X", "0.1", "sales", "net", "add")}), kOutOfScope);
    book.tax_code("badrate", "BADRATE", "Bad rate", "both",
                  rule_text("standard", {component_text("X", "ten", "vat-out", "net", "add")}), kOutOfScope);
    // Valid JSON that lacks the treatment key, so the refusal comes from reading the rule and not
    // from the JSON syntax.
    book.tax_code("badrule", "BADRULE", "Bad rule", "both", R"({"components":[]})", kOutOfScope);
    book.tax_code("sales-only", "S", "Sales", "sales",
                  rule_text("standard", {component_text("X", "0.1", "vat-out", "net", "add")}), kOutOfScope);
    struct Case {
        const char* why;
        std::function<void()> call;
        std::string expected;
    };
    // The negative override is tried on the zero-rate code as well. Its message is about the sign,
    // which shows that the sign is checked before the implied total.
    const std::vector<Case> cases = {
        {"override over components without tax", [&] { rebuild("two0", "100", "sales", dec("1")); },
         "400 VALIDATION_FAILED: tax_amount_override requires a positive implied tax total @ lines[1].tax_code_id"},
        {"negative override", [&] { rebuild("two0", "100", "sales", dec("-0.01")); },
         "400 VALIDATION_FAILED: tax_amount_override must not be negative @ lines[1].tax_code_id"},
        {"component on a revenue account", [&] { rebuild("rev", "100", "sales"); },
         "400 VALIDATION_FAILED: tax code REV component X must use an asset or liability account @ "
         "lines[1].tax_code_id"},
        {"stored rate unreadable", [&] { rebuild("badrate", "100", "sales"); },
         "400 VALIDATION_FAILED: invalid decimal @ rate"},
        {"sales ratio other than 1", [&] { rebuild("sales-only", "100", "sales", std::nullopt, dec("0.5"), "tax_code_id"); },
         "400 VALIDATION_FAILED: sales lines must use tax_claimable_ratio = 1 @ tax_claimable_ratio"},
        {"unknown code", [&] { rebuild("nope", "100", "sales"); }, "404 TAX_CODE_NOT_FOUND: tax code not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(c.call), c.expected) << c.why;

    const std::string unreadable = failure([&] { rebuild("badrule", "100", "sales"); });
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the reader's own reason after it open.
    EXPECT_EQ(unreadable.rfind("400 VALIDATION_FAILED: failed to parse lines[1].tax_code_id: ", 0), 0u) << unreadable;
}

TEST_F(TaxRebuild, OverrideOnATreatmentWithoutComponentsIsOnlyRecorded) {
    // An empty component list is not refused the way two zero-rate components are: the override is
    // kept on the result while tax and gross stay as if it had not been given.
    book.tax_code("ex", "EX", "Exempt", "both", R"({"treatment":"exempt","components":[]})", kOutOfScope);
    const auto b = rebuild("ex", "100", "sales", dec("3"));
    EXPECT_EQ(b.tax_amount, dec("0"));
    EXPECT_EQ(b.gross_amount, dec("100"));
    EXPECT_EQ(b.tax_amount_override, dec("3"));
    EXPECT_TRUE(b.components.empty());
}

}  // namespace
}  // namespace corvane::testing
