// The kept cash movements per book and day: after every kind of change to lines, entries and
// the accounts that classify them, they equal the statement's own entry-by-entry working of
// the lines, the check query finds nothing, a sum beyond 64 bits makes them inexact instead
// of wrong, and a file without them gets them from its lines. The same random changes keep
// the ledger's kept day line counts and the kept totals per dimension link honest: the
// latter equal the line reader's filtered counts, cash, income and movements wherever they
// answer, and answer wherever no line of the dates has a text SQL cannot read surely.
#include "state/cash_flow_totals.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "decimal/money.h"
#include "routes/native_v1/chart_of_accounts/account_records.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/financial_reports/income_rules.h"
#include "routes/native_v1/financial_reports/ledger_reader.h"
#include "routes/native_v1/financial_reports/report_builders.h"
#include "routes/native_v1/financial_reports/report_dates.h"
#include "routes/native_v1/journal/journal_fixture.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/expect_validation.h"
#include "state/account_day_balances.h"
#include "state/derived_trust.h"
#include "state/derived_table_check.h"
#include "state/dimension_day_totals.h"
#include "state/ledger_day_counts.h"
#include "state/link_set_day_totals.h"

namespace corvane {
namespace cash_flow_totals_test {

// Both days belong to the range. They are ISO texts, so comparing them as text in SQL orders them
// as dates.
struct Range {
    const char* from;
    const char* to;
};

// Random entries post from 2024-04-10 to 2024-12-19, so these ranges take in all of them, a part,
// a single day, none (the one ending in January 2024), and a tail that runs on past the last
// entry.
constexpr Range kRanges[] = {
    {"2024-01-01", "2024-12-31"}, {"2024-04-01", "2024-06-30"}, {"2024-05-15", "2024-05-15"},
    {"2023-01-01", "2024-01-31"}, {"2024-07-01", "2025-12-31"},
};

// One "in/out" pair per activity in the order financing, investing, operating, in whole units of
// the book's scale. At scale 2, "96078/0 0/0 1922/0 " is 960.78 into financing and 19.22 into
// operating. The trailing blank is part of the text and stands in the expected strings too.
// std::to_string has no overload for 128-bit integers, hence the casts.
std::string text(const CashFlowTotals& totals) {
    std::string out;
    for (int a = 0; a < 3; ++a)
        out += std::to_string(static_cast<long long>(totals.inflows[a])) + "/" +
               std::to_string(static_cast<long long>(totals.outflows[a])) + " ";
    return out;
}

// Texts SQL reads surely (the service's own form and its kin), then texts it must leave to
// the line reader.
const std::vector<std::optional<std::string>> kSureTexts = {
    R"({"dimensions":[{"dimension_id":"d1","dimension_value_id":"v1","dimension_value_code":"V1"}]})",
    R"({"dimensions":[{"dimension_id":"d1","dimension_value_id":"v2"},{"dimension_id":"d2","dimension_value_id":"v1"}],"refs":{"n":1.5}})",
    R"([{"dimension_id":"d1","dimension_value_id":"v3"}])",
    R"([{"dimension_id":"d2","dimension_value_id":"v3"}])",
    R"({"refs":{"note":"x"}})",
    R"({"dimensions":{"dimension_id":"d1","dimension_value_id":"v1"}})",
    "",
    std::nullopt,
};
// Each text departs from the service's own form in some way: a space after a colon, an escape, one
// dimension linked twice, a repeated key, a value id that is a number or absent, a letter outside
// ASCII, a number beyond a double, a lost closing brace, leading blanks, an array item that is no
// object. Several are valid JSON from which the line reader may still draw links, so a line
// holding one has to make the kept totals decline, not count as a line without links.
const std::vector<std::optional<std::string>> kUnsureTexts = {
    R"({"dimensions": [{"dimension_id":"d1","dimension_value_id":"v1"}]})",
    R"({"dimensions":[{"dimension_id":"d\u0031","dimension_value_id":"v2"}]})",
    R"([{"dimension_id":"d1","dimension_value_id":"v1"},{"dimension_id":"d1","dimension_value_id":"v2"}])",
    R"([{"dimension_id":"d1","dimension_id":"d2","dimension_value_id":"v1"}])",
    R"({"dimensions":[{"dimension_id":"d1","dimension_value_id":"v1"}],"dimensions":[]})",
    R"([{"dimension_id":"d1","dimension_value_id":5}])",
    R"([{"dimension_id":"d1"}])",
    R"([{"dimension_id":"d2","dimension_value_id":"v2","dimension_value_name":"Zürich"}])",
    R"({"dimensions":[{"dimension_id":"d1","dimension_value_id":"v3"}],"refs":{"x":1e400}})",
    R"({"dimensions":[{"dimension_id":"d1","dimension_value_id":"v3"}])",
    R"(  [{"dimension_id":"d1","dimension_value_id":"v3"}])",
    R"([7,{"dimension_id":"d2","dimension_value_id":"v1"}])",
};

// An opening balance takes in everything up to the day before the range: for 2024-04-01 that is
// 2024-03-31.
std::string opening_day(const char* from) { return format_date(previous_day(parse_date(from))); }

// The posted and reversed lines of the book in the range that pass the filters, by the
// line reader's own test.
std::uint64_t matching_lines(db::Connection& conn, std::string_view book, const Range& range,
                             const std::vector<ReportDimensionFilterSpec>& filters) {
    // SQL tests just the book, the status and the dates here. The dimension text goes to C++
    // unread, so this count does not lean on SQL's reading of the text, which is the very thing it
    // is compared with.
    auto lines = conn.prepare(R"(
        SELECT l.dimension_json FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id
        WHERE e.book_id = ?1 AND e.status IN ('posted', 'reversed') AND e.posting_date >= ?2 AND e.posting_date <= ?3)");
    lines.bind_all(book, range.from, range.to);
    std::uint64_t count = 0;
    while (lines.step())
        if (matches_dimension_filters(lines.column_optional_text(0), filters)) ++count;
    return count;
}

// The cast holds up to about 9.2 trillion currency units, since 2^63 millionths is the limit; the
// amounts compared here stay far below that.
std::string micros_text(__int128 micros) { return std::to_string(static_cast<long long>(micros)); }

// Brings a decimal to whole millionths so that it can be compared with a kept integer as text.
// 12.5 has mantissa 125 and scale 1, so the loop multiplies by ten five times and gives 12500000.
// The sign is put back last because the mantissa is handled as a magnitude.
std::string decimal_micros_text(const Decimal& amount) {
    const Decimal six = amount.round_dp(6);
    __int128 magnitude = static_cast<__int128>(six.mantissa());
    for (std::uint32_t s = six.scale(); s < 6; ++s) magnitude *= 10;
    return micros_text(six.is_negative() ? -magnitude : magnitude);
}

// The kept totals per dimension link of book b1 against the line reader, where they answer;
// how many of their answers were compared.
int expect_dimension_totals_in_step(db::Connection& conn) {
    // Callers check this count, because the loops below skip whatever the kept totals decline to
    // answer: without it, totals that always declined would pass with nothing compared.
    int compared = 0;
    for (const Range& range : kRanges) {
        for (const char* dimension : {"d1", "d2"}) {
            SCOPED_TRACE(std::string(dimension) + " " + range.from + ".." + range.to);
            // The empty optional stands for any value of the dimension; the other three ask for
            // one value.
            for (const std::optional<std::string>& value :
                 {std::optional<std::string>(), std::optional<std::string>("v1"), std::optional<std::string>("v2"),
                  std::optional<std::string>("v3")}) {
                // No answer means that the range holds a line whose text SQL could not read, which
                // is allowed. An answer that is given has to be right.
                const auto kept = kept_dimension_line_count(conn, "b1", dimension, value, range.from, range.to);
                if (!kept) continue;
                ++compared;
                EXPECT_EQ(*kept, matching_lines(conn, "b1", range, {{dimension, value, false}})) << value.value_or("*");
            }
            // One call brings the figures of all values of the dimension. The opening day goes in
            // beside the range because opening cash is summed from before the range while counts
            // and movements are summed within it.
            const auto figures = kept_keyed_day_figures(conn, "dimension_day_totals", "b1", dimension,
                                                        opening_day(range.from), range.from, range.to, 2);
            if (!figures) continue;
            ++compared;
            // linked_lines counts lines that carry some link of the dimension, whatever its value,
            // so it is compared with the filter that names no value.
            EXPECT_EQ(figures->linked_lines, matching_lines(conn, "b1", range, {{dimension, std::nullopt, false}}));
            for (const char* value : {"v1", "v2", "v3"}) {
                SCOPED_TRACE(value);
                const ReportFilters filters{{dimension, value, false}};
                const auto found = figures->values.find(value);
                // A value without rows in these dates has no entry in the map. It is compared as
                // all zeros, so a value the kept rows lost altogether still shows up against its
                // lines.
                const DimensionValueFigures kept = found == figures->values.end() ? DimensionValueFigures{} : found->second;
                EXPECT_EQ(kept.line_count, matching_lines(conn, "b1", range, filters));
                EXPECT_EQ(text(kept.totals), text(cash_flow_totals_from_lines(conn, "b1", range.from, range.to, filters, 2)));
                // Cash as the ledger sees it at the end of a day: the filtered balances of
                // accounts that are both assets and of a cash category. An account whose type or
                // category changes therefore enters or leaves this sum for past days as well.
                auto cash_of = [&](const LedgerBounds& bounds) {
                    Decimal cash;
                    for (const auto& [code, account] : sum_account_balances(conn, "b1", bounds, filters))
                        if (account.account_type == "asset" && is_cash_account(account.report_category))
                            cash += account.balance;
                    return decimal_micros_text(cash);
                };
                EXPECT_EQ(micros_text(kept.opening_cash_micros), cash_of(LedgerBounds::up_to(opening_day(range.from))));
                EXPECT_EQ(micros_text(kept.closing_cash_micros), cash_of(LedgerBounds::up_to(range.to)));
                // The kept income has the opposite sign of net income, hence the minus before the
                // comparison.
                EXPECT_EQ(micros_text(-kept.income_micros),
                          decimal_micros_text(income_components_from_balances(
                                                  sum_account_balances(conn, "b1", LedgerBounds::range(range.from, range.to), filters))
                                                  .net_income));
            }
        }
    }
    return compared;
}

// The statements of filters that take in lines of several link sets (and of a split entry),
// refusals included, from the kept link set totals against the lines', wherever the kept
// totals answer; how many of their answers were compared.
int expect_link_set_statements_in_step(db::Connection& conn) {
    // The first set filters nothing and the last three name both dimensions. Such statements
    // cannot be read off the row of a single dimension value; they have to be put together from
    // whole link sets.
    const std::vector<ReportFilters> filter_sets = {
        {},
        {{"d1", "v1", false}},
        {{"d1", std::nullopt, false}},
        {{"d1", std::nullopt, true}},
        {{"d1", "v2", false}, {"d2", "v1", false}},
        {{"d1", std::nullopt, true}, {"d2", std::nullopt, true}},
        {{"d2", "v3", false}, {"d1", std::nullopt, true}},
    };
    int compared = 0;
    for (const Range& range : kRanges) {
        // Where the link set figures decline a range there is no kept answer to hold against the
        // lines, so the range is left out of the count as well.
        if (!kept_link_set_figures(conn, "b1", opening_day(range.from), range.from, range.to, true, 2)) continue;
        for (const ReportFilters& filters : filter_sets) {
            // `filters` has to stay a reference: its address less the start of the vector is the
            // index shown in the trace, and a copy would have an address outside the vector.
            SCOPED_TRACE(std::string(range.from) + ".." + range.to + " " + std::to_string(&filters - filter_sets.data()));
            nlohmann::json kept, lines;
            // A statement may be refused. outcome_of turns that into text, with "ok" for a
            // statement that came through, so that a refusal from the kept totals must match the
            // refusal from the lines instead of ending the test.
            const std::string kept_outcome = testing_support::outcome_of([&] {
                kept = cash_flow_report(conn, "b1", range.from, range.to, ReportBasis::accrual, ReportBasis::accrual,
                                        filters);
            });
            // The same statement by way of the lines. The call takes a list of filter sets, here a
            // list of one, and front() is the report of that one.
            const std::string lines_outcome = testing_support::outcome_of([&] {
                lines = cash_flow_reports_of_sets(conn, "b1", range.from, range.to, ReportBasis::accrual,
                                                  ReportBasis::accrual, {filters})
                            .front();
            });
            EXPECT_EQ(kept_outcome, lines_outcome);
            if (kept_outcome == "ok" && lines_outcome == "ok") {
                // The time of making differs between two reports made one after the other, and it
                // says nothing about the figures.
                kept.erase("generated_at");
                lines.erase("generated_at");
                EXPECT_EQ(kept, lines);
            }
            // Refusals count too: two equal refusals are an answer compared.
            ++compared;
        }
    }
    return compared;
}

// The kept totals against the lines, for every range and both books (b1 kept at `scale`, b2
// without a policy at cents), and the check query.
void expect_in_step(db::Connection& conn, std::uint32_t scale = 2) {
    for (const char* book : {"b1", "b2"})
        for (const Range& range : kRanges) {
            SCOPED_TRACE(std::string(book) + " " + range.from + ".." + range.to);
            const std::uint32_t at = std::string_view(book) == "b1" ? scale : 2;
            const auto kept = kept_cash_flow_totals(conn, book, range.from, range.to, at);
            // Totals without a dimension filter must answer for every range here, whatever the
            // dimension texts are. A failed ASSERT leaves just this helper, not the test that
            // called it, so callers that loop look at HasFailure() themselves.
            ASSERT_TRUE(kept.has_value());
            EXPECT_EQ(text(*kept), text(cash_flow_totals_from_lines(conn, book, range.from, range.to, {}, at)));
        }
    // The check queries yield rows where a kept row and its working-out disagree. One step is
    // therefore enough to tell, and the first row is the one reported.
    auto counts = conn.prepare(ledger_day_counts_check_sql());
    if (counts.step()) ADD_FAILURE() << "kept line count out of step: " << counts.column_text(1);
    for (const std::string& check_sql : {dimension_day_totals_check_sql(), link_set_day_totals_check_sql()}) {
        auto dimensions = conn.prepare(check_sql);
        if (dimensions.step())
            ADD_FAILURE() << "kept dimension row out of step: " << dimensions.column_text(0) << " "
                          << dimensions.column_text(1);
    }
    auto check = conn.prepare(cash_flow_totals_check_sql());
    if (check.step()) {
        ADD_FAILURE() << "kept row out of step: " << check.column_text(0) << " " << check.column_text(1);
        // Details for a failure: the entry's kept parts and then its lines. The second column of
        // the check is tried as an entry id; when it holds something else, neither query finds a
        // row and nothing is added. quote() makes NULL and the storage type visible.
        auto dump = conn.prepare("SELECT quote(cash_micros), quote(weight_financing), quote(weight_investing), quote(weight_operating) FROM entry_cash_flow_parts WHERE entry_id = ?1");
        dump.bind(1, check.column_text(1));
        if (dump.step()) ADD_FAILURE() << dump.column_text(0) << " " << dump.column_text(1) << " " << dump.column_text(2) << " " << dump.column_text(3);
        auto lines = conn.prepare("SELECT l.account_id, l.debit_functional, l.credit_functional, e.status FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id WHERE l.entry_id = ?1");
        lines.bind(1, check.column_text(1));
        while (lines.step()) ADD_FAILURE() << lines.column_text(0) << " " << lines.column_text(1) << " " << lines.column_text(2) << " " << lines.column_text(3);
    }
}

// Accounts whose classification hangs on their texts, beside the fixture's cash, bank,
// loan, equity, sales and rent.
void add_classified_accounts(db::Connection& conn) {
    // Every guard is off: the kept totals must follow whatever a client writes.
    conn.exec(R"(
        PRAGMA ignore_check_constraints = ON;
        PRAGMA foreign_keys = OFF;
        DROP TRIGGER trg_journal_entries_require_post_approval;
        DROP TRIGGER trg_journal_entries_require_reverse_approval;
        DROP TRIGGER trg_journal_entries_require_balance_on_post;
        DROP TRIGGER trg_journal_entries_block_delete_finalized;
        DROP TRIGGER trg_journal_entries_block_update_finalized;
        DROP TRIGGER trg_journal_lines_block_update_finalized;
        DROP TRIGGER trg_journal_lines_block_delete_finalized;
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at, updated_at)
        VALUES ('equip', 'b1', '1500', 'Office Equipment', 'asset', 'debit', 'current_asset', 'active', 't', 't'),
               ('recv', 'b1', '1200', 'Receivables', 'asset', 'debit', 'current_asset', 'active', 't', 't'),
               ('till', 'b1', '1020', 'Till', 'asset', 'debit', ' BANK ', 'active', 't', 't'),
               ('payables', 'b1', '2000', 'Trade payables', 'liability', 'credit', 'payables', 'active', 't', 't'),
               ('notes', 'b1', '2100', 'Short notes', 'liability', 'credit', 'Note Payable', 'active', 't', 't'),
               ('b2-rent', 'b2', '5000', 'Rent', 'expense', 'debit', 'expense', 'active', 't', 't');)");
}

// Drawn by index, so length and order are part of what the fixed seed produces: adding or moving a
// name gives every test a different book.
const std::vector<std::string> kAccounts = {"cash", "bank", "till", "equip", "recv", "payables", "notes",
                                            "loan", "equity", "sales", "rent", "old"};
const std::vector<std::string> kSourceTypes = {"manual", "invoice", "fixed_asset", "fixed_asset_disposal",
                                               "loan_drawdown", "fixed_asset_depreciation"};
// "posted" stands twice, so half of the draws are posted and a quarter each reversed or draft.
const std::vector<std::string> kStatuses = {"posted", "posted", "reversed", "draft"};

// Writes random entries and changes through a connection it does not own and which must outlive
// it. The seed is fixed: two instances driven by the same calls in the same order draw the same
// values, which the comparison of entries written by lines and in groups rests on. Its entries
// need not balance and its changes touch finalized rows, so add_classified_accounts has to drop
// the guards first. entry() and change() need at least one entry written before them.
class RandomBook {
public:
    explicit RandomBook(db::Connection& conn) : conn_(conn) {}

