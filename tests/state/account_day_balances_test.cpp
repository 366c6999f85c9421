// The kept net per book, posting date and account that balances are read from: in step with
// the posted and reversed lines under every kind of change to entries and lines, marked
// inexact instead of wrong when a side is unreadable or a sum leaves 64 bits, and rebuilt
// from the lines when a file lacks the table or one of its triggers.
#include "state/account_day_balances.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "decimal/decimal.h"
#include "state/derived_trust.h"
#include "state/kept_day_digests.h"
#include "routes/native_v1/journal/journal_fixture.h"

namespace corvane {
namespace account_day_balances_test {

std::string units(std::int64_t micros) {
    const auto magnitude = static_cast<unsigned __int128>(micros < 0 ? -micros : micros);
    return Decimal::from_parts(micros < 0, magnitude, 6).to_fixed(6);
}

// "book date account lines net positive" per kept row with lines, the net and the sum of
// the lines' nets above zero in units.
std::vector<std::string> kept_rows(db::Connection& conn) {
    std::vector<std::string> rows;
    auto select = conn.prepare(R"(
        SELECT book_id, posting_date, account_id, line_count, net_micros, positive_net_micros
        FROM account_day_balances WHERE line_count <> 0 ORDER BY 1, 2, 3)");
    while (select.step())
        rows.push_back(select.column_text(0) + " " + select.column_text(1) + " " + select.column_text(2) + " " +
                       select.column_text(3) + " " + units(select.column_int64(4)) + " " +
                       units(select.column_int64(5)));
    return rows;
}

// The same rows summed from the posted and reversed lines with Decimal.
std::vector<std::string> summed_lines(db::Connection& conn) {
    struct Sum {
        int lines = 0;
        Decimal net;
        Decimal positive;
    };
    std::map<std::string, Sum> sums;
    auto select = conn.prepare(R"(
        SELECT e.book_id || ' ' || e.posting_date || ' ' || l.account_id, l.debit_functional, l.credit_functional
        FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id
        WHERE e.status IN ('posted', 'reversed'))");
    while (select.step()) {
        Sum& sum = sums[select.column_text(0)];
        sum.lines += 1;
        const Decimal net = *Decimal::parse(select.column_text(1)) - *Decimal::parse(select.column_text(2));
        sum.net += net;
        if (net.is_positive()) sum.positive += net;
    }
    std::vector<std::string> rows;
    for (const auto& [key, sum] : sums)
        rows.push_back(key + " " + std::to_string(sum.lines) + " " + sum.net.to_fixed(6) + " " +
                       sum.positive.to_fixed(6));
    return rows;
}

void add_entry(db::Connection& conn, const std::string& id, const std::string& book, const std::string& status,
               const std::string& date) {
    auto insert = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
            description, created_at, updated_at)
        VALUES (?1, ?2, ?3, '2024-01-01', ?4, 'r', 'manual', 'd', 't', 't'))");
    insert.bind_all(id, book, status, date);
    insert.run();
}

void add_line(db::Connection& conn, const std::string& entry, int line_no, const std::string& account,
              const std::string& debit, const std::string& credit) {
    auto insert = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source,
            credit_source, debit_functional, credit_functional)
        VALUES (?1 || '-' || ?2, ?1, ?2, ?3, 'USD', '1', ?4, ?5, ?4, ?5))");
    insert.bind_all(entry, line_no, account, debit, credit);
    insert.run();
}

void add_balanced(db::Connection& conn, const std::string& id, const std::string& book, const std::string& status,
                  const std::string& date, const std::string& debit_account, const std::string& credit_account,
                  const std::string& amount) {
    add_entry(conn, id, book, status, date);
    add_line(conn, id, 1, debit_account, amount, "0");
    add_line(conn, id, 2, credit_account, "0", amount);
}

// Posting and reversing straight in SQL; the approval and period guards are not under test.
void allow_direct_posting(db::Connection& conn) {
    conn.exec(R"(
        DROP TRIGGER trg_journal_entries_require_post_approval;
        DROP TRIGGER trg_journal_entries_require_reverse_approval;)");
}

