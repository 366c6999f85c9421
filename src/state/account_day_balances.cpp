/*
 * Keeps, for each book, posting date and account, the line count and the exact sums in millionths
 * of the finalized journal lines, so that balances need not read the lines. SQL text built here
 * creates the tables and the triggers that move the sums whenever a line or an entry changes. An
 * amount that cannot be summed exactly leaves a NULL or a REAL, so only an integer total may be
 * believed. The C++ half computes the same sums in 128 bits, to find days whose kept rows disagree
 * and to write those days again. A writer of a long entry can leave its lines already grouped:
 * groups and lines go in first, then the entry, whose insert trigger reads the groups, and then
 * the groups are forgotten.
 */
#include "state/account_day_balances.h"

#include <fmt/format.h>

#include <sqlite3.h>

#include <array>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "state/derived_tables.h"
#include "state/derived_trust.h"

namespace corvane {

namespace account_day_balances {

// The trigger names have to equal what finalized_line_triggers makes of its prefix, such as
// trg_account_day_balances plus _line_ai. The list serves both as the objects that must exist and
// as the ones a rebuild drops.
constexpr std::array<std::string_view, 8> kObjects = {
    "account_day_balances",          "trg_account_day_balances_line_ai",  "trg_account_day_balances_line_ad",
    "trg_account_day_balances_line_au", "trg_account_day_balances_entry_ai", "trg_account_day_balances_entry_ad",
    "trg_account_day_balances_entry_au", kEntryLineGroups};

// Placed after a status column in SQL text. Both statuses count alike, so an entry going from
// posted to reversed moves no sums. The queries further down spell the same list out and have to
// change with it.
constexpr std::string_view kFinalized = "IN ('posted', 'reversed')";

}  // namespace account_day_balances

// Beyond 64 bits the multiplication turns the value into a REAL.
std::string sql_side_micros(std::string_view side) {
    // A side reads only as plain digits with at most one point, 1 to 30 digits before it and 1 to
    // 6 after it. '12.5' gives 12 * 1000000 plus '500000', so 12500000. '-1', '.5' and '5.' match
    // no branch and give NULL. The argument is pasted in many times, so it should be a simple
    // column reference.
    return fmt::format(
        "(CASE WHEN {0} GLOB '[0-9]*' AND {0} NOT GLOB '*[^0-9.]*' AND {0} NOT GLOB '*.*.*' AND {0} NOT GLOB '*.' "
        "AND instr({0} || '.', '.') <= 31 AND (instr({0}, '.') = 0 OR length({0}) - instr({0}, '.') <= 6) "
        "THEN CASE WHEN instr({0}, '.') = 0 THEN CAST({0} AS INTEGER) * 1000000 "
        "ELSE CAST(substr({0}, 1, instr({0}, '.') - 1) AS INTEGER) * 1000000 "
        "+ CAST(substr(substr({0}, instr({0}, '.') + 1) || '000000', 1, 6) AS INTEGER) END END)",
        side);
}

// SQLite's sum() raises an error when integers overflow, which would fail the whole statement.
// Summing the upper and lower 32 bits apart avoids that, and joining them gives a REAL when the
// total is too large. A value of 8589934597 splits into 2 and 5 and comes back as 2 * 4294967296 +
// 5. One NULL among the rows makes the total NULL. The argument must bind tighter than division: a
// bare "a - b" would be split wrongly.
std::string sql_kept_sum(std::string_view x) {
    return fmt::format("CASE WHEN count({0}) = count(*) THEN sum({0} / 4294967296) * 4294967296 + sum({0} % 4294967296) "
                       "END",
                       x);
}

// Wraps the caller's four pieces of SQL in triggers on lines and entries. An update runs the
// removal for OLD and then the addition for NEW, even when just one of the two is finalized, so
// the pieces have to test the entry's status themselves.
std::string finalized_line_triggers(std::string_view prefix, std::string_view entry_column,
                                    const FinalizedLineChanges& changes, std::string_view line,
                                    bool lines_without_column) {
    // A further entry column the caller groups by has to be both in the UPDATE OF list and in the
    // WHEN test, or a change to it would leave the sums under the old value.
    const std::string column = entry_column.empty() ? "" : ", " + std::string(entry_column);
    // IS NOT compares NULL as a value, so a change from or to NULL counts as a change; with <> the
    // test would be NULL and the trigger would not run.
    const std::string changed =
        entry_column.empty() ? "" : fmt::format(" OR NEW.{0} IS NOT OLD.{0}", entry_column);
    // True when lines holding NULL in the extra column do not take part in the caller's sums; the
    // triggers then skip them.
    const bool only_with = !line.empty() && !lines_without_column;
    // For a column c with NULL lines left out this opens "(NEW.c IS NOT NULL OR OLD.c IS NOT NULL)
    // AND (NEW.c IS NOT OLD.c OR ". The last parenthesis stays open around the comparisons that
    // follow, and the final format argument closes it.
    const std::string line_changed =
        line.empty()  ? ""
        : only_with ? fmt::format("(NEW.{0} IS NOT NULL OR OLD.{0} IS NOT NULL) AND (NEW.{0} IS NOT OLD.{0} OR ", line)
                      : fmt::format("(NEW.{0} IS NOT OLD.{0} OR ", line);
    return fmt::format(R"(
        CREATE TRIGGER {0}_line_ai AFTER INSERT ON journal_lines{8} BEGIN {1} END;
        CREATE TRIGGER {0}_line_ad AFTER DELETE ON journal_lines{9} BEGIN {2} END;
        CREATE TRIGGER {0}_line_au AFTER UPDATE OF entry_id, account_id, debit_functional, credit_functional{10}
        ON journal_lines
        WHEN {11}NEW.entry_id IS NOT OLD.entry_id OR NEW.account_id IS NOT OLD.account_id
            OR NEW.debit_functional IS NOT OLD.debit_functional OR NEW.credit_functional IS NOT OLD.credit_functional{12}
        BEGIN {2} {1} END;
        CREATE TRIGGER {0}_entry_ai AFTER INSERT ON journal_entries WHEN NEW.status {5} BEGIN {3} END;
        CREATE TRIGGER {0}_entry_ad AFTER DELETE ON journal_entries WHEN OLD.status {5} BEGIN {4} END;
        CREATE TRIGGER {0}_entry_au AFTER UPDATE OF id, book_id, status, posting_date{6} ON journal_entries
        WHEN NEW.id IS NOT OLD.id OR NEW.book_id IS NOT OLD.book_id OR NEW.posting_date IS NOT OLD.posting_date
            OR (NEW.status {5}) IS NOT (OLD.status {5}){7}
        BEGIN {4} {3} END;
)",
                       prefix, changes.add_new_line, changes.remove_old_line, changes.add_new_entry,
                       changes.remove_old_entry, account_day_balances::kFinalized, column, changed,
                       only_with ? fmt::format(" WHEN NEW.{} IS NOT NULL", line) : "",
                       only_with ? fmt::format(" WHEN OLD.{} IS NOT NULL", line) : "",
                       line.empty() ? "" : ", " + std::string(line), line_changed, line.empty() ? "" : ")");
}