    // Chosen around the rounding of cents: 0.004999 lies just under half a cent and 0.005 right on
    // it. The case with a random fraction adds 100000 so that it has exactly six digits, for
    // example 437 and 150000 giving "437.250000". No amount goes below a millionth, so all can be
    // summed exactly as millionths.
    std::string amount() {
        switch (pick(6)) {
            case 0: return "0";
            case 1: return "0.004999";
            case 2: return "0.005";
            case 3: return std::to_string(pick(100000)) + "." + std::to_string(100000 + pick(900000));
            case 4: return std::to_string(pick(1000)) + ".5";
            default: return std::to_string(1 + pick(500));
        }
    }
    std::string date() {
        // pick(9) gives 0 to 8, hence April to December. The day is a 1 followed by one digit, 10
        // to 19, so it needs no padding.
        const int month = 4 + pick(9);  // clear of the fixture's closed March
        return "2024-" + std::string(month < 10 ? "0" : "") + std::to_string(month) + "-1" + std::to_string(pick(10));
    }
    std::string account() { return kAccounts[pick(kAccounts.size())]; }

    void add_line(const std::string& entry, const std::string& account) {
        // A line has its amount on one side and "0" on the other. Nothing makes the sides of the
        // whole entry agree.
        const bool debit = pick(2) == 0;
        const std::string value = amount();
        const std::optional<std::string> text = kSureTexts[pick(kSureTexts.size())];
        auto insert = conn_.prepare(R"(
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source,
                credit_source, debit_functional, credit_functional, dimension_json)
            VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, ?7))");
        // The number runs through the whole book instead of starting again in each entry. change()
        // moves lines between entries, and a moved line then cannot meet another line of this
        // writer with the same number.
        const int line_no = ++lines_;
        insert.bind_all(entry + "-" + std::to_string(line_no), entry, line_no, account, debit ? value : "0",
                        debit ? "0" : value, text);
        insert.run();
    }

    // A line's text set to any text, sure or not; or every text SQL cannot read made sure.
    void retag_line(const std::string& entry) {
        // The first line by id is taken. For an entry that has no lines the subquery is NULL,
        // which equals no id, and nothing changes.
        auto update = conn_.prepare(
            "UPDATE journal_lines SET dimension_json = ?2 WHERE id = (SELECT id FROM journal_lines WHERE entry_id = ?1 "
            "ORDER BY id LIMIT 1)");
        // One draw over both lists laid end to end. With 8 sure and 12 unsure texts, n = 3 takes
        // the fourth sure text and n = 10 the third unsure one.
        const std::size_t n = pick(kSureTexts.size() + kUnsureTexts.size());
        update.bind_all(entry, n < kSureTexts.size() ? kSureTexts[n] : kUnsureTexts[n - kSureTexts.size()]);
        update.run();
    }
    void make_texts_sure() {
        // Lines are found by their exact text, so all lines that share an unsure text get the same
        // replacement. This change lets ranges be answered again; without it retag_line would
        // little by little silence the kept dimension totals and later rounds would compare hardly
        // anything.
        for (const auto& unsure : kUnsureTexts) {
            auto update = conn_.prepare("UPDATE journal_lines SET dimension_json = ?2 WHERE dimension_json = ?1");
            update.bind_all(unsure, kSureTexts[pick(kSureTexts.size())]);
            update.run();
        }
    }

    // The entry row of `id`, of any status, day and source type.
    void insert_entry_row(const std::string& id, const std::string& book) {
        auto insert = conn_.prepare(R"(
            INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                description, created_at, updated_at)
            VALUES (?1, ?2, ?3, '2024-01-01', ?4, 'r', ?5, 'd', 't', 't'))");
        // The order in which these arguments draw from the generator is left to the compiler.
        // Another compiler may therefore write another book, while runs of one build agree.
        insert.bind_all(id, book, kStatuses[pick(kStatuses.size())], date(), kSourceTypes[pick(kSourceTypes.size())]);
        insert.run();
    }

    void add_entry(const std::string& book) {
        // entries_ only grows, even when a change deletes an entry, so the size is a fresh id
        // every time.
        const std::string id = "e" + std::to_string(entries_.size());
        // The entry row goes in before its lines here, so the triggers on lines have to build the
        // kept rows up one line at a time. add_entry_lines_first takes the opposite order.
        insert_entry_row(id, book);
        const int lines = 1 + pick(5);
        // Lines of b2 go on one of two accounts outside kAccounts, chosen evenly.
        for (int n = 0; n < lines; ++n) add_line(id, book == "b1" ? account() : pick(2) ? "other-cash" : "b2-rent");
        entries_.push_back(id);
    }

    // An entry of 60 lines on three accounts and three texts, its lines written first; with
    // `grouped`, summed for the entry row's triggers as a large entry's writer sums them.
    void add_entry_lines_first(const std::string& book, bool grouped) {
        const std::string id = "e" + std::to_string(entries_.size());
        // Three accounts and three texts make at most nine pairs for the 60 lines, so there is
        // much to group. Draws may repeat, which makes the pairs fewer.
        const std::string accounts[] = {account(), account(), account()};
        const std::optional<std::string> texts[] = {kSureTexts[pick(kSureTexts.size())],
                                                    kSureTexts[pick(kSureTexts.size())],
                                                    kSureTexts[pick(kSureTexts.size())]};
        auto insert = conn_.prepare(R"(
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source,
                credit_source, debit_functional, credit_functional, dimension_json)
            VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, ?7))");
        EntryLineGroups groups;
        for (int n = 0; n < 60; ++n) {
            const std::string& on = accounts[pick(3)];
            const std::optional<std::string>& text = texts[pick(3)];
            const bool debit = pick(2) == 0;
            const std::string value = amount();
            const std::string debit_side = debit ? value : "0", credit_side = debit ? "0" : value;
            const int line_no = ++lines_;
            insert.bind_all(id + "-" + std::to_string(line_no), id, line_no, on, debit_side, credit_side, text);
            insert.run();
            insert.reset();
            // The groups are summed in both modes, so that `grouped` decides nothing but whether
            // they are written.
            EXPECT_TRUE(groups.add(on, text, debit_side, credit_side));
        }
        // A failure returns here, before the entry row is written and the id is recorded.
        ASSERT_TRUE(groups.worth_writing());
        // The order matters: the triggers on the entry row look for the groups, so they must be
        // written before insert_entry_row and be let go after it. Without them the triggers work
        // from the 60 lines already in the table.
        if (grouped) groups.write(conn_, id);
        insert_entry_row(id, book);
        if (grouped) groups.forget();
        entries_.push_back(id);
    }

    // The id may belong to an entry deleted by an earlier change. Updates and deletes then match
    // nothing, while a line may still be added to it or moved onto it, which works because foreign
    // keys are off. Lines without an entry are thus among the states the kept totals have to
    // stand.
    std::string entry() { return entries_[pick(entries_.size())]; }

    // One change of any kind the journal or another client may make.
    std::string change() {
        // Drawn before the switch, so every kind of change uses up this draw, even those that pick
        // an entry of their own.
        const std::string e = "'" + entry() + "'";
        // Case 11 has no label of its own and goes to the default, which changes an account's
        // type. The thirteen kinds below are thus drawn with nearly equal odds, one in fourteen
        // each, with the default taking both 11 and no other number.
        switch (pick(14)) {
            case 0: return "UPDATE journal_lines SET debit_functional = '" + amount() + "', credit_functional = '0' "
                           "WHERE id = (SELECT id FROM journal_lines WHERE entry_id = " + e + " LIMIT 1)";
            case 1: return "UPDATE journal_lines SET account_id = '" + account() + "' "
                           "WHERE id = (SELECT id FROM journal_lines WHERE entry_id = " + e + " ORDER BY id DESC LIMIT 1)";
            case 2: return "DELETE FROM journal_lines WHERE id = (SELECT id FROM journal_lines WHERE entry_id = " + e +
                           " LIMIT 1)";
            // This case, like 12 and 13, does its work through a prepared statement and returns an
            // empty text. Callers execute a returned text only when it is not empty.
            case 3: add_line(entry(), account()); return "";
            // Moving between draft and the two finalized statuses takes all lines of the entry
            // into or out of the totals without touching one of them.
            case 4: return "UPDATE journal_entries SET status = '" + kStatuses[pick(kStatuses.size())] + "' WHERE id = " + e;
            // The old day has to lose the entry's figures and the new day to gain them, in every
            // kept table that goes by day.
            case 5: return "UPDATE journal_entries SET posting_date = '" + date() + "' WHERE id = " + e;
            case 6: return "UPDATE journal_entries SET source_type = '" + kSourceTypes[pick(kSourceTypes.size())] +
                           "' WHERE id = " + e;
            // The line is drawn by SQLite's own random(), which the fixed seed does not govern, so
            // two runs may part ways after this change. Two entries are touched at once: the one
            // the line leaves and the one it joins.
            case 7: return "UPDATE journal_lines SET entry_id = " + e +
                           " WHERE id = (SELECT id FROM journal_lines ORDER BY random() LIMIT 1)";
            // The lines go first, so their delete triggers run while the entry row, with its book,
            // day and status, is still there to be read.
            case 8: return "DELETE FROM journal_lines WHERE entry_id = " + e + "; DELETE FROM journal_entries WHERE id = " + e;
            // A rename writes neither lines nor entries, yet it can move all past entries on the
            // account to another activity. The kept rows must follow it through the update of the
            // account; the same goes for the category and type changes below.
            case 9: {
                const char* renames[] = {"Bank loan", "Trade payables", "Vehicles", "Equity draw", "Petty"};
                return "UPDATE accounts SET name = '" + std::string(renames[pick(5)]) + "' WHERE id = '" + account() + "'";
            }
            case 12: retag_line(entry()); return "";
            case 13: make_texts_sure(); return "";
            case 10: {
                const char* categories[] = {"cash", "current_asset", "fixed_asset", "Bank", "financing", "payables"};
                return "UPDATE accounts SET report_category = '" + std::string(categories[pick(6)]) + "' WHERE id = '" +
                       account() + "'";
            }
            // An account that stops being an asset stops being cash, so entries on it may turn
            // from cash movements into none, and transfers between cash accounts into movements.
            default: {
                const char* types[] = {"asset", "liability", "equity", "revenue", "expense"};
                return "UPDATE accounts SET type = '" + std::string(types[pick(5)]) + "' WHERE id = '" + account() + "'";
            }
        }
    }