void add_book_history(db::Connection& conn) {
    add_balanced(conn, "posted", "b1", "posted", "2024-01-15", "cash", "equity", "100.5");
    add_balanced(conn, "same-day", "b1", "posted", "2024-01-15", "cash", "sales", "0.000001");
    add_balanced(conn, "reversed", "b1", "reversed", "2024-02-03", "rent", "cash", "7.25");
    add_balanced(conn, "draft", "b1", "draft", "2024-04-01", "rent", "bank", "3");
    add_balanced(conn, "moved", "b1", "draft", "2024-05-01", "cash", "sales", "12");
    add_balanced(conn, "other-book", "b2", "posted", "2024-01-15", "other-cash", "other-cash", "9");
}

TEST(AccountDayBalances, FollowEveryChangeOfPostedLines) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    allow_direct_posting(conn);
    add_book_history(conn);
    EXPECT_EQ(kept_rows(conn), summed_lines(conn));

    const char* changes[] = {
        // A draft edited, redated and then posted counts its lines as they stand then.
        "UPDATE journal_lines SET debit_functional = '4', debit_source = '4' WHERE id = 'draft-1'",
        "UPDATE journal_lines SET credit_functional = '4', credit_source = '4', account_id = 'loan' "
        "WHERE id = 'draft-2'",
        "UPDATE journal_entries SET posting_date = '2024-04-20', transaction_date = '2024-04-20' WHERE id = 'draft'",
        "UPDATE journal_entries SET status = 'posted' WHERE id = 'draft'",
        "UPDATE journal_entries SET status = 'reversed' WHERE id = 'posted'",
        "UPDATE journal_entries SET book_id = 'b2' WHERE id = 'moved'",
        "UPDATE journal_entries SET status = 'posted' WHERE id = 'moved'",
        // A line added to a finalized entry counts; one removed from a draft never did.
        "INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source, "
        "credit_source, debit_functional, credit_functional) "
        "VALUES ('late', 'same-day', 3, 'bank', 'USD', '1', '2.5', '0', '2.5', '0')",
    };
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        conn.exec(change);
        EXPECT_EQ(kept_rows(conn), summed_lines(conn));
    }
    add_balanced(conn, "gone", "b1", "draft", "2024-06-01", "cash", "bank", "1");
    conn.exec("DELETE FROM journal_lines WHERE entry_id = 'gone'; DELETE FROM journal_entries WHERE id = 'gone'");
    EXPECT_EQ(kept_rows(conn), summed_lines(conn));
}

// A line or entry written over itself by a REPLACE (which fires no delete trigger) leaves
// no exact net on its days, so balances sum the lines; the check sums those days afresh,
// and so the days changed or lost by hand, and then finds nothing more to do.
TEST(AccountDayBalances, ReplacedRowsLoseTheirExactNetAndTheCheckSumsTheirDaysAfresh) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    allow_direct_posting(conn);
    add_book_history(conn);
    conn.exec(R"(
        INSERT OR REPLACE INTO journal_lines SELECT * FROM journal_lines WHERE id = 'posted-1';
        REPLACE INTO journal_entries SELECT * FROM journal_entries WHERE id = 'reversed';)");
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM account_day_balances WHERE net_micros IS NULL"), 3);
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM account_day_balances WHERE positive_net_micros IS NULL"), 3);
    conn.exec(R"(
        UPDATE account_day_balances SET net_micros = net_micros + 1 WHERE account_id = 'sales';
        DELETE FROM account_day_balances WHERE book_id = 'b2';)");

    WriterLock writer;
    const std::vector<DerivedTableRepair> repairs = check_derived_tables(conn, writer);
    const auto days = std::find_if(repairs.begin(), repairs.end(),
                                   [](const DerivedTableRepair& r) { return r.table == "account_day_balances"; });
    ASSERT_NE(days, repairs.end());
    EXPECT_EQ(days->rebuilt_keys, 3u);  // b1 on 2024-01-15 and 2024-02-03, b2 on 2024-01-15
    EXPECT_EQ(conn.query_int64("SELECT COUNT(*) FROM account_day_balances WHERE typeof(net_micros) <> 'integer' "
                               "OR typeof(positive_net_micros) <> 'integer'"),
              0);
    EXPECT_EQ(kept_rows(conn), summed_lines(conn));
    EXPECT_FALSE(derived_tables_rebuilt(check_derived_tables(conn, writer)));
}

