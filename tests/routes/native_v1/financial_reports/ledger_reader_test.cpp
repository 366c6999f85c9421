// The fast readers against the plain line reader they stand in for: on a random book with
// drafts, reversals, six-digit amounts and dimension links, every bound and filter gives
// the same balances and the same lines.
#include "routes/native_v1/financial_reports/ledger_reader.h"

#include <gtest/gtest.h>

#include <random>

#include "routes/native_v1/financial_reports/report_builders.h"
#include "routes/native_v1/fiscal_periods/period_fixture.h"

namespace corvane {
namespace ledger_reader_test {

using testing::outcome;

// Provides two kinds of books: a small set of accounts with mixed statuses and links for comparing
// balances and lines, and tagged books with cash accounts for cash flows and filtered ledgers.
// Both are random but fixed by their seed, so expected values are computed by another reader
// rather than written down.
class LedgerReader : public testing::PeriodBookTest {
protected:
    // 300 entries over 2024, amounts with up to six fractional digits.
    void fill_random_book(std::uint32_t seed) {
        std::mt19937 random(seed);
        auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        const char* accounts[] = {"a-1000", "a-1100", "a-200", "a-4000", "a-5000"};
        // The code is the id without its "a-" prefix, so a-200 has the code 200.
        for (const char* id : accounts) add_account("b1", id, std::string(id).substr(2));
        // A second book with a posted entry of its own. A reader that forgot to limit itself to b1
        // would bring in account 9999.
        add_book("b2", "standard");
        add_account("b2", "other-book", "9999");
        // "posted" stands here twice so that about half the entries get it, and a quarter each are
        // reversed and draft.
        const char* statuses[] = {"posted", "posted", "reversed", "draft"};
        // Covers both shapes a link text may have, a bare array and an object with "dimensions",
        // one text on another dimension, and one that is no JSON at all.
        const char* links[] = {R"([{"dimension_id":"D","dimension_value_id":"V"}])",
                               R"({"dimensions":[{"dimension_id":"D","dimension_value_id":"W"}]})",
                               R"([{"dimension_id":"E","dimension_value_id":"X"}])", "not json"};
        for (int i = 0; i < 300; ++i) {
            char date[11];
            // Days stop at 28 so that every month has them. The buffer holds the ten characters of
            // the date and the terminator.
            std::snprintf(date, sizeof date, "2024-%02d-%02d", pick(1, 12), pick(1, 28));
            const std::string amount = std::to_string(pick(0, 99999)) + "." + std::to_string(pick(100000, 999999));
            // Both sides may land on the same account; the entry still balances, because it uses
            // one amount for both.
            const std::string debit = accounts[pick(0, 4)], credit = accounts[pick(0, 4)];
            std::map<int, std::string> linked;
            if (pick(0, 1)) linked[pick(1, 2)] = links[pick(0, 3)];
            // Every third entry has no document number. Such entries on the same date share their
            // whole sort key, which is the tie that the order check on entry ids needs.
            add_entry("b1", statuses[pick(0, 3)], date, {{debit, amount, "0"}, {credit, "0", amount}},
                      i % 3 == 0 ? std::nullopt : std::optional<std::string>("N" + std::to_string(i)), linked);
        }
        add_entry("b2", "posted", "2024-03-01", {{"other-book", "1", "0"}, {"other-book", "0", "1"}});
        // Half the drafts are posted afterwards, as the journal posts them; the approval guard is
        // not under test.
        db.conn->exec(R"(
            DROP TRIGGER trg_journal_entries_require_post_approval;
            UPDATE journal_entries SET status = 'posted' WHERE status = 'draft' AND rowid % 2 = 0;)");
    }

