// The places of an amount in a currency: the book's scale in its functional currency, else
// the currency's own ISO 4217 minor units, two for a code the table does not know.
#include "decimal/money.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

TEST(CurrencyMinorUnits, AreTheStandardsWithTwoForAnUnknownCode) {
    const struct {
        const char* code;
        std::uint32_t places;
    } cases[] = {
        {"JPY", 0}, {"KRW", 0}, {"VND", 0}, {"CLP", 0}, {"ISK", 0}, {"XOF", 0}, {"UGX", 0},
        {"KWD", 3}, {"BHD", 3}, {"OMR", 3}, {"JOD", 3}, {"TND", 3}, {"LYD", 3}, {"IQD", 3},
        {"CLF", 4}, {"UYW", 4},
        {"USD", 2}, {"EUR", 2}, {"GBP", 2}, {"XAU", 2},
        // Codes the table does not know, the lower-case form of a known one among them.
        {"KWX", 2}, {"jpy", 2}, {"", 2}, {"JPYY", 2},
    };
    for (const auto& c : cases) EXPECT_EQ(currency_minor_units(c.code), c.places) << c.code;
}

TEST(CurrencyPlaces, AreTheBooksScaleOnlyInItsFunctionalCurrency) {
    const struct {
        std::uint32_t scale;
        const char* currency;
        const char* functional;
        std::uint32_t places;
    } cases[] = {
        {3, "KWD", "KWD", 3}, {3, "USD", "KWD", 2}, {3, "JPY", "KWD", 0},
        {0, "JPY", "JPY", 0}, {0, "EUR", "JPY", 2}, {0, "KWD", "JPY", 3},
        {2, "USD", "USD", 2}, {2, "JPY", "USD", 0}, {2, "CLF", "USD", 4},
        // A book may keep its own currency finer or coarser than the standard does.
        {4, "USD", "USD", 4}, {1, "KWD", "KWD", 1}, {6, "JPY", "JPY", 6},
    };
    for (const auto& c : cases)
        EXPECT_EQ(currency_places(c.scale, c.currency, c.functional), c.places)
            << c.currency << " in a " << c.functional << " book at scale " << c.scale;
}

}  // namespace
}  // namespace corvane