private:
    // n must not be zero. The remainder favours small numbers very slightly, which does not matter
    // for picking test data.
    int pick(std::size_t n) { return static_cast<int>(random_() % n); }

    db::Connection& conn_;
    std::mt19937 random_{20240601};
    std::vector<std::string> entries_;
    int lines_ = 0;
};

// The classified accounts and `entries` random entries of book b1.
void seed_random_book(db::Connection& conn, int entries) {
    // The RandomBook lives only as long as this call and names its entries e0, e1 and so on.
    // Another one on the same connection would begin at e0 again and collide with these ids.
    add_classified_accounts(conn);
    RandomBook random(conn);
    for (int i = 0; i < entries; ++i) random.add_entry("b1");
}

TEST(CashFlowTotals, FollowEveryChangeOfLinesEntriesAndAccounts) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    add_classified_accounts(conn);
    RandomBook random(conn);
    // Every tenth entry goes to b2, 15 of the 150, so that figures leaking from one book to the
    // other would be seen.
    for (int i = 0; i < 150; ++i) random.add_entry(i % 10 == 0 ? "b2" : "b1");
    // Compared once before any change, so a failure here points to the plain inserts and not to an
    // update or delete.
    expect_in_step(conn);
    int compared = expect_dimension_totals_in_step(conn);
    int link_sets = expect_link_set_statements_in_step(conn);
    for (int round = 0; round < 40; ++round) {
        std::string changes;
        // Five changes between comparisons, 200 in all. Several changes may thus meet on one entry
        // or account before the figures are compared. The trace lists the statements of the round;
        // a change that ran by itself leaves an empty line there.
        for (int i = 0; i < 5; ++i) {
            const std::string change = random.change();
            if (!change.empty()) conn.exec(change);
            changes += change + "\n";
        }
        SCOPED_TRACE(changes);
        expect_in_step(conn);
        compared += expect_dimension_totals_in_step(conn);
        link_sets += expect_link_set_statements_in_step(conn);
        // Kept rows once out of step stay so, and later rounds would only repeat the failure under
        // the wrong list of changes.
        if (::testing::Test::HasFailure()) return;
    }
    // Guards against a pass in which little was compared. One call can compare at most 5 ranges x
    // 2 dimensions x 5 answers = 50, and 41 calls at most 2050; the link set statements reach at
    // most 41 x 5 x 7 = 1435. Unsure texts silence a good part of them, so the floors lie well
    // below.
    EXPECT_GT(compared, 400);
    EXPECT_GT(link_sets, 200);
}

