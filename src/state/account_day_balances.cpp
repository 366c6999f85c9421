#include "state/account_day_balances.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "state/startup_error.h"

namespace corvane {

namespace account_day_balances {

constexpr std::array<std::string_view, 7> kObjects = {
    "account_day_balances",          "trg_account_day_balances_line_ai",  "trg_account_day_balances_line_ad",
    "trg_account_day_balances_line_au", "trg_account_day_balances_entry_ai", "trg_account_day_balances_entry_ad",
    "trg_account_day_balances_entry_au"};

constexpr std::string_view kFinalized = "IN ('posted', 'reversed')";

}  // namespace account_day_balances

// Beyond 64 bits the multiplication turns the value into a REAL.
std::string sql_side_micros(std::string_view side) {
    return fmt::format(
        "(CASE WHEN {0} GLOB '[0-9]*' AND {0} NOT GLOB '*[^0-9.]*' AND {0} NOT GLOB '*.*.*' AND {0} NOT GLOB '*.' "
        "AND instr({0} || '.', '.') <= 31 AND (instr({0}, '.') = 0 OR length({0}) - instr({0}, '.') <= 6) "
        "THEN CASE WHEN instr({0}, '.') = 0 THEN CAST({0} AS INTEGER) * 1000000 "
        "ELSE CAST(substr({0}, 1, instr({0}, '.') - 1) AS INTEGER) * 1000000 "
        "+ CAST(substr(substr({0}, instr({0}, '.') + 1) || '000000', 1, 6) AS INTEGER) END END)",
        side);
}

std::string finalized_line_triggers(std::string_view prefix, std::string_view entry_column,
                                    const FinalizedLineChanges& changes) {
    const std::string column = entry_column.empty() ? "" : ", " + std::string(entry_column);
    const std::string changed =
        entry_column.empty() ? "" : fmt::format(" OR NEW.{0} IS NOT OLD.{0}", entry_column);
    return fmt::format(R"(
        CREATE TRIGGER {0}_line_ai AFTER INSERT ON journal_lines BEGIN {1} END;
        CREATE TRIGGER {0}_line_ad AFTER DELETE ON journal_lines BEGIN {2} END;
        CREATE TRIGGER {0}_line_au AFTER UPDATE OF entry_id, account_id, debit_functional, credit_functional
        ON journal_lines
        WHEN NEW.entry_id IS NOT OLD.entry_id OR NEW.account_id IS NOT OLD.account_id
            OR NEW.debit_functional IS NOT OLD.debit_functional OR NEW.credit_functional IS NOT OLD.credit_functional
        BEGIN {2} {1} END;
        CREATE TRIGGER {0}_entry_ai AFTER INSERT ON journal_entries WHEN NEW.status {5} BEGIN {3} END;
        CREATE TRIGGER {0}_entry_ad AFTER DELETE ON journal_entries WHEN OLD.status {5} BEGIN {4} END;
        CREATE TRIGGER {0}_entry_au AFTER UPDATE OF id, book_id, status, posting_date{6} ON journal_entries
        WHEN NEW.id IS NOT OLD.id OR NEW.book_id IS NOT OLD.book_id OR NEW.posting_date IS NOT OLD.posting_date
            OR (NEW.status {5}) IS NOT (OLD.status {5}){7}
        BEGIN {4} {3} END;
)",
                       prefix, changes.add_new_line, changes.remove_old_line, changes.add_new_entry,
                       changes.remove_old_entry, account_day_balances::kFinalized, column, changed);
}

namespace account_day_balances {

std::string side_micros(std::string_view side) { return sql_side_micros(side); }

// Adds (or, with remove, takes away) the lines that `source` selects; `line` names the line
// row (a table alias, NEW or OLD), `entry` the entry row. Integer + integer beyond 64 bits
// gives a REAL in SQLite, and NULL + anything is NULL, so an inexact sum never reads as exact.
std::string apply_lines(bool remove, std::string_view line, std::string_view entry, std::string_view source) {
    const std::string debit = side_micros(fmt::format("{}.debit_functional", line));
    const std::string credit = side_micros(fmt::format("{}.credit_functional", line));
    return fmt::format(
        "INSERT INTO account_day_balances (book_id, posting_date, account_id, line_count, net_micros) "
        "SELECT {0}.book_id, {0}.posting_date, {1}.account_id, {2}, {3} - {4} {5} "
        "ON CONFLICT (book_id, posting_date, account_id) DO UPDATE SET "
        "line_count = line_count + excluded.line_count, net_micros = net_micros + excluded.net_micros;",
        entry, line, remove ? -1 : 1, remove ? credit : debit, remove ? debit : credit, source);
}

std::string line_of_entry(bool remove, std::string_view line) {
    return apply_lines(remove, line, "e",
                       fmt::format("FROM journal_entries e WHERE e.id = {}.entry_id AND e.status {}", line, kFinalized));
}

std::string lines_of_entry(bool remove, std::string_view entry) {
    return apply_lines(remove, "l", entry,
                       fmt::format("FROM journal_lines l WHERE l.entry_id = {0}.id AND {0}.status {1}", entry,
                                   kFinalized));
}

// Dropped and made afresh together: sums whose triggers were missing for a while are wrong.
std::string rebuild_script() {
    std::string script;
    for (std::size_t i = 1; i < kObjects.size(); ++i) script += fmt::format("DROP TRIGGER IF EXISTS {};\n", kObjects[i]);
    script += R"(
        DROP TABLE IF EXISTS account_day_balances;
        CREATE TABLE account_day_balances (
            book_id TEXT NOT NULL,
            posting_date TEXT NOT NULL,
            account_id TEXT NOT NULL,
            line_count INTEGER NOT NULL,
            net_micros,
            PRIMARY KEY (book_id, posting_date, account_id)
        ) WITHOUT ROWID;)";
    // net_micros has no type, so SQLite stores each value as computed and never turns a
    // REAL that marks an overflow back into an integer.
    script += finalized_line_triggers("trg_account_day_balances", "", {line_of_entry(false, "NEW"),
                                      line_of_entry(true, "OLD"), lines_of_entry(false, "NEW"),
                                      lines_of_entry(true, "OLD")});
    script += apply_lines(false, "l", "e",
                          fmt::format("FROM journal_entries e JOIN journal_lines l ON l.entry_id = e.id "
                                      "WHERE e.status {}",
                                      kFinalized));
    return script;
}

bool installed(db::Connection& conn) {
    auto present = conn.prepare("SELECT 1 FROM sqlite_master WHERE name = ?1 AND type IN ('table', 'trigger')");
    for (std::string_view name : kObjects) {
        present.bind(1, name);
        const bool found = present.step();
        present.reset();
        if (!found) return false;
    }
    return true;
}

}  // namespace account_day_balances

void ensure_account_day_balances(db::Connection& conn) {
    try {
        if (account_day_balances::installed(conn)) return;
        db::Transaction tx(conn);
        if (!account_day_balances::installed(conn)) conn.exec(account_day_balances::rebuild_script());
        tx.commit();
    } catch (const std::exception& e) {
        throw StartupError("failed to set up the kept account day balances", e);
    }
}

}  // namespace corvane
