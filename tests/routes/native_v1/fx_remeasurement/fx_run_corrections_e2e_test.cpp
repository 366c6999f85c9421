// FX remeasurement runs after corrections, on a USD book holding euros on 1020: a reversed
// run and its reversal, a run reversed on a later date, a scale-3 book, a run dated before
// a later one, a rate out of range. Each step's functional balance of 1020 is worked out by
// hand; whatever the order, 1020 ends at its euros times the last run's rate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace fx_run_corrections_e2e_test {

using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::entry_payload;
using corvane::testing::expect_error;
using corvane::testing::line_payload;
using nlohmann::json;

struct EuroBook {
    EuroBook(const std::string& code, int scale, const std::string& year, const std::string& euros,
             const std::string& rate)
        : scale(scale), book(code, scale, year + "-01-01", {{year + "-01-01", year + "-12-31"}}) {
        bank = book.account("1020", "Euro Bank", "asset", "bank");
        const std::string capital = book.account("3000", "Capital", "equity", "equity");
        book.post({entry_payload(year + "-03-05", "Euro deposit",
                                 {line_payload(bank, euros, "0", "EUR", rate), line_payload(capital, "0", euros, "EUR", rate)})});
    }

    ClientResponse post(const std::string& path, const json& body) const {
        return call_json("POST", book.base() + path, book.token(), body);
    }
    static json body(const std::string& as_of, const std::string& rate) {
        return {{"as_of", as_of}, {"rates", {{"EUR", rate}}}};
    }
    json run(const std::string& as_of, const std::string& rate) const {
        const ClientResponse created = post("/fx-remeasurements", body(as_of, rate));
        EXPECT_EQ(created.status, 201) << created.body;
        return created.status == 201 ? body_of(created) : json();
    }
    json preview_rows(const std::string& as_of, const std::string& rate) const {
        const ClientResponse previewed = post("/fx-remeasurements:preview", body(as_of, rate));
        EXPECT_EQ(previewed.status, 200) << previewed.body;
        return previewed.status == 200 ? body_of(previewed)["rows"] : json();
    }
    std::string entry_of(const json& run) const { return run["generated_entry_ids"][0]; }

    // 1020's functional debit minus credit over every entry.
    std::string euro_bank() const {
        return corvane::testing::book_balances(book.base(), {"1020"}, static_cast<std::uint32_t>(scale)).front();
    }

    int scale;
    ApiBook book;
    std::string bank;
};

TEST(FxRunCorrectionsE2E, TheReversalOfARunEntryCannotBeReversed) {
    // 100 EUR at 1.1 = 110.00; at 1.2345 = 123.45.
    EuroBook fx("FX-REREVERSE", 2, "2024", "100.00", "1.1");
    const json march = fx.run("2024-03-31", "1.2345");
    EXPECT_EQ(fx.euro_bank(), "123.45");
    const json reversal = fx.book.reverse(fx.entry_of(march), "2024-04-01");
    EXPECT_EQ(fx.euro_bank(), "110.00");
    expect_error(fx.post("/entries/" + reversal["id"].get<std::string>() + ":reverse", {{"reversal_date", "2024-04-02"}}),
                 409, "ENTRY_REVERSE_USE_FX_REMEASUREMENT_RUN",
                 "the reversal of an FX remeasurement run entry cannot be reversed: post a new FX remeasurement run "
                 "instead");
    EXPECT_EQ(fx.euro_bank(), "110.00");
    EXPECT_EQ(fx.book.get_ok("/fx-remeasurements/" + march["id"].get<std::string>())["status"], "reversed");
    fx.run("2024-04-30", "1.2345");
    EXPECT_EQ(fx.euro_bank(), "123.45");
}

TEST(FxRunCorrectionsE2E, ARunReversedLaterStillCountsOnItsOwnDate) {
    EuroBook fx("FX-LATE-REVERSAL", 2, "2024", "100.00", "1.1");
    const json march = fx.run("2024-03-31", "1.2345");
    EXPECT_EQ(fx.euro_bank(), "123.45");
    fx.book.reverse(fx.entry_of(march), "2024-04-30");
    EXPECT_EQ(fx.euro_bank(), "110.00");

    // On 2024-03-31 the ledger still holds the run's 13.45: nothing to post as of that date.
    EXPECT_EQ(fx.preview_rows("2024-03-31", "1.2345"), json::array());
    EXPECT_EQ(fx.run("2024-03-31", "1.2345")["rows"], json::array());
    EXPECT_EQ(fx.euro_bank(), "110.00");

    // On 2024-04-30 the reversal has taken it back: due again.
    const json rows = fx.preview_rows("2024-04-30", "1.2345");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["current_functional_net"], "110.00");
    EXPECT_EQ(rows[0]["delta"], "13.45");
    fx.run("2024-04-30", "1.2345");
    EXPECT_EQ(fx.euro_bank(), "123.45");
}