namespace account_day_balances {

std::string side_micros(std::string_view side) { return sql_side_micros(side); }

// Adds (or, with remove, takes away) the lines that `source` selects; `line` names the line
// row (a table alias, NEW or OLD), `entry` the entry row. Integer + integer beyond 64 bits
// gives a REAL in SQLite, and NULL + anything is NULL, so an inexact sum never reads as exact.
// The LIMIT keeps SQLite from copying the net's expression into each use of it.
std::string apply_lines(bool remove, std::string_view line, std::string_view entry, std::string_view source) {
    // Removal swaps the sides, counts -1 and takes MIN for MAX. A debit of 5 adds net 5000000 and
    // positive 5000000, and removal adds -5000000 to both. A credit of 3 adds net -3000000 and
    // positive 0, and removal adds 3000000 and 0.
    const std::string debit = side_micros(fmt::format("{}.debit_functional", line));
    const std::string credit = side_micros(fmt::format("{}.credit_functional", line));
    // "WHERE true" is needed because SQLite's parser would otherwise take ON CONFLICT for a join
    // condition. A row whose last line goes stays behind at zero lines, and a net that has become
    // NULL stays NULL until the day is written afresh.
    return fmt::format(
        "INSERT INTO account_day_balances (book_id, posting_date, account_id, line_count, net_micros, "
        "positive_net_micros) "
        "SELECT book_id, posting_date, account_id, {2}, net, "
        "CASE WHEN typeof(net) = 'integer' THEN {6}(net, 0) END "
        "FROM (SELECT {0}.book_id AS book_id, {0}.posting_date AS posting_date, {1}.account_id AS account_id, "
        "{3} - {4} AS net {5} LIMIT -1) WHERE true "
        "ON CONFLICT (book_id, posting_date, account_id) DO UPDATE SET "
        "line_count = line_count + excluded.line_count, net_micros = net_micros + excluded.net_micros, "
        "positive_net_micros = positive_net_micros + excluded.positive_net_micros;",
        entry, line, remove ? -1 : 1, remove ? credit : debit, remove ? debit : credit, source,
        remove ? "MIN" : "MAX");
}

// Selects nothing while the line's entry is not stored or not finalized. Lines written ahead of
// their entry are therefore counted once, when the entry arrives.
std::string line_of_entry(bool remove, std::string_view line) {
    return apply_lines(remove, line, "e",
                       fmt::format("FROM journal_entries e WHERE e.id = {}.entry_id AND e.status {}", line, kFinalized));
}

// The status is read from the entry row named, so in an update the side that is not finalized
// contributes nothing.
std::string lines_of_entry(bool remove, std::string_view entry) {
    return apply_lines(remove, "l", entry,
                       fmt::format("FROM journal_lines l WHERE l.entry_id = {0}.id AND {0}.status {1}", entry,
                                   kFinalized));
}

// The lines of the entry NEW added: from the groups its writer left, when it left any, else
// line by line.
std::string lines_of_new_entry() {
    // The two statements exclude each other: one needs groups for the entry, the other needs none.
    // An account with two dimension texts has two groups, which the upsert folds into one row. The
    // lines of a grouped entry must be stored before it becomes finalized, since the line trigger
    // would count later ones a second time.
    return fmt::format(
        "INSERT INTO account_day_balances (book_id, posting_date, account_id, line_count, net_micros, "
        "positive_net_micros) "
        "SELECT NEW.book_id, NEW.posting_date, g.account_id, g.line_count, g.net_micros, g.positive_micros "
        "FROM {0} g WHERE g.entry_id = NEW.id AND NEW.status {1} "
        "ON CONFLICT (book_id, posting_date, account_id) DO UPDATE SET "
        "line_count = line_count + excluded.line_count, net_micros = net_micros + excluded.net_micros, "
        "positive_net_micros = positive_net_micros + excluded.positive_net_micros;",
        kEntryLineGroups, kFinalized) +
           apply_lines(false, "l", "NEW",
                       fmt::format("FROM journal_lines l WHERE l.entry_id = NEW.id AND NEW.status {} AND {}",
                                   kFinalized, sql_entry_not_grouped("NEW.id")));
}

// Dropped and made afresh together: sums whose triggers were missing for a while are wrong.
DerivedTables day_balance_tables() {
    DerivedTables tables;
    for (std::string_view name : kObjects) tables.required.emplace_back(name);
    std::string objects = R"(
        CREATE TABLE account_day_balances (
            book_id TEXT NOT NULL,
            posting_date TEXT NOT NULL,
            account_id TEXT NOT NULL,
            line_count INTEGER NOT NULL,
            net_micros,
            positive_net_micros,
            PRIMARY KEY (book_id, posting_date, account_id)
        ) WITHOUT ROWID;
        -- One account's balance reads its own days. Made with the table, which a rebuild
        -- drops with its indexes.
        CREATE INDEX idx_account_day_balances_account ON account_day_balances (account_id, posting_date);)";
    // net_micros has no type, so SQLite stores each value as computed and never turns a
    // REAL that marks an overflow back into an integer.
    objects += fmt::format(R"(
        CREATE TABLE {} (
            entry_id TEXT NOT NULL,
            account_id TEXT NOT NULL,
            dimension_json TEXT,
            line_count INTEGER NOT NULL,
            net_micros INTEGER NOT NULL,
            positive_micros INTEGER NOT NULL,
            weight INTEGER NOT NULL
        );)",
                           kEntryLineGroups);
    // The pieces go in by position: add a line, remove a line, add an entry, remove an entry. All
    // are plain text, so a swapped pair would still compile and turn the sums around.
    objects += finalized_line_triggers("trg_account_day_balances", "", {line_of_entry(false, "NEW"),
                                       line_of_entry(true, "OLD"), lines_of_new_entry(),
                                       lines_of_entry(true, "OLD")});
    // A line or entry a REPLACE deletes leaves its amounts behind: the days it was summed
    // into lose their exact net, so balances read the lines until the next check.
    objects += before_replacing_triggers("trg_account_day_balances_replaced_line", "journal_lines",
                                         [](const std::string& condition) {
                                             // Unless recursive_triggers is on, SQLite runs no
                                             // delete triggers for rows a REPLACE removes, so the
                                             // subtraction would be missed. The alias o is the
                                             // replaced row that the condition refers to. Entry
                                             // status is not tested, so a replaced line of an
                                             // unfinalized entry may also cost its day an exact
                                             // net.
                                             return fmt::format(
                                                 "UPDATE account_day_balances SET net_micros = NULL, "
                                                 "positive_net_micros = NULL WHERE "
                                                 "(book_id, posting_date, account_id) IN (SELECT e.book_id, "
                                                 "e.posting_date, o.account_id FROM journal_lines o JOIN "
                                                 "journal_entries e ON e.id = o.entry_id WHERE {});",
                                                 condition);
                                         },
                                         tables.required);
    objects += before_replacing_triggers("trg_account_day_balances_replaced_entry", "journal_entries",
                                         [](const std::string& condition) {
                                             // An entry carries no account, so its lines tell
                                             // which accounts of its old day lose their net.
                                             return fmt::format(
                                                 "UPDATE account_day_balances SET net_micros = NULL, "
                                                 "positive_net_micros = NULL WHERE "
                                                 "(book_id, posting_date, account_id) IN (SELECT o.book_id, "
                                                 "o.posting_date, l.account_id FROM journal_entries o JOIN "
                                                 "journal_lines l ON l.entry_id = o.id WHERE {});",
                                                 condition);
                                         },
                                         tables.required);
    // Filled in one pass over the lines, grouped as the triggers key them: an upsert per
    // line took seconds at 200,000 lines.
    const std::string net = fmt::format("{} - {}", side_micros("l.debit_functional"), side_micros("l.credit_functional"));
    // Has no ON CONFLICT, so it needs an empty table. Two lines of one account netting 5000000 and
    // -3000000 give count 2, net 2000000 and positive 5000000. A REAL net makes the positive total
    // NULL.
    tables.fill_script = fmt::format(
        "INSERT INTO account_day_balances (book_id, posting_date, account_id, line_count, net_micros, "
        "positive_net_micros) "
        "SELECT book_id, posting_date, account_id, count(*), {0}, {1} FROM (SELECT e.book_id AS book_id, "
        "e.posting_date AS posting_date, l.account_id AS account_id, {2} AS net FROM journal_entries e "
        "CROSS JOIN journal_lines l ON l.entry_id = e.id WHERE e.status {3} LIMIT -1) "
        "GROUP BY book_id, posting_date, account_id;",
        sql_kept_sum("net"), sql_kept_sum("CASE WHEN typeof(net) = 'integer' THEN MAX(net, 0) END"), net, kFinalized);
    // The drop comes first, as the CREATE statements fail on objects that still exist, and the
    // fill comes last.
    tables.rebuild_script = drop_derived_objects(tables.required) + objects + tables.fill_script;
    return tables;
}

