#include "state/list_row_counts.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <vector>

#include "state/derived_tables.h"

namespace corvane {

namespace list_row_counts {

// A table whose rows per book are kept, and the column that splits them further (none: one
// count per book). Table and column names in SQL come only from here.
struct CountedTable {
    std::string_view table;
    std::string_view group_column;
};

constexpr CountedTable kCountedTables[] = {
    {"journal_entries", "status"},
    {"customers", ""},
    {"vendors", ""},
    {"attachments", ""},
    {"expenses", ""},
    {"sales_receipts", ""},
    {"receipts", ""},
    {"invoices", ""},
    {"bills", ""},
    {"purchase_receipts", ""},
    {"payments", ""},
    {"customer_refunds", ""},
    {"vendor_refunds", ""},
    {"bank_statement_lines", ""},
    {"fixed_asset_depreciation_runs", ""},
};
constexpr std::array<std::string_view, 3> kTriggerSuffixes = {"ai", "ad", "au"};

std::string trigger_name(std::string_view table, std::string_view suffix) {
    return fmt::format("trg_kept_row_counts_{}_{}", table, suffix);
}

// The row's group as stored: its group column after `row` ("NEW.", "OLD." or ""), or ''.
std::string group_of(const CountedTable& counted, std::string_view row) {
    return counted.group_column.empty() ? "''" : fmt::format("{}{}", row, counted.group_column);
}

// A row's creation time in the form the lists compare with their snapshot: read as a
// timestamp and normalised, or its trimmed text when it reads as none. NULL for 'now',
// whose time moves with the clock, so no bound holds for it.
std::string creation_bound(std::string_view column) {
    return fmt::format(
        "CASE WHEN lower({0}) = 'now' THEN NULL "
        "ELSE COALESCE(strftime('%Y-%m-%dT%H:%M:%fZ', ({0})), TRIM(COALESCE(CAST(({0}) AS TEXT), ''))) END",
        column);
}

// latest_created_at bounds the creation times of the group's rows from above; a delete
// leaves it, and SQLite's max() keeps a NULL once there.
std::string count_new_row(const CountedTable& counted) {
    return fmt::format(
        "INSERT INTO kept_row_counts (table_name, book_id, row_group, row_count, latest_created_at) "
        "VALUES ('{0}', NEW.book_id, {1}, 1, {2}) "
        "ON CONFLICT (table_name, book_id, row_group) DO UPDATE SET row_count = row_count + 1, "
        "latest_created_at = max(latest_created_at, excluded.latest_created_at);",
        counted.table, group_of(counted, "NEW."), creation_bound("NEW.created_at"));
}

std::string uncount_old_row(const CountedTable& counted) {
    return fmt::format(
        "UPDATE kept_row_counts SET row_count = row_count - 1 "
        "WHERE table_name = '{}' AND book_id = OLD.book_id AND row_group = {};",
        counted.table, group_of(counted, "OLD."));
}

// The columns whose change moves a row to another count or bound.
std::string counted_columns(const CountedTable& counted) {
    return counted.group_column.empty() ? "book_id, created_at" : fmt::format("book_id, created_at, {}", counted.group_column);
}

std::string counted_columns_changed(const CountedTable& counted) {
    std::string changed = "NEW.book_id IS NOT OLD.book_id OR NEW.created_at IS NOT OLD.created_at";
    if (!counted.group_column.empty())
        changed += fmt::format(" OR NEW.{0} IS NOT OLD.{0}", counted.group_column);
    return changed;
}

// The objects: the table, then three triggers per counted table.
std::vector<std::string> kept_count_objects() {
    std::vector<std::string> names{"kept_row_counts"};
    for (const CountedTable& counted : kCountedTables)
        for (std::string_view suffix : kTriggerSuffixes) names.push_back(trigger_name(counted.table, suffix));
    return names;
}

// The earlier per-kind tables that this one replaces: the entry counts per status, and the
// counts of the other tables without groups.
std::vector<std::string> retired_count_objects() {
    std::vector<std::string> names{"journal_entry_counts", "trg_journal_entry_counts_ai", "trg_journal_entry_counts_ad",
                                   "trg_journal_entry_counts_au", "list_row_counts"};
    for (std::string_view table : {"customers", "vendors", "attachments", "expenses", "sales_receipts"})
        for (std::string_view suffix : kTriggerSuffixes)
            names.push_back(fmt::format("trg_list_row_counts_{}_{}", table, suffix));
    return names;
}

// Every object dropped, then the table, its triggers, and every book counted afresh: it
// runs when something was missing, so rows may have been written without the triggers.
DerivedTables kept_row_counts_tables() {
    DerivedTables tables{kept_count_objects(), retired_count_objects(), ""};
    tables.rebuild_script = drop_derived_objects(tables.retired) + drop_derived_objects(tables.required) + R"(
        CREATE TABLE kept_row_counts (
            table_name TEXT NOT NULL,
            book_id TEXT NOT NULL,
            row_group TEXT NOT NULL,
            row_count INTEGER NOT NULL,
            latest_created_at TEXT,
            PRIMARY KEY (table_name, book_id, row_group)
        ) WITHOUT ROWID;)";
    for (const CountedTable& counted : kCountedTables) {
        tables.rebuild_script += fmt::format(R"(
            CREATE TRIGGER {1} AFTER INSERT ON {0} BEGIN {4} END;
            CREATE TRIGGER {2} AFTER DELETE ON {0} BEGIN {5} END;
            CREATE TRIGGER {3} AFTER UPDATE OF {7} ON {0} WHEN {8} BEGIN {5} {4} END;
            INSERT INTO kept_row_counts (table_name, book_id, row_group, row_count, latest_created_at)
            SELECT '{0}', book_id, row_group, COUNT(*), CASE WHEN COUNT(bound) = COUNT(*) THEN MAX(bound) END
            FROM (SELECT book_id, {9} AS row_group, {6} AS bound FROM {0})
            GROUP BY book_id, row_group;)",
                              counted.table, trigger_name(counted.table, "ai"), trigger_name(counted.table, "ad"),
                              trigger_name(counted.table, "au"), count_new_row(counted), uncount_old_row(counted),
                              creation_bound("created_at"), counted_columns(counted), counted_columns_changed(counted),
                              group_of(counted, ""));
    }
    return tables;
}

}  // namespace list_row_counts