// Every kept row of the day balances and the cash-flow and link totals, as SQL quotes it.
std::vector<std::string> kept_rows(db::Connection& conn) {
    std::vector<std::string> rows;
    for (const char* table : {"account_day_balances", "entry_cash_flow_parts", "cash_flow_day_totals",
                              "entry_dimension_parts", "dimension_day_totals", "entry_link_set_parts",
                              "link_set_day_totals"}) {
        // The first four columns set the order, so two databases whose rows were written in
        // different sequences can be compared list against list. A table added here needs at least
        // four columns.
        auto read = conn.prepare(fmt::format("SELECT * FROM {} ORDER BY 1, 2, 3, 4", table));
        while (read.step()) {
            std::string row = table;
            // NULL is told apart from an empty text, and a floating-point number from an integer
            // of the same value. A sum that slipped into floating point in one of the books
            // therefore fails the comparison even where the numbers agree.
            for (int column = 0; column < read.column_count(); ++column)
                row += " " + std::string(read.column_type(column) == SQLITE_NULL ? "NULL"
                                         : read.column_type(column) == SQLITE_FLOAT ? "REAL:"
                                                                                      : "") +
                       (read.column_type(column) == SQLITE_NULL ? "" : read.column_text(column));
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// An entry whose writer summed its lines in groups keeps the rows its lines would keep one
// by one: per-line rounding of the cash-flow weights, lines on a missing account, texts
// empty, absent or in either form, drafts and reversed entries; and stays in step as its
// lines change afterwards.
TEST(CashFlowTotals, AnEntryWrittenInGroupsKeepsWhatItsLinesWould) {
    testing::JournalBook by_lines, in_groups;
    // Both start from the same seed and must go through the same calls in the same order; one
    // extra draw on either side would make every later entry differ.
    RandomBook plain(by_lines.conn()), grouped(in_groups.conn());
    for (auto [conn, random, groups] :
         {std::tuple{&by_lines.conn(), &plain, false}, std::tuple{&in_groups.conn(), &grouped, true}}) {
        add_classified_accounts(*conn);
        for (int i = 0; i < 40; ++i) {
            // Twenty entries of 60 lines alternate with twenty small ones written entry first, so
            // days gather figures from both ways of writing.
            if (i % 2 == 0)
                random->add_entry_lines_first(i % 10 == 0 ? "b2" : "b1", groups);
            else
                random->add_entry("b1");
        }
        // Group rows are needed only while their entry row goes in; one left behind would be taken
        // for a later entry of that id. The -1 makes a query without a result fail as well.
        EXPECT_EQ(conn->query_int64("SELECT count(*) FROM entry_line_groups").value_or(-1), 0);
    }
    // Row for row, which is stricter than both books agreeing with their lines.
    EXPECT_EQ(kept_rows(in_groups.conn()), kept_rows(by_lines.conn()));
    db::Connection& conn = in_groups.conn();
    // Two equal books could still be wrong in the same way, so the grouped one is also held
    // against its own lines.
    expect_in_step(conn);
    EXPECT_GT(expect_dimension_totals_in_step(conn), 0);
    EXPECT_GT(expect_link_set_statements_in_step(conn), 0);
    EXPECT_TRUE(account_day_balance_disagreements(conn).empty());
    // The groups are gone by now. These changes show that the line triggers can carry on from the
    // parts the groups produced, taking out a single line that was never written on its own.
    for (int round = 0; round < 10; ++round) {
        const std::string change = grouped.change();
        SCOPED_TRACE(change);
        if (!change.empty()) conn.exec(change);
        expect_in_step(conn);
        EXPECT_TRUE(account_day_balance_disagreements(conn).empty());
        if (::testing::Test::HasFailure()) return;
    }
}

// A side that does not read as exact millionths, or sums that could come near 64 bits, give
// the groups up: the entry is then read line by line.
TEST(CashFlowTotals, GroupsAreGivenUpForWhatTheLinesAloneReadExactly) {
    struct Case {
        const char* debit;
        const char* credit;
        bool kept;
    };
    // The refusals have different grounds: an exponent, a bare decimal point, a negative side, a
    // seventh decimal, and size. 9300000000000 is 9.3e18 in millionths, beyond the 9.22e18 of a
    // signed 64-bit integer, while 4000000000000 is 4e18 and still fits.
    const Case cases[] = {{"12.5", "0", true},        {"0", "0.000001", true},   {"1e5", "0", false},
                          {"1.", "0", false},         {"0", "-3", false},        {"0.0000001", "0", false},
                          {"9300000000000", "0", false}, {"4000000000000", "0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.debit) + " " + c.credit);
        EntryLineGroups groups;
        // Eight like lines make the groups worth writing before the case's own line comes. When
        // worth_writing() is false afterwards, that line alone is the cause.
        for (int n = 0; n < 8; ++n) ASSERT_TRUE(groups.add("cash", std::nullopt, "1.00", "0"));
        EXPECT_EQ(groups.add("cash", std::nullopt, c.debit, c.credit), c.kept);
        EXPECT_EQ(groups.worth_writing(), c.kept);
        // The refusal has to last: sums that lack one line would be written as though they were
        // the whole entry.
        if (!c.kept) {
            EXPECT_FALSE(groups.add("cash", std::nullopt, "1.00", "0")) << "given up for good";
        }
    }
    // Groups whose entry row never went in are not left behind.
    testing::JournalBook book;
    {
        // The inner block matters, because it is the end of `left` that takes its row back, and
        // the count after the block looks for that. Eight lines of one account and one text make
        // the single row counted inside.
        EntryLineGroups left;
        for (int n = 0; n < 8; ++n) ASSERT_TRUE(left.add("cash", std::nullopt, "1.00", "0"));
        left.write(book.conn(), "never-inserted");
        EXPECT_EQ(book.conn().query_int64("SELECT count(*) FROM entry_line_groups").value_or(-1), 1);
    }
    EXPECT_EQ(book.conn().query_int64("SELECT count(*) FROM entry_line_groups").value_or(-1), 0);

    EntryLineGroups few;
    for (const char* account : {"cash", "bank", "rent"}) ASSERT_TRUE(few.add(account, std::nullopt, "1", "0"));
    EXPECT_FALSE(few.worth_writing()) << "a group for every line does not pay";
}

// The posted entry "e" of book b1 on 2024-05-02 with `lines` (account, debit, credit).
void post_entry_of_may_second(db::Connection& conn, const std::vector<std::array<const char*, 3>>& lines) {
    // The ids of the entry and its lines are fixed, so this can be called once per book; the tests
    // make a new book for each case.
    conn.exec(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
            description, created_at, updated_at)
        VALUES ('e', 'b1', 'posted', '2024-05-02', '2024-05-02', 'r', 'manual', 'd', 't', 't'))");
    int line_no = 0;
    for (const auto& [account, debit, credit] : lines) {
        auto insert = conn.prepare(R"(
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                debit_source, credit_source, debit_functional, credit_functional)
            VALUES (?1, 'e', ?1, ?2, 'USD', '1', ?3, ?4, ?3, ?4))");
        // The running number serves as both the line's id and its number. No dimension text is
        // given, so these lines carry no links.
        insert.bind_all(++line_no, std::string(account), std::string(debit), std::string(credit));
        insert.run();
    }
}

// `kept` is in the form of text() above: financing, investing and operating, in cents.
struct EntryCase {
    const char* what;
    std::vector<std::array<const char*, 3>> lines;  // account, debit, credit
    std::optional<std::string> kept;                // none: not exact
};

TEST(CashFlowTotals, OneEntrysMovementIsSplitAsTheStatementSplitsIt) {
    // In the first case the loan weighs 1000 and the rent 20, so financing gets 980 x 1000 / 1020
    // = 960.78 and operating the remaining 19.22. The transfer nets to zero cash, so there is
    // nothing to split. In the last case 900 billion is already 90,000,000,000,000 cents, and
    // multiplied by a weight of 500 billion it is far past 9.2e18.
    const EntryCase cases[] = {
        {"a loan drawn net of a fee: financing 960.78 and operating 19.22 of 980.00 in",
         {{"bank", "980", "0"}, {"rent", "20", "0"}, {"loan", "0", "1000"}},
         "96078/0 0/0 1922/0 "},
        {"a machine paid from a till whose category is ' BANK '",
         {{"equip", "1000", "0"}, {"till", "0", "1000"}},
         "0/0 0/100000 0/0 "},
        {"a transfer between two cash accounts moves nothing", {{"bank", "5", "0"}, {"cash", "0", "5"}}, "0/0 0/0 0/0 "},
        {"900 billion in, split between a loan and rent: cents times weight leaves 64 bits",
         {{"bank", "900000000000", "0"}, {"rent", "0", "400000000000"}, {"loan", "0", "500000000000"}},
         std::nullopt},
    };
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.what);
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        add_classified_accounts(conn);
        post_entry_of_may_second(conn, c.lines);
        const auto kept = kept_cash_flow_totals(conn, "b1", "2024-05-01", "2024-05-31", 2);
        // For the overflowing entry the expected answer is no answer, so a wrapped or rounded
        // figure would fail.
        EXPECT_EQ(kept ? std::optional(text(*kept)) : std::nullopt, c.kept);
        // Other days keep exact totals.
        EXPECT_TRUE(kept_cash_flow_totals(conn, "b1", "2024-06-01", "2024-06-30", 2).has_value());
        // expect_in_step demands an answer for every range, and the whole-year range holds the
        // inexact day, so the last case cannot go through it.
        if (c.kept) expect_in_step(conn);
    }
}

