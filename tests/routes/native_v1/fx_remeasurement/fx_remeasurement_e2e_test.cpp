// FX remeasurement over HTTP on a USD book holding 100 EUR in a bank account booked at
// 1.1 (110.00): the preview and the runs at 1.2345 and 1.3, a rerun, a reversal, the
// refusals. A run moves only the functional amount, never the euros, and a rerun posts
// only the change since the completed runs before it.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"

namespace fx_remeasurement_e2e_test {

using corvane::Decimal;
using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::ClientResponse;
using corvane::testing::entry_payload;
using corvane::testing::expect_error;
using corvane::testing::line_payload;
using nlohmann::json;

// Drives the remeasurement endpoints through a real book and checks the results from several
// sides: the response, the posted entry, the bank activity, the ledger and the database. Each test
// builds its own FxBook, which posts the opening euro deposit and wraps the calls. The first test
// is one long sequence in which each run starts from the balance left by the steps before it, so
// its steps can't be reordered. The second sends only requests that must be refused, then checks
// that the book's accounts are unchanged. The SQL checks need the bare book id, which is cut here
// from the base path.
std::string book_uuid(const ApiBook& book) { return book.base().substr(std::string("/v1/books/").size()); }

// Source debit minus credit of the account's lines in the currency, over posted and
// reversed entries.
std::string source_balance(const ApiBook& book, const std::string& account, const std::string& currency) {
    // The balance is read straight from the tables, so it doesn't depend on the endpoints under
    // test.
    auto conn = corvane::testing::open_shared_database();
    // A reversed entry has to stay in the sum, because the entry that reverses it is counted too
    // and the two cancel. Leaving out the reversed one would count its reversal alone.
    // Remeasurement lines carry USD as their source currency, so a query for EUR passes over them.
    auto lines = conn->prepare(R"(
        SELECT l.debit_source, l.credit_source FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id
        WHERE e.book_id = ?1 AND e.status IN ('posted', 'reversed') AND l.account_id = ?2 AND l.source_currency = ?3)");
    lines.bind_all(book_uuid(book), account, currency);
    Decimal total;
    while (lines.step()) total += *Decimal::parse(lines.column_text(0)) - *Decimal::parse(lines.column_text(1));
    // Two fixed decimals let callers compare with text such as "100.00", whatever scale the stored
    // amounts have.
    return total.to_fixed(2);
}

// A book with exactly two accounts and one entry: 100.00 EUR at 1.1, debited to the bank and
// credited to equity. The refusal test relies on that count of two. The code must differ between
// tests, as they share one database.
struct FxBook {
    explicit FxBook(const std::string& code) : book(code, 2, "2025-01-01", {{"2025-01-01", "2025-12-31"}}) {
        bank = book.account("1010", "Euro Bank", "asset", "bank");
        equity = book.account("3000", "Capital", "equity", "equity");
        book.post({entry_payload("2025-02-01", "Euro deposit",
                                 {line_payload(bank, "100.00", "0", "EUR", "1.1"),
                                  line_payload(equity, "0", "100.00", "EUR", "1.1")})});
    }

    // An empty token means the book's own; the scope checks pass a different one.
    ClientResponse post(const std::string& path, const json& body, const std::string& token = "") const {
        return call_json("POST", book.base() + path, token.empty() ? book.token() : token, body);
    }

    // Creates a run with a single EUR rate and returns its body. The check is an EXPECT because
    // gtest's ASSERT macros return without a value and can't be used in a function that returns
    // one. After a failed call the result is a null json.
    json run(const std::string& as_of, const std::string& rate) const {
        const ClientResponse created = post("/fx-remeasurements", {{"as_of", as_of}, {"rates", {{"EUR", rate}}}});
        EXPECT_EQ(created.status, 201) << created.body;
        return created.status == 201 ? body_of(created) : json();
    }

    // Gives the lines of the run's one entry in a form such as "Dr 1010 13.45". A run with no
    // entry, or with several, gives an empty list, so the caller's comparison fails. On the way it
    // checks that each line is in USD at rate 1, which is what keeps the euro balance still.
    std::vector<std::string> layout(const json& run) const {
        if (run["generated_entry_ids"].size() != 1) return {};
        const json entry = corvane::testing::book_entry(book.base(), run["generated_entry_ids"][0]);
        for (const json& line : entry["lines"]) {
            EXPECT_EQ(line["source_currency"], "USD");
            EXPECT_EQ(line["exchange_rate"], "1");
        }
        return corvane::testing::book_entry_layout(book.base(), entry);
    }

