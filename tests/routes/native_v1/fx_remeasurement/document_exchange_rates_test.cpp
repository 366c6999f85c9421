// The exchange rate of a document being written and of one already posted.
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"

#include <gtest/gtest.h>

#include "routes/native_v1/tax_engine/tax_fixture.h"

namespace corvane::testing {
namespace {

using nlohmann::json;

// Pins down how a document gets its exchange rate, first from the payload while it is written,
// then from the lines of an entry already posted. The first test runs a table through
// resolve_exchange_rate and compares either the rate's text or the error text. The second writes
// entries into a TaxBook and has load_entry_exchange_rate read them back through the book's
// connection. Rates are compared as text, so trailing zeros count in both.
TEST(DocumentExchangeRate, FromThePayloadOrTheFunctionalCurrency) {
    PolicyInfo policy;
    policy.functional_currency = "USD";
    // A missing rate gives 1 only when the currency matches "USD" exactly, so "usd" is refused. A
    // key present but null is refused even for USD. Spaces are trimmed but the scale stays: "
    // 1.2500 " gives "1.2500". Twelve decimals pass, thirteen do not.
    const struct {
        json payload;
        const char* currency;
        const char* expected;  // the rate's text, or the error
    } cases[] = {
        {json::object(), "USD", "1"},
        {json::object(), "usd", "400 FX_RATE_REQUIRED: exchange_rate is required for non-functional currency operational "
                                "postings"},
        {json::object(), "EUR", "400 FX_RATE_REQUIRED: exchange_rate is required for non-functional currency operational "
                                "postings"},
        {{{"exchange_rate", nullptr}}, "USD", "400 VALIDATION_FAILED: exchange_rate is required @ exchange_rate"},
        {{{"exchange_rate", 0}}, "EUR", "400 FX_RATE_REQUIRED: exchange_rate must be greater than zero"},
        {{{"exchange_rate", "0"}}, "EUR", "400 FX_RATE_REQUIRED: exchange_rate must be greater than zero"},
        {{{"exchange_rate", "-1.2"}}, "EUR", "400 FX_RATE_REQUIRED: exchange_rate must be greater than zero"},
        {{{"exchange_rate", "1.10"}}, "USD", "1.10"},
        {{{"exchange_rate", " 1.2500 "}}, "EUR", "1.2500"},
        {{{"exchange_rate", 1.1}}, "EUR", "1.1"},
        {{{"exchange_rate", ""}}, "EUR", "400 VALIDATION_FAILED: invalid decimal @ exchange_rate"},
        {{{"exchange_rate", true}}, "EUR", "400 VALIDATION_FAILED: invalid decimal @ exchange_rate"},
        {{{"exchange_rate", "1.123456789012"}}, "EUR", "1.123456789012"},
        {{{"exchange_rate", "1.1234567890123"}}, "EUR",
         "400 VALIDATION_FAILED: exchange_rate must have at most 12 decimal places @ exchange_rate"},
    };
    for (const auto& c : cases) {
        std::string got;
        // The outcome is "ok" when the lambda raises no error, and only then does got hold a rate
        // to compare.
        const std::string outcome = failure([&] { got = resolve_exchange_rate(c.payload, c.currency, policy).to_string(); });
        EXPECT_EQ(outcome == "ok" ? got : outcome, c.expected) << c.payload.dump() << " " << c.currency;
    }
}

TEST(DocumentExchangeRate, OneRateOfAPostedEntry) {
    TaxBook book;
    book.entry("one", "invoice", "i:1",
               {{.account = "vat-in", .debit = "11", .currency = "EUR", .rate = "1.10"},
                {.account = "sales", .credit = "11", .currency = "EUR", .rate = "1.10"}});
    // The two rates are equal as numbers but differ as text, "1.10" against "1.1", and that is
    // enough for the entry to count as ambiguous below.
    book.entry("two", "invoice", "i:2",
               {{.account = "vat-in", .debit = "11", .currency = "EUR", .rate = "1.10"},
                {.account = "sales", .credit = "11", .currency = "EUR", .rate = "1.1"}});
    EXPECT_EQ(load_entry_exchange_rate(book.conn(), "one").to_string(), "1.10");
    // An entry id with no lines in the book falls back to 1 and raises no error.
    EXPECT_EQ(load_entry_exchange_rate(book.conn(), "none").to_string(), "1");
    EXPECT_EQ(failure([&] { load_entry_exchange_rate(book.conn(), "two"); }),
              "409 ENTRY_EXCHANGE_RATE_AMBIGUOUS: document entry has multiple exchange rates; reopen or replacement "
              "requires a consistent document rate");
}

}  // namespace
}  // namespace corvane::testing
