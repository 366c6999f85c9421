// The bank account activity's kept total against the lines it lists, for every narrowing the
// route offers: equal once the kept counts are trusted, and no answer (so the lines are
// counted) before that, for a snapshot that a posted entry may postdate, or after a REPLACE.
#include "routes/native_v1/bank_reconciliation/account_activity_count.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/sql_text.h"
#include "routes/native_v1/journal/journal_fixture.h"
#include "state/derived_trust.h"

namespace corvane {
namespace account_activity_count_test {

// A snapshot later than the created_at that seed gives its entries (2024-08-01T10:00:00.000Z), so
// no seeded entry can postdate it and the kept counts may answer.
constexpr const char* kLater = "2030-01-01T00:00:00.000Z";

// The lines the activity lists, counted as the list counts them.
std::int64_t counted(db::Connection& conn, const AccountActivityScope& scope, const std::string& snapshot) {
    // A line counts only if its account belongs to the entry's own book, so a b1 entry's line on
    // an account of b2 is left out. Drafts and voids are left out too, while a reversed entry
    // still counts.
    std::string sql =
        "SELECT COUNT(*) FROM journal_entries je JOIN journal_lines jl ON jl.entry_id = je.id "
        "JOIN accounts a ON a.id = jl.account_id AND a.book_id = je.book_id "
        "WHERE je.book_id = ?1 AND je.status IN ('posted', 'reversed') AND a.statement_account_kind != 'none' AND " +
        sql_timestamp_key("je.created_at") + " <= ?5";
    // The optional conditions keep fixed parameter numbers. As ?5 is in the text whatever the
    // scope, SQLite has slots 1 to 5 and the binds below are valid even where ?2, ?3 or ?4 isn't
    // mentioned.
    if (scope.account_id) sql += " AND jl.account_id = ?2";
    if (scope.date_from) sql += " AND je.posting_date >= ?3";
    if (scope.date_to) sql += " AND je.posting_date <= ?4";
    auto count = conn.prepare(sql);
    count.bind(1, scope.book_id);
    count.bind(2, scope.account_id);
    count.bind(3, scope.date_from);
    count.bind(4, scope.date_to);
    count.bind(5, snapshot);
    // COUNT(*) yields a row even over no lines, so -1 stands for a query without a result and
    // can't pass for an empty count.
    return count.step() ? count.column_int64(0) : -1;
}

// The fields are book, account, first date and last date, both dates inclusive. Tests pick the
// first two by position, [0] for the whole of b1 and [1] for its bank account, so new scopes
// belong after them.
const std::vector<AccountActivityScope> kScopes = {
    {"b1", std::nullopt, std::nullopt, std::nullopt},
    {"b1", "bank", std::nullopt, std::nullopt},
    {"b1", "loan", std::nullopt, std::nullopt},
    {"b1", "rent", std::nullopt, std::nullopt},  // the route refuses it; the count must still agree
    {"b1", std::nullopt, "2024-05-10", std::nullopt},
    {"b1", std::nullopt, std::nullopt, "2024-05-10"},
    {"b1", "bank", "2024-05-10", "2024-05-10"},
    {"b1", "bank", "2024-04-11", "2024-06-30"},
    {"b1", std::nullopt, "2024-07-01", "2024-12-31"},
    {"b2", std::nullopt, std::nullopt, std::nullopt},
    {"b2", "other-cash", "2024-05-01", "2024-05-31"},
};

// Statement accounts in both books, and entries of every status with lines on statement
// accounts, on other accounts and on an account of the other book, written as a plain
// SQLite client would.
void seed(db::Connection& conn) {
    // DROP TRIGGER has no IF EXISTS here, so a renamed trigger is an SQL error rather than a
    // trigger left in place. Triggers not named stay active during the inserts and the later
    // updates.
    conn.exec(R"(
        PRAGMA foreign_keys = OFF;
        PRAGMA ignore_check_constraints = ON;
        DROP TRIGGER trg_journal_entries_require_post_approval;
        DROP TRIGGER trg_journal_entries_require_reverse_approval;
        DROP TRIGGER trg_journal_entries_require_balance_on_post;
        DROP TRIGGER trg_journal_entries_block_update_finalized;
        DROP TRIGGER trg_journal_lines_block_update_finalized;
        DROP TRIGGER trg_journal_lines_block_delete_finalized;
        UPDATE accounts SET statement_account_kind = 'bank_asset' WHERE id IN ('bank', 'other-cash');
        UPDATE accounts SET statement_account_kind = 'credit_card_liability' WHERE id = 'loan';)");
    const char* statuses[] = {"posted", "posted", "reversed", "draft", "posted", "void"};
    const char* dates[] = {"2024-04-11", "2024-05-10", "2024-05-10", "2024-06-30", "2024-07-01", "2024-12-31"};
    const char* accounts[] = {"bank", "loan", "rent", "cash", "other-cash", "bank"};
    auto entry = conn.prepare(R"(
        INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
            description, created_at, updated_at)
        VALUES (?1, ?2, ?3, '2024-01-01', ?4, 'r', 'manual', 'd', '2024-08-01T10:00:00.000Z', 't'))");
    auto line = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source,
            credit_source, debit_functional, credit_functional)
        VALUES (?1, ?2, ?3, ?4, 'USD', '1', '1.00', '0', '1.00', '0'))");
    // The n / 6 term shifts the dates by one for each run of six, so the 36 entries pair each
    // status slot with each date once. Entry e7 takes statuses[1], posted, and dates[(1 + 7) % 6],
    // 2024-05-10.
    for (int n = 0; n < 36; ++n) {
        const std::string id = "e" + std::to_string(n);
        entry.reset();
        // Entries 6, 13, 20, 27 and 34 go to b2, each on a different status slot.
        entry.bind_all(id, n % 7 == 6 ? "b2" : "b1", statuses[n % 6], dates[(n / 6 + n) % 6]);
        entry.run();
        // An entry has one to four lines on successive accounts. Entry e3 gets cash, other-cash,
        // bank and bank, so one entry can count twice for an account.
        for (int l = 0; l <= n % 4; ++l) {
            line.reset();
            line.bind_all(id + "-" + std::to_string(l), id, l + 1, accounts[(n + l) % 6]);
            line.run();
        }
    }
}

