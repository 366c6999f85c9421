#include "state/tax_usage_days.h"

#include <fmt/format.h>

#include "state/derived_tables.h"
#include "state/startup_error.h"

namespace corvane {

namespace tax_usage_days {

constexpr std::string_view kFinalized = "IN ('posted', 'reversed')";

// A line whose tax is rebuilt from its code's rules (no stored detail), so that a change of
// the rules or of an account type changes it; a detail without a brace cannot be read either
// way, so counting it in costs a refill at most.
constexpr std::string_view kRebuiltLine = "l.tax_code_id IS NOT NULL AND coalesce(instr(l.tax_detail_json, '{'), 0) = 0";

// The lines the triggers look up by tax code, and the few whose tax follows the rules.
constexpr std::string_view kLineIndexes = R"(
    CREATE INDEX IF NOT EXISTS idx_journal_lines_tax_code ON journal_lines (tax_code_id) WHERE tax_code_id IS NOT NULL;
    CREATE INDEX IF NOT EXISTS idx_journal_lines_tax_rebuilt ON journal_lines (tax_code_id)
        WHERE tax_code_id IS NOT NULL AND coalesce(instr(tax_detail_json, '{'), 0) = 0;
)";

// Marks the days of the finalized entries in `entry_ids` (an SQL list).
std::string mark_entries(std::string_view entry_ids) {
    return fmt::format(
        "INSERT OR IGNORE INTO tax_usage_stale_days (book_id, posting_date) SELECT book_id, posting_date "
        "FROM journal_entries WHERE id IN ({}) AND status {};",
        entry_ids, kFinalized);
}

// Marks the days of the finalized entries of the lines `l` (with entries `e`) `condition` selects.
// The lines come first, by the index the condition names: left to choose, the planner walks
// every entry of the book and all their lines, seconds on a large book for each new account.
std::string mark_lines(std::string_view condition) {
    return fmt::format(
        "INSERT OR IGNORE INTO tax_usage_stale_days (book_id, posting_date) SELECT DISTINCT e.book_id, e.posting_date "
        "FROM journal_lines l CROSS JOIN journal_entries e ON e.id = l.entry_id WHERE {} AND e.status {};",
        condition, kFinalized);
}

// Queues a line added to a finalized entry (one without an id, which cannot be queued, marks
// its day instead).
std::string queue_line(std::string_view line) {
    return fmt::format(
        "INSERT OR IGNORE INTO tax_usage_added_rows (book_id, posting_date, entry_id, line_id) "
        "SELECT book_id, posting_date, id, {0}.id FROM journal_entries WHERE id = {0}.entry_id AND status {1} "
        "AND {0}.id IS NOT NULL AND {0}.id <> '';",
        line, kFinalized) +
           mark_entries(fmt::format("SELECT {0}.entry_id WHERE {0}.id IS NULL OR {0}.id = ''", line));
}

// Queues a new finalized entry whose tax-coded lines came before its row, all of them new.
std::string queue_entry(std::string_view entry) {
    return fmt::format(
        "INSERT OR IGNORE INTO tax_usage_added_rows (book_id, posting_date, entry_id, line_id) "
        "SELECT {0}.book_id, {0}.posting_date, {0}.id, '' "
        "WHERE EXISTS (SELECT 1 FROM journal_lines WHERE entry_id = {0}.id AND tax_code_id IS NOT NULL);",
        entry);
}

// Marks the days an entry row (NEW or OLD) counts on, when the entry has tax-coded lines.
std::string mark_entry_rows(std::string_view rows) {
    return fmt::format(
        "INSERT OR IGNORE INTO tax_usage_stale_days (book_id, posting_date) SELECT book_id, posting_date FROM ({}) "
        "WHERE counts AND EXISTS (SELECT 1 FROM journal_lines WHERE entry_id = row_id AND tax_code_id IS NOT NULL);",
        rows);
}

std::string entry_row(std::string_view entry) {
    return fmt::format("SELECT {0}.id AS row_id, {0}.book_id AS book_id, {0}.posting_date AS posting_date, "
                       "{0}.status {1} AS counts",
                       entry, kFinalized);
}

// What an account's lines are taxed by: its type decides a "both" code's role, and the
// rules' component accounts are read by type.
std::string account_change(std::string_view ids, std::string_view books) {
    return mark_lines(fmt::format("l.account_id IN ({}) AND l.tax_code_id IS NOT NULL", ids)) +
           mark_lines(fmt::format("{} AND e.book_id IN ({})", kRebuiltLine, books));
}

const std::vector<std::string> kObjects = {
    "tax_usage_day_totals",
    "tax_usage_stale_days",
    "tax_usage_added_rows",
    "trg_tax_usage_line_ai",
    "trg_tax_usage_line_ad",
    "trg_tax_usage_line_au",
    "trg_tax_usage_entry_ai",
    "trg_tax_usage_entry_ad",
    "trg_tax_usage_entry_au",
    "trg_tax_usage_tax_code_ai",
    "trg_tax_usage_tax_code_ad",
    "trg_tax_usage_tax_code_au",
    "trg_tax_usage_tax_code_rules_au",
    "trg_tax_usage_account_ai",
    "trg_tax_usage_account_ad",
    "trg_tax_usage_account_au",
};

std::string rebuild_script(std::vector<std::string>& required) {
    // A line or entry a REPLACE deletes takes its tax out of its day.
    const std::string replaced = before_replacing_triggers(
                  "trg_tax_usage_replaced_line", "journal_lines",
                  [](const std::string& condition) {
                      return mark_entries("SELECT o.entry_id FROM journal_lines o WHERE " + condition +
                                          " AND o.tax_code_id IS NOT NULL");
                  },
                  required) +
              before_replacing_triggers(
                  "trg_tax_usage_replaced_entry", "journal_entries",
                  [](const std::string& condition) {
                      return fmt::format(
                          "INSERT OR IGNORE INTO tax_usage_stale_days (book_id, posting_date) SELECT o.book_id, "
                          "o.posting_date FROM journal_entries o WHERE {} AND o.status {};",
                          condition, kFinalized);
                  },
                  required);
    std::string script = drop_derived_objects(required);
    script += fmt::format(
        R"(
        CREATE TABLE tax_usage_day_totals (
            book_id TEXT NOT NULL,
            posting_date TEXT NOT NULL,
            tax_code_id TEXT NOT NULL,
            part TEXT NOT NULL,
            amount TEXT NOT NULL,
            PRIMARY KEY (book_id, posting_date, tax_code_id, part)
        ) WITHOUT ROWID;
        CREATE TABLE tax_usage_stale_days (
            book_id TEXT NOT NULL,
            posting_date TEXT NOT NULL,
            PRIMARY KEY (book_id, posting_date)
        ) WITHOUT ROWID;
        CREATE TABLE tax_usage_added_rows (
            book_id TEXT NOT NULL,
            posting_date TEXT NOT NULL,
            entry_id TEXT NOT NULL,
            line_id TEXT NOT NULL,
            PRIMARY KEY (book_id, posting_date, entry_id, line_id)
        ) WITHOUT ROWID;
        CREATE TRIGGER trg_tax_usage_line_ai AFTER INSERT ON journal_lines WHEN NEW.tax_code_id IS NOT NULL
        BEGIN {0} END;
        CREATE TRIGGER trg_tax_usage_line_ad AFTER DELETE ON journal_lines WHEN OLD.tax_code_id IS NOT NULL
        BEGIN {1} END;
        CREATE TRIGGER trg_tax_usage_line_au AFTER UPDATE OF entry_id, line_no, account_id, debit_functional,
            credit_functional, exchange_rate, tax_code_id, tax_amount_override, tax_claimable_ratio, tax_detail_json,
            dimension_json ON journal_lines
        WHEN NEW.tax_code_id IS NOT NULL OR OLD.tax_code_id IS NOT NULL
        BEGIN {2} END;
        CREATE TRIGGER trg_tax_usage_entry_ai AFTER INSERT ON journal_entries WHEN NEW.status {3}
        BEGIN {4} END;
        CREATE TRIGGER trg_tax_usage_entry_ad AFTER DELETE ON journal_entries WHEN OLD.status {3}
        BEGIN INSERT OR IGNORE INTO tax_usage_stale_days (book_id, posting_date) VALUES (OLD.book_id, OLD.posting_date);
        END;
        CREATE TRIGGER trg_tax_usage_entry_au AFTER UPDATE OF id, book_id, status, posting_date, source_type
        ON journal_entries
        WHEN NEW.id IS NOT OLD.id OR NEW.book_id IS NOT OLD.book_id OR NEW.posting_date IS NOT OLD.posting_date
            OR (NEW.status {3}) IS NOT (OLD.status {3}) OR NEW.source_type IS NOT OLD.source_type
        BEGIN {5} {6} END;
        CREATE TRIGGER trg_tax_usage_tax_code_ai AFTER INSERT ON tax_codes BEGIN {7} END;
        CREATE TRIGGER trg_tax_usage_tax_code_ad AFTER DELETE ON tax_codes BEGIN {8} END;
        CREATE TRIGGER trg_tax_usage_tax_code_au AFTER UPDATE ON tax_codes
        WHEN NEW.id IS NOT OLD.id OR NEW.book_id IS NOT OLD.book_id OR NEW.direction IS NOT OLD.direction
        BEGIN {9} END;
        CREATE TRIGGER trg_tax_usage_tax_code_rules_au AFTER UPDATE ON tax_codes BEGIN {10} END;
        CREATE TRIGGER trg_tax_usage_account_ai AFTER INSERT ON accounts BEGIN {11} END;
        CREATE TRIGGER trg_tax_usage_account_ad AFTER DELETE ON accounts BEGIN {12} END;
        CREATE TRIGGER trg_tax_usage_account_au AFTER UPDATE OF id, book_id, type ON accounts
        WHEN NEW.id IS NOT OLD.id OR NEW.book_id IS NOT OLD.book_id OR NEW.type IS NOT OLD.type
        BEGIN {13} END;
)",
        queue_line("NEW"), mark_entries("OLD.entry_id"), mark_entries("OLD.entry_id, NEW.entry_id"),
        kFinalized, queue_entry("NEW"),
        mark_entry_rows(entry_row("OLD") + " UNION ALL SELECT OLD.id, NEW.book_id, NEW.posting_date, NEW.status " +
                        std::string(kFinalized)),
        mark_entry_rows(entry_row("NEW")),
        mark_lines("l.tax_code_id = NEW.id AND l.tax_code_id IS NOT NULL"),
        mark_lines("l.tax_code_id = OLD.id AND l.tax_code_id IS NOT NULL"),
        mark_lines("l.tax_code_id IN (OLD.id, NEW.id) AND l.tax_code_id IS NOT NULL"),
        mark_lines(std::string(kRebuiltLine) + " AND l.tax_code_id IN (OLD.id, NEW.id)"),
        account_change("NEW.id", "NEW.book_id"), account_change("OLD.id", "OLD.book_id"),
        account_change("OLD.id, NEW.id", "OLD.book_id, NEW.book_id"));
    script += replaced;
    // Every day with tax-coded lines is worked out afresh by the check after the start.
    script += mark_lines("l.tax_code_id IS NOT NULL");
    return script;
}

}  // namespace tax_usage_days

const DerivedTables& tax_usage_day_tables() {
    static const DerivedTables tables = [] {
        DerivedTables made{tax_usage_days::kObjects, {}, ""};
        made.rebuild_script = tax_usage_days::rebuild_script(made.required);
        return made;
    }();
    return tables;
}

void ensure_tax_usage_days(db::Connection& conn) {
    const DerivedTables& kTables = tax_usage_day_tables();
    try {
        ensure_indexes(conn, tax_usage_days::kLineIndexes);
    } catch (const std::exception& e) {
        throw StartupError("failed to install the kept tax usage days", e);
    }
    ensure_derived_tables(conn, kTables, "failed to install the kept tax usage days");
}

}  // namespace corvane