// This limit and the next repeat the numbers in sql_side_micros, where a point at position 31 at
// the latest means 30 integer digits. Together they allow 36 digits, which fit in 128 bits.
constexpr std::size_t kSideFractionDigits = 6;
constexpr std::size_t kMaxSideIntegerDigits = 30;

// A stored side in millionths, as side_micros reads it in SQL; nothing for a text it
// leaves NULL.
std::optional<__int128> side_value(std::string_view text) {
    // '12.5' is read as 125 with one fraction digit, then multiplied by ten five times to
    // 12500000.
    __int128 value = 0;
    std::size_t integer_digits = 0, fraction_digits = 0;
    bool point = false;
    for (char c : text) {
        if (c == '.' && !point) {
            point = true;
            continue;
        }
        // A second point ends here as well, since only the first is skipped above, and so does a
        // minus sign: a side is never negative.
        if (c < '0' || c > '9') return std::nullopt;
        // Digits are counted before they enter the value, so an overlong text is refused before it
        // could overflow.
        if (point ? ++fraction_digits > kSideFractionDigits : ++integer_digits > kMaxSideIntegerDigits)
            return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (integer_digits == 0 || (point && fraction_digits == 0)) return std::nullopt;
    for (std::size_t i = fraction_digits; i < kSideFractionDigits; ++i) value *= 10;
    return value;
}

// Sides and sums stay this far below 64 bits, so that no sum SQLite would run line by line
// could overflow where the groups' sums do not.
constexpr __int128 kGroupedMagnitude = static_cast<__int128>(1) << 62;

// The lines of one book, day and account as the kept row should sum them. Exact while
// every side reads and the net fits 64 bits; otherwise the kept net must not be an integer.
std::optional<std::int64_t> exact_micros(bool readable, __int128 micros) {
    // Compared in 128 bits before the cast: 9223372036854775808, one past the largest 64-bit
    // value, gives nothing instead of wrapping round.
    if (!readable || micros > std::numeric_limits<std::int64_t>::max() ||
        micros < std::numeric_limits<std::int64_t>::min())
        return std::nullopt;
    return static_cast<std::int64_t>(micros);
}

// Lines netting 5000000 and -3000000 give micros 2000000 and positive_micros 5000000; the
// difference, -3000000, is the negative part. Once one line does not read, both totals stay
// without an exact value however many lines follow.
struct DaySum {
    std::int64_t lines = 0;
    __int128 micros = 0;
    __int128 positive_micros = 0;
    bool readable = true;

    void add(std::optional<std::string_view> debit, std::optional<std::string_view> credit) {
        ++lines;
        // A NULL side does not read, as a side that is not a number does not.
        const std::optional<__int128> d = debit ? side_value(*debit) : std::nullopt;
        const std::optional<__int128> c = credit ? side_value(*credit) : std::nullopt;
        // The line has been counted already, as the triggers count it too; only the totals are
        // lost.
        if (!d || !c) {
            readable = false;
            return;
        }
        const __int128 net = *d - *c;
        micros += net;
        if (net > 0) positive_micros += net;
    }
    std::optional<std::int64_t> exact() const { return exact_micros(readable, micros); }
    std::optional<std::int64_t> exact_positive() const { return exact_micros(readable, positive_micros); }
};

// Whether a kept total as stored agrees with its exact sum: an integer equal to it, or no
// integer where the sum is not exact.
bool kept_total_agrees(const std::optional<std::int64_t>& exact, std::int64_t lines, const db::Statement& row,
                       int column) {
    // A stored NULL against an exact sum counts as disagreement. That is how a day cleared by the
    // replace triggers is found and gets its exact net back.
    if (row.column_type(column) != SQLITE_INTEGER) return !exact && lines > 0;
    return exact && *exact == row.column_int64(column);
}

// Whether a kept row (its line count and totals as stored) agrees with the sum of its lines.
bool kept_row_agrees(const DaySum& sum, std::int64_t line_count, const db::Statement& row, int net_column,
                     int positive_column) {
    return line_count == sum.lines && kept_total_agrees(sum.exact(), sum.lines, row, net_column) &&
           kept_total_agrees(sum.exact_positive(), sum.lines, row, positive_column);
}

// Keys are split at the first separator, so a book id must not contain this character.
constexpr char kKeySeparator = '\x1f';

std::string day_key(std::string_view book, std::string_view date) {
    std::string key(book);
    key += kKeySeparator;
    key += date;
    return key;
}

}  // namespace account_day_balances