void ensure_list_row_counts(db::Connection& conn) {
    static const DerivedTables kTables = list_row_counts::kept_row_counts_tables();
    ensure_derived_tables(conn, kTables, "failed to install the kept list row counts");
}

std::optional<std::uint64_t> kept_row_count_up_to(db::Connection& conn, std::string_view table,
                                                  std::string_view book_id, std::string_view snapshot) {
    // A NULL bound (a row created 'now') compares as unknown: the rows are counted instead.
    auto& kept = conn.cached(R"(
        SELECT SUM(row_count) FROM kept_row_counts WHERE table_name = ?1 AND book_id = ?2
        HAVING COUNT(*) > 0 AND COUNT(latest_created_at) = COUNT(*) AND MAX(latest_created_at) <= ?3
           AND MIN(row_count) >= 0)");
    kept.bind_all(table, book_id, snapshot);
    std::optional<std::uint64_t> count;
    if (kept.step()) count = static_cast<std::uint64_t>(kept.column_int64(0));
    kept.reset();
    return count;
}

std::int64_t kept_row_count(db::Connection& conn, std::string_view table, const std::optional<std::string>& book_id,
                            const std::optional<std::string>& status) {
    auto& kept = conn.cached(R"(
        SELECT COALESCE(SUM(row_count), 0) FROM kept_row_counts
        WHERE table_name = ?1 AND (?2 IS NULL OR book_id = ?2) AND (?3 IS NULL OR row_group = ?3))");
    kept.bind(1, table);
    kept.bind(2, book_id);
    kept.bind(3, status);
    const std::int64_t count = kept.step() ? kept.column_int64(0) : 0;
    kept.reset();
    return count;
}

}  // namespace corvane
