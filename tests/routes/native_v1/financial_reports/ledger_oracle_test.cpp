// An independent oracle for the reports: a seeded random book built through the routes
// (several currencies, reversals, drafts that must not count, projects, amounts with six
// fractional digits) is written as a journal for the `ledger` command-line tool, and the
// trial balance, balance sheet, income statement, equity roll-forward, cash figures and
// general ledger must agree with ledger's sums after rounding half away from zero.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>

#include "decimal/decimal.h"
#include "routes/native_v1/request_frame/dates.h"
#include "support/api_book.h"
#include "support/test_server.h"

namespace ledger_oracle_test {

using corvane::Decimal;
using corvane::testing::ApiBook;
using nlohmann::json;

// One account of the test chart. The first four fields go to the book as they stand; cash is the
// test's own flag, which limits the account to whole-cent amounts and puts it under "asset:cash:"
// in the journal.
struct OracleAccount {
    const char* code;
    const char* name;
    const char* type;
    const char* category;
    bool cash;
};

// Position and code both carry meaning. The cash accounts must stay first, because build_book
// skips them by index, revenue codes must start with 4, because the income statement test takes
// the sign from that digit, and that test also counts the five revenue and expense accounts.
constexpr OracleAccount kAccounts[] = {
    {"1000", "Cash", "asset", "cash", true},           {"1010", "Bank", "asset", "bank", true},
    {"1200", "Receivables", "asset", "current_asset", false}, {"1500", "Equipment", "asset", "fixed_asset", false},
    {"2000", "Payables", "liability", "payables", false},     {"2500", "Loan", "liability", "loans", false},
    {"3000", "Capital", "equity", "equity", false},           {"3100", "Drawings", "equity", "equity", false},
    {"4000", "Sales", "revenue", "sales", false},             {"4100", "Interest income", "revenue", "other_income", false},
    {"5000", "Cost of goods", "expense", "cost_of_sales", false}, {"6000", "Rent", "expense", "operating", false},
    {"7000", "Interest expense", "expense", "interest_expense", false},
};
// The book keeps 6 places; its reports print them all.
constexpr int kScale = 6;
constexpr std::size_t kAccountCount = std::size(kAccounts);

// Brings ledger's text to the form the reports print, so that the two compare as strings. Text
// that is no decimal becomes zero.
std::string rounded(const std::string& text) { return Decimal::parse(text).value_or(Decimal()).to_fixed(kScale); }

// Runs ledger on the journal; each output line split at '|'.
std::vector<std::vector<std::string>> ledger_rows(const std::string& journal, const std::string& arguments) {
    // Standard error is merged into the output, so a message from ledger shows up as a row. The
    // arguments are pasted in unquoted and must bring their own shell quoting.
    const std::string command = "ledger -f '" + journal + "' " + arguments + " 2>&1";
    std::vector<std::vector<std::string>> rows;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return rows;
    char buffer[4096];
    // A line has to fit the buffer with its newline; a longer one would come back from fgets in
    // pieces and be read as several rows.
    while (fgets(buffer, sizeof buffer, pipe)) {
        std::string line(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::vector<std::string> fields;
        std::size_t start = 0, bar;
        while ((bar = line.find('|', start)) != std::string::npos) {
            fields.push_back(line.substr(start, bar - start));
            start = bar + 1;
        }
        // The rest after the last bar is a field too, so even an empty line gives one field.
        // ledger_total relies on this when it reads field 0 of the last row.
        fields.push_back(line.substr(start));
        rows.push_back(std::move(fields));
    }
    // EXPECT rather than ASSERT, because an ASSERT cannot return from a function that has a
    // result.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return rows;
}

// The single quotes keep the shell away from the bars and parentheses, and the doubled backslash
// leaves the newline escape for ledger to interpret. quantity() drops the USD, so that Decimal can
// parse the number.
constexpr const char* kBalanceFormat = "--format '%(account)|%(quantity(scrub(display_total)))\\n'";

// Holds one book for the whole suite: building it takes thousands of postings, so it is filled
// once and the tests only read from it. Each test asks a route for a report and compares it with
// what ledger sums from the journal file.
class LedgerOracle : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A failed ASSERT leaves this function before the book exists; book then stays null, which
        // TearDownTestSuite may delete without harm.
        ASSERT_EQ(std::system("command -v ledger >/dev/null"), 0) << "the ledger package is a test dependency";
        book = new ApiBook("ORACLE", kScale, "2024-01-01", {{"2024-01-01", "2024-12-31"}});
        // ids keeps the order of kAccounts, so ids[a] belongs to kAccounts[a]. codes leads back
        // from the id, which is what the journal carries, to the code that reports show.
        for (const auto& account : kAccounts) {
            const std::string id = book->account(account.code, account.name, account.type, account.category);
            ids.push_back(id);
            codes[id] = account.code;
        }
        project = book->dimension("Project");
        for (const char* name : {"North", "South", "West"}) projects.push_back(book->dimension_value(project, name));
        // The journal is written from the entries the server returned, so the book must be
        // complete first.
        build_book();
        write_journal();
    }
    static void TearDownTestSuite() { delete book; }