const DerivedTables& account_day_balance_tables() {
    static const DerivedTables tables = account_day_balances::day_balance_tables();
    return tables;
}

void ensure_account_day_balances(db::Connection& conn) {
    const DerivedTables& kTables = account_day_balance_tables();
    if (ensure_derived_tables(conn, kTables, "failed to set up the kept account day balances"))
        trust_derived_table(conn, "account_day_balances");
}

std::vector<DerivedKey> account_day_balance_disagreements(db::Connection& conn) {
    return account_day_balance_disagreements_in(conn, {});
}

// Compares in both directions: each kept row against the lines' sum, then each day with lines
// against the number of its accounts that had a kept row. Sums for the whole range are held in
// memory, so a narrow range also limits that.
std::vector<DerivedKey> account_day_balance_disagreements_in(db::Connection& conn, const DayRange& range) {
    using account_day_balances::DaySum;
    // Keyed by book and day, then account, so the days that disagree come out whole.
    std::unordered_map<std::string, std::unordered_map<std::string, DaySum>> days;
    auto lines = prepare_for_day_range(
        conn,
        "SELECT e.book_id, e.posting_date, l.account_id, l.debit_functional, l.credit_functional "
        // Entry by entry, so that a stretch of days reads only its own lines.
        "FROM journal_entries e CROSS JOIN journal_lines l ON l.entry_id = e.id "
        "WHERE e.status IN ('posted', 'reversed') AND " + in_day_range("e.posting_date"),
        range);
    while (lines.step())
        days[account_day_balances::day_key(lines.column_text_view(0).value_or(""),
                                           lines.column_text_view(1).value_or(""))][lines.column_text(2)]
            .add(lines.column_text_view(3), lines.column_text_view(4));

    std::set<std::string> wrong;
    std::unordered_map<std::string, std::size_t> kept_accounts;  // per day, the accounts with kept rows
    auto kept = prepare_for_day_range(conn,
                                      "SELECT book_id, posting_date, account_id, line_count, net_micros, "
                                      "positive_net_micros FROM account_day_balances WHERE " +
                                          in_day_range("posting_date"),
                                      range);
    while (kept.step()) {
        const std::string day = account_day_balances::day_key(kept.column_text_view(0).value_or(""),
                                                               kept.column_text_view(1).value_or(""));
        const auto sums = days.find(day);
        // Stands for "no lines"; its address, not its content, tells this case apart below.
        const DaySum none;
        const DaySum* sum = &none;
        if (sums != days.end()) {
            const auto found = sums->second.find(kept.column_text(2));
            if (found != sums->second.end()) {
                sum = &found->second;
                ++kept_accounts[day];
            }
        }
        const std::int64_t line_count = kept.column_int64(3);
        // A row at zero lines stands for none, whatever its net.
        if (sum == &none ? line_count != 0 : !account_day_balances::kept_row_agrees(*sum, line_count, kept, 4, 5))
            wrong.insert(day);
    }
    // Finds accounts that have lines but no kept row. With lines in three accounts and kept rows
    // for two, 2 differs from 3 and the day is wrong. The primary key allows one row per account,
    // so no account is counted twice.
    for (const auto& [day, accounts] : days)
        if (kept_accounts[day] != accounts.size()) wrong.insert(day);

    std::vector<DerivedKey> keys;
    for (const std::string& day : wrong) {
        const std::size_t separator = day.find(account_day_balances::kKeySeparator);
        keys.push_back({day.substr(0, separator), day.substr(separator + 1)});
    }
    return keys;
}

