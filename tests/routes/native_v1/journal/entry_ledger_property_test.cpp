// Random entries through preparation and storage: whatever is accepted must be storable
// and balanced, whatever is refused must be a client error, never a server fault.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "decimal/decimal.h"
#include "decimal/money.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/journal/journal_fixture.h"

namespace corvane {
namespace {

using nlohmann::json;
using testing::JournalBook;

// Builds entries whose source amounts balance by construction, then spoils about a quarter of
// them. Every choice comes from one seeded engine, so a failing payload turns up again on the next
// run; an added or moved draw changes the entries after it.
class EntryGenerator {
public:
    explicit EntryGenerator(std::uint64_t seed) : random_(seed) {}

    json next() {
        json lines = json::array();
        // Both groups may draw the same currency. Each balances on its own, so the sum still does.
        const int currency_count = pick(1, 2);
        for (int c = 0; c < currency_count; ++c) add_currency_lines(lines, kCurrencies[pick(0, 2)]);
        // Mixes debits and credits of both groups, so nothing can rely on the lines of a currency
        // standing together.
        std::shuffle(lines.begin(), lines.end(), random_);
        json entry = {{"transaction_date", "2024-01-15"}, {"posting_date", pick(0, 1) ? "2024-01-15" : "2024-04-30"},
                      {"source_ref", "prop"}, {"source_type", "manual"}, {"description", "random entry"},
                      {"lines", lines}};
        if (chance(25)) perturb(entry["lines"]);
        return entry;
    }

private:
    static constexpr const char* kCurrencies[] = {"USD", "eur", " JPY "};
    // Repeats are weights: old comes up once in sixteen, cash, bank and equity three times each.
    // The index range in line() must match the sixteen names.
    static constexpr const char* kAccounts[] = {"cash", "bank", "loan", "equity", "sales", "rent", "cash", "bank",
                                                "loan", "equity", "sales", "rent", "cash", "bank", "equity", "old"};

    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }

    std::string digits(int count) {
        std::string text;
        for (int i = 0; i < count; ++i) text += static_cast<char>('0' + pick(0, 9));
        return text;
    }

    // Up to `integer_digits` integer digits and `fraction_digits` fractional ones, above zero.
    Decimal amount(int integer_digits, int fraction_digits) {
        // All digits may come out as 0, so the draw is repeated until the value is above zero.
        for (;;) {
            std::string text = digits(pick(1, integer_digits));
            if (fraction_digits > 0) text += "." + digits(pick(1, fraction_digits));
            Decimal value = *Decimal::parse(text);
            if (value.is_positive()) return value;
        }
    }

    Decimal rate() {
        for (;;) {
            Decimal value = *Decimal::parse(digits(pick(1, 2)) + "." + digits(pick(0, 12)) + "1");
            // Twelve fractional digits at most: the last appended digit keeps it above zero.
            value = value.round_dp(12);
            // With twelve random digits the added 1 stands in the thirteenth place and is rounded
            // off, so 00.000000000000 can come out as zero and is drawn again.
            if (value.is_positive()) return value;
        }
    }

    json line(const std::string& currency, const Decimal& rate, const char* side, const Decimal& source) {
        return {{"account_id", kAccounts[pick(0, 15)]}, {"source_currency", currency},
                {"exchange_rate", rate.to_string()}, {std::string(side) + "_source", source.to_string()}};
    }

