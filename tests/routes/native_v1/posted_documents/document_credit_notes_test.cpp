// The proportional tax share of a credit note by amount: exact decimal division rounded
// half away from zero to the cent.
#include <gtest/gtest.h>

#include "decimal/decimal.h"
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

}  // namespace document_credit_notes_test
}  // namespace corvane