// Shared among connections, the check cuts the tables kept by day into stretches of days:
// every day lies in exactly one, so each damaged day is found and rebuilt once, the days at
// the cuts too, and a check that follows finds nothing left.
TEST(AccountDayBalances, TheCheckSharedAmongConnectionsFindsEveryDamagedDayOnce) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    allow_direct_posting(conn);
    int days = 0;
    for (const int month : {1, 4, 5, 6, 7, 8, 9, 10, 11, 12})
        for (const int day : {3, 11, 19, 27}) {
            const std::string date = fmt::format("2024-{:02d}-{:02d}", month, day);
            add_balanced(conn, "e" + date, "b1", "posted", date, "cash", "sales", "10.5");
            add_balanced(conn, "f" + date, "b1", "reversed", date, "rent", "bank", "2");
            ++days;
        }
    add_balanced(conn, "other-book", "b2", "posted", "2024-06-11", "other-cash", "other-cash", "9");
    const std::vector<std::string> right = summed_lines(conn);
    conn.exec(R"(
        UPDATE account_day_balances SET net_micros = net_micros + 1 WHERE account_id IN ('cash', 'other-cash');
        DELETE FROM ledger_day_line_counts WHERE posting_date >= '2024-09-01';
        UPDATE cash_flow_day_totals SET operating_in = operating_in + 1;)");

    WriterLock writer;
    const auto open = [&] { return std::make_unique<db::Connection>(book.db.db_path, db::Connection::Open::existing); };
    const std::vector<DerivedTableRepair> repairs = check_derived_tables(conn, writer, 4, open);
    const auto repair = [&](std::string_view table) {
        return std::find_if(repairs.begin(), repairs.end(), [&](const DerivedTableRepair& r) { return r.table == table; });
    };
    ASSERT_NE(repair("account_day_balances"), repairs.end());
    EXPECT_EQ(repair("account_day_balances")->rebuilt_keys, static_cast<std::size_t>(days + 1));
    EXPECT_GT(repair("ledger_day_line_counts")->rebuilt_keys, 0u);
    EXPECT_GT(repair("cash_flow_day_totals")->rebuilt_keys, 0u);
    EXPECT_EQ(kept_rows(conn), right);
    EXPECT_TRUE(every_derived_table_trusted(conn));
    EXPECT_FALSE(derived_tables_rebuilt(check_derived_tables(conn, writer)));
    EXPECT_FALSE(derived_tables_rebuilt(check_derived_tables(conn, writer, 4, open)));
}

// With digests recorded, a check reads again only the days whose digests differ: a few such
// days as runs of their own, many as the stretches that hold them; every damaged day is
// found either way, with one connection or several, at the first and the last day too.
TEST(AccountDayBalances, TheCheckAfterRecordedDigestsFindsEveryDamagedDay) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    allow_direct_posting(conn);
    std::vector<std::string> dates;
    for (int month = 1; month <= 12; ++month)
        for (const int day : {3, 19}) {
            dates.push_back(fmt::format("2024-{:02d}-{:02d}", month, day));
            add_balanced(conn, "e" + dates.back(), "b1", "posted", dates.back(), "cash", "sales", "10.5");
        }
    add_balanced(conn, "other-book", "b2", "posted", "2024-06-19", "other-cash", "other-cash", "9");
    const std::vector<std::string> right = summed_lines(conn);
    WriterLock writer;
    const auto open = [&] { return std::make_unique<db::Connection>(book.db.db_path, db::Connection::Open::existing); };
    ASSERT_FALSE(derived_tables_rebuilt(check_derived_tables(conn, writer)));

    struct Case {
        const char* what;
        std::vector<std::size_t> damaged;  // indexes into dates
        unsigned workers;
    };
    const Case cases[] = {
        {"nothing", {}, 2},
        {"the first day", {0}, 2},
        {"the last day", {23}, 1},
        {"three days apart, one connection", {2, 3, 17}, 1},
        {"three days apart", {2, 3, 17}, 4},
        {"more runs than the check takes apart, one connection", {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}, 1},
        {"more runs than the check takes apart", {0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22}, 2},
        {"every day", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(record_derived_table_digests(conn, writer));
        distrust_derived_tables(conn);
        for (const std::size_t day : c.damaged)
            conn.prepare("UPDATE account_day_balances SET net_micros = net_micros + 1 "
                         "WHERE book_id = 'b1' AND posting_date = ?1")
                .bind_all(dates[day])
                .run();
        const std::vector<DerivedTableRepair> repairs = check_derived_tables(conn, writer, c.workers, open);
        const auto repair = std::find_if(repairs.begin(), repairs.end(),
                                         [](const DerivedTableRepair& r) { return r.table == "account_day_balances"; });
        ASSERT_NE(repair, repairs.end());
        EXPECT_EQ(repair->rebuilt_keys, c.damaged.size());
        EXPECT_EQ(kept_rows(conn), right);
        EXPECT_TRUE(every_derived_table_trusted(conn));
    }
}