    // Debits and credits of one currency that balance in source amounts; in half the
    // most entries the functional amounts are given so that they balance too.
    void add_currency_lines(json& lines, const std::string& currency) {
        // One rate for the whole group: with equal source totals, debits and credits then differ
        // in functional amounts by rounding alone.
        const Decimal line_rate = rate();
        const bool cents = chance(70);
        const int integer_digits = chance(10) ? 12 : 6;
        const int fraction_digits = cents ? 2 : 6;
        std::vector<Decimal> debits;
        Decimal total;
        for (int i = pick(1, 3); i > 0; --i) {
            debits.push_back(amount(integer_digits, fraction_digits));
            total += debits.back();
        }
        std::vector<Decimal> credits;
        // A share from 0.00 to 0.99 of the total. For 10.00 and 0.37 the credits are 3.70 and
        // 6.30; a share of 0.00, or 0.01 x 0.99 rounded back up to 0.01, leaves a single credit
        // for everything.
        Decimal first_credit = (total * *Decimal::parse("0." + digits(2))).round_dp(fraction_digits);
        if (first_credit.is_positive() && first_credit < total) credits.push_back(first_credit);
        Decimal rest = total;
        for (const auto& credit : credits) rest -= credit;
        credits.push_back(rest);

        const bool explicit_functional = chance(80);
        Decimal functional_total;
        for (const auto& debit : debits) {
            json l = line(currency, line_rate, "debit", debit);
            if (explicit_functional) {
                const Decimal functional = (debit * line_rate).round_dp(2);
                l["debit_functional"] = functional.to_string();
                functional_total += functional;
            }
            lines.push_back(l);
        }
        for (std::size_t i = 0; i < credits.size(); ++i) {
            json l = line(currency, line_rate, "credit", credits[i]);
            if (explicit_functional) {
                Decimal functional = (credits[i] * line_rate).round_dp(2);
                // Rounding per line does not add up: 1.00 at 1.111 is 1.11, but two credits of
                // 0.50 come to 0.56 each. The last credit takes what is left, 0.55, to keep the
                // functional sums equal.
                if (i + 1 == credits.size()) functional = functional_total;
                functional_total -= functional;
                l["credit_functional"] = functional.to_string();
            }
            lines.push_back(l);
        }
    }

    // Changes one line in place. The caller does not learn which change was made, and the test
    // expects no particular refusal, just that either outcome keeps its rule.
    void perturb(json& lines) {
        json& l = lines[pick(0, static_cast<int>(lines.size()) - 1)];
        const std::string side = l.contains("debit_source") ? "debit" : "credit";
        const std::string other = side == "debit" ? "credit" : "debit";
        switch (pick(0, 10)) {
            case 0: l[side + "_source"] = "-" + l[side + "_source"].get<std::string>(); break;
            // Thirteen fractional digits, one more than rate() ever gives.
            case 1: l["exchange_rate"] = "1." + digits(12) + "7"; break;
            case 2: l[side + "_source"] = "0.00" + digits(3); break;
            case 3: l[side + "_source"] = "9" + digits(13) + ".99"; break;
            // One cent too much on one side, which breaks the balance in source amounts.
            case 4: l[side + "_source"] = (*Decimal::parse(l[side + "_source"].get<std::string>()) + *Decimal::parse("0.01")).to_string(); break;
            case 5: l.erase("exchange_rate"); break;
            case 6: l["exchange_rate"] = pick(0, 1) ? json(0) : json("-0.5"); break;
            // Fills the opposite side too, so the line is debit and credit at once.
            case 7: l[other + "_source"] = "1"; break;
            case 8: l[other + "_functional"] = "0.0" + digits(1); break;
            case 9: l[side + "_functional"] = "-1"; break;
            default: l[side + "_source"] = "12a"; break;
        }
    }

