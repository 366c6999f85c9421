// The tax of one document line in the book's tax mode, on a real database: the figures
// every document shows, exact to the cent, half away from zero.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "routes/native_v1/tax_engine/tax_computation.h"
#include "routes/native_v1/tax_engine/tax_fixture.h"
#include "support/decimal_values.h"

namespace corvane::testing {
namespace {

std::optional<Decimal> opt(const char* text) {
    if (text == nullptr) return std::nullopt;
    return dec(text);
}

class DocumentTaxBreakdownTest : public ::testing::Test {
protected:
    DocumentTaxBreakdownTest() {
        book.tax_code("st", "ST", "State tax", "sales",
                      rule_text("standard", {component_text("ST", "0.0825", "vat-out")}), kOutOfScope);
        book.tax_code("ten", "TEN", "Ten", "both", rule_text("standard", {component_text("T", "0.1000", "vat-out")}),
                      rule_text("standard", {component_text("T", "0.1000", "vat-in")}));
        book.tax_code("ab", "AB", "Compound", "sales",
                      rule_text("custom", {component_text("A", "0.0600", "vat-out", "net"),
                                           component_text("B", "0.0950", "vat-out", "net_plus_prior_additive_tax")}),
                      kOutOfScope);
        book.tax_code("mix", "MIX", "Mixed", "sales",
                      rule_text("custom", {component_text("ADD", "0.1300", "vat-out"),
                                           component_text("DED", "0.0200", "vat-in", "net", "deduct"),
                                           component_text("CMP", "0.0100", "vat-out", "net_plus_prior_additive_tax")}),
                      kOutOfScope);
        book.tax_code("mix2", "MIX2", "Add and deduct", "sales",
                      rule_text("custom", {component_text("ADD", "0.1300", "vat-out"),
                                           component_text("DED", "0.0200", "vat-in", "net", "deduct")}),
                      kOutOfScope);
        book.tax_code("in", "IN", "Input", "purchase", kOutOfScope,
                      rule_text("standard", {component_text("IN", "0.2000", "vat-in")}));
        book.tax_code("seven", "SEVEN", "Seven", "sales",
                      rule_text("standard", {component_text("S", "0.0700", "vat-out")}), kOutOfScope);
        book.tax_code("ded", "DED", "Deduct only", "sales",
                      rule_text("withholding", {component_text("W", "0.1000", "vat-in", "net", "deduct")}),
                      kOutOfScope);
    }

    DocumentTaxBreakdown line(const char* code, const char* amount, const char* mode, const char* role = "sales",
                              const char* override_amount = nullptr, const char* ratio = nullptr) {
        const std::optional<std::string> reason =
            override_amount ? std::optional<std::string>("source document") : std::nullopt;
        auto breakdown = resolve_document_tax_breakdown(book.conn(), "b1", std::string(code), dec(amount), role,
                                                        "lines[0].tax_code_id", mode, opt(override_amount), reason,
                                                        opt(ratio), kCents);
        EXPECT_TRUE(breakdown.has_value());
        return breakdown.value_or(DocumentTaxBreakdown{});
    }

