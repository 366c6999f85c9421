// Random books holding euros and pounds on asset and liability accounts, remeasured by a
// random sequence of runs at random rates and dates with random reversals of their
// entries: no account's balance in a foreign currency ever moves, and a last run at the
// year end brings every account's functional balance to its foreign balances at that
// run's rates, after which the same rates find nothing left to post. A run dated before a
// later run that posted is refused until that run is reversed.
//
// Random sequences of a book's whole life with tax and FX runs among its documents: USD
// and EUR invoices and bills, euros into the bank, tax runs, FX runs (some back-dated),
// tax-code replacements, reversals of run entries and attempts to reverse those
// reversals. After every step the tax accounts hold the tax of the documents that no
// completed run has moved, and the euro bank, as of the last FX run that posted, is worth
// its euros at that run's rate.
#include <gtest/gtest.h>

#include <algorithm>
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
    std::vector<std::pair<std::string, std::string>> posted;  // (entry id, as_of) of runs not reversed
    for (int step = 0; step < 6; ++step) {
        if (!posted.empty() && chance(rng, 30)) {
            const size_t pick = std::uniform_int_distribution<size_t>(0, posted.size() - 1)(rng);
            book.reverse(posted[pick].first, "2025-12-31");
            posted.erase(posted.begin() + static_cast<long>(pick));
            continue;
        }
        const std::string as_of = corvane::testing::pick(rng, month_ends);
        const auto created = call_json("POST", book.base() + "/fx-remeasurements", book.token(),
                                       {{"as_of", as_of}, {"rates", {{"EUR", rate(rng)}, {"GBP", rate(rng)}}}});
        const bool later_posted = std::any_of(posted.begin(), posted.end(), [&](const auto& run) {
            return run.second > as_of;
        });
        if (later_posted) {
            EXPECT_EQ(created.status, 409) << created.body;
            continue;
        }
        ASSERT_EQ(created.status, 201) << created.body;
        const json run = body_of(created);
        for (const json& id : run["generated_entry_ids"]) posted.emplace_back(id, as_of);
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

// Functional debit minus credit of the account on `date` (every currency), and its euros.
struct AccountOnDate {
    Decimal functional;
    Decimal euros;
};

AccountOnDate account_on(const ApiBook& book, const std::string& account, const std::string& date) {
    auto conn = corvane::testing::open_shared_database();
    auto lines = conn->prepare(R"(
        SELECT l.source_currency, l.debit_source, l.credit_source, l.debit_functional, l.credit_functional
        FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id
        WHERE e.book_id = ?1 AND e.status IN ('posted', 'reversed') AND l.account_id = ?2 AND e.posting_date <= ?3)");
    lines.bind_all(book.base().substr(std::string("/v1/books/").size()), account, date);
    AccountOnDate figures;
    while (lines.step()) {
        figures.functional += *Decimal::parse(lines.column_text(3)) - *Decimal::parse(lines.column_text(4));
        if (lines.column_text(0) == "EUR")
            figures.euros += *Decimal::parse(lines.column_text(1)) - *Decimal::parse(lines.column_text(2));
    }
    return figures;
}

Decimal amount(std::mt19937& rng) {
    return Decimal(std::uniform_int_distribution<int>(1000, 99999)(rng)) * *Decimal::parse("0.01");
}

// A run's entry, or the reversal of one.
struct RunEntry {
    std::string entry_id;
    std::string kind;  // "tax" or "fx"
    std::string run_id;
};

void check_random_life(unsigned seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    ApiBook book("RUN-LIFE-" + std::to_string(seed), 2, "2025-01-01", {{"2025-01-01", "2025-12-31"}});
    const std::string sales_tax = book.account("2200", "Sales Tax", "liability", "current_liability");
    const std::string input_tax = book.account("1400", "Input Tax", "asset", "tax_receivable");
    const std::string clearing = book.account("2290", "Tax Clearing", "liability", "current_liability");
    const std::string bank = book.account("1020", "Euro Bank", "asset", "bank");
    const std::string capital = book.account("3000", "Capital", "equity", "equity");
    const std::string vat10 =
        corvane::testing::create_book_tax_code(book.base(), book.token(), "VAT10", "VAT10", "0.10", "sales", sales_tax);
    const std::string vat10b = corvane::testing::create_book_tax_code(book.base(), book.token(), "VAT10B", "VAT10B",
                                                                      "0.10", "sales", sales_tax);
    const std::string vin10 = corvane::testing::create_book_tax_code(book.base(), book.token(), "VIN10", "VIN10",
                                                                     "0.10", "purchase", input_tax);
    const std::string customer =
        corvane::testing::post_created(book.base() + "/customers", book.token(), {{"name", "Kestrel"}})["id"];
    const std::string vendor =
        corvane::testing::post_created(book.base() + "/vendors", book.token(), {{"name", "Bolt"}})["id"];

    Decimal sales_usage, purchase_usage;  // the documents' tax, functional
    struct Invoice {
        std::string id;
        std::string code;
    };
    std::vector<Invoice> invoices;
    std::vector<RunEntry> completed, reversals;
    int day = 0;
    auto today = [&] {
        char date[32];
        const int month = 1 + day / 28, of_month = 1 + day % 28;
        std::snprintf(date, sizeof date, "2025-%02d-%02d", month, of_month);
        return std::string(date);
    };
    auto post = [&](const std::string& path, const json& body) {
        return call_json("POST", book.base() + path, book.token(), body);
    };

    for (int step = 0; step < 40; ++step) {
        day += std::uniform_int_distribution<int>(1, 6)(rng);
        const std::string date = today();
        const int action = std::uniform_int_distribution<int>(0, 99)(rng);
        SCOPED_TRACE("step " + std::to_string(step) + " on " + date + " action " + std::to_string(action));
        if (action < 30) {
            // An invoice or a bill of one line, in USD or in EUR.
            const bool invoice = action < 18;
            // Whole tens at rates of two places keep every converted line exact: a document
            // converts its lines one by one, and lines that round apart do not post.
            const bool euros = chance(rng, 50);
            const char* document_rates[] = {"1.1", "1.2", "1.25", "1.3"};
            const std::string at = euros ? corvane::testing::pick(rng, document_rates) : "1";
            const Decimal net = Decimal(std::uniform_int_distribution<int>(1, 99)(rng) * 10);
            const std::string code = invoice ? (chance(rng, 50) ? vat10 : vat10b) : vin10;
            json payload = {{invoice ? "customer_id" : "vendor_id", invoice ? customer : vendor},
                            {"issue_date", date},
                            {"due_date", date},
                            {"currency", euros ? "EUR" : "USD"},
                            {"lines", json::array({{{"description", "Goods"},
                                                    {"amount_total", net.to_fixed(2)},
                                                    {"tax_code_id", code}}})}};
            if (euros) payload["exchange_rate"] = at;
            const auto created = post(invoice ? "/invoices" : "/bills", payload);
            ASSERT_EQ(created.status, 201) << created.body;
            const Decimal tax = ((net * *Decimal::parse("0.10")).round_dp(2) * *Decimal::parse(at)).round_dp(2);
            (invoice ? sales_usage : purchase_usage) += tax;
            if (invoice) invoices.push_back({body_of(created)["id"], code});
        } else if (action < 40) {
            const std::string euros = amount(rng).to_fixed(2);
            const std::string at = rate(rng);
            book.post({entry_payload(date, "Euros in", {line_payload(bank, euros, "0", "EUR", at),
                                                        line_payload(capital, "0", euros, "EUR", at)})});
        } else if (action < 55) {
            const auto created = post("/tax-postings", {{"as_of", date}, {"offset_account_id", clearing}});
            ASSERT_EQ(created.status, 201) << created.body;
            const json run = body_of(created);
            for (const json& id : run["generated_entry_ids"]) completed.push_back({id, "tax", run["id"]});
        } else if (action < 70) {
            // Now and then back-dated: refused while a later run that posted stands.
            std::string as_of = date;
            if (chance(rng, 30)) {
                day -= std::uniform_int_distribution<int>(1, 20)(rng);
                if (day < 0) day = 0;
                as_of = today();
                day = std::max(day, 0);
            }
            const json fx_runs = [&] {
                auto conn = corvane::testing::open_shared_database();
                auto later = conn->prepare(
                    "SELECT COUNT(*) FROM fx_remeasurement_runs WHERE book_id = ?1 AND status = 'completed' "
                    "AND as_of > ?2 AND generated_entry_ids_json != '[]'");
                later.bind_all(book.base().substr(std::string("/v1/books/").size()), as_of);
                later.step();
                return json(later.column_int64(0));
            }();
            const auto created = post("/fx-remeasurements", {{"as_of", as_of}, {"rates", {{"EUR", rate(rng)}}}});
            if (fx_runs.get<int>() > 0) {
                EXPECT_EQ(created.status, 409) << created.body;
            } else {
                ASSERT_EQ(created.status, 201) << created.body;
                const json run = body_of(created);
                for (const json& id : run["generated_entry_ids"]) completed.push_back({id, "fx", run["id"]});
            }
            // The sequence goes on from the later of the two dates.
            while (today() < date) ++day;
        } else if (action < 80) {
            if (invoices.empty()) continue;
            Invoice& invoice = invoices[std::uniform_int_distribution<size_t>(0, invoices.size() - 1)(rng)];
            const std::string replacement = invoice.code == vat10 ? vat10b : vat10;
            const auto replaced = post("/invoices/" + invoice.id + ":replace-tax-code",
                                       {{"source_tax_code_id", invoice.code}, {"replacement_tax_code_id", replacement}});
            ASSERT_EQ(replaced.status, 200) << replaced.body;
            invoice.code = replacement;
        } else if (action < 92) {
            if (completed.empty()) continue;
            const size_t pick = std::uniform_int_distribution<size_t>(0, completed.size() - 1)(rng);
            const json reversal = book.reverse(completed[pick].entry_id, date);
            reversals.push_back({reversal["id"], completed[pick].kind, completed[pick].run_id});
            completed.erase(completed.begin() + static_cast<long>(pick));
        } else {
            if (reversals.empty()) continue;
            const RunEntry& reversal = reversals[std::uniform_int_distribution<size_t>(0, reversals.size() - 1)(rng)];
            const auto refused = post("/entries/" + reversal.entry_id + ":reverse", {{"reversal_date", date}});
            EXPECT_EQ(refused.status, 409) << refused.body;
            EXPECT_EQ(body_of(refused)["error"]["code"], reversal.kind == "tax" ? "ENTRY_REVERSE_USE_TAX_POSTING_RUN"
                                                                                : "ENTRY_REVERSE_USE_FX_REMEASUREMENT_RUN");
        }

        // The tax accounts: the documents' tax less what completed runs moved; FX runs
        // revalue none of it.
        Decimal moved_sales, moved_purchase;
        const json tax_runs = book.get_ok("/tax-postings?limit=500");
        for (const json& run : tax_runs["items"]) {
            if (run["status"] != "completed") continue;
            for (const json& row : run["rows"])
                (row["kind"] == "payable" ? moved_sales : moved_purchase) +=
                    *Decimal::parse(row["tax_amount"].get<std::string>());
        }
        const auto ledger = corvane::testing::book_ledger(book.base());
        auto balance = [&](const std::string& code) {
            const auto found = ledger.find(code);
            return (found == ledger.end() ? Decimal() : found->second).to_fixed(2);
        };
        ASSERT_EQ(balance("2200"), (moved_sales - sales_usage).to_fixed(2));
        ASSERT_EQ(balance("1400"), (purchase_usage - moved_purchase).to_fixed(2));

        // The euro bank on the date of the last FX run that posted: its euros at that rate.
        auto conn = corvane::testing::open_shared_database();
        auto last = conn->prepare(
            "SELECT as_of, id FROM fx_remeasurement_runs WHERE book_id = ?1 AND status = 'completed' "
            "AND generated_entry_ids_json != '[]' ORDER BY as_of DESC, created_at DESC LIMIT 1");
        last.bind_all(book.base().substr(std::string("/v1/books/").size()));
        if (!last.step()) continue;
        const std::string as_of = last.column_text(0);
        const std::string run_id = last.column_text(1);
        // The run's rate: its target over the euros, for the bank's row, else nothing to check.
        const json run = book.get_ok("/fx-remeasurements/" + run_id);
        for (const json& row : run["rows"]) {
            if (row["account_id"] != bank) continue;
            const AccountOnDate on = account_on(book, bank, as_of);
            EXPECT_EQ(on.euros.to_fixed(6), Decimal::parse(row["source_net"].get<std::string>())->to_fixed(6));
            EXPECT_EQ(on.functional.to_fixed(2),
                      Decimal::parse(row["target_functional_net"].get<std::string>())->to_fixed(2))
                << "1020 on " << as_of;
        }
    }
}

TEST(FxRemeasurementPropertyE2E, TaxAndFxRunsKeepTheirAccountsThroughCorrections) {
    for (unsigned seed : {3u, 19u, 31u, 47u, 67u, 89u}) check_random_life(seed);
}

}  // namespace fx_remeasurement_property_e2e_test