    // Draws a positive amount below 100000 as text. Signs are the caller's business.
    static std::string amount_text(std::mt19937& random, bool cents_only) {
        std::uniform_int_distribution<int> whole(0, 99999), fraction(0, 999999);
        for (;;) {
            const int units = whole(random);
            // The integer division cuts to whole cents: 123456 / 10000 * 10000 gives 120000,
            // printed as .120000.
            const int millionths = cents_only ? fraction(random) / 10000 * 10000 : fraction(random);
            // Zero is drawn again, since a line needs an amount on one side. With cents_only this
            // also catches small fractions: 0 units and 9999 millionths are cut to zero.
            if (units == 0 && millionths == 0) continue;
            char text[32];
            // The padding to six digits matters: 42 units and 1500 millionths are 42.001500, not
            // 42.1500.
            std::snprintf(text, sizeof text, "%d.%06d", units, millionths);
            return text;
        }
    }

    // Turns a signed amount into the two sides of a line: positive is debit, negative is credit.
    // An amount of -250.5 gives debit "0" and credit "250.5". Zero would leave both sides "0", so
    // callers must not pass it.
    static json line(std::size_t account, const Decimal& signed_amount, const std::string& currency,
                     const std::string& rate, const std::optional<std::string>& value) {
        const std::string amount = signed_amount.abs().to_string();
        json payload = corvane::testing::line_payload(ids[account], signed_amount.is_positive() ? amount : "0",
                                                      signed_amount.is_positive() ? "0" : amount, currency, rate);
        // The nested braces make an array with one object of two keys. Without a value the payload
        // gets no dimensions from here.
        if (value) payload["dimensions"] = json::array({{{"dimension_id", project}, {"dimension_value_id", *value}}});
        return payload;
    }