    std::mt19937_64 random_;
};

struct StoredLine {
    std::string currency;
    Decimal debit_source, credit_source, debit_functional, credit_functional;
};

// The amount text as the ledger keeps it: plain, unsigned, exactly `scale` places.
Decimal stored_amount(const std::string& text, std::uint32_t scale) {
    // Places are counted in the text, since an amount of the right value with the wrong number of
    // decimals must fail too.
    const auto point = text.find('.');
    EXPECT_EQ(point == std::string::npos ? 0 : text.size() - point - 1, scale) << text;
    EXPECT_EQ(text.find('-'), std::string::npos) << text;
    return *Decimal::parse(text);
}

std::vector<StoredLine> stored_lines(db::Connection& conn, const std::string& entry_id) {
    auto stmt = conn.prepare(R"(
        SELECT source_currency, debit_source, credit_source, debit_functional, credit_functional
        FROM journal_lines WHERE entry_id = ?1)");
    stmt.bind(1, entry_id);
    std::vector<StoredLine> lines;
    while (stmt.step()) {
        // Source amounts at their currency's minor units (a yen has none), functional at the book's.
        const std::string currency = stmt.column_text(0);
        const std::uint32_t places = currency_places(2, currency, "USD");
        lines.push_back({currency, stored_amount(stmt.column_text(1), places), stored_amount(stmt.column_text(2), places),
                         stored_amount(stmt.column_text(3), 2), stored_amount(stmt.column_text(4), 2)});
    }
    return lines;
}

TEST(EntryLedgerProperty, AcceptedEntriesBalanceAndStoreRefusalsAreClientErrors) {
    JournalBook book;
    db::Connection& conn = book.conn();
    // Posting through the database's own balance guard, without the approval workflow
    // that this test does not exercise.
    conn.exec("DROP TRIGGER trg_journal_entries_require_post_approval");
    // All rounds share one transaction that is rolled back at the end. The trigger was dropped
    // before it began, so the rollback does not bring that back.
    conn.exec("BEGIN");
    EntryGenerator generator(20240115);
    int accepted = 0;
    std::map<std::string, int> refusals;
    for (int round = 0; round < 3000; ++round) {
        const json payload = generator.next();
        SCOPED_TRACE(payload.dump());
        std::string id;
        try {
            id = create_draft_entry(conn, "b1", payload, {})["id"];
        } catch (const ApiError& error) {
            EXPECT_EQ(error.status(), 400) << error.text();
            ++refusals[error.code()];
            continue;
        } catch (const std::exception& error) {
            // Anything but an ApiError is a fault; it is recorded and the run goes on to the next
            // entry.
            ADD_FAILURE() << "unexpected exception: " << error.what();
            continue;
        }
        ++accepted;
        auto post = conn.prepare("UPDATE journal_entries SET status = 'posted' WHERE id = ?1");
        post.bind(1, id);
        // The status change is what sets off the guard, so the balance is judged by the database
        // as well as by the sums below.
        EXPECT_NO_THROW(post.run()) << "the ledger's balance guard refused an accepted entry";

        std::map<std::string, Decimal> source_net;
        Decimal functional_net;
        for (const StoredLine& l : stored_lines(conn, id)) {
            // The != acts as exclusive or: one side is filled and the other zero. A small yen
            // amount accepted and then stored as 0 on both sides would fail here.
            EXPECT_TRUE(l.debit_source.is_zero() != l.credit_source.is_zero());
            EXPECT_TRUE(l.debit_functional.is_zero() != l.credit_functional.is_zero());
            source_net[l.currency] += l.debit_source - l.credit_source;
            functional_net += l.debit_functional - l.credit_functional;
        }
        for (const auto& [currency, net] : source_net) EXPECT_TRUE(net.is_zero()) << currency << " nets to " << net;
        EXPECT_TRUE(functional_net.is_zero()) << "functional nets to " << functional_net;
    }
    conn.exec("ROLLBACK");
    // The generator must reach both roads for the properties above to mean anything.
    EXPECT_GT(accepted, 500);
    // Looking up a code never seen inserts a count of 0, so its absence fails the check.
    for (const char* code : {"VALIDATION_FAILED", "FX_RATE_REQUIRED", "ACCOUNT_INACTIVE", "ENTRY_NOT_BALANCED_SOURCE",
                             "ENTRY_NOT_BALANCED_FUNCTIONAL"})
        EXPECT_GT(refusals[code], 0) << code;
}

}  // namespace
}  // namespace corvane