    // A book of 120 entries over 2023 and 2024 on cash, bank, loan, sales, rent and equipment,
    // tagged per entry with one of `links` and, with `split`, now and then per line (which
    // splits an entry between groups); with `untagged`, some lines carry none. Cents only with seed 11,
    // so that most statements reconcile; millionths otherwise, so that rounding per entry
    // refuses some.
    void fill_tagged_book(const std::string& book, std::uint32_t seed, const std::vector<std::string>& links,
                          bool untagged, bool split = true) {
        add_book(book, "standard");
        // Starts with 2023, the earliest year in which entries are dated below.
        add_policy("pol-" + book, book, "2023-01-01", std::nullopt);
        // Ids begin with the book's name, so several tagged books can live in one database. The
        // order matters: cash and bank come first, and the draws below pick by index.
        const std::string accounts[] = {book + "cash", book + "bank", book + "loan", book + "sales", book + "rent",
                                        book + "equipment"};
        for (const std::string& id : accounts) add_account(book, id, id);
        // Sets type and category after the account exists, since add_account is given neither. The
        // cash flow needs them to tell cash from other accounts.
        auto set_kind = [&](const std::string& id, const char* type, const char* category) {
            auto update = db.conn->prepare("UPDATE accounts SET type = ?2, report_category = ?3 WHERE id = ?1");
            update.bind_all(id, type, category);
            update.run();
        };
        set_kind(accounts[0], "asset", "cash");
        // The spaces and the capital are deliberate: the readers have to agree on a stored
        // category that is neither trimmed nor in lower case.
        set_kind(accounts[1], "asset", " Bank ");
        set_kind(accounts[2], "liability", "loan");
        set_kind(accounts[3], "revenue", "revenue");
        set_kind(accounts[4], "expense", "expense");
        set_kind(accounts[5], "asset", "fixed_asset");
        std::mt19937 random(seed);
        auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
        // Seed 11 gives two fractional digits, as in 123.45; other seeds give six, as in
        // 123.456789.
        auto amount = [&] {
            return std::to_string(pick(0, 999)) + "." +
                   (seed == 11 ? std::to_string(pick(10, 99)) : std::to_string(pick(100000, 999999)));
        };
        for (int i = 0; i < 120; ++i) {
            char date[11];
            // About a quarter of the entries fall in 2023, so statements for 2024 start with
            // opening balances.
            std::snprintf(date, sizeof date, "%d-%02d-%02d", pick(0, 3) == 0 ? 2023 : 2024, pick(1, 12), pick(1, 28));
            std::vector<std::tuple<std::string, std::string, std::string>> lines;
            std::map<int, std::string> linked;
            // Mostly one tag for the whole entry, as documents tag their lines; now and then a
            // line of its own, which splits the entry between groups.
            const int tags = static_cast<int>(links.size()) - (untagged ? 0 : 1);
            // With untagged, the highest number is one past the last link and means no link: six
            // links give 0 to 6, and 6 leaves the line bare.
            const int tag = pick(0, tags);
            // Counts pairs, so an entry has two, four or six lines and each pair balances by
            // itself.
            const int count = pick(1, 3);
            for (int line = 0; line < count; ++line) {
                const std::string value = amount();
                const std::string other = accounts[pick(2, 5)];
                // The cash or bank side of the pair, debit or credit by chance. The next statement
                // puts the value on the credit side if debit was left at "0"; a drawn value always
                // has a fraction and so never equals "0".
                lines.emplace_back(accounts[pick(0, 1)], pick(0, 1) ? value : "0", "0");
                if (std::get<1>(lines.back()) == "0") std::get<2>(lines.back()) = value;
                // The same value with the sides swapped, on one of the four accounts that are not
                // cash.
                lines.emplace_back(other, std::get<2>(lines.back()), std::get<1>(lines.back()));
                for (int side = 0; side < 2; ++side) {
                    // The draw comes before the test of split, so it is made either way. With
                    // split, about one line in ten draws a tag of its own, which may turn out to
                    // be the entry's tag again.
                    const int own = pick(0, 9) == 0 && split ? pick(0, tags) : tag;
                    if (own < static_cast<int>(links.size())) linked[static_cast<int>(lines.size()) - side] = links[own];
                }
            }
            // About one entry in six stays a draft, which the statements must leave out.
            add_entry(book, pick(0, 5) == 0 ? "draft" : "posted", date, lines, std::nullopt, linked);
        }
    }
};

TEST_F(LedgerReader, AgreesWithTheLineReaderForEveryBoundAndFilter) {
    fill_random_book(20240601);
    // The three ways to filter by a dimension: any value of D, exactly V, and no value of D. The
    // last field asks for lines without the dimension.
    const ReportDimensionFilterSpec on_d{"D", std::nullopt, false}, d_v{"D", "V", false}, no_d{"D", std::nullopt, true};
    struct Case {
        LedgerBounds bounds;
        std::vector<ReportDimensionFilterSpec> filters;
    };
    // Covers no bounds at all, a date before the first entry, a single month, an as_of that ends
    // inside a range, and bounds together with each kind of filter.
    const Case cases[] = {
        {LedgerBounds{}, {}},
        {LedgerBounds::up_to("2024-06-15"), {}},
        {LedgerBounds::up_to("2023-12-31"), {}},
        {LedgerBounds::range("2024-03-01", "2024-03-31"), {}},
        {LedgerBounds{"2024-05-10", "2024-02-01", "2024-09-30"}, {}},
        {LedgerBounds::up_to("2024-12-31"), {on_d}},
        {LedgerBounds::range("2024-01-01", "2024-12-31"), {d_v}},
        {LedgerBounds::up_to("2024-08-01"), {no_d}},
    };
    for (const Case& c : cases) {
        const AccountBalanceMap expected =
            balance_by_account_with_filters(*db.conn, "b1", c.bounds.as_of, c.bounds.date_from, c.bounds.date_to, c.filters);
        const AccountBalanceMap actual = sum_account_balances(*db.conn, "b1", c.bounds, c.filters);
        // Equal sizes, together with every expected code being found below, mean that neither
        // reader has an account the other lacks.
        ASSERT_EQ(actual.size(), expected.size()) << c.bounds.as_of.value_or("-") << " " << c.filters.size();
        for (const auto& [code, balance] : expected) {
            ASSERT_TRUE(actual.count(code)) << code;
            const AccountBalance& got = actual.at(code);
            EXPECT_EQ(got.balance, balance.balance) << code;
            EXPECT_EQ(got.account_id, balance.account_id);
            EXPECT_EQ(got.account_type, balance.account_type);
            EXPECT_EQ(got.report_category, balance.report_category);
        }
        const auto plain = finalized_lines_with_filters(*db.conn, "b1", c.bounds.as_of, c.bounds.date_from,
                                                        c.bounds.date_to, c.filters);
        const auto fast = read_ledger_lines(*db.conn, "b1", c.bounds, c.filters);
        // ASSERT, because the loop below indexes both lists by the same position.
        ASSERT_EQ(fast.size(), plain.size());
        for (std::size_t i = 0; i < fast.size(); ++i) {
            // Equal keys of the plain order may come in any order; the fast order adds the entry id.
            EXPECT_EQ(fast[i].posting_date, plain[i].posting_date);
            EXPECT_EQ(fast[i].document_number, plain[i].document_number);
            EXPECT_EQ(fast[i].line_no, plain[i].line_no);
            // Where date, document number and line number are all equal, the entry id must rise
            // strictly, which also rules out the same line coming twice.
            if (i > 0 && fast[i].posting_date == fast[i - 1].posting_date &&
                fast[i].document_number == fast[i - 1].document_number && fast[i].line_no == fast[i - 1].line_no) {
                EXPECT_LT(fast[i - 1].entry_id, fast[i].entry_id);
            }
        }
    }
}

TEST_F(LedgerReader, SumsBeyondTheKeptIntegersComeExactlyFromTheLines) {
    fill_random_book(7);
    // Twenty digits before the point: more than a 64-bit integer holds, even before scaling to
    // millionths.
    const std::string huge = "99999999999999999999.123456";
    add_entry("b1", "posted", "2024-06-15", {{"a-1000", huge, "0"}, {"a-4000", "0", huge}});
    // The second entry makes the accounts add two such amounts, to 199999999999999999998.246912 a
    // side, so exactness is needed in the sum and not just in reading one value.
    add_entry("b1", "posted", "2024-06-15", {{"a-1000", huge, "0"}, {"a-4000", "0", huge}});
    // The first bound takes in the huge entries; the second ends the day before them, so the same
    // accounts must also come out right from ordinary amounts alone.
    for (const LedgerBounds& bounds : {LedgerBounds::up_to("2024-12-31"), LedgerBounds::up_to("2024-06-14")}) {
        const AccountBalanceMap expected =
            balance_by_account_with_filters(*db.conn, "b1", bounds.as_of, std::nullopt, std::nullopt, {});
        const AccountBalanceMap actual = sum_account_balances(*db.conn, "b1", bounds, {});
        ASSERT_EQ(actual.size(), expected.size());
        for (const auto& [code, balance] : expected) EXPECT_EQ(actual.at(code).balance, balance.balance) << code;
    }
}

// The grouped cash-flow statements read the lines once for all groups; each must be the
// statement of its group's filters on its own, refusal included.
TEST_F(LedgerReader, CashFlowOfManyFilterSetsIsEachSetsOwnStatement) {
    for (const std::uint32_t seed : {11u, 12u}) {
        SCOPED_TRACE(seed);
        // A book per seed, so that the second round does not meet the entries of the first.
        const std::string book = "s" + std::to_string(seed);
        fill_tagged_book(book, seed,
                         {R"([{"dimension_id":"D","dimension_value_id":"V"}])",
                          R"({"dimensions":[{"dimension_id":"D","dimension_value_id":"W"}]})",
                          R"([{"dimension_id":"E","dimension_value_id":"X"}])",
                          R"([{"dimension_id":"D","dimension_value_id":"W"},{"dimension_id":"E","dimension_value_id":"X"}])",
                          R"([{"dimension_id":"D","dimension_value_id":"V"},{"dimension_id":"D","dimension_value_id":"W"}])",
                          "not json"},
                         true);
        const ReportDimensionFilterSpec e_x{"E", "X", false};
        std::vector<ReportFilters> sets;
        // Two bases with three groups each make six sets: D=V, D=W and no D, first alone and then
        // within E=X. A line linked to both V and W belongs to two of the groups.
        for (const ReportFilters& base : {ReportFilters{}, ReportFilters{e_x}}) {
            for (const ReportDimensionFilterSpec& group :
                 {ReportDimensionFilterSpec{"D", "V", false}, ReportDimensionFilterSpec{"D", "W", false},
                  ReportDimensionFilterSpec{"D", std::nullopt, true}}) {
                ReportFilters set = base;
                set.push_back(group);
                sets.push_back(set);
            }
        }
        int reconciled = 0;
        for (const auto& [from, to] : {std::pair{"2024-01-01", "2024-12-31"}, std::pair{"2024-03-01", "2024-06-30"}}) {
            // outcome turns a refusal into text and gives "ok" otherwise, so refusals can be
            // compared like results. The reports are handed back through the reference.
            auto together = [&](const std::vector<ReportFilters>& of_sets, std::vector<nlohmann::json>& reports) {
                return outcome([&] {
                    reports = cash_flow_reports_of_sets(*db.conn, book, from, to, ReportBasis::accrual,
                                                        ReportBasis::accrual, of_sets);
                });
            };
            std::vector<ReportFilters> reconciling;
            std::vector<nlohmann::json> alone;
            std::string first_refusal = "ok";
            // Each set is first asked for on its own. Those that succeed are kept with their
            // statement, and of the others the first refusal in the order of the sets is
            // remembered.
            for (const ReportFilters& set : sets) {
                nlohmann::json report;
                const std::string own = outcome([&] {
                    report = cash_flow_report(*db.conn, book, from, to, ReportBasis::accrual, ReportBasis::accrual, set);
                });
                if (own == "ok") {
                    reconciling.push_back(set);
                    alone.push_back(std::move(report));
                } else if (first_refusal == "ok") {
                    first_refusal = own;
                }
            }
            std::vector<nlohmann::json> reports;
            // The sets that reconcile alone must also do so together, and give one statement each
            // in the order asked.
            ASSERT_EQ(together(reconciling, reports), "ok") << from;
            ASSERT_EQ(reports.size(), alone.size());
            for (std::size_t i = 0; i < alone.size(); ++i) {
                // The time of generation differs from call to call and says nothing about the
                // figures.
                reports[i].erase("generated_at");
                alone[i].erase("generated_at");
                EXPECT_EQ(reports[i], alone[i]) << from << " set " << i;
            }
            reconciled += static_cast<int>(alone.size());
            // The first group that cannot reconcile refuses the whole grouped statement.
            EXPECT_EQ(together(sets, reports), first_refusal) << from;
        }
        // Seed 11 has whole cents and should reconcile in more than half of its twelve attempts,
        // six sets over two periods. Without this the test could pass on refusals alone.
        if (seed == 11) {
            EXPECT_GT(reconciled, 6);
        }
    }
}

// Grouped by any dimensions, with or without other filters, the statements come from the
// kept link set day totals; groups, their order, labels and statements (refusal included)
// must be what the lines give, the groups of lines without a dimension included. A
// statement with filters alone comes from them too.
TEST_F(LedgerReader, KeptGroupedCashFlowIsTheLinesGroupedCashFlow) {
    // Id, code and name of the dimensions to group by. The code and name are not in the entries;
    // they come with the request.
    const ReportDimensionGroupSpec by_d{"D", "DC", "Dee"}, by_e{"E", "EC", "Ee"};
    struct Case {
        const char* what;
        ReportFilters filters;
        std::vector<ReportDimensionGroupSpec> group_by;
    };
    // Grouping by two dimensions is tried in both orders, since the order shapes keys and labels.
    // The later cases add filters on the grouped dimension itself and on the other one.
    const Case cases[] = {
        {"by D", {}, {by_d}},
        {"by E", {}, {by_e}},
        {"by D and E", {}, {by_d, by_e}},
        {"by E and D", {}, {by_e, by_d}},
        {"by D within E=X", {{"E", "X", false}}, {by_d}},
        {"by D within any D", {{"D", std::nullopt, false}}, {by_d}},
        {"by E within D=W", {{"D", "W", false}}, {by_e}},
        {"by D within no E", {{"E", std::nullopt, true}}, {by_d}},
    };
    // The expected side. It collects the groups from the link texts of the lines and then asks for
    // all statements at once. The filters alone go first, so the statement of group i stands at i
    // + 1.
    auto from_lines = [&](const Case& c, const std::string& book, const char* from, const char* to,
                          GroupedCashFlow& grouped) {
        return outcome([&] {
            ReportDimensionGroupCollector collector(c.group_by);
            for_each_ledger_dimension_text(*db.conn, book, LedgerBounds::range(from, to), c.filters,
                                           [&](const std::optional<std::string>& text) { collector.add(text); });
            grouped.sets = collector.take();
            std::vector<ReportFilters> sets{c.filters};
            for (const auto& set : grouped.sets) sets.push_back(merge_report_dimension_filters(c.filters, set));
            grouped.statements =
                cash_flow_reports_of_sets(*db.conn, book, from, to, ReportBasis::accrual, ReportBasis::accrual, sets);
        });
    };
    auto kept = [&](const Case& c, const std::string& book, const char* from, const char* to,
                    std::optional<GroupedCashFlow>& grouped) {
        // As the route asks: the statement of the filters first.
        return outcome([&] {
            cash_flow_report(*db.conn, book, from, to, ReportBasis::accrual, ReportBasis::accrual, c.filters);
            grouped = kept_grouped_cash_flow(*db.conn, book, from, to, ReportBasis::accrual, ReportBasis::accrual,
                                             c.filters, c.group_by);
        });
    };
    int compared = 0;
    int unlinked = 0;
    int split = 0;
    // Checks three answers against the one from the lines: the kept groups, the plain statement of
    // the filters, and the groups summed from the texts. A failed ASSERT leaves just this lambda,
    // so the remaining cases still run.
    auto compare = [&](const Case& c, const std::string& book, const char* from, const char* to) {
        SCOPED_TRACE(book + " " + from + " " + c.what);
        GroupedCashFlow expected;
        std::optional<GroupedCashFlow> got;
        const std::string expected_outcome = from_lines(c, book, from, to, expected);
        // Refusals must agree word for word. After a refusal there are no statements to compare,
        // and the case does not count as compared.
        ASSERT_EQ(kept(c, book, from, to, got), expected_outcome);
        if (expected_outcome != "ok") return;
        // An empty result would mean that the kept totals declined to answer, which they must not
        // do for these link texts.
        ASSERT_TRUE(got.has_value());
        ASSERT_EQ(got->sets.size(), expected.sets.size());
        for (std::size_t i = 0; i < expected.sets.size(); ++i) {
            EXPECT_EQ(report_dimension_group_key(got->sets[i]), report_dimension_group_key(expected.sets[i]));
            EXPECT_EQ(report_dimension_group_label(got->sets[i]), report_dimension_group_label(expected.sets[i]));
            got->statements[i].erase("generated_at");
            expected.statements[i + 1].erase("generated_at");
            EXPECT_EQ(got->statements[i], expected.statements[i + 1]) << i;
            // Counts the groups that stand for lines without a dimension, so the end of the test
            // can tell that such groups did occur.
            for (const ReportDimensionGroupValue& value : expected.sets[i]) unlinked += !value.dimension_value_id;
        }
        nlohmann::json alone =
            cash_flow_report(*db.conn, book, from, to, ReportBasis::accrual, ReportBasis::accrual, c.filters);
        alone.erase("generated_at");
        expected.statements.front().erase("generated_at");
        EXPECT_EQ(alone, expected.statements.front());
        // The lines summed by their texts, as a start reads them before the kept totals are
        // trusted, give the same groups and statements.
        std::optional<nlohmann::json> read_alone;
        std::optional<GroupedCashFlow> read;
        ASSERT_EQ(outcome([&] {
                      read_alone = cash_flow_report_from_lines(*db.conn, book, from, to, ReportBasis::accrual,
                                                               ReportBasis::accrual, c.filters);
                      read = grouped_cash_flow_from_lines(*db.conn, book, from, to, ReportBasis::accrual,
                                                          ReportBasis::accrual, c.filters, c.group_by);
                  }),
                  "ok");
        ASSERT_TRUE(read_alone.has_value() && read.has_value());
        read_alone->erase("generated_at");
        EXPECT_EQ(*read_alone, expected.statements.front());
        ASSERT_EQ(read->sets.size(), expected.sets.size());
        for (std::size_t i = 0; i < expected.sets.size(); ++i) {
            EXPECT_EQ(report_dimension_group_key(read->sets[i]), report_dimension_group_key(expected.sets[i]));
            EXPECT_EQ(report_dimension_group_label(read->sets[i]), report_dimension_group_label(expected.sets[i]));
            read->statements[i].erase("generated_at");
            EXPECT_EQ(read->statements[i], expected.statements[i + 1]) << i;
        }
        // Reached after a full comparison, so refused statements do not add to the count.
        ++compared;
    };
    // The first occurrence of W decides its label: with its name or with none.
    const std::vector<std::string> links = {
        R"([{"dimension_id":"D","dimension_value_id":"V","dimension_value_code":"v"}])",
        R"({"dimensions":[{"dimension_id":"D","dimension_value_id":"W","dimension_value_name":"Wn"}]})",
        R"([{"dimension_id":"D","dimension_value_id":"W"},{"dimension_id":"E","dimension_value_id":"X"}])",
        R"([{"dimension_id":"E","dimension_value_id":"X"},{"dimension_id":"D","dimension_value_id":"U"}])"};
    // With untagged lines, on whole entries and beside tagged lines of the same entry, and
    // with entries split between link sets, which the kept totals work out from their parts.
    for (const bool untagged : {false, true})
        for (const std::uint32_t seed : {11u, 12u}) {
            const std::string book = std::string(untagged ? "u" : "k") + std::to_string(seed);
            // The book of seed 11 keeps each entry under one tag; the one of seed 12 also splits
            // entries between tags.
            fill_tagged_book(book, seed, links, untagged, seed != 11);
            // Counts the entries marked as split, to show that the harder way of working out the
            // totals was used at all.
            split += static_cast<int>(*db.conn->query_int64(
                "SELECT count(DISTINCT entry_id) FROM entry_link_set_parts WHERE split = 1 AND book_id = '" + book + "'"));
            for (const Case& c : cases)
                for (const auto& [from, to] : {std::pair{"2024-01-01", "2024-12-31"}, std::pair{"2024-03-01", "2024-06-30"},
                                               std::pair{"2023-06-01", "2024-02-15"}})
                    compare(c, book, from, to);
        }
    // A line tagged only by another dimension belongs to the group without the dimension; a
    // text SQL does not read surely leaves the lines to answer.
    for (const std::uint32_t seed : {11u, 12u}) {
        const std::string other = "x" + std::to_string(seed);
        fill_tagged_book(other, seed, links, false, seed != 11);
        // One entry whose cash line has E=X alone while its sales line has D=V. Grouped by D, the
        // cash line has to go to the group without D although its text is not empty.
        add_entry(other, "posted", "2024-05-05", {{other + "cash", "1", "0"}, {other + "sales", "0", "1"}},
                  std::nullopt, {{1, R"([{"dimension_id":"E","dimension_value_id":"X"}])"}, {2, links[0]}});
        for (const Case& c : cases) compare(c, other, "2024-01-01", "2024-12-31");
        const std::string unsure = "y" + std::to_string(seed);
        fill_tagged_book(unsure, seed, links, false, seed != 11);
        // The text means the same as links[0] but has a space after the comma. That is enough for
        // the kept totals to give no answer for the whole book, whatever the filters and groups.
        add_entry(unsure, "posted", "2024-05-05", {{unsure + "cash", "1", "0"}, {unsure + "sales", "0", "1"}},
                  std::nullopt, {{1, R"([{"dimension_id":"D", "dimension_value_id":"V"}])"}, {2, links[0]}});
        for (const Case& c : cases)
            EXPECT_FALSE(kept_grouped_cash_flow(*db.conn, unsure, "2024-01-01", "2024-12-31", ReportBasis::accrual,
                                                ReportBasis::accrual, c.filters, c.group_by))
                << c.what;
    }
    // Lower limits against an empty success: of the 112 comparisons started, at least 40 must get
    // past a refusal, and both special situations must have come up.
    EXPECT_GE(unlinked, 20);
    EXPECT_GE(split, 10);
    EXPECT_GE(compared, 40);
}

// A filtered general ledger's total counts the lines its filter passes, and its pages hold
// them in (posting_date, id) order, whether the kept dimension totals answer (texts SQL reads
// surely) or the lines do (a book with others).
TEST_F(LedgerReader, FilteredLedgerPagesTheLinesItsFilterPasses) {
    // Links that the kept totals can answer from. The list is extended after the first book is
    // filled, so "sure" has none of the later texts.
    std::vector<std::string> links = {
        R"([{"dimension_id":"D","dimension_value_id":"V"}])",
        R"({"dimensions":[{"dimension_id":"D","dimension_value_id":"W"}]})",
        R"([{"dimension_id":"E","dimension_value_id":"X"}])",
        R"([{"dimension_id":"D","dimension_value_id":"W"},{"dimension_id":"E","dimension_value_id":"X"}])"};
    fill_tagged_book("sure", 11, links, true);
    // Texts SQL leaves to the line reader, one of which the reader finds V in.
    links.push_back("not json");
    // Valid JSON with a space after the comma. The filter D=V must still find these lines, so they
    // belong in the total and on the pages.
    links.push_back(R"([{"dimension_id":"D", "dimension_value_id":"V"}])");
    fill_tagged_book("unsure", 12, links, true);
    ReportQuery query;
    // A small page, so that results run over many pages and the cursor is put to use.
    query.limit = 7;
    for (const char* book : {"sure", "unsure"})
        for (const ReportFilters& filters :
             {ReportFilters{{"D", "V", false}}, ReportFilters{{"D", std::nullopt, false}},
              ReportFilters{{"D", std::nullopt, true}}, ReportFilters{{"E", "X", false}},
              ReportFilters{{"D", "W", false}, {"E", "X", false}}}) {
            for (const auto& [from, to] : {std::pair{"2024-01-01", "2024-12-31"}, std::pair{"2024-02-10", "2024-05-20"}}) {
                SCOPED_TRACE(std::string(book) + " " + from + " " + std::to_string(filters.size()) + " " +
                             filters.front().dimension_value_id.value_or(filters.front().unassigned ? "none" : "*"));
                // The date and the row id "<entry id>:<line number>" of each line that the plain
                // reader passes. Sorting the pairs gives the order the pages must have.
                std::vector<std::pair<std::string, std::string>> expected;
                for (const FinalizedLine& line : finalized_lines_with_filters(*db.conn, book, std::nullopt, from, to, filters))
                    expected.emplace_back(line.posting_date, line.entry_id + ":" + std::to_string(line.line_no));
                std::sort(expected.begin(), expected.end());
                std::vector<std::pair<std::string, std::string>> paged;
                ReportQuery next = query;
                for (;;) {
                    const nlohmann::json page = general_ledger_page(*db.conn, book, from, to, filters, next);
                    // The total is that of the whole filter and must be the same on every page,
                    // not the number of rows still to come.
                    EXPECT_EQ(page["page"]["total_count"].get<std::uint64_t>(), expected.size());
                    for (const nlohmann::json& row : page["items"])
                        paged.emplace_back(row["posting_date"].get<std::string>(), row["id"].get<std::string>());
                    // The last page has no cursor text. Until then the cursor is carried into a
                    // copy of the query that keeps the same limit.
                    if (!page["page"]["next_cursor"].is_string()) break;
                    next.cursor = page["page"]["next_cursor"].get<std::string>();
                }
                // Comparing the lists in order finds lines lost or repeated at a page border as
                // well as wrong sorting.
                EXPECT_EQ(paged, expected);
            }
        }
}

// A stored amount that cannot be read must refuse the whole sum; leaving the line out would give a
// wrong balance without a sign of it.
TEST_F(LedgerReader, RefusesAStoredSideThatIsNoDecimal) {
    add_account("b1", "a-cash", "1000");
    // SQLite would otherwise hold the insert to the table's check constraints, so this has to come
    // before the entry with "1.2.3" is added.
    db.conn->exec("PRAGMA ignore_check_constraints = ON");
    add_entry("b1", "posted", "2024-01-10", {{"a-cash", "1", "0"}, {"a-cash", "0", "1.2.3"}});
    EXPECT_EQ(outcome([&] { sum_account_balances(*db.conn, "b1", LedgerBounds::up_to("2024-12-31"), {}); }),
              "400 VALIDATION_FAILED: invalid decimal");
}

}  // namespace ledger_reader_test
}  // namespace corvane