    // Cash lines carry whole cents so that every entry's cash change is exact and the cash
    // flow reconciles; every other amount has six fractional digits.
    static void build_book() {
        // The seed is fixed so that a failure can be repeated. All draws share this generator, so
        // adding or moving one changes the rest of the book.
        std::mt19937 random(20241214);
        auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        // Index of Receivables, the first account after Cash and Bank.
        const int first_non_cash = 2;
        std::vector<json> postable, drafts;
        for (int i = 0; i < 2000; ++i) {
            // Day 350 after January 1 is 2024-12-16, so the entries stay inside the fiscal year
            // opened in SetUpTestSuite.
            const std::string date = corvane::add_days_iso("2024-01-01", static_cast<std::uint64_t>(pick(0, 350)));
            std::optional<std::string> value;
            // About three entries in ten belong to a project, and then all their lines do, so the
            // lines selected by a project are whole entries.
            if (pick(1, 10) <= 3) value = projects[static_cast<std::size_t>(pick(0, 2))];
            std::vector<json> lines;
            if (pick(1, 10) <= 3) {
                const char* currencies[] = {"EUR", "GBP", "JPY"};
                // Between 0.100000 and 2.999999, so a rate is never zero.
                const std::string rate = std::to_string(pick(0, 2)) + "." + std::to_string(pick(100000, 999999));
                const Decimal amount = *Decimal::parse(amount_text(random, false));
                const std::string currency = currencies[pick(0, 2)];
                // Both lines have the same amount, currency and rate on opposite sides, so they
                // convert alike and the entry balances. Cash accounts are left out, because a
                // converted amount need not be whole cents.
                lines.push_back(line(static_cast<std::size_t>(pick(first_non_cash, static_cast<int>(kAccountCount) - 1)), amount, currency,
                                     rate, value));
                lines.push_back(line(static_cast<std::size_t>(pick(first_non_cash, static_cast<int>(kAccountCount) - 1)), -amount, currency,
                                     rate, value));
            } else {
                Decimal sum;
                const int count = pick(1, 3);
                for (int l = 0; l < count; ++l) {
                    const auto account = static_cast<std::size_t>(pick(0, static_cast<int>(kAccountCount) - 1));
                    // The account is drawn before the amount, because it decides whether the
                    // amount is limited to cents.
                    Decimal amount = *Decimal::parse(amount_text(random, kAccounts[account].cash));
                    if (pick(0, 1)) amount = -amount;
                    sum += amount;
                    lines.push_back(line(account, amount, "USD", "1", value));
                }
                // The closing line would have no amount, so the entry is dropped; the book may
                // therefore hold fewer than 2000 drawn entries.
                if (sum.is_zero()) continue;
                // Balances the entry: after 10 and -4.5 the sum is 5.5, and this line credits 5.5.
                // The sum may have six fractional digits, hence no cash account here.
                lines.push_back(line(static_cast<std::size_t>(pick(first_non_cash, static_cast<int>(kAccountCount) - 1)), -sum, "USD", "1", value));
            }
            (pick(1, 20) == 1 ? drafts : postable).push_back(corvane::testing::entry_payload(date, "random", lines));
        }
        // Drafts never reach entries and so are missing from the journal. A report that counted
        // one would disagree with ledger.
        book->create_drafts(drafts);
        // Posts at most 250 entries per call; 1900 would go as seven full batches and one of 150.
        // The returned entries are kept because they carry the ids and functional amounts that the
        // journal needs.
        for (std::size_t start = 0; start < postable.size(); start += 250) {
            const std::vector<json> batch(postable.begin() + static_cast<long>(start),
                                          postable.begin() + static_cast<long>(std::min(start + 250, postable.size())));
            for (auto& entry : book->post(batch)) entries.push_back(std::move(entry));
        }
        // Taken before the loop, which appends to entries. Otherwise the loop would run on into
        // the reversals and reverse those as well.
        const std::size_t posted = entries.size();
        for (std::size_t i = 0; i < posted; i += 31) {
            std::string date = corvane::add_days_iso(entries[i]["posting_date"].get<std::string>(),
                                                     static_cast<std::uint64_t>(pick(0, 40)));
            // ISO dates compare as text in date order. An entry of December 16 plus 40 days would
            // fall into 2025, outside the fiscal year, so it is held at the last day.
            if (date > "2024-12-31") date = "2024-12-31";
            // The reversal joins the journal as an entry of its own beside the original, so ledger
            // nets the two from the reversal's date onwards.
            entries.push_back(book->reverse(entries[i]["id"], date));
        }
    }