    ApiBook book;
    std::string bank, equity;
};

TEST(FxRemeasurementE2E, RunsRevalueTheFunctionalAmountAndRerunsPostOnlyTheChange) {
    FxBook fx("FX-RUNS-E2E");
    const ClientResponse preview =
        fx.post("/fx-remeasurements:preview", {{"as_of", "2025-03-31"}, {"rates", {{"EUR", "1.2345"}}}});
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(body_of(preview)["status"], "preview");
    EXPECT_EQ(body_of(preview)["generated_entry_ids"], json::array());
    // 100.00 EUR at 1.2345 is 123.45, against 110.00 on the books, so the delta is 13.45. Equity
    // also has a EUR line at 1.1 but gets no row.
    EXPECT_EQ(body_of(preview)["rows"], json::array({{{"account_id", fx.bank},
                                                      {"account_code", "1010"},
                                                      {"account_name", "Euro Bank"},
                                                      {"source_currency", "EUR"},
                                                      {"source_net", "100.00"},
                                                      {"current_functional_net", "110.00"},
                                                      {"target_functional_net", "123.45"},
                                                      {"delta", "13.45"}}}));

    const json first = fx.run("2025-03-31", "1.2345");
    EXPECT_EQ(first["status"], "completed");
    // Equal rows also show that the preview moved nothing: had it posted, the run would have
    // started from 123.45.
    EXPECT_EQ(first["rows"], body_of(preview)["rows"]);
    EXPECT_EQ(fx.layout(first), (std::vector<std::string>{"Dr 1010 13.45", "Cr 7999 13.45"}));
    // The fixture never creates 7999, so finding it here means the run did.
    const json gain_loss = fx.book.get_ok("/accounts/" + corvane::testing::book_account_id(fx.book.base(), "7999"));
    EXPECT_EQ(gain_loss.value("name", ""), "FX Gain/Loss");
    EXPECT_EQ(gain_loss.value("type", ""), "revenue");
    // The euros stay as the bank holds them; the activity shows the revaluation as a row of its own.
    EXPECT_EQ(source_balance(fx.book, fx.bank, "EUR"), "100.00");
    const json activity = fx.book.get_ok("/bank-account-activity?account_id=" + fx.bank);
    std::vector<std::string> movements;
    for (const json& item : activity["items"])
        movements.push_back(item["source_type"].get<std::string>() + " " + item["movement"].get<std::string>());
    // Sorting makes the comparison independent of the order in which the activity is returned.
    std::sort(movements.begin(), movements.end());
    EXPECT_EQ(movements, (std::vector<std::string>{"fx_remeasurement 13.45", "manual 100.00"}));
    // Reading the run back must give the same document that creating it returned.
    EXPECT_EQ(fx.book.get_ok("/fx-remeasurements/" + first["id"].get<std::string>()), first);

    // The same rate again: nothing has changed, nothing is posted.
    const json rerun = fx.run("2025-03-31", "1.2345");
    EXPECT_EQ(rerun["rows"], json::array());
    EXPECT_EQ(rerun["generated_entry_ids"], json::array());

    const json april = fx.run("2025-04-30", "1.3");
    // An ASSERT, since the next lines index the first row and must not run on an empty list.
    ASSERT_EQ(april["rows"].size(), 1u);
    // April starts from the 123.45 the first run left, not from 110.00: 130.00 less 123.45 is
    // 6.55.
    EXPECT_EQ(april["rows"][0]["current_functional_net"], "123.45");
    EXPECT_EQ(april["rows"][0]["delta"], "6.55");
    EXPECT_EQ(fx.layout(april), (std::vector<std::string>{"Dr 1010 6.55", "Cr 7999 6.55"}));

    // Reversing the first run takes its 13.45 out again; the next run at 1.3 puts it back.
    fx.book.reverse(first["generated_entry_ids"][0], "2025-05-02");
    const json reversed = fx.book.get_ok("/fx-remeasurements/" + first["id"].get<std::string>());
    EXPECT_EQ(reversed["status"], "reversed");
    // The reversal changes the run's status, while its rows stay as they were recorded.
    EXPECT_EQ(reversed["rows"], first["rows"]);
    const json may = fx.run("2025-05-31", "1.3");
    ASSERT_EQ(may["rows"].size(), 1u);
    // 110.00 plus April's 6.55 is 116.55 once the first run's 13.45 is gone. Reaching 130.00 again
    // takes 13.45.
    EXPECT_EQ(may["rows"][0]["current_functional_net"], "116.55");
    EXPECT_EQ(may["rows"][0]["delta"], "13.45");
    EXPECT_EQ(source_balance(fx.book, fx.bank, "EUR"), "100.00");
    EXPECT_EQ(corvane::testing::book_ledger(fx.book.base()).at("1010").to_fixed(2), "130.00");

    // The gain/loss account was made once, with one audit row.
    auto conn = corvane::testing::open_shared_database();
    // The pattern matches the code inside the stored JSON text, so it depends on that text having
    // no spaces around the colon. Three runs have posted to 7999 by now, and a second creation
    // would make the count 2.
    auto audits = conn->prepare(
        "SELECT COUNT(*) FROM audit_log WHERE book_id = ?1 AND entity_type = 'account' AND after_json LIKE "
        "'%\"code\":\"7999\"%'");
    audits.bind_all(book_uuid(fx.book));
    ASSERT_TRUE(audits.step());
    EXPECT_EQ(audits.column_int64(0), 1);
}

TEST(FxRemeasurementE2E, RefusesMissingAndBadRatesAndReadOnlyTokens) {
    FxBook fx("FX-REFUSALS-E2E");
    const std::string message = "rates are required for non-functional currencies: EUR";
    // No rates, a lower-case key and a rate for another currency all end in the same message, so
    // keys are case-sensitive and an unrelated rate doesn't stand in for EUR.
    for (const json& rates : {json::object(), json{{"eur", "1.2"}}, json{{"GBP", "1.5"}}})
        expect_error(fx.post("/fx-remeasurements", {{"as_of", "2025-03-31"}, {"rates", rates}}), 400, "FX_RATE_REQUIRED",
                     message, "rates");
    for (const char* rate : {"0", "-1.2"})
        expect_error(fx.post("/fx-remeasurements:preview", {{"as_of", "2025-03-31"}, {"rates", {{"EUR", rate}}}}), 400,
                     "VALIDATION_FAILED", "rates.EUR must be greater than zero", "rates.EUR");
    expect_error(fx.post("/fx-remeasurements:preview", {{"as_of", "2025-03-31"}, {"rates", {{"EUR", nullptr}}}}), 400,
                 "VALIDATION_FAILED", "rates.EUR is required", "rates.EUR");
    expect_error(fx.post("/fx-remeasurements:preview", {{"as_of", "2025-03-31"}}), 400, "VALIDATION_FAILED",
                 "rates must be an object", "rates");
    // The rates are empty here as well, so getting the date error shows that the date is checked
    // before missing rates are.
    expect_error(fx.post("/fx-remeasurements:preview", {{"as_of", "2025-02-30"}, {"rates", json::object()}}), 400,
                 "VALIDATION_FAILED", "invalid date", "as_of");

    const std::string reader = corvane::testing::create_api_token("approver", "fx-reader");
    // The token's scopes are cut to read directly in the table, before its first use.
    corvane::testing::open_shared_database()
        ->prepare("UPDATE api_tokens SET scopes = 'read' WHERE principal_id = 'fx-reader'")
        .run();
    // The body is valid, so the scope is the only reason left to refuse it.
    const json body = {{"as_of", "2025-03-31"}, {"rates", {{"EUR", "1.2"}}}};
    // The preview needs the post scope too, although it posts nothing, and the refusal comes with
    // status 400.
    expect_error(fx.post("/fx-remeasurements:preview", body, reader), 400, "FORBIDDEN", "post scope is required");
    expect_error(fx.post("/fx-remeasurements", body, reader), 400, "FORBIDDEN", "post scope is required");
    expect_error(fx.book.get("/fx-remeasurements/nope"), 404, "FX_REMEASUREMENT_NOT_FOUND",
                 "FX remeasurement run not found");
    // Nothing was posted or created by any of it.
    EXPECT_EQ(corvane::testing::book_account_codes(fx.book.base()).size(), 2u);
}

}  // namespace fx_remeasurement_e2e_test