// The check's readers each take a share of the entries and lines by rowid, or one kept table;
// their digests must add up, day by day, to the whole file's, however the file is cut, an
// entry without lines and a book of its own included.
TEST(AccountDayBalances, DigestSharesAddUpToTheWholeFile) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    allow_direct_posting(conn);
    for (int month = 1; month <= 12; ++month)
        add_balanced(conn, fmt::format("e{}", month), month % 3 == 0 ? "b2" : "b1", "posted",
                     fmt::format("2024-{:02d}-{:02d}", 13 - month, month), "cash", "sales", "10.5");
    add_entry(conn, "without-lines", "b1", "draft", "2024-06-06");
    add_line(conn, "e4", 3, "rent", "1", "0");  // a line stored far from its entry's others
    add_line(conn, "e4", 4, "cash", "0", "1");
    const DayDigests whole = digest_kept_days(conn).days;
    ASSERT_GE(whole.size(), 13u);

    for (const std::size_t count : {1, 2, 3, 4, 40}) {  // more shares than entries leaves some empty
        SCOPED_TRACE(count);
        const std::vector<DigestShare> shares = digest_shares(conn, count);
        ASSERT_GT(shares.size(), count);
        DayDigests sum;
        for (const DigestShare& share : shares) {
            const DigestedStretch read = digest_kept_days(conn, share);
            EXPECT_NE(read.days, whole) << "a share reads a part of the file";
            add_digests(sum, read.days);
        }
        EXPECT_EQ(sum, whole);
    }
}

// A line counts to its own entry's day, however the lines lie in the file: each entry's
// lines apart, in the reverse of the entries' order, and far more entries away than the
// digest's reader keeps at hand. Changing one line moves the digest of that day alone.
TEST(AccountDayBalances, ALineMovesTheDigestOfItsOwnEntrysDayAlone) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    allow_direct_posting(conn);
    constexpr int kEntries = 360;
    const auto day = [](int entry) {
        using namespace std::chrono;
        const year_month_day date{sys_days{year{2024} / January / 1} + days{entry}};
        return fmt::format("{}-{:02d}-{:02d}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                           static_cast<unsigned>(date.day()));
    };
    const auto book_of = [](int entry) { return entry % 7 == 0 ? "b2" : "b1"; };
    {
        db::Transaction tx(conn);
        for (int entry = 0; entry < kEntries; ++entry)
            add_entry(conn, fmt::format("e{}", entry), book_of(entry), "draft", day(entry));  // lines may change
        for (int line = 1; line <= 2; ++line)
            for (int entry = kEntries - 1; entry >= 0; --entry)
                add_line(conn, fmt::format("e{}", entry), line, line == 1 ? "cash" : "sales", line == 1 ? "1" : "0",
                         line == 1 ? "0" : "1");
        tx.commit();
    }
    const DayDigests before = digest_kept_days(conn).days;
    ASSERT_EQ(before.size(), static_cast<std::size_t>(kEntries));
    const auto changed_days = [&] {
        std::vector<DigestedDay> changed;
        for (const auto& [key, digest] : digest_kept_days(conn).days)
            if (!before.contains(key) || before.at(key).sources != digest.sources) changed.push_back(key);
        return changed;
    };
    for (const int entry : {0, 1, 103, 104, 200, 358, 359}) {
        for (const int line : {1, 2}) {
            SCOPED_TRACE(fmt::format("line {} of entry {}", line, entry));
            auto describe = conn.prepare("UPDATE journal_lines SET description = ?2 WHERE id = ?1");
            const std::string id = fmt::format("e{}-{}", entry, line);
            describe.bind_all(id, "changed");
            describe.run();
            EXPECT_EQ(changed_days(), (std::vector<DigestedDay>{{book_of(entry), day(entry)}}));
            describe.reset();
            describe.bind_all(id, nullptr);
            describe.run();
            EXPECT_EQ(changed_days(), std::vector<DigestedDay>{});
        }
    }
}