    // Writes each entry as one ledger transaction. Accounts are named like "asset:cash:<id>" or
    // "expense:<id>": the start lets queries select by type or by cash, and the part after the
    // last colon leads back to the code.
    static void write_journal() {
        journal = (corvane::testing::scratch_folder() / "book.ledger").string();
        std::ofstream out(journal);
        std::map<std::string, std::string> names;
        for (std::size_t a = 0; a < kAccountCount; ++a)
            names[ids[a]] = std::string(kAccounts[a].type) + (kAccounts[a].cash ? ":cash:" : ":") + ids[a];
        for (const auto& entry : entries) {
            // The entry id stands where ledger expects the payee, which lets the register test
            // match single lines to their entries.
            out << entry["posting_date"].get<std::string>() << " * " << entry["id"].get<std::string>() << "\n";
            for (const auto& l : entry["lines"]) {
                // The functional amounts come from the server, so the oracle checks how reports
                // add them up, not how currencies are converted. Debit is positive and credit
                // negative.
                const Decimal debit = *Decimal::parse(l["debit_functional"].get<std::string>());
                const Decimal credit = *Decimal::parse(l["credit_functional"].get<std::string>());
                // Ledger needs at least two spaces between account and amount; with one, the
                // amount would be read as part of the account name.
                out << "    " << names.at(l["account_id"]) << "  " << (debit - credit).to_string() << " USD";
                // A tag in the posting's note, which the query %Project=<id> selects by.
                if (!l["dimensions"].empty())
                    out << " ; Project: " << l["dimensions"][0]["dimension_value_id"].get<std::string>();
                out << "\n";
            }
            out << "\n";
        }
    }

    // Account code -> ledger's total for that account, over the arguments' postings.
    static std::map<std::string, std::string> ledger_balances(const std::string& arguments) {
        // Ledger leaves out accounts whose total is zero, so a code missing from this map means
        // zero to the callers.
        std::map<std::string, std::string> balances;
        for (const auto& row : ledger_rows(journal, "bal --flat --no-total " + std::string(kBalanceFormat) + " " + arguments)) {
            EXPECT_EQ(row.size(), 2u);
            // A message from ledger has no bar and arrives as one field. It has failed the test by
            // now and must not be read as a balance.
            if (row.size() != 2) continue;
            balances[codes.at(row[0].substr(row[0].rfind(':') + 1))] = row[1];
        }
        return balances;
    }

    // One collapsed total, "0" when ledger prints none.
    static Decimal ledger_total(const std::string& arguments) {
        const auto rows = ledger_rows(journal, "bal -n --format '%(quantity(scrub(display_total)))\\n' " + arguments);
        // Text that does not parse becomes 999999999 instead of zero, so that an error message is
        // not mistaken for an empty total.
        return rows.empty() ? Decimal() : Decimal::parse(rows.back()[0]).value_or(Decimal(999999999));
    }

    static json report(const std::string& query) { return book->get_ok("/reports/" + query); }

    // Compares in both directions: every row of the report against ledger, then every account
    // ledger knows against the rows. Without the second pass an account missing from the report
    // would go unnoticed.
    static void expect_trial_balance(const std::string& query, const std::string& ledger_arguments) {
        const json rows = report(query)["rows"];
        ASSERT_TRUE(rows.is_array()) << query;
        const auto expected = ledger_balances(ledger_arguments);
        Decimal debit, credit;
        std::set<std::string> listed;
        for (const auto& row : rows) {
            // Compared with the sums gathered so far, so this row has to come after all account
            // rows.
            if (row["code"] == "TOTAL") {
                EXPECT_EQ(row["debit_balance"], debit.to_fixed(kScale)) << query;
                EXPECT_EQ(row["credit_balance"], credit.to_fixed(kScale)) << query;
                continue;
            }
            const std::string code = row["code"];
            listed.insert(code);
            const std::string ledger = expected.count(code) ? expected.at(code) : "0";
            EXPECT_EQ(row["net"], rounded(ledger)) << query << " account " << code;
            // The totals add exact amounts and are rounded once at the end; adding rounded rows
            // could differ in the last place.
            const Decimal exact = *Decimal::parse(ledger);
            (exact.is_negative() ? credit : debit) += exact.abs();
        }
        for (const auto& [code, amount] : expected) EXPECT_TRUE(listed.count(code)) << query << " misses " << code;
    }

