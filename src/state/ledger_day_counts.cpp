/*
 * Builds the SQL that keeps a line count per book and day, and reads those counts back. Triggers,
 * the first fill and the fill of a new book share one upsert that adds a signed number to a day's
 * row, while the check counts the journal afresh and compares. A NULL count marks a day whose
 * number is lost. Readers first ask whether the table is trusted, then give up on the whole range
 * at the first day without an integer, so their caller gets nullopt instead of a partial figure.
 */
#include "state/ledger_day_counts.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include "state/account_day_balances.h"
#include "state/derived_trust.h"

namespace corvane {

namespace ledger_day_counts {

// Pasted after `status` in the trigger bodies, both fills and the check, so that they agree on
// which entries count.
constexpr std::string_view kFinalized = "IN ('posted', 'reversed')";

// Adds `count` lines on the day of the entry row `entry`, for the rows `source` selects.
std::string add_count(std::string_view entry, std::string_view count, std::string_view source) {
    // A lost count stays lost: NULL + 1 is NULL in SQL, so later writes can't turn it back into a
    // wrong number. Each `source` needs a WHERE, since without one SQLite could read the ON of ON
    // CONFLICT as a join condition.
    return fmt::format(
        "INSERT INTO ledger_day_line_counts (book_id, posting_date, line_count) "
        "SELECT {0}.book_id, {0}.posting_date, {1} {2} "
        "ON CONFLICT (book_id, posting_date) DO UPDATE SET line_count = line_count + excluded.line_count;",
        entry, count, source);
}

// The day and status come from the line's entry, so a line of an entry in another status selects
// no row and changes nothing.
std::string one_line(std::string_view line, std::string_view count) {
    return add_count("e", count,
                     fmt::format("FROM journal_entries e WHERE e.id = {}.entry_id AND e.status {}", line, kFinalized));
}

// GROUP BY leaves no row for an entry without lines.
std::string entry_lines(std::string_view entry, std::string_view sign) {
    // With the sign "-" an entry of 3 lines adds -3, which takes a day of 10 down to 7.
    return add_count(entry, fmt::format("{}COUNT(*)", sign),
                     fmt::format("FROM journal_lines l WHERE l.entry_id = {0}.id AND {0}.status {1} GROUP BY l.entry_id",
                                 entry, kFinalized));
}

const std::vector<std::string> kObjects = {
    "ledger_day_line_counts",         "trg_ledger_day_counts_line_ai",  "trg_ledger_day_counts_line_ad",
    "trg_ledger_day_counts_line_au",  "trg_ledger_day_counts_entry_ai", "trg_ledger_day_counts_entry_ad",
    "trg_ledger_day_counts_entry_au",
};

std::string rebuild_script() {
    std::string script = drop_derived_objects(kObjects);
    // `line_count` may be NULL, unlike the key columns, because NULL is how a lost count is
    // marked. The primary key is what the upsert's ON CONFLICT names, and it stores a book's days
    // in date order for the range reads.
    script += R"(
        CREATE TABLE ledger_day_line_counts (
            book_id TEXT NOT NULL,
            posting_date TEXT NOT NULL,
            line_count INTEGER,
            PRIMARY KEY (book_id, posting_date)
        ) WITHOUT ROWID;
)";
    script += finalized_line_triggers("trg_ledger_day_counts", "",
                                      {one_line("NEW", "1"), one_line("OLD", "-1"), entry_lines("NEW", ""),
                                       entry_lines("OLD", "-")});
    // Two posted entries of one day with 2 and 3 lines become one row of 5.
    script += add_count("e", "COUNT(*)",
                        fmt::format("FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
                                    "WHERE e.status {} GROUP BY e.book_id, e.posting_date",
                                    kFinalized));
    return script;
}

}  // namespace ledger_day_counts

const DerivedTables& ledger_day_counts_tables() {
    static const DerivedTables tables = [] {
        DerivedTables made{ledger_day_counts::kObjects, {}, ""};
        // A line or entry a REPLACE deletes leaves its count behind: its day's count becomes
        // NULL, so the ledger counts that range's lines until the next rebuild.
        const std::string replaced =
            before_replacing_triggers(
                "trg_ledger_day_counts_replaced_line", "journal_lines",
                [](const std::string& condition) {
                    // The day is found through the line's entry, as a line has no date of its own
                    // here. `o` is the row about to be replaced, the alias `condition` is written
                    // against.
                    return "UPDATE ledger_day_line_counts SET line_count = NULL WHERE (book_id, posting_date) IN "
                           "(SELECT e.book_id, e.posting_date FROM journal_lines o JOIN journal_entries e "
                           "ON e.id = o.entry_id WHERE " + condition + ");";
                },
                made.required) +
            before_replacing_triggers(
                "trg_ledger_day_counts_replaced_entry", "journal_entries",
                [](const std::string& condition) {
                    return "UPDATE ledger_day_line_counts SET line_count = NULL WHERE (book_id, posting_date) IN "
                           "(SELECT o.book_id, o.posting_date FROM journal_entries o WHERE " + condition + ");";
                },
                made.required);
        // Put together after both calls above have been handed `made.required`, so names they add
        // to it are dropped too before being created again.
        made.rebuild_script = drop_derived_objects(made.required) + ledger_day_counts::rebuild_script() + replaced;
        return made;
    }();
    return tables;
}