TEST(FxRunCorrectionsE2E, RunsPostAtThePolicyScale) {
    // Scale 3: 100 EUR at 1.1 = 110.000; at 1.23455 the target is 123.455, a delta of 13.455.
    EuroBook fx("FX-SCALE3", 3, "2024", "100.000", "1.1");
    const json march = fx.run("2024-03-31", "1.23455");
    ASSERT_EQ(march["rows"].size(), 1u);
    EXPECT_EQ(march["rows"][0]["delta"], "13.455");
    EXPECT_EQ(fx.euro_bank(), "123.455");
    for (const char* as_of : {"2024-04-30", "2024-05-31"}) {
        EXPECT_EQ(fx.run(as_of, "1.23455")["rows"], json::array()) << as_of;
        EXPECT_EQ(fx.euro_bank(), "123.455") << as_of;
    }
}

// At every scale a run remeasures the euros the entries keep and posts the change at the
// book's scale: the target is the kept source amount times the rate, rounded once. A book
// of whole units still keeps the euros' cents, so 1000.01 EUR is remeasured as itself. The
// answer prints every functional amount at the book's scale, and the euros with their cents.
TEST(FxRunCorrectionsE2E, RunsRemeasureTheKeptEurosAtEveryScale) {
    struct Case {
        int scale;
        std::string euros, before;  // the deposit at 150
        std::string source_net, target, delta, after;  // remeasured at 152.3333
    };
    const Case cases[] = {
        {0, "1000", "150000", "1000.00", "152333", "2333", "152333"},
        {0, "1000.01", "150002", "1000.01", "152335", "2333", "152335"},
        {1, "1000.5", "150075.0", "1000.50", "152409.5", "2334.5", "152409.5"},
        {2, "1000.01", "150001.50", "1000.01", "152334.82", "2333.32", "152334.82"},
        {3, "1000.01", "150001.500", "1000.010", "152334.823", "2333.323", "152334.823"},
        {6, "1000.01", "150001.500000", "1000.010000", "152334.823333", "2333.323333", "152334.823333"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("scale " + std::to_string(c.scale) + ", " + c.euros + " EUR");
        EuroBook fx("FX-EVERY-SCALE-" + std::to_string(i), c.scale, "2026", c.euros, "150");
        EXPECT_EQ(fx.euro_bank(), c.before);
        const json rows = fx.preview_rows("2026-03-31", "152.3333");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0]["source_net"], c.source_net);
        EXPECT_EQ(rows[0]["current_functional_net"], c.before);
        EXPECT_EQ(rows[0]["target_functional_net"], c.target);
        EXPECT_EQ(rows[0]["delta"], c.delta);
        const json run = fx.run("2026-03-31", "152.3333");
        ASSERT_EQ(run["rows"].size(), 1u);
        EXPECT_EQ(run["rows"][0], rows[0]);
        EXPECT_EQ(fx.euro_bank(), c.after);
    }
}

// A currency with nothing left on any account needs no rate: an invoice in a currency typed
// once and voided at once asks for none, before and after its void, while a balance still
// held does.
TEST(FxRunCorrectionsE2E, OnlyACurrencyWithABalanceNeedsARate) {
    EuroBook fx("FX-VOIDED-KWX", 2, "2024", "100.00", "1.1");
    const std::string customer =
        corvane::testing::post_created(fx.book.base() + "/customers", fx.book.token(), {{"name", "Kestrel Foods"}})["id"];
    const std::string invoice = corvane::testing::post_created(
        fx.book.base() + "/invoices", fx.book.token(),
        {{"customer_id", customer},
         {"issue_date", "2024-03-10"},
         {"due_date", "2024-03-10"},
         {"currency", "KWX"},
         {"exchange_rate", "3.25"},
         {"lines", json::array({{{"description", "Goods"}, {"amount_total", "40.00"}}})}})["id"];
    expect_error(fx.post("/fx-remeasurements:preview", EuroBook::body("2024-03-31", "1.2345")), 400, "FX_RATE_REQUIRED",
                 "rates are required for non-functional currencies: KWX", "rates");
    ASSERT_EQ(fx.post("/invoices/" + invoice + ":void", {{"action_date", "2024-03-10"}}).status, 200);

    const json rows = fx.preview_rows("2024-03-31", "1.2345");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["source_currency"], "EUR");
    EXPECT_EQ(fx.run("2024-04-30", "1.2345")["rows"].size(), 1u);
    expect_error(fx.post("/fx-remeasurements:preview", {{"as_of", "2024-05-31"}, {"rates", json::object()}}), 400,
                 "FX_RATE_REQUIRED", "rates are required for non-functional currencies: EUR", "rates");
}