    TaxBook book;
};

struct BreakdownCase {
    const char* name;
    const char* code;
    const char* amount;
    const char* mode;
    const char* role;
    const char* override_amount;
    const char* ratio;
    const char* subtotal;
    std::vector<const char*> component_taxes;
    std::vector<const char*> component_bases;  // empty: not checked
    const char* settlement;
    const char* gross;
};

TEST_F(DocumentTaxBreakdownTest, FiguresOfTheLineComputation) {
    const std::vector<BreakdownCase> cases = {
        {"exclusive at 8.25%", "st", "250.00", "exclusive", "sales", nullptr, nullptr, "250.00", {"20.63"}, {},
         "20.63", "270.63"},
        {"exclusive half cent rounds up", "ten", "0.05", "exclusive", "sales", nullptr, nullptr, "0.05", {"0.01"}, {},
         "0.01", "0.06"},
        {"compound on net plus prior tax", "ab", "200.00", "exclusive", "sales", nullptr, nullptr, "200.00",
         {"12.00", "20.14"}, {"200.00", "212.00"}, "32.14", "232.14"},
        {"override spread pro rata", "ab", "200.00", "exclusive", "sales", "32.00", nullptr, "200.00",
         {"11.95", "20.05"}, {"200.00", "212.00"}, "32.00", "232.00"},
        {"add, deduct and compound add", "mix", "1000.00", "exclusive", "sales", nullptr, nullptr, "1000.00",
         {"130.00", "20.00", "11.30"}, {"1000.00", "1000.00", "1130.00"}, "121.30", "1121.30"},
        {"inclusive at 8.25%", "st", "99.99", "inclusive", "sales", nullptr, nullptr, "92.37", {"7.62"}, {}, "7.62",
         "99.99"},
        {"inclusive compound", "ab", "1.00", "inclusive", "sales", nullptr, nullptr, "0.86", {"0.05", "0.09"},
         {"0.86", "0.91"}, "0.14", "1.00"},
        {"inclusive add and deduct", "mix2", "500.00", "inclusive", "sales", nullptr, nullptr, "450.45",
         {"58.56", "9.01"}, {}, "49.55", "500.00"},
        {"inclusive with override", "seven", "107.00", "inclusive", "sales", "7.50", nullptr, "99.50", {"7.50"}, {},
         "7.50", "107.00"},
        {"inclusive at 7% searched", "seven", "100.00", "inclusive", "sales", nullptr, nullptr, "93.46", {"6.54"}, {},
         "6.54", "100.00"},
        {"blank mode is exclusive", "ten", "110.00", "", "sales", nullptr, nullptr, "110.00", {"11.00"}, {}, "11.00",
         "121.00"},
        {"padded exclusive mode", "ten", "110.00", " exclusive ", "sales", nullptr, nullptr, "110.00", {"11.00"}, {},
         "11.00", "121.00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DocumentTaxBreakdown b = line(c.code, c.amount, c.mode, c.role, c.override_amount, c.ratio);
        EXPECT_EQ(b.subtotal_amount, dec(c.subtotal)) << b.subtotal_amount;
        ASSERT_EQ(b.components.size(), c.component_taxes.size());
        for (size_t i = 0; i < c.component_taxes.size(); ++i)
            EXPECT_EQ(b.components[i].tax_amount, dec(c.component_taxes[i])) << i << ": " << b.components[i].tax_amount;
        for (size_t i = 0; i < c.component_bases.size(); ++i)
            EXPECT_EQ(b.components[i].base_amount, dec(c.component_bases[i])) << i;
        EXPECT_EQ(b.settlement_tax_amount, dec(c.settlement)) << b.settlement_tax_amount;
        EXPECT_EQ(b.tax_amount, dec(c.settlement));
        EXPECT_EQ(b.gross_amount, dec(c.gross)) << b.gross_amount;
    }
}

// The same computation in books of other scales: every figure at the places the line is kept
// at, and an inclusive gross found to its last place.
TEST_F(DocumentTaxBreakdownTest, FiguresAreAtThePlacesOfTheLine) {
    struct ScaleCase {
        std::uint32_t places;
        const char* code;
        const char* amount;
        const char* mode;
        const char* override_amount;
        const char* ratio;
        const char* subtotal;
        std::vector<const char*> component_taxes;
        const char* claimable;
        const char* gross;
    };
    const std::vector<ScaleCase> cases = {
        {0, "ten", "12345", "exclusive", nullptr, nullptr, "12345", {"1235"}, "0", "13580"},
        {0, "ten", "100.5", "exclusive", nullptr, nullptr, "101", {"10"}, "0", "111"},
        {1, "ten", "12345", "exclusive", nullptr, nullptr, "12345", {"1234.5"}, "0", "13579.5"},
        {3, "ten", "12.345", "exclusive", nullptr, nullptr, "12.345", {"1.235"}, "0", "13.580"},
        {0, "ten", "333", "inclusive", nullptr, nullptr, "303", {"30"}, "0", "333"},
        // No subtotal reaches 99.990 at three places: the nearer of two a unit off, the first.
        {3, "st", "99.99", "inclusive", nullptr, nullptr, "92.369", {"7.620"}, "0", "99.989"},
        {1, "ab", "200", "exclusive", nullptr, nullptr, "200", {"12", "20.1"}, "0", "232.1"},
        {0, "ab", "200", "exclusive", "1.6", nullptr, "200", {"1", "1"}, "0", "202"},
        {3, "ab", "200", "exclusive", "1.2345", nullptr, "200", {"0.461", "0.774"}, "0", "201.235"},
        {3, "in", "400", "exclusive", nullptr, "0.3333", "400", {"80"}, "26.664", "480"},
        {0, "in", "400", "exclusive", nullptr, "0.3333", "400", {"80"}, "27", "480"},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.amount + " at " + std::to_string(c.places));
        const std::string_view role = std::string_view(c.code) == "in" ? "purchase" : "sales";
        const std::optional<std::string> reason =
            c.override_amount ? std::optional<std::string>("as invoiced") : std::nullopt;
        const std::optional<DocumentTaxBreakdown> b =
            resolve_document_tax_breakdown(book.conn(), "b1", std::string(c.code), dec(c.amount), role,
                                           "lines[0].tax_code_id", c.mode, opt(c.override_amount), reason,
                                           opt(c.ratio), c.places);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(b->places, c.places);
        EXPECT_EQ(b->subtotal_amount, dec(c.subtotal)) << b->subtotal_amount;
        ASSERT_EQ(b->components.size(), c.component_taxes.size());
        Decimal settlement;
        for (size_t i = 0; i < c.component_taxes.size(); ++i) {
            EXPECT_EQ(b->components[i].tax_amount, dec(c.component_taxes[i])) << i << ": " << b->components[i].tax_amount;
            EXPECT_EQ(b->components[i].tax_amount.round_dp(c.places), b->components[i].tax_amount);
            settlement += b->components[i].tax_amount;
        }
        EXPECT_EQ(b->settlement_tax_amount, settlement);
        EXPECT_EQ(b->claimable_tax_amount, dec(c.claimable)) << b->claimable_tax_amount;
        EXPECT_EQ(b->gross_amount, dec(c.gross)) << b->gross_amount;
        EXPECT_EQ(b->subtotal_amount + b->settlement_tax_amount, b->gross_amount);
    }
}

TEST_F(DocumentTaxBreakdownTest, ClaimableShareOfRecoverablePurchaseTax) {
    const DocumentTaxBreakdown b = line("in", "400.00", "exclusive", "purchase", nullptr, "0.3333");
    ASSERT_EQ(b.components.size(), 1u);
    EXPECT_EQ(b.components[0].tax_amount, dec("80.00"));
    EXPECT_EQ(b.components[0].claimable_amount, dec("26.66"));
    EXPECT_EQ(b.claimable_tax_amount, dec("26.66"));
    EXPECT_EQ(b.components[0].tax_amount - b.components[0].claimable_amount, dec("53.34"));
    EXPECT_EQ(b.tax_claimable_ratio, dec("0.3333"));
}

TEST_F(DocumentTaxBreakdownTest, RefusalsInTheOrderTheyAreChecked) {
    auto attempt = [&](std::optional<std::string> code, const char* amount, const char* mode,
                       const char* override_amount = nullptr, const char* reason = nullptr,
                       const char* role = "sales") {
        return failure([&] {
            resolve_document_tax_breakdown(book.conn(), "b1", code, dec(amount), role, "lines[2].tax_code_id", mode,
                                           opt(override_amount),
                                           reason ? std::optional<std::string>(reason) : std::nullopt, std::nullopt,
                                           kCents);
        });
    };
    EXPECT_EQ(attempt("st", "90.00", "none"),
              "400 TAX_MODE_DISABLED: tax_mode is set to none for this book policy; tax-coded document lines are "
              "disabled @ lines[2].tax_code_id");
    EXPECT_EQ(attempt("st", "90.00", "Exclusive"), "400 VALIDATION_FAILED: invalid tax_mode @ lines[2].tax_code_id");
    EXPECT_EQ(attempt("ded", "90.00", "inclusive"),
              "400 VALIDATION_FAILED: inclusive tax mode could not derive a stable subtotal for this tax rule @ "
              "lines[2].tax_code_id");
    EXPECT_EQ(attempt("   ", "90.00", "exclusive", "1.00"),
              "400 TAX_OVERRIDE_REQUIRES_CODE: tax override requires tax_code_id @ lines[2].tax_code_id");
    EXPECT_EQ(attempt("mix2", "90.00", "inclusive", "5.00", "r"),
              "400 VALIDATION_FAILED: inclusive tax mode with mixed settlement effects does not support "
              "tax_amount_override @ lines[2].tax_code_id");
    EXPECT_EQ(attempt("seven", "100.00", "inclusive", "100.01", "r"),
              "400 VALIDATION_FAILED: tax_amount_override cannot exceed the entered gross amount @ "
              "lines[2].tax_code_id");
    EXPECT_EQ(attempt("in", "100.00", "exclusive"),
              "400 TAX_DIRECTION_INVALID: tax code IN does not support sales postings @ lines[2].tax_code_id");
    EXPECT_EQ(attempt("nope", "100.00", "exclusive"), "404 TAX_CODE_NOT_FOUND: tax code not found");
    // No code, no override: no breakdown, in any mode.
    EXPECT_FALSE(resolve_document_tax_breakdown(book.conn(), "b1", std::nullopt, dec("10"), "sales", "tax_code_id",
                                                "none", std::nullopt, std::nullopt, dec("0.5"), kCents)
                     .has_value());
}

TEST_F(DocumentTaxBreakdownTest, InactiveComponentAccountRefusesTheLineButNotTheRebuild) {
    book.tax_code("old", "OLD", "Old", "sales", rule_text("standard", {component_text("O", "0.1000", "old-vat")}),
                  kOutOfScope);
    EXPECT_EQ(failure([&] {
                  resolve_document_tax_breakdown(book.conn(), "b1", std::string("old"), dec("100"), "sales",
                                                 "tax_code_id", "inclusive", std::nullopt, std::nullopt, std::nullopt,
                                                 kCents);
              }),
              "400 ACCOUNT_INACTIVE: account is inactive: old-vat");
    EXPECT_EQ(rebuild_document_tax_breakdown_exclusive(book.conn(), "b1", "old", dec("100"), "sales", std::nullopt,
                                                       std::nullopt, std::nullopt, kCents, "tax_code_id")
                  .tax_amount,
              dec("10"));
}

TEST_F(DocumentTaxBreakdownTest, InclusiveSearchReadsTheCodeAndAccountsOncePerLine) {
    // The search evaluates the line some sixty times; the book is read for it once.
    struct Reads {
        int accounts = 0;
        int tax_codes = 0;
    } reads;
    sqlite3_trace_v2(
        book.conn().raw(), SQLITE_TRACE_STMT,
        [](unsigned, void* context, void* statement, void*) {
            const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
            auto* counts = static_cast<Reads*>(context);
            if (sql != nullptr && std::string(sql).find("FROM accounts") != std::string::npos) ++counts->accounts;
            if (sql != nullptr && std::string(sql).find("FROM tax_codes") != std::string::npos) ++counts->tax_codes;
            return 0;
        },
        &reads);
    const DocumentTaxBreakdown b = line("ab", "100.00", "inclusive");
    sqlite3_trace_v2(book.conn().raw(), 0, nullptr, nullptr);
    EXPECT_EQ(b.gross_amount, dec("100.00"));
    EXPECT_LE(reads.accounts, 2) << "one read per component account";
    EXPECT_LE(reads.tax_codes, 2) << "the activity check and the code itself";
}

}  // namespace
}  // namespace corvane::testing
