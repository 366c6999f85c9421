#include "state/list_row_counts.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "state/startup_error.h"

namespace corvane {

namespace {

// The tables whose rows per book are kept. Table names in SQL come only from here.
constexpr std::array<std::string_view, 5> kCountedTables = {"customers", "vendors", "attachments", "expenses",
                                                           "sales_receipts"};
constexpr std::array<std::string_view, 3> kTriggerSuffixes = {"ai", "ad", "au"};

std::string trigger_name(std::string_view table, std::string_view suffix) {
    return fmt::format("trg_list_row_counts_{}_{}", table, suffix);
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

// latest_created_at bounds the creation times of the book's rows from above; a delete
// leaves it, and SQLite's max() keeps a NULL once there.
std::string count_new_row(std::string_view table) {
    return fmt::format(
        "INSERT INTO list_row_counts (table_name, book_id, row_count, latest_created_at) "
        "VALUES ('{0}', NEW.book_id, 1, {1}) "
        "ON CONFLICT (table_name, book_id) DO UPDATE SET row_count = row_count + 1, "
        "latest_created_at = max(latest_created_at, excluded.latest_created_at);",
        table, creation_bound("NEW.created_at"));
}

std::string uncount_old_row(std::string_view table) {
    return fmt::format(
        "UPDATE list_row_counts SET row_count = row_count - 1 WHERE table_name = '{}' AND book_id = OLD.book_id;",
        table);
}

// The table, its triggers, and every book counted afresh: it runs when something was
// missing, so rows may have been written without the triggers.
std::string list_row_counts_script() {
    std::string script = R"(
        CREATE TABLE IF NOT EXISTS list_row_counts (
            table_name TEXT NOT NULL,
            book_id TEXT NOT NULL,
            row_count INTEGER NOT NULL,
            latest_created_at TEXT,
            PRIMARY KEY (table_name, book_id)
        ) WITHOUT ROWID;
        DELETE FROM list_row_counts;)";
    for (std::string_view table : kCountedTables) {
        script += fmt::format(R"(
            CREATE TRIGGER IF NOT EXISTS {1} AFTER INSERT ON {0} BEGIN {4} END;
            CREATE TRIGGER IF NOT EXISTS {2} AFTER DELETE ON {0} BEGIN {5} END;
            CREATE TRIGGER IF NOT EXISTS {3} AFTER UPDATE OF book_id, created_at ON {0} BEGIN {5} {4} END;
            INSERT INTO list_row_counts (table_name, book_id, row_count, latest_created_at)
            SELECT '{0}', book_id, COUNT(*), CASE WHEN COUNT(bound) = COUNT(*) THEN MAX(bound) END
            FROM (SELECT book_id, {6} AS bound FROM {0})
            GROUP BY book_id;)",
                              table, trigger_name(table, "ai"), trigger_name(table, "ad"), trigger_name(table, "au"),
                              count_new_row(table), uncount_old_row(table), creation_bound("created_at"));
    }
    return script;
}

bool list_row_counts_installed(db::Connection& conn) {
    auto present = conn.prepare("SELECT 1 FROM sqlite_master WHERE name = ?1 AND type IN ('table', 'trigger')");
    auto has = [&](const std::string& name) {
        present.bind(1, name);
        const bool found = present.step();
        present.reset();
        return found;
    };
    if (!has("list_row_counts")) return false;
    for (std::string_view table : kCountedTables)
        for (std::string_view suffix : kTriggerSuffixes)
            if (!has(trigger_name(table, suffix))) return false;
    return true;
}

}  // namespace

void ensure_list_row_counts(db::Connection& conn) {
    try {
        if (list_row_counts_installed(conn)) return;
        db::Transaction tx(conn);
        conn.exec(list_row_counts_script());
        tx.commit();
    } catch (const std::exception& e) {
        throw StartupError("failed to install the kept list row counts", e);
    }
}

std::optional<std::uint64_t> kept_row_count_up_to(db::Connection& conn, std::string_view table,
                                                  std::string_view book_id, std::string_view snapshot) {
    // A NULL bound (a row created 'now') compares as unknown: the rows are counted instead.
    auto& kept = conn.cached(R"(
        SELECT row_count FROM list_row_counts
        WHERE table_name = ?1 AND book_id = ?2 AND latest_created_at <= ?3 AND row_count >= 0)");
    kept.bind_all(table, book_id, snapshot);
    std::optional<std::uint64_t> count;
    if (kept.step()) count = static_cast<std::uint64_t>(kept.column_int64(0));
    kept.reset();
    return count;
}

}  // namespace corvane