    static inline ApiBook* book = nullptr;
    static inline std::vector<std::string> ids, projects;
    static inline std::map<std::string, std::string> codes;
    static inline std::string project, journal;
    static inline std::vector<json> entries;
};

TEST_F(LedgerOracle, TrialBalancesAgreeWithLedger) {
    // Ledger's -e excludes its date while as_of includes it, so the day after is passed. The
    // year-end case needs no bound, since no entry is dated later than December 31.
    expect_trial_balance("trial-balance?as_of=2024-09-30", "-e 2024-10-01");
    expect_trial_balance("trial-balance?as_of=2024-12-31", "");
    expect_trial_balance("trial-balance?as_of=2024-06-30&dimension_value_id=" + projects[1],
                         "-e 2024-07-01 '%Project=" + projects[1] + "'");
}

TEST_F(LedgerOracle, BalanceSheetTotalsAgreeWithLedger) {
    std::map<std::string, std::string> totals;
    const json sheet = report("balance-sheet?as_of=2024-09-30");
    // Rows without a line key are passed over. A total missing from the report reads as an empty
    // string below and fails its comparison.
    for (const auto& row : sheet["rows"])
        if (row.contains("line")) totals[row["line"].get<std::string>()] = row["amount"].get<std::string>();
    auto type_total = [](const char* type) { return ledger_total("-e 2024-10-01 ^" + std::string(type)); };
    // Ledger shows credits as negative, hence the minus: revenue of -500 and expense of 300 leave
    // 200 retained.
    const Decimal retained = -(type_total("revenue") + type_total("expense"));
    EXPECT_EQ(totals["assets_total"], type_total("asset").to_fixed(kScale));
    EXPECT_EQ(totals["liabilities_total"], (-type_total("liability")).to_fixed(kScale));
    EXPECT_EQ(totals["retained_earnings"], retained.to_fixed(kScale));
    // The equity accounts are negative in ledger too: with 200 retained and -1000 on them, the
    // total is 1200.
    EXPECT_EQ(totals["equity_total"], (retained - type_total("equity")).to_fixed(kScale));
}

TEST_F(LedgerOracle, IncomeStatementAgreesWithLedgerInBothPeriods) {
    const json rows = report("income-statement?date_from=2024-04-01&date_to=2024-06-30")["rows"];
    const auto current = ledger_balances("-b 2024-04-01 -e 2024-07-01 ^revenue ^expense");
    // The request names no earlier period; the quarter before is expected. January to March 2024
    // has 91 days, as has April to June.
    const auto previous = ledger_balances("-b 2024-01-01 -e 2024-04-01 ^revenue ^expense");
    int accounts = 0;
    for (const auto& row : rows) {
        if (row["row_kind"] == "account") {
            ++accounts;
            const std::string code = row["account_code"];
            const bool revenue = code[0] == '4';
            // Revenue is negated to show as positive income, expense is taken as it is. An account
            // that ledger did not print counts as zero.
            auto expected = [&](const std::map<std::string, std::string>& balances) {
                const Decimal amount = Decimal::parse(balances.count(code) ? balances.at(code) : "0").value();
                return (revenue ? -amount : amount).to_fixed(kScale);
            };
            EXPECT_EQ(row["current"], expected(current)) << code;
            EXPECT_EQ(row["previous"], expected(previous)) << code;
        }
        if (row["line"] == "net_income") {
            EXPECT_EQ(row["current"], (-ledger_total("-b 2024-04-01 -e 2024-07-01 ^revenue ^expense")).to_fixed(kScale));
            EXPECT_EQ(row["previous"], (-ledger_total("-b 2024-01-01 -e 2024-04-01 ^revenue ^expense")).to_fixed(kScale));
        }
    }
    // Shows that the loop really met the two revenue and three expense accounts; a report without
    // account rows would pass it untested.
    EXPECT_EQ(accounts, 5);
}

