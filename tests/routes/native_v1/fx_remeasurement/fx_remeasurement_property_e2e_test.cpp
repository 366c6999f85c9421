// Random books holding euros and pounds on asset and liability accounts, remeasured by a
// random sequence of runs at random rates and dates with random reversals of their
// entries: no account's balance in a foreign currency ever moves, and a last run at the
// year end brings every account's functional balance to its foreign balances at that
// run's rates, after which the same rates find nothing left to post.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "decimal/decimal.h"
#include "support/api_book.h"
#include "support/api_client.h"
#include "support/book_ledger.h"
#include "support/book_setup.h"
#include "support/random_picks.h"

namespace fx_remeasurement_property_e2e_test {

using corvane::Decimal;
using corvane::testing::ApiBook;
using corvane::testing::body_of;
using corvane::testing::call_json;
using corvane::testing::chance;
using corvane::testing::entry_payload;
using corvane::testing::line_payload;
using nlohmann::json;

// (account id, currency) -> source debit minus credit, over posted and reversed entries.
std::map<std::pair<std::string, std::string>, Decimal> foreign_balances(const ApiBook& book) {
    auto conn = corvane::testing::open_shared_database();
    auto lines = conn->prepare(R"(
        SELECT l.account_id, l.source_currency, l.debit_source, l.credit_source
        FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id
        WHERE e.book_id = ?1 AND e.status IN ('posted', 'reversed') AND l.source_currency != 'USD')");
    lines.bind_all(book.base().substr(std::string("/v1/books/").size()));
    std::map<std::pair<std::string, std::string>, Decimal> balances;
    while (lines.step())
        balances[{lines.column_text(0), lines.column_text(1)}] +=
            *Decimal::parse(lines.column_text(2)) - *Decimal::parse(lines.column_text(3));
    return balances;
}

std::string rate(std::mt19937& rng) {
    return "1." + std::to_string(std::uniform_int_distribution<int>(1000, 9999)(rng));
}

void check_random_book(unsigned seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ApiBook book("FX-PROP-" + std::to_string(seed), 2, "2025-01-01", {{"2025-01-01", "2025-12-31"}});
    const std::vector<std::pair<std::string, std::string>> monetary = {
        {"1010", book.account("1010", "Euro Bank", "asset", "bank")},
        {"1020", book.account("1020", "Pound Bank", "asset", "bank")},
        {"2010", book.account("2010", "Pound Supplier", "liability", "current_liability")},
    };
    const std::string equity = book.account("3000", "Capital", "equity", "equity");
    const char* currencies[] = {"EUR", "GBP"};

    std::vector<json> entries;
    for (int i = 0; i < 10; ++i) {
        const auto& [code, account] = monetary[std::uniform_int_distribution<size_t>(0, monetary.size() - 1)(rng)];
        const std::string currency = corvane::testing::pick(rng, currencies);
        const std::string amount = std::to_string(std::uniform_int_distribution<int>(1, 5000)(rng)) + "." +
                                   std::to_string(std::uniform_int_distribution<int>(10, 99)(rng));
        const std::string at = rate(rng);
        const bool debit = chance(rng, 60);
        char date[11];
        std::snprintf(date, sizeof date, "2025-%02d-%02d", std::uniform_int_distribution<int>(1, 11)(rng),
                      std::uniform_int_distribution<int>(1, 28)(rng));
        entries.push_back(entry_payload(date, "Foreign " + std::to_string(i),
                                        {line_payload(account, debit ? amount : "0", debit ? "0" : amount, currency, at),
                                         line_payload(equity, debit ? "0" : amount, debit ? amount : "0", currency, at)}));
    }
    book.post(entries);
    const auto before = foreign_balances(book);

    const char* month_ends[] = {"2025-03-31", "2025-06-30", "2025-09-30", "2025-11-30"};
    std::vector<std::string> posted;
    for (int step = 0; step < 6; ++step) {
        if (!posted.empty() && chance(rng, 30)) {
            const size_t pick = std::uniform_int_distribution<size_t>(0, posted.size() - 1)(rng);
            book.reverse(posted[pick], "2025-12-31");
            posted.erase(posted.begin() + static_cast<long>(pick));
            continue;
        }
        const auto created = call_json("POST", book.base() + "/fx-remeasurements", book.token(),
                                       {{"as_of", corvane::testing::pick(rng, month_ends)},
                                        {"rates", {{"EUR", rate(rng)}, {"GBP", rate(rng)}}}});
        ASSERT_EQ(created.status, 201) << created.body;
        for (const json& id : body_of(created)["generated_entry_ids"]) posted.push_back(id);
        EXPECT_EQ(foreign_balances(book), before);
    }

    const json closing = {{"as_of", "2025-12-31"}, {"rates", {{"EUR", rate(rng)}, {"GBP", rate(rng)}}}};
    ASSERT_EQ(call_json("POST", book.base() + "/fx-remeasurements", book.token(), closing).status, 201);
    EXPECT_EQ(foreign_balances(book), before);
    const auto preview = call_json("POST", book.base() + "/fx-remeasurements:preview", book.token(), closing);
    ASSERT_EQ(preview.status, 200) << preview.body;
    EXPECT_EQ(body_of(preview)["rows"], json::array());

    // Each account is worth its foreign balances at the closing rates, to the cent.
    std::map<std::string, Decimal> expected;
    for (const auto& [key, balance] : before)
        for (const auto& [code, account] : monetary)
            if (account == key.first)
                expected[code] += (balance * *Decimal::parse(closing["rates"][key.second].get<std::string>())).round_dp(2);
    const auto ledger = corvane::testing::book_ledger(book.base());
    for (const auto& [code, value] : expected) {
        const auto found = ledger.find(code);
        EXPECT_EQ((found == ledger.end() ? Decimal() : found->second).to_fixed(2), value.to_fixed(2)) << code;
    }
}

TEST(FxRemeasurementPropertyE2E, ForeignBalancesNeverMoveAndTheLastRunSettlesEveryAccount) {
    for (unsigned seed : {5u, 17u, 29u, 43u, 61u}) check_random_book(seed);
}

}  // namespace fx_remeasurement_property_e2e_test