// One entry at each scale, where the split rounds: the kept totals, worked out in SQL at
// the book's scale, equal the lines' own working at that scale, and the statement prints
// them and reconciles to the cash account.
TEST(CashFlowTotals, AnEntryIsSplitAtTheBooksScale) {
    struct ScaleCase {
        int scale;
        const char* bank;
        const char* rent;
        const char* loan;
        const char* kept;  // financing, investing, operating in units of the scale
        const char* financing_inflows;
    };
    // 980 in, 20 of fee: financing gets 980 x 1000 / 1020 = 960.784..., rounded to the scale.
    const ScaleCase cases[] = {
        {0, "980", "20", "1000", "961/0 0/0 19/0 ", "961"},
        {1, "980.0", "20.0", "1000.0", "9608/0 0/0 192/0 ", "960.8"},
        {2, "980.00", "20.00", "1000.00", "96078/0 0/0 1922/0 ", "960.78"},
        {3, "980.000", "20.000", "1000.000", "960784/0 0/0 19216/0 ", "960.784"},
        {3, "0.001", "0.002", "0.003", "1/0 0/0 0/0 ", "0.001"},
        {0, "1", "2", "3", "1/0 0/0 0/0 ", "1"},
    };
    for (const ScaleCase& c : cases) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + " bank " + c.bank);
        testing::JournalBook book(c.scale);
        db::Connection& conn = book.conn();
        add_classified_accounts(conn);
        post_entry_of_may_second(conn, {{"bank", c.bank, "0"}, {"rent", c.rent, "0"}, {"loan", "0", c.loan}});
        const auto scale = static_cast<std::uint32_t>(c.scale);
        const auto kept = kept_cash_flow_totals(conn, "b1", "2024-05-01", "2024-05-31", scale);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(text(*kept), c.kept);
        EXPECT_EQ(text(cash_flow_totals_from_lines(conn, "b1", "2024-05-01", "2024-05-31", {}, scale)), c.kept);
        // Any scale but the book's own will do for this question: 3 for a book in cents, 2 for all
        // the others.
        EXPECT_FALSE(kept_cash_flow_totals(conn, "b1", "2024-05-01", "2024-05-31", scale == 2 ? 3 : 2))
            << "the kept rows answer only at the scale they were worked out at";
        const nlohmann::json report = cash_flow_report(conn, "b1", "2024-05-01", "2024-05-31", ReportBasis::accrual,
                                                       ReportBasis::accrual, {});
        // Rows without an amount are passed over; the others are found by their line name. Amounts
        // stay text, so the number of decimals is compared too.
        std::map<std::string, std::string> rows;
        for (const nlohmann::json& row : report["rows"])
            if (row.contains("amount")) rows[row["line"]] = row["amount"];
        EXPECT_EQ(rows["financing_inflows"], c.financing_inflows);
        // Net change equals closing cash because the book holds no cash before this entry, and
        // both equal the amount on the bank line.
        EXPECT_EQ(rows["net_cash_change"], rows["closing_cash"]);
        EXPECT_EQ(rows["net_cash_change"], c.bank);
        // A difference of zero, written with the decimals of this scale.
        EXPECT_EQ(rows["reconciliation_delta"], money_text(Decimal(), scale));
        expect_in_step(conn, scale);
    }
}

// A policy version that makes the book's finest scale another works its days out again at
// that scale, and the version's removal works them back; the check finds nothing either way.
TEST(CashFlowTotals, APolicyVersionOfAnotherScaleWorksTheDaysOutAgain) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    seed_random_book(conn, 40);
    expect_in_step(conn, 2);
    const char* version = R"(
        INSERT INTO book_policies (id, book_id, effective_from, effective_to, accounting_basis, functional_currency,
            presentation_currency, scale, rounding_mode, fiscal_year_start_month, year_close_mode, tax_mode, created_at)
        VALUES ('pol-2', 'b1', '2025-01-01', NULL, 'accrual', 'USD', 'USD', 3, 'half_away_from_zero', 1,
                'manual', 'exclusive', 't'))";
    // Each change builds on the one before, so the order counts. With pol-1 at scale 2 to begin
    // with, the finest scale runs 3, 2, 1, 0 and back to 2, passing through an insert, updates of
    // either version and a delete.
    for (const std::string& change :
         {std::string(version), std::string("UPDATE book_policies SET scale = 1 WHERE id = 'pol-2'"),
          std::string("UPDATE book_policies SET scale = 0 WHERE id = 'pol-1'"),
          std::string("DELETE FROM book_policies WHERE id = 'pol-2'"),
          std::string("UPDATE book_policies SET scale = 2 WHERE id = 'pol-1'")}) {
        SCOPED_TRACE(change);
        conn.exec(change);
        // The finest scale is taken over all versions, whatever dates they cover. pol-2 takes
        // effect in 2025, after the last random entry, and yet its scale 3 governs the days of
        // 2024.
        const std::uint32_t finest =
            static_cast<std::uint32_t>(*conn.query_int64("SELECT max(scale) FROM book_policies WHERE book_id = 'b1'"));
        expect_in_step(conn, finest);
        // At any other scale the kept rows must decline. Rounding them over would not do, since
        // each entry was split and rounded at the finest scale before the days were summed.
        for (const std::uint32_t other : {0u, 1u, 2u, 3u})
            if (other != finest) {
                EXPECT_FALSE(kept_cash_flow_totals(conn, "b1", "2024-01-01", "2024-12-31", other));
            }
    }
}