TEST_F(LedgerOracle, EquityAndCashAgreeWithLedger) {
    std::map<std::string, std::string> equity;
    const json rollforward = report("equity-rollforward?date_from=2024-04-01&date_to=2024-06-30");
    for (const auto& row : rollforward["rows"])
        equity[row["line"].get<std::string>()] = row["amount"].get<std::string>();
    // The day of -e is excluded, so this is the state before April 1, and the next one includes
    // June 30.
    const Decimal opening = -ledger_total("-e 2024-04-01 ^equity");
    const Decimal closing = -ledger_total("-e 2024-07-01 ^equity");
    const Decimal earnings = -ledger_total("-b 2024-04-01 -e 2024-07-01 ^revenue ^expense");
    EXPECT_EQ(equity["opening_equity"], opening.to_fixed(kScale));
    EXPECT_EQ(equity["owner_movements"], (closing - opening).to_fixed(kScale));
    EXPECT_EQ(equity["current_earnings"], earnings.to_fixed(kScale));
    // Owner equity plus the earnings of this period: with 1000 at the start, 1200 at the end and
    // earnings of 50, owner movements are 200 and closing equity is 1250.
    EXPECT_EQ(equity["closing_equity"], (closing + earnings).to_fixed(kScale));

    std::map<std::string, std::string> cash;
    const json flow = report("cash-flow?date_from=2024-04-01&date_to=2024-06-30");
    for (const auto& row : flow["rows"])
        if (row.contains("amount")) cash[row["line"].get<std::string>()] = row["amount"].get<std::string>();
    // The prefix takes in both Cash and Bank, as the journal puts both under asset:cash.
    EXPECT_EQ(cash["opening_cash"], ledger_total("-e 2024-04-01 ^asset:cash").to_fixed(kScale));
    EXPECT_EQ(cash["closing_cash"], ledger_total("-e 2024-07-01 ^asset:cash").to_fixed(kScale));
    EXPECT_EQ(cash["net_income"], earnings.to_fixed(kScale));
}

TEST_F(LedgerOracle, GeneralLedgerRowsAgreeWithLedgerRegister) {
    // A multiset, because one entry may post the same amount to the same account twice. The order
    // of rows is not compared.
    std::multiset<std::string> expected, actual;
    for (const auto& row : ledger_rows(journal, "reg -b 2024-03-01 -e 2024-04-01 --format "
                                                "'%(payee)|%(account)|%(quantity(scrub(amount)))\\n'")) {
        ASSERT_EQ(row.size(), 3u);
        expected.insert(row[0] + " " + codes.at(row[1].substr(row[1].rfind(':') + 1)) + " " + rounded(row[2]));
    }
    std::string cursor;
    // The limit keeps a cursor that never ends from hanging the test. The check for more than 100
    // rows below makes sure that pages of 97 are really turned.
    for (int page = 0; page < 100; ++page) {
        const json body = report("general-ledger?date_from=2024-03-01&date_to=2024-03-31&limit=97" +
                                 (cursor.empty() ? "" : "&cursor=" + cursor));
        for (const auto& row : body["items"]) {
            const Decimal amount = *Decimal::parse(row["debit_functional"].get<std::string>()) -
                                   *Decimal::parse(row["credit_functional"].get<std::string>());
            actual.insert(row["entry_id"].get<std::string>() + " " + row["account_code"].get<std::string>() + " " +
                          amount.to_fixed(kScale));
        }
        if (!body["page"]["has_more"].get<bool>()) break;
        cursor = body["page"]["next_cursor"];
    }
    EXPECT_GT(expected.size(), 100u);
    EXPECT_EQ(actual, expected);
}

}  // namespace ledger_oracle_test
