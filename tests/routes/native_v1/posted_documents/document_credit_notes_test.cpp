// The proportional tax share of a credit note by amount: exact decimal division rounded
// half away from zero to the cent; and its net shared over the document's tax codes.
#include <gtest/gtest.h>

#include <vector>

#include "decimal/decimal.h"
#include "routes/native_v1/posted_documents/credit_note_tax_lines.h"
#include "routes/native_v1/posted_documents/document_credit_notes.h"
#include "support/decimal_values.h"

namespace corvane {
namespace document_credit_notes_test {

using testing::dec;

constexpr std::uint32_t kCents = 2;

TEST(ProportionalShare, RoundsTheExactQuotientHalfAwayFromZero) {
    struct Case {
        const char* amount;
        const char* part;
        const char* whole;
        const char* share;
    };
    const Case cases[] = {
        {"50.00", "6.40", "139.15", "2.30"},   // 2.2997...
        {"48.90", "6.40", "111.40", "2.81"},   // 2.8093...
        {"55.00", "10.00", "110.00", "5.00"},  // exact
        {"1.00", "1.00", "8.00", "0.13"},      // 0.125, half away from zero
        {"-1.00", "1.00", "8.00", "-0.13"},
        {"0.01", "0.01", "3", "0.00"},
        {"79228162514264.33", "1", "1", "79228162514264.33"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(proportional_share(dec(c.amount), dec(c.part), dec(c.whole), kCents), dec(c.share))
            << c.amount << " x " << c.part << " / " << c.whole;
}

TEST(ProportionalShare, AQuotientBeyondTheDecimalRangeIsAnErrorNotAStop) {
    EXPECT_THROW(proportional_share(dec("79228162514264337593543950.33"), dec("1000"), dec("0.0000001"), kCents),
                 DecimalOverflow);
}

// The codes' parts are never below zero and always add up to the net, at any places.
TEST(CreditedNetByTaxCode, SharesTheNetBySubtotalWithTheRoundingOnTheLast) {
    struct Case {
        const char* net;
        std::vector<const char*> subtotals;
        std::uint32_t places;
        std::vector<const char*> nets;
    };
    const Case cases[] = {
        {"100.00", {"100.00", "100.00"}, kCents, {"50.00", "50.00"}},
        {"100.00", {"123.45", "67.89", "45.67"}, kCents, {"52.09", "28.64", "19.27"}},
        {"0.03", {"1.00", "1.00", "0.00"}, kCents, {"0.02", "0.01", "0.00"}},
        {"0.01", {"1.00", "1.00"}, kCents, {"0.01", "0.00"}},
        {"25", {"10", "10", "10"}, 0, {"8", "9", "8"}},
        {"10.00", {"0.00", "0.00"}, kCents, {"0.00", "10.00"}},
        {"80.00", {"80.00"}, kCents, {"80.00"}},
    };
    for (const Case& c : cases) {
        std::vector<DocumentTaxBreakdown> taxes;
        for (const char* subtotal : c.subtotals) {
            DocumentTaxBreakdown tax;
            tax.subtotal_amount = dec(subtotal);
            taxes.push_back(std::move(tax));
        }
        std::vector<Decimal> expected;
        for (const char* net : c.nets) expected.push_back(dec(net));
        EXPECT_EQ(credited_net_by_tax_code(dec(c.net), taxes, c.places), expected) << c.net;
    }
}

}  // namespace document_credit_notes_test
}  // namespace corvane