// Goes through kScopes and compares both counts at one snapshot. The ASSERT leaves just this
// helper: a scope without an answer fails the test and skips the remaining scopes, but the caller
// carries on.
void expect_kept_equals_counted(db::Connection& conn, const std::string& snapshot) {
    for (const AccountActivityScope& scope : kScopes) {
        SCOPED_TRACE(scope.book_id + " " + scope.account_id.value_or("-") + " " + scope.date_from.value_or("-") +
                     ".." + scope.date_to.value_or("-"));
        const auto kept = kept_account_activity_count(conn, scope, snapshot);
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(static_cast<std::int64_t>(*kept), counted(conn, scope, snapshot));
    }
}

// A new book for each test, seeded and with its derived tables distrusted, so a test that wants an
// answer must call trust() first.
class AccountActivityCount : public ::testing::Test {
protected:
    void SetUp() override {
        seed(conn());
        distrust_derived_tables(conn());
    }
    void trust() {
        trust_derived_table(conn(), "account_day_balances");
        trust_derived_table(conn(), "kept_row_counts");
    }
    db::Connection& conn() { return book.conn(); }

    testing::JournalBook book;
};

TEST_F(AccountActivityCount, IsLeftToTheLinesUntilTheKeptCountsAreTrusted) {
    // Without lines to count, the comparisons at the end could hold as 0 against 0.
    ASSERT_GT(counted(conn(), kScopes[0], kLater), 0);
    for (const AccountActivityScope& scope : kScopes)
        EXPECT_FALSE(kept_account_activity_count(conn(), scope, kLater).has_value()) << scope.book_id;
    // Trust in one of the two tables isn't enough; an answer needs both.
    trust_derived_table(conn(), "account_day_balances");
    EXPECT_FALSE(kept_account_activity_count(conn(), kScopes[0], kLater).has_value());
    trust_derived_table(conn(), "kept_row_counts");
    expect_kept_equals_counted(conn(), kLater);
}

TEST_F(AccountActivityCount, EqualsTheCountedLinesThroughPostingsReversalsAndMovedLines) {
    trust();
    expect_kept_equals_counted(conn(), kLater);
    // The changes add up, as nothing is undone between them. Reversing e0 must leave the count as
    // it was, posting the draft e3 brings in its two bank lines, and deleting the line of e12
    // takes one bank line out.
    const char* changes[] = {
        "UPDATE journal_entries SET status = 'reversed' WHERE id = 'e0'",
        "UPDATE journal_entries SET status = 'posted' WHERE id = 'e3'",
        "UPDATE journal_entries SET posting_date = '2024-05-10' WHERE id = 'e1'",
        "UPDATE journal_lines SET account_id = 'bank' WHERE account_id = 'rent'",
        "UPDATE journal_lines SET account_id = 'other-cash' WHERE id = 'e4-0'",
        "UPDATE accounts SET statement_account_kind = 'none' WHERE id = 'loan'",
        "DELETE FROM journal_lines WHERE entry_id = 'e12'",
        "UPDATE journal_entries SET book_id = 'b2' WHERE id = 'e7'",
    };
    for (const char* change : changes) {
        SCOPED_TRACE(change);
        conn().exec(change);
        expect_kept_equals_counted(conn(), kLater);
    }
}

TEST_F(AccountActivityCount, GivesNoAnswerWhereTheKeptCountsCannotTell) {
    trust();
    // A posted entry the snapshot may predate: the kept counts have no creation times.
    const std::string before = "2024-08-01T09:59:59.999Z";
    // One millisecond before the seeded entries were created the list shows nothing, while kept
    // counts would include them. At the exact creation time, below, the entries are within the
    // snapshot and an answer is due again.
    EXPECT_FALSE(kept_account_activity_count(conn(), kScopes[0], before).has_value());
    EXPECT_EQ(counted(conn(), kScopes[0], before), 0);
    expect_kept_equals_counted(conn(), "2024-08-01T10:00:00.000Z");

    // A REPLACE deletes the line it conflicts with without its triggers.
    conn().exec("PRAGMA recursive_triggers = OFF");
    // The new line takes the entry and line number of e0-0, a posted bank line, and pushes it out.
    // A bank count that missed the deletion would be one too high.
    conn().exec(R"(
        INSERT OR REPLACE INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
            debit_source, credit_source, debit_functional, credit_functional)
        SELECT 'new-line', entry_id, line_no, 'rent', 'USD', '1', '1', '0', '1', '0' FROM journal_lines
        WHERE id = 'e0-0')");
    // A scope may give no answer here, but an answer it does give must be right.
    for (const AccountActivityScope& scope : kScopes) {
        if (const auto kept = kept_account_activity_count(conn(), scope, kLater)) {
            EXPECT_EQ(static_cast<std::int64_t>(*kept), counted(conn(), scope, kLater)) << scope.book_id;
        }
    }
    // The bank account lost the line, so its count must be withheld.
    EXPECT_FALSE(kept_account_activity_count(conn(), kScopes[1], kLater).has_value());
}

}  // namespace account_activity_count_test
}  // namespace corvane