TEST(CashFlowTotals, AFileWithoutThemGetsThemFromItsLines) {
    // The day totals as files kept them before they had a scale, in cents.
    const std::string cents_shape =
        drop_derived_objects(cash_flow_totals_tables().required) +
        "CREATE TABLE cash_flow_day_totals (book_id TEXT NOT NULL, posting_date TEXT NOT NULL, financing_in, "
        "financing_out, investing_in, investing_out, operating_in, operating_out, PRIMARY KEY (book_id, posting_date)) "
        "WITHOUT ROWID;";
    // A case is a set of tables gone, a table of another shape, or one trigger gone from a set
    // that otherwise looks whole. The last kind is the hardest to notice, as the tables are there
    // and full of plausible rows.
    for (const std::string& damage : {drop_derived_objects(cash_flow_totals_tables().required), cents_shape,
                               std::string("DROP TRIGGER trg_cash_flow_totals_account_au"),
                               std::string("DROP TRIGGER trg_cash_flow_totals_policy_ai"),
                               std::string("DROP TRIGGER trg_cash_flow_totals_line_ai"),
                               drop_derived_objects(dimension_day_totals_tables().required),
                               std::string("DROP TRIGGER trg_dimension_day_totals_line_au"),
                               drop_derived_objects(link_set_day_totals_tables().required),
                               std::string("DROP TRIGGER trg_link_set_day_totals_line_au")}) {
        SCOPED_TRACE(damage);
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        add_classified_accounts(conn);
        RandomBook random(conn);
        for (int i = 0; i < 20; ++i) random.add_entry("b1");
        conn.exec(damage);
        // These entries and the rename below are written while the damage lasts, so nothing or
        // only a part of them reaches the kept rows. Putting the dropped object back is not
        // enough: the rows must be worked out from the lines again.
        for (int i = 0; i < 20; ++i) random.add_entry("b1");
        conn.exec("UPDATE accounts SET name = 'Bank loan' WHERE id = 'payables'");
        // All three are called for every case, whichever set was damaged, so they also run over
        // sets that are whole and must leave those right.
        ensure_cash_flow_totals(conn);
        ensure_dimension_day_totals(conn);
        ensure_link_set_day_totals(conn);
        expect_in_step(conn);
        // Above zero, so that repaired tables which decline every question do not pass.
        EXPECT_GT(expect_dimension_totals_in_step(conn), 0);
        EXPECT_GT(expect_link_set_statements_in_step(conn), 0);
    }
}

// The names under which trust and fill are asked about. The per-entry parts tables are not listed;
// they belong to the same sets as the day totals.
constexpr const char* kFilledTables[] = {"account_day_balances", "cash_flow_day_totals", "dimension_day_totals",
                                         "link_set_day_totals"};

// The kept tables as a build whose kept tables were defined otherwise leaves the file, with
// more lines than a start fills at once: made empty at the start, awaiting their fill, and
// written meanwhile through their new triggers.
void make_large_journal_awaiting_fill(db::Connection& conn, RandomBook& random) {
    add_classified_accounts(conn);
    for (int i = 0; i < 40; ++i) random.add_entry("b1");
    const DerivedTables* sets[] = {&account_day_balance_tables(), &cash_flow_totals_tables(),
                                   &dimension_day_totals_tables(), &link_set_day_totals_tables()};
    // The triggers go with the tables, so the bulk rows below are written without any kept row
    // following them.
    for (const DerivedTables* set : sets) conn.exec(drop_derived_objects(set->required));
    conn.exec(R"(
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1299)
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
            description, created_at, updated_at)
        SELECT 'bulk' || i, 'b1', 'posted', '2024-01-01', '2024-0' || (4 + i % 6) || '-1' || (i % 10), 'r',
               CASE WHEN i % 7 = 0 THEN 'fixed_asset' ELSE 'manual' END, 'd', 't', 't' FROM n;
        WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5199)
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source,
            credit_source, debit_functional, credit_functional, dimension_json)
        SELECT 'bulk-line' || i, 'bulk' || (i / 4), 1 + i % 4,
               CASE i % 4 WHEN 0 THEN 'cash' WHEN 1 THEN 'equip' WHEN 2 THEN 'notes' ELSE 'payables' END, 'USD', '1',
               CASE WHEN i % 2 = 0 THEN (i % 97) || '.25' ELSE '0' END, CASE WHEN i % 2 = 1 THEN (i % 89) || '.5' ELSE '0' END,
               CASE WHEN i % 2 = 0 THEN (i % 97) || '.25' ELSE '0' END, CASE WHEN i % 2 = 1 THEN (i % 89) || '.5' ELSE '0' END,
               CASE WHEN i % 3 = 0 THEN NULL ELSE '{"dimensions":[{"dimension_id":"d' || (i % 2) || '","dimension_value_id":"v' || (i % 5) || '"}]}' END
        FROM n;)");
    // Trust is withdrawn before the tables are made anew. The loop below confirms that making them
    // does not give it back: an empty table must not be read as a book without movements.
    distrust_derived_tables(conn);
    ensure_account_day_balances(conn);
    ensure_cash_flow_totals(conn);
    ensure_dimension_day_totals(conn);
    ensure_link_set_day_totals(conn);
    for (const char* table : kFilledTables) {
        SCOPED_TRACE(table);
        EXPECT_TRUE(derived_table_awaits_fill(conn, table));
        EXPECT_FALSE(derived_table_trusted(conn, table));
    }
    // Shows that the start copied nothing, so the rows found later come from the fill or from the
    // triggers.
    EXPECT_EQ(conn.query_int64("SELECT count(*) FROM entry_cash_flow_parts"), 0);
    // Writes while the service answers go through the new triggers into the empty tables.
    for (int i = 0; i < 10; ++i) random.add_entry("b1");
    // The rename comes while the bulk entries have no kept parts to update. The fill must then
    // classify payables by its new name.
    conn.exec("UPDATE accounts SET name = 'Bank loan' WHERE id = 'payables'");
}

void expect_filled_and_in_step(db::Connection& conn, const std::vector<DerivedTableRepair>& repairs) {
    for (const char* table : kFilledTables) {
        SCOPED_TRACE(table);
        EXPECT_FALSE(derived_table_awaits_fill(conn, table));
        EXPECT_TRUE(derived_table_trusted(conn, table));
        // Being trusted is not enough; the check must also report that it filled the table.
        EXPECT_TRUE(std::ranges::any_of(repairs, [&](const auto& r) { return r.table == table && r.filled; }));
    }
    expect_in_step(conn);
    EXPECT_GT(expect_dimension_totals_in_step(conn), 0);
    EXPECT_GT(expect_link_set_statements_in_step(conn), 0);
    EXPECT_TRUE(account_day_balance_disagreements(conn).empty());
}

TEST(CashFlowTotals, ALargeJournalsTablesAreMadeEmptyAtStartAndFilledByTheCheck) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    // Made here and lent to the helper, so that the entry added after the check goes on with the
    // next free id.
    RandomBook random(conn);
    make_large_journal_awaiting_fill(conn, random);

    WriterLock writer;
    // The check both fills and reports; its list of repairs is what the helper looks through.
    expect_filled_and_in_step(conn, check_derived_tables(conn, writer));
    // The index the balances of one account read stays with its table.
    EXPECT_EQ(conn.query_int64("SELECT count(*) FROM sqlite_master WHERE name = 'idx_account_day_balances_account'"), 1);
    // What the fill wrote is what the triggers keep from here on.
    random.add_entry("b1");
    expect_in_step(conn);
    // A second check must find nothing to rebuild, neither from the fill nor from the entry added
    // since.
    EXPECT_FALSE(derived_tables_rebuilt(check_derived_tables(conn, writer)));
}