void fill_account_day_balances_of_new_book(db::Connection& conn, const std::string& book_id) {
    std::vector<DerivedKey> days;
    auto listed = conn.prepare(
        "SELECT DISTINCT posting_date FROM journal_entries WHERE book_id = ?1 AND status IN ('posted', 'reversed')");
    listed.bind(1, book_id);
    while (listed.step()) days.push_back({book_id, listed.column_text(0)});
    // Prepared and run at once. Each day is deleted before it is written, so amounts the triggers
    // may have added already are replaced, not doubled.
    prepare_account_day_balance_rebuild(conn, days)(conn);
}

// Works in two steps: the lines are summed now, and the returned function only writes. It owns its
// sums and does not need the list of days any more. A journal change between the steps would be
// overwritten with the older sums, so the caller has to keep the journal unchanged until the
// function has run.
DerivedRebuild prepare_account_day_balance_rebuild(db::Connection& conn, std::span<const DerivedKey> days) {
    using account_day_balances::DaySum;
    struct Day {
        std::string book, date;
        std::map<std::string, DaySum> accounts;
    };
    std::vector<Day> sums;
    auto& lines = conn.cached(R"(
        SELECT l.account_id, l.debit_functional, l.credit_functional
        FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id
        WHERE e.book_id = ?1 AND e.posting_date = ?2 AND e.status IN ('posted', 'reversed'))");
    for (const DerivedKey& day : days) {
        // A day without finalized lines is kept with no accounts, so that its old rows are still
        // deleted.
        Day& sum = sums.emplace_back(Day{day.at(0), day.at(1), {}});
        lines.bind_all(day.at(0), day.at(1));
        while (lines.step())
            sum.accounts[lines.column_text(0)].add(lines.column_text_view(1), lines.column_text_view(2));
        // The cached statement serves every day in turn and has to be reset before it can be bound
        // again.
        lines.reset();
    }
    return [sums = std::move(sums)](db::Connection& conn) {
        auto& remove = conn.cached("DELETE FROM account_day_balances WHERE book_id = ?1 AND posting_date = ?2");
        auto& insert = conn.cached(R"(
            INSERT INTO account_day_balances (book_id, posting_date, account_id, line_count, net_micros,
                                              positive_net_micros)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6))");
        for (const Day& day : sums) {
            // The whole day goes, including rows of accounts that no longer have lines, which the
            // inserts would not touch.
            remove.bind_all(day.book, day.date).run();
            remove.reset();
            for (const auto& [account, sum] : day.accounts) {
                insert.bind_all(day.book, day.date, account, sum.lines, sum.exact(), sum.exact_positive()).run();
                insert.reset();
            }
        }
    };
}