TEST(FxRunCorrectionsE2E, ARunBeforeALaterCompletedRunIsRefused) {
    // 1,000 EUR at 1.1 = 1,100.00.
    EuroBook fx("FX-BACKDATED", 2, "2025", "1000.00", "1.1");
    const json june = fx.run("2025-06-30", "1.3");
    EXPECT_EQ(fx.euro_bank(), "1300.00");
    expect_error(fx.post("/fx-remeasurements", EuroBook::body("2025-03-31", "1.2")), 409,
                 "FX_REMEASUREMENT_LATER_RUN_EXISTS",
                 "FX remeasurement run " + june["id"].get<std::string>() +
                     " as of 2025-06-30 is later than 2025-03-31: reverse its entry first");
    EXPECT_EQ(fx.euro_bank(), "1300.00");

    // Reversed first, the earlier run posts its own change and the later one follows it.
    fx.book.reverse(fx.entry_of(june), "2025-06-30");
    EXPECT_EQ(fx.euro_bank(), "1100.00");
    fx.run("2025-03-31", "1.2");
    EXPECT_EQ(fx.euro_bank(), "1200.00");
    fx.run("2025-06-30", "1.3");
    EXPECT_EQ(fx.euro_bank(), "1300.00");
    // A later run without rows has no entry to reverse, so it holds nothing back.
    EXPECT_EQ(fx.run("2025-09-30", "1.3")["rows"], json::array());
    fx.run("2025-07-31", "1.25");
    EXPECT_EQ(fx.euro_bank(), "1250.00");
}

TEST(FxRunCorrectionsE2E, ARateOutOfRangeIsRefusedAtTheRateByThePreviewAsByTheRun) {
    EuroBook fx("FX-OVERFLOW", 2, "2024", "100.00", "1.1");
    for (const char* path : {"/fx-remeasurements:preview", "/fx-remeasurements"})
        for (const char* rate : {"79228162514264337593543950335", "9000000000000000"})
            expect_error(fx.post(path, EuroBook::body("2024-03-31", rate)), 400, "VALIDATION_FAILED",
                         "rates.EUR gives an amount beyond the range of the ledger", "rates.EUR");
    EXPECT_EQ(fx.euro_bank(), "110.00");
}

TEST(FxRunCorrectionsE2E, TaxAccountsAreNotRemeasured) {
    // A EUR invoice of 100.00 at 1.1 under a 10 % code: 2200 holds 11.00, which the tax run
    // moves to 2290. The euros left on 2200 are no money: an FX run at 1.3 leaves 2200 and
    // 1400 alone and revalues only the bank's 100 EUR (110.00 -> 130.00).
    EuroBook fx("FX-TAX-ACCOUNTS", 2, "2024", "100.00", "1.1");
    const std::string sales_tax = fx.book.account("2200", "Sales Tax", "liability", "current_liability");
    fx.book.account("1400", "Input Tax", "asset", "tax_receivable");
    const std::string clearing = fx.book.account("2290", "Tax Clearing", "liability", "current_liability");
    const std::string vat10 = corvane::testing::create_book_tax_code(fx.book.base(), fx.book.token(), "VAT10",
                                                                     "Sales tax 10", "0.10", "sales", sales_tax);
    const std::string customer =
        corvane::testing::post_created(fx.book.base() + "/customers", fx.book.token(), {{"name", "Kestrel"}})["id"];
    corvane::testing::post_created(
        fx.book.base() + "/invoices", fx.book.token(),
        {{"customer_id", customer}, {"issue_date", "2024-03-10"}, {"due_date", "2024-03-10"}, {"currency", "EUR"},
         {"exchange_rate", "1.1"},
         {"lines", json::array({{{"description", "Goods"}, {"amount_total", "100.00"}, {"tax_code_id", vat10}}})}});
    auto balances = [&] { return corvane::testing::book_balances(fx.book.base(), {"2200", "1400", "2290", "1020"}); };
    EXPECT_EQ(balances(), (std::vector<std::string>{"-11.00", "0.00", "0.00", "110.00"}));
    ASSERT_EQ(fx.post("/tax-postings", {{"as_of", "2024-03-31"}, {"offset_account_id", clearing}}).status, 201);
    EXPECT_EQ(balances(), (std::vector<std::string>{"0.00", "0.00", "-11.00", "110.00"}));
    const json run = fx.run("2024-03-31", "1.3");
    for (const json& row : run["rows"]) EXPECT_NE(row["account_id"], sales_tax);
    EXPECT_EQ(balances(), (std::vector<std::string>{"0.00", "0.00", "-11.00", "130.00"}));
}

}  // namespace fx_run_corrections_e2e_test