// Filled side by side on several connections while another connection writes entries all
// the while: a fill whose snapshot a write came after is copied all the same and then
// checked, so whatever came between its snapshot and its copy is found and rebuilt.
TEST(CashFlowTotals, FillsSideBySideStayRightWhileWritesComeIn) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    RandomBook random(conn);
    make_large_journal_awaiting_fill(conn, random);
    // Every user gets a connection of its own, since transactions belong to a connection and the
    // writer must not join in the fill's. The busy timeout makes a connection wait up to five
    // seconds for a locked file instead of failing at once.
    const auto open = [&] {
        auto own = std::make_unique<db::Connection>(book.db.db_path, db::Connection::Open::existing);
        own->exec("PRAGMA busy_timeout = 5000");
        return own;
    };
    // One lock for all writers: the check receives it, and the thread below takes it around each
    // of its transactions.
    WriterLock writer;
    // Tells the writing thread that the check has returned. Atomic, as two threads use it without
    // a lock. The thread holds references to these locals and must be joined before they go.
    std::atomic<bool> checked{false};
    std::atomic<int> written{0};
    std::thread writes([&] {
        const auto own = open();
        auto entry = own->prepare(R"(
            INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                description, created_at, updated_at)
            VALUES (?1, 'b1', 'posted', '2024-01-01', ?2, 'r', 'manual', 'd', 't', 't'))");
        auto line = own->prepare(R"(
            INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source,
                credit_source, debit_functional, credit_functional, dimension_json)
            VALUES (?1, ?2, ?3, ?4, 'USD', '1', ?5, ?6, ?5, ?6, ?7))");
        // At least a few, however soon the check ends.
        for (int i = 0; !checked || i < 5; ++i) {
            const std::string id = "during-" + std::to_string(i);
            // The lock is declared before the transaction and so is released after it. A
            // transaction that is rolled back on the way out is still rolled back under the lock.
            std::lock_guard lock(writer);
            db::Transaction tx(*own);
            // Days 20 to 27, which neither the random nor the bulk entries use, so these entries
            // open days of their own, in the months the bulk entries lie in.
            entry.bind_all(id, fmt::format("2024-0{}-2{}", 4 + i % 6, i % 8));
            entry.run();
            entry.reset();
            for (int n = 0; n < 2; ++n) {
                // Two lines of the same amount on opposite sides, 3.25 for the first entry and one
                // more for each that follows. Because the amounts differ, an entry counted twice
                // does not make up for one left out.
                line.bind_all(id + "-" + std::to_string(n), id, n + 1, n == 0 ? "cash" : "equip",
                              n == 0 ? std::to_string(3 + i) + ".25" : "0", n == 0 ? "0" : std::to_string(3 + i) + ".25",
                              kSureTexts[static_cast<std::size_t>(i) % 2]);
                line.run();
                line.reset();
            }
            tx.commit();
            // Counted after the commit, so it stands for entries that are really in the file.
            ++written;
        }
    });
    const std::vector<DerivedTableRepair> repairs = check_derived_tables(conn, writer, 4, open);
    // Set after the check has returned, so writing goes on through all of it. An entry committed
    // between its end and this line reaches the kept rows through the triggers alone.
    checked = true;
    writes.join();
    EXPECT_GE(written.load(), 5);
    // Must come after the join: the comparisons read kept rows and lines in separate queries, and
    // a write between two of them would look like a disagreement.
    expect_filled_and_in_step(conn, repairs);
    EXPECT_FALSE(derived_tables_rebuilt(check_derived_tables(conn, writer, 4, open)));
}

TEST(CashFlowTotals, TheCheckAfterStartFindsWrongRowsAndItsRepairPutsThemRight) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    seed_random_book(conn, 40);
    // Nothing is wrong before the damage, so whatever is found later comes from it.
    EXPECT_TRUE(cash_flow_total_disagreements(conn).empty());
    EXPECT_TRUE(ledger_day_count_disagreements(conn).empty());
    // A day total, the parts of one entry and a line count are each put off by a little. No amount
    // or line changes, so nothing but a comparison with the lines can tell.
    conn.exec(R"(
        UPDATE cash_flow_day_totals SET operating_in = operating_in + 1
        WHERE (book_id, posting_date) IN (SELECT book_id, posting_date FROM cash_flow_day_totals LIMIT 1);
        UPDATE entry_cash_flow_parts SET weight_investing = weight_investing + 7
        WHERE entry_id IN (SELECT entry_id FROM entry_cash_flow_parts LIMIT 1);
        UPDATE ledger_day_line_counts SET line_count = line_count + 1
        WHERE (book_id, posting_date) IN (SELECT book_id, posting_date FROM ledger_day_line_counts LIMIT 1);)");
    const auto wrong = cash_flow_total_disagreements(conn);
    // At least two, for the day and the entry. More is fine, as wrong parts may show in the day as
    // well.
    EXPECT_GE(wrong.size(), 2u);
    // Two steps: the prepare call takes the disagreements and returns a function, and that
    // function, given a connection, puts the rows right. Here one follows directly on the other.
    prepare_cash_flow_total_rebuild(conn, wrong)(conn);
    const auto wrong_counts = ledger_day_count_disagreements(conn);
    EXPECT_FALSE(wrong_counts.empty());
    prepare_ledger_day_count_rebuild(conn, wrong_counts)(conn);
    // The damage above touched other tables, so the dimension totals must still be clean at this
    // point.
    EXPECT_TRUE(dimension_day_total_disagreements(conn).empty());
    // A wrong number in one table and rows gone from the other, because a check that looks at
    // existing rows alone would miss the second.
    conn.exec(R"(
        UPDATE dimension_day_totals SET line_count = line_count + 1
        WHERE (book_id, dimension_id, value_id, posting_date) IN
            (SELECT book_id, dimension_id, value_id, posting_date FROM dimension_day_totals LIMIT 1);
        DELETE FROM entry_dimension_parts WHERE entry_id IN (SELECT entry_id FROM entry_dimension_parts LIMIT 1);)");
    const auto wrong_dimensions = dimension_day_total_disagreements(conn);
    EXPECT_GE(wrong_dimensions.size(), 2u);
    prepare_dimension_day_total_rebuild(conn, wrong_dimensions)(conn);
    EXPECT_TRUE(link_set_day_total_disagreements(conn).empty());
    // `1 - split` turns the flag of one entry over, the rest of its row staying as it was. The
    // condition on line_count picks a row that stands for lines.
    conn.exec(R"(
        UPDATE link_set_day_totals SET operating_out = operating_out + 1
        WHERE (book_id, dimension_id, value_id, posting_date) IN
            (SELECT book_id, dimension_id, value_id, posting_date FROM link_set_day_totals LIMIT 1);
        UPDATE entry_link_set_parts SET split = 1 - split
        WHERE (entry_id, value_id) IN (SELECT entry_id, value_id FROM entry_link_set_parts WHERE line_count > 0 LIMIT 1);)");
    const auto wrong_link_sets = link_set_day_total_disagreements(conn);
    EXPECT_GE(wrong_link_sets.size(), 2u);
    prepare_link_set_day_total_rebuild(conn, wrong_link_sets)(conn);
    // Every check query runs once more over the whole file, so a repair that upset a neighbouring
    // table is seen too.
    expect_in_step(conn);
}

TEST(CashFlowTotals, ARowAReplaceDeletesLeavesNoExactFigureBehind) {
    // Without recursive triggers a REPLACE deletes the rows it conflicts with silently.
    const char* replaces[] = {
        "INSERT OR REPLACE INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, "
        "debit_source, credit_source, debit_functional, credit_functional) "
        "SELECT 'new-line', entry_id, line_no, 'rent', 'USD', '1', '1', '0', '1', '0' FROM journal_lines "
        "WHERE account_id IN ('cash', 'bank') LIMIT 1",
        "INSERT OR REPLACE INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, "
        "source_type, document_number, description, created_at, updated_at) "
        "SELECT 'new-entry', book_id, status, transaction_date, posting_date, 'r', source_type, 'N-1', 'd', 't', 't' "
        "FROM journal_entries WHERE id = 'e1'",
    };
    for (const char* replace : replaces) {
        SCOPED_TRACE(replace);
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        seed_random_book(conn, 40);
        // Gives the second statement its row to conflict with. Posted, so that e1 counts in the
        // totals and its loss has to show.
        conn.exec("UPDATE journal_entries SET status = 'posted', document_number = 'N-1' WHERE id = 'e1'");
        conn.exec("PRAGMA recursive_triggers = OFF");
        conn.exec(replace);
        // Rows pushed out by a REPLACE are not counted, so 1 means that the new row went in. Zero
        // would mean that the SELECT found no source row and nothing was tested.
        EXPECT_EQ(conn.changes(), 1);
        for (const Range& range : kRanges) {
            SCOPED_TRACE(std::string(range.from) + ".." + range.to);
            // expect_in_step is not used here, since it demands an answer. After a silent delete
            // the kept totals may decline; what they may not do is give a figure the lines do not
            // bear out.
            if (const auto kept = kept_cash_flow_totals(conn, "b1", range.from, range.to, 2)) {
                EXPECT_EQ(text(*kept), text(cash_flow_totals_from_lines(conn, "b1", range.from, range.to, {}, 2)));
            }
            if (const auto kept = kept_ledger_line_count(conn, "b1", range.from, range.to)) {
                // When e1 is pushed out its lines stay behind and name an entry that is gone. The
                // join leaves them out, so the kept count has to fall with them or decline.
                EXPECT_EQ(*kept, *conn.query_int64(
                                     "SELECT COUNT(*) FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
                                     "WHERE e.book_id = 'b1' AND e.status IN ('posted', 'reversed') AND e.posting_date "
                                     ">= '" + std::string(range.from) + "' AND e.posting_date <= '" + range.to + "'"));
            }
        }
        // The number compared is not looked at, because declining is allowed here.
        expect_dimension_totals_in_step(conn);
        expect_link_set_statements_in_step(conn);
    }
}