TEST(AccountDayBalances, AnUnreadableSideOrAnOverflowLeavesNoExactNet) {
    testing::JournalBook book;
    db::Connection& conn = book.conn();
    conn.exec("PRAGMA ignore_check_constraints = ON");
    struct Case {
        const char* amount;
        const char* kept_type;
        const char* positive_type;  // a line whose own net is not exact leaves no exact positive sum
    };
    const Case cases[] = {
        {"9223372036854.775807", "integer", "integer"},  // the largest net that is still exact
        {"9223372036854.775808", "real", "null"},
        {"99999999999999999999999999", "real", "null"},
        {"1234567890123456789012345678901", "null", "null"},  // more integer digits than the line reader takes
        {"1.2.3", "null", "null"},
        {"1.1234567", "null", "null"},
        {"", "null", "null"},
        {".5", "null", "null"},
    };
    int day = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.amount);
        const std::string date = "2024-07-" + std::string(day < 10 ? "0" : "") + std::to_string(day);
        add_entry(conn, date, "b1", "posted", date);
        add_line(conn, date, 1, "cash", c.amount, "0");
        // A later exact line does not make the net exact again.
        add_line(conn, date, 2, "cash", "0", "1");
        auto type = conn.prepare(
            "SELECT typeof(net_micros), typeof(positive_net_micros) FROM account_day_balances "
            "WHERE book_id = 'b1' AND posting_date = ?1");
        type.bind(1, date);
        ASSERT_TRUE(type.step());
        EXPECT_EQ(type.column_text(0), c.kept_type);
        EXPECT_EQ(type.column_text(1), c.positive_type);
        ++day;
    }
}

TEST(AccountDayBalances, AFileWithoutThemGetsThemFromItsLines) {
    // An older file has lines but no kept balances; one that lost a trigger has balances that missed changes.
    for (const char* damage :
         {"DROP TRIGGER trg_account_day_balances_line_ai; DROP TRIGGER trg_account_day_balances_line_ad;"
          "DROP TRIGGER trg_account_day_balances_line_au; DROP TRIGGER trg_account_day_balances_entry_ai;"
          "DROP TRIGGER trg_account_day_balances_entry_ad; DROP TRIGGER trg_account_day_balances_entry_au;"
          "DROP TRIGGER trg_account_day_balances_replaced_line_bi; DROP TRIGGER trg_account_day_balances_replaced_line_bu;"
          "DROP TRIGGER trg_account_day_balances_replaced_entry_bi; DROP TRIGGER trg_account_day_balances_replaced_entry_bu;"
          "DROP TABLE account_day_balances",
          "DROP TRIGGER trg_account_day_balances_entry_au", "DROP TRIGGER trg_account_day_balances_line_ai"}) {
        SCOPED_TRACE(damage);
        testing::JournalBook book;
        db::Connection& conn = book.conn();
        allow_direct_posting(conn);
        add_book_history(conn);
        conn.exec(damage);
        conn.exec("UPDATE journal_entries SET status = 'posted' WHERE id = 'draft'");
        add_balanced(conn, "unseen", "b1", "posted", "2024-01-15", "cash", "loan", "5");

        ensure_account_day_balances(conn);
        EXPECT_EQ(kept_rows(conn), summed_lines(conn));
        add_balanced(conn, "after", "b1", "posted", "2024-01-15", "cash", "loan", "1");
        EXPECT_EQ(kept_rows(conn), summed_lines(conn));
    }
}

}  // namespace account_day_balances_test
}  // namespace corvane