// The two EXCEPTs catch a difference from either side: a day kept as 5 but counted as 6 is listed
// twice, once by each half. A day whose lines are all gone may keep a row of 0, which the fresh
// count never yields, so zeros are left out. NULL <> 0 isn't true either, so a lost day that has
// lines shows up through the second half.
const std::string& ledger_day_counts_check_sql() {
    static const std::string sql = fmt::format(R"(
        WITH counts_now AS (
            SELECT e.book_id, e.posting_date, COUNT(*) AS line_count
            FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id
            WHERE e.status {0} AND {1} GROUP BY e.book_id, e.posting_date),
        counts_kept AS (SELECT book_id, posting_date, line_count FROM ledger_day_line_counts
                        WHERE line_count <> 0 AND {2})
        SELECT 'ledger_day_line_counts', book_id || ' ' || posting_date
        FROM (SELECT * FROM counts_kept EXCEPT SELECT * FROM counts_now)
        UNION ALL SELECT 'ledger_day_line_counts', book_id || ' ' || posting_date
        FROM (SELECT * FROM counts_now EXCEPT SELECT * FROM counts_kept))",
                                               ledger_day_counts::kFinalized, in_day_range("e.posting_date"),
                                               in_day_range("posting_date"));
    return sql;
}

void ensure_ledger_day_counts(db::Connection& conn) {
    if (ensure_derived_tables(conn, ledger_day_counts_tables(), "failed to set up the kept ledger line counts"))
        trust_derived_table(conn, "ledger_day_line_counts");
}

std::vector<DerivedKey> ledger_day_count_disagreements(db::Connection& conn) {
    return ledger_day_count_disagreements_in(conn, {});
}

std::vector<DerivedKey> ledger_day_count_disagreements_in(db::Connection& conn, const DayRange& range) {
    return derived_check_rows(conn, ledger_day_counts_check_sql(), range);
}

void fill_ledger_day_counts_of_new_book(db::Connection& conn, const std::string& book_id) {
    using namespace ledger_day_counts;
    // The upsert adds to what is there, so the book must have no counts yet: a second run would
    // turn 5 into 10.
    auto fill = conn.prepare(add_count("e", "COUNT(*)",
                                       fmt::format("FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
                                                   "WHERE e.book_id = ?1 AND e.status {} GROUP BY e.book_id, e.posting_date",
                                                   kFinalized)));
    fill.bind(1, book_id);
    fill.run();
}

// Nothing is done until the returned function runs, on the connection it is given then. Whichever
// keys differ, it runs the full script, which also replaces NULL counts with real ones.
DerivedRebuild prepare_ledger_day_count_rebuild(db::Connection&, std::span<const DerivedKey>) {
    return [](db::Connection& conn) { conn.exec(ledger_day_counts_tables().rebuild_script); };
}

namespace ledger_day_counts {

// Calls `each` with every kept day's count of the range; false when the counts cannot tell.
template <typename Each>
bool for_each_kept_day_count(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                             std::string_view date_to, Each&& each) {
    if (!derived_table_trusted(conn, "ledger_day_line_counts")) return false;
    auto& select = conn.cached(R"(
        SELECT line_count, posting_date FROM ledger_day_line_counts
        WHERE book_id = ?1 AND posting_date >= ?2 AND posting_date <= ?3)");
    select.bind_all(book_id, date_from, date_to);
    bool exact = true;
    while (exact && select.step()) {
        // NULL ends the loop here. `each` may already have seen earlier days, so callers must
        // discard what they gathered when this returns false.
        exact = select.column_type(0) == SQLITE_INTEGER;
        if (exact) each(select);
    }
    // The loop can stop before the last row, and the cached statement would then stay open on its
    // read.
    select.reset();
    return exact;
}

}  // namespace ledger_day_counts

std::optional<std::uint64_t> kept_ledger_line_count(db::Connection& conn, std::string_view book_id,
                                                    std::string_view date_from, std::string_view date_to) {
    // A range without rows gives 0, a valid answer distinct from nullopt.
    std::int64_t total = 0;
    if (!ledger_day_counts::for_each_kept_day_count(conn, book_id, date_from, date_to,
                                                    [&](const db::Statement& row) { total += row.column_int64(0); }))
        return std::nullopt;
    return static_cast<std::uint64_t>(total);
}

std::optional<std::map<std::string, std::uint64_t>> kept_ledger_day_line_counts(db::Connection& conn,
                                                                               std::string_view book_id,
                                                                               std::string_view date_from,
                                                                               std::string_view date_to) {
    std::map<std::string, std::uint64_t> days;
    if (!ledger_day_counts::for_each_kept_day_count(conn, book_id, date_from, date_to, [&](const db::Statement& row) {
            // Days whose count has gone back to 0 are skipped, so the map names just days with
            // lines.
            if (row.column_int64(0) != 0) days[row.column_text(1)] += static_cast<std::uint64_t>(row.column_int64(0));
        }))
        return std::nullopt;
    return days;
}

}  // namespace corvane