// Which texts SQL reads as the link reader does: for each, a line holding it is kept under
// exactly the reader's (dimension, value) pairs, or counted as unreadable.
TEST(DimensionDayTotals, ReadTheServicesOwnTextsAsTheLinkReaderAndLeaveTheRestToIt) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    add_classified_accounts(conn);
    // Lines first, the entry's row works out the whole entry, each distinct text once: two
    // lines then carry the text.
    enum class Order { entry_first, lines_first };
    auto add = [&](const std::string& entry, const std::optional<std::string>& text, Order order) {
        auto insert_entry = [&] {
            auto insert = conn.prepare(R"(
                INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref,
                    source_type, description, created_at, updated_at)
                VALUES (?1, 'b1', 'posted', '2024-05-02', '2024-05-02', 'r', 'manual', 'd', 't', 't'))");
            insert.bind_all(entry);
            insert.run();
        };
        auto insert_line = [&](int line_no) {
            auto insert = conn.prepare(R"(
                INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                    debit_source, credit_source, debit_functional, credit_functional, dimension_json)
                VALUES (?1 || '-' || ?2, ?1, ?2, 'cash', 'USD', '1', '1', '0', '1', '0', ?3))");
            insert.bind_all(entry, line_no, text);
            insert.run();
        };
        // With the entry first, the trigger on a single line does the reading; with the lines
        // first, the entry row does it for both lines together. These are separate paths in SQL
        // and must read a text alike.
        if (order == Order::entry_first) {
            insert_entry();
            insert_line(1);
            return;
        }
        // The lines name an entry that does not exist until later in the transaction. SQLite
        // switches defer_foreign_keys off again at each commit, so it has to be set after BEGIN.
        conn.exec("BEGIN; PRAGMA defer_foreign_keys = ON");
        insert_line(1);
        insert_line(2);
        insert_entry();
        conn.exec("COMMIT");
    };
    // A set, so the two equal lines of a lines-first entry give the same pairs as the one line of
    // an entry-first one.
    auto kept_pairs = [&](const std::string& entry) {
        std::set<std::pair<std::string, std::string>> pairs;
        auto select = conn.prepare("SELECT dimension_id, value_id FROM entry_dimension_parts WHERE entry_id = ?1");
        select.bind(1, entry);
        while (select.step()) pairs.emplace(select.column_text(0), select.column_text(1));
        return pairs;
    };
    // The expected side, taken from the C++ link reader. A link counts when both of its ids are
    // there and are strings; others are passed over, as a filter could not name them.
    auto reader_pairs = [](const std::optional<std::string>& text) {
        std::set<std::pair<std::string, std::string>> pairs;
        for (const auto& link : extract_dimensions_from_text(text)) {
            const auto dimension = link.find("dimension_id");
            const auto value = link.find("dimension_value_id");
            if (dimension != link.end() && dimension->is_string() && value != link.end() && value->is_string())
                pairs.emplace(dimension->get<std::string>(), value->get<std::string>());
        }
        return pairs;
    };
    // The line's one link set: the reader's pairs under "links", or unreadable.
    auto kept_link_set = [&](const std::string& entry) {
        // All lines of an entry share one text here, so there must be exactly one row. Under
        // "links" its second column is a JSON array of pairs, empty for a text without links; any
        // other row is returned as it is and compared with the unreadable mark.
        std::set<std::pair<std::string, std::string>> pairs;
        auto select = conn.prepare("SELECT dimension_id, value_id FROM entry_link_set_parts WHERE entry_id = ?1");
        select.bind(1, entry);
        EXPECT_TRUE(select.step());
        if (select.column_text(0) == "links") {
            for (const auto& link : nlohmann::json::parse(select.column_text(1)))
                pairs.emplace(link.at("dimension_id"), link.at("dimension_value_id"));
        } else {
            pairs.emplace(select.column_text(0), select.column_text(1));
        }
        EXPECT_FALSE(select.step());
        return pairs;
    };
    // Two empty ids mark a line whose text SQL leaves to the reader. This differs from an empty
    // set, which says that the text was read and holds no link.
    const std::set<std::pair<std::string, std::string>> unreadable = {{"", ""}};
    // Counts on through both loops, so the ids run s1 to s8 and u9 to u20, with a second entry for
    // each under a prefix.
    int n = 0;
    for (const auto& text : kSureTexts) {
        SCOPED_TRACE(text.value_or("NULL"));
        const std::string entry = "s" + std::to_string(++n);
        add(entry, text, Order::entry_first);
        EXPECT_EQ(kept_pairs(entry), reader_pairs(text));
        EXPECT_EQ(kept_link_set(entry), reader_pairs(text));
        add("t" + entry, text, Order::lines_first);
        EXPECT_EQ(kept_pairs("t" + entry), reader_pairs(text));
        EXPECT_EQ(kept_link_set("t" + entry), reader_pairs(text));
    }
    for (const auto& text : kUnsureTexts) {
        SCOPED_TRACE(text.value_or("NULL"));
        const std::string entry = "u" + std::to_string(++n);
        add(entry, text, Order::entry_first);
        // Even where the reader would find a link, as in the text with a space after the colon,
        // the kept rows must not guess at a part of it.
        EXPECT_EQ(kept_pairs(entry), unreadable);
        EXPECT_EQ(kept_link_set(entry), unreadable);
        add("v" + entry, text, Order::lines_first);
        EXPECT_EQ(kept_pairs("v" + entry), unreadable);
        EXPECT_EQ(kept_link_set("v" + entry), unreadable);
    }
    // The day's count is unknown once an unreadable text lies in the range, known again after.
    EXPECT_FALSE(kept_dimension_line_count(conn, "b1", "d1", "v1", "2024-05-01", "2024-05-31"));
    // Starting one day later leaves the entries out altogether: a known zero, not an unknown.
    EXPECT_EQ(kept_dimension_line_count(conn, "b1", "d1", "v1", "2024-05-03", "2024-05-31"), 0u);
    // The lines-first entries are named "v" plus the other id, as in vu9, so the two patterns take
    // in all lines with unsure texts. The entry rows stay, without lines.
    conn.exec("DELETE FROM journal_lines WHERE entry_id LIKE 'u%' OR entry_id LIKE 'v%'");
    // Three sure texts name d1: a line of each entered after its entry, two before.
    EXPECT_EQ(kept_dimension_line_count(conn, "b1", "d1", std::nullopt, "2024-05-01", "2024-05-31"), 9u);
    expect_in_step(conn);
}

// One entry whose lines carry many texts, sure and unsure, written before its row as a large
// entry is: every line gets its own text's links, and the texts' checks are not kept after.
TEST(DimensionDayTotals, AnEntryOfManyTextsKeepsEachLineUnderItsOwnText) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    add_classified_accounts(conn);
    // 8 sure texts, 12 unsure ones and one more NULL make 21, so NULL occurs twice in the list.
    std::vector<std::optional<std::string>> texts = kSureTexts;
    texts.insert(texts.end(), kUnsureTexts.begin(), kUnsureTexts.end());
    texts.push_back(std::nullopt);
    conn.exec("BEGIN; PRAGMA defer_foreign_keys = ON");
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional, dimension_json)
        VALUES ('m-' || ?1, 'm', ?1, ?2, 'USD', '1', ?3, ?4, ?3, ?4, ?5))");
    // 63 lines, each place in the list used three times. As 21 is odd, a text falls on debit and
    // credit lines by turns, and so on both accounts.
    const int lines = static_cast<int>(texts.size()) * 3;
    for (int n = 0; n < lines; ++n) {
        const bool debit = n % 2 == 0;
        line.bind_all(n + 1, debit ? "cash" : "sales", debit ? "2.50" : "0", debit ? "0" : "2.50",
                      texts[static_cast<std::size_t>(n) % texts.size()]);
        line.run();
        line.reset();
    }
    // The one insert of the entry row has to sort all 63 lines by their texts. The commit follows
    // in the same call, after which the file is compared.
    conn.exec(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
            description, created_at, updated_at)
        VALUES ('m', 'b1', 'posted', '2024-05-02', '2024-05-02', 'r', 'manual', 'd', 't', 't');
        COMMIT)");
    expect_in_step(conn);
    // Working tables for that one insert. Rows left in them would be stale the next time an entry
    // is worked out.
    for (const char* table : {"entry_dimension_parts_text_checks", "entry_link_set_parts_text_checks"})
        EXPECT_EQ(conn.query_int64(std::string("SELECT count(*) FROM ") + table), 0) << table;
}

}  // namespace cash_flow_totals_test
}  // namespace corvane