// Takes an SQL expression such as NEW.id, not an id value. The groups table has no index, so this
// check is cheap only while written groups are soon removed again.
std::string sql_entry_not_grouped(std::string_view entry_id) {
    return fmt::format("NOT EXISTS (SELECT 1 FROM {} WHERE entry_id = {})", kEntryLineGroups, entry_id);
}

// Returns false from the first line that cannot be grouped exactly, and for every line after it.
// The groups then lack lines and must not be written; the trigger sums the stored lines instead.
bool EntryLineGroups::add(std::string_view account_id, const std::optional<std::string>& dimension_json,
                          std::string_view debit_functional, std::string_view credit_functional) {
    if (given_up_) return false;
    const auto debit = account_day_balances::side_value(debit_functional);
    const auto credit = account_day_balances::side_value(credit_functional);
    if (!debit || !credit || *debit > account_day_balances::kGroupedMagnitude ||
        *credit > account_day_balances::kGroupedMagnitude) {
        given_up_ = true;
        return false;
    }
    const __int128 net = *debit - *credit;
    const __int128 size = net < 0 ? -net : net;
    // Absolute nets are added, so no partial sum, in whatever order SQLite takes the lines, can
    // exceed this total. The limit of 2^62 millionths is about 4.6 trillion units.
    magnitude_ += size;
    if (magnitude_ > account_day_balances::kGroupedMagnitude) {
        given_up_ = true;
        return false;
    }
    // Length first, so that no account id and text run into another pair.
    std::string key = std::to_string(account_id.size()) + ':' + std::string(account_id);
    // The plus sign keeps an empty text apart from none: account a1 gives "2:a1+" with an empty
    // text and "2:a1" without one.
    if (dimension_json) key += '+' + *dimension_json;
    // The index stored is the position the push_back below fills, so nothing may be added to the
    // groups in between.
    auto [found, added] = index_.try_emplace(std::move(key), groups_.size());
    if (added) groups_.push_back({std::string(account_id), dimension_json});
    Group& group = groups_[found->second];
    ++group.lines;
    group.net += net;
    if (net > 0) group.positive += net;
    group.weight += size;
    ++lines_;
    return true;
}

// Asks for at least four lines per group on average: 8 lines in 2 groups qualify, 7 do not.
bool EntryLineGroups::worth_writing() const { return !given_up_ && lines_ > 0 && groups_.size() * 4 <= lines_; }

// Does not check worth_writing itself, so the caller asks first. The rows have to be in place
// before the entry is inserted as finalized, because its trigger looks for them at that moment.
void EntryLineGroups::write(db::Connection& conn, std::string_view entry_id) {
    auto& insert = conn.cached(fmt::format("INSERT INTO {} (entry_id, account_id, dimension_json, line_count, "
                                           "net_micros, positive_micros, weight) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                           kEntryLineGroups));
    // Set before the first insert, so that forget also removes the rows of a write that failed
    // halfway. The connection has to outlive this object, whose destructor uses it.
    written_to_ = &conn;
    entry_id_ = entry_id;
    for (const Group& group : groups_) {
        insert.bind(1, entry_id).bind(2, group.account_id).bind(3, group.dimension_json).bind(4, group.lines);
        // The casts lose nothing: net and positive are no larger in size than the group's weight,
        // which add keeps within 2^62.
        insert.bind(5, static_cast<std::int64_t>(group.net)).bind(6, static_cast<std::int64_t>(group.positive));
        insert.bind(7, static_cast<std::int64_t>(group.weight));
        insert.run();
        insert.reset();
    }
}

// Run once the entry is stored. Groups left behind would be read again if an update later moved
// the entry to another day, even if its lines had changed since.
void EntryLineGroups::forget() {
    if (written_to_ == nullptr) return;
    written_to_->cached(fmt::format("DELETE FROM {} WHERE entry_id = ?1", kEntryLineGroups)).bind_all(entry_id_).run();
    // Cleared only after the delete has succeeded, so when it throws, the destructor tries once
    // more.
    written_to_ = nullptr;
}

EntryLineGroups::~EntryLineGroups() {
    // An exception leaving a destructor would end the program, so a database error is dropped
    // here; a caller that needs to know of it calls forget itself.
    try {
        forget();
    } catch (const db::DbError&) {
    }
}

}  // namespace corvane
