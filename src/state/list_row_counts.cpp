#include "state/list_row_counts.h"

#include <fmt/format.h>

#include <sqlite3.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "db/sql_text.h"
#include "state/derived_tables.h"
#include "state/derived_trust.h"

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
    return fmt::format("CASE WHEN lower({0}) = 'now' THEN NULL ELSE {1} END", column, sql_timestamp_key(column));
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

// The rows of `counted` (those `where` selects) counted afresh into kept_row_counts.
std::string count_rows(const CountedTable& counted, std::string_view where) {
    return fmt::format(R"(
        INSERT INTO kept_row_counts (table_name, book_id, row_group, row_count, latest_created_at)
        SELECT '{0}', book_id, row_group, COUNT(*), CASE WHEN COUNT(bound) = COUNT(*) THEN MAX(bound) END
        FROM (SELECT book_id, {1} AS row_group, {2} AS bound FROM {0} {3})
        GROUP BY book_id, row_group;)",
                       counted.table, group_of(counted, ""), creation_bound("created_at"), where);
}

// Every object dropped, then the table, its triggers, and every book counted afresh: it
// runs when something was missing, so rows may have been written without the triggers.
DerivedTables kept_row_counts_tables() {
    DerivedTables tables{kept_count_objects(), retired_count_objects(), ""};
    std::string objects = R"(
        CREATE TABLE kept_row_counts (
            table_name TEXT NOT NULL,
            book_id TEXT NOT NULL,
            row_group TEXT NOT NULL,
            row_count INTEGER NOT NULL,
            latest_created_at TEXT,
            PRIMARY KEY (table_name, book_id, row_group)
        ) WITHOUT ROWID;)";
    for (const CountedTable& counted : kCountedTables) {
        // A row a REPLACE deletes leaves its count behind: its book's counts lose their
        // bound, so the lists count the rows until the next start's check recounts them.
        objects += before_replacing_triggers(
            trigger_name(counted.table, "replaced"), counted.table,
            [&](const std::string& condition) {
                return fmt::format(
                    "UPDATE kept_row_counts SET latest_created_at = NULL WHERE table_name = '{0}' AND book_id IN "
                    "(SELECT o.book_id FROM {0} o WHERE {1});",
                    counted.table, condition);
            },
            tables.required);
        objects += fmt::format(R"(
            CREATE TRIGGER {1} AFTER INSERT ON {0} BEGIN {4} END;
            CREATE TRIGGER {2} AFTER DELETE ON {0} BEGIN {5} END;
            CREATE TRIGGER {3} AFTER UPDATE OF {6} ON {0} WHEN {7} BEGIN {5} {4} END;)",
                               counted.table, trigger_name(counted.table, "ai"), trigger_name(counted.table, "ad"),
                               trigger_name(counted.table, "au"), count_new_row(counted), uncount_old_row(counted),
                               counted_columns(counted), counted_columns_changed(counted));
        objects += count_rows(counted, "");
    }
    tables.rebuild_script = drop_derived_objects(tables.retired) + drop_derived_objects(tables.required) + objects;
    return tables;
}

// The rows of one book and group, counted as the triggers count them: how many, and the
// latest creation bound, none once a row has no bound.
struct GroupCount {
    std::int64_t rows = 0;
    std::string bound;
    bool unbounded = false;
};

// Whether a text is a timestamp in the lists' normalised form that reading it as a time
// leaves unchanged, so its bound is the text itself (SQLite would roll an invalid day or
// time over into the next).
bool normalised_timestamp(std::string_view text) {
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:dd.dddZ";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == 'd' ? text[i] < '0' || text[i] > '9' : text[i] != shape[i]) return false;
    auto number = [&](std::size_t at, std::size_t digits) {
        int value = 0;
        for (std::size_t i = at; i < at + digits; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    const int year = number(0, 4), month = number(5, 2), day = number(8, 2);
    if (year < 1 || month < 1 || month > 12 || day < 1) return false;
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
    return number(11, 2) <= 23 && number(14, 2) <= 59 && number(17, 2) <= 59;
}

// Counts the rows of a counted table by book and group, reading each creation time once
// and asking SQLite for its bound only where it is not already in normalised form.
class RowCounter {
public:
    explicit RowCounter(db::Connection& conn)
        : conn_(conn), bound_(conn.prepare("SELECT " + creation_bound("?1"))) {}

    // By {book_id, group}; of one book when `book_id` is given. One pass over the table
    // either way: walking a large book through an index would look up every row.
    std::map<std::pair<std::string, std::string>, GroupCount> count(const CountedTable& counted,
                                                                    const std::optional<std::string>& book_id) {
        std::map<std::pair<std::string, std::string>, GroupCount> counts;
        auto rows = conn_.prepare(fmt::format("SELECT book_id, {}, created_at FROM {} {}", group_of(counted, ""),
                                              counted.table, book_id ? "WHERE +book_id = ?1" : ""));
        if (book_id) rows.bind(1, *book_id);
        std::pair<std::string, std::string> key;
        GroupCount* count = nullptr;
        while (rows.step()) {
            const std::string_view book = rows.column_text_view(0).value_or("");
            const std::string_view group = rows.column_text_view(1).value_or("");
            if (count == nullptr || key.first != book || key.second != group) {
                key = {std::string(book), std::string(group)};
                count = &counts[key];
            }
            ++count->rows;
            if (count->unbounded) continue;
            const std::optional<std::string> bound = bound_of(rows, 2);
            if (!bound) count->unbounded = true;
            else if (*bound > count->bound) count->bound = *bound;
        }
        return counts;
    }

private:
    std::optional<std::string> bound_of(const db::Statement& row, int column) {
        if (row.column_type(column) == SQLITE_TEXT) {
            const std::string_view text = row.column_text_view(column).value_or("");
            if (normalised_timestamp(text)) return std::string(text);
        }
        bound_.reset();
        switch (row.column_type(column)) {
            case SQLITE_INTEGER: bound_.bind(1, row.column_int64(column)); break;
            case SQLITE_FLOAT: bound_.bind(1, row.column_double(column)); break;
            case SQLITE_NULL: bound_.bind(1, nullptr); break;
            case SQLITE_BLOB: bound_.bind_blob(1, row.column_blob(column)); break;
            default: bound_.bind(1, row.column_text_view(column).value_or("")); break;
        }
        bound_.step();
        return bound_.column_optional_text(0);
    }

    db::Connection& conn_;
    db::Statement bound_;
};

const CountedTable* counted_table(std::string_view table) {
    for (const CountedTable& counted : kCountedTables)
        if (counted.table == table) return &counted;
    return nullptr;
}

}  // namespace list_row_counts

const DerivedTables& kept_row_count_tables() {
    static const DerivedTables tables = list_row_counts::kept_row_counts_tables();
    return tables;
}

void ensure_list_row_counts(db::Connection& conn) {
    const DerivedTables& kTables = kept_row_count_tables();
    if (ensure_derived_tables(conn, kTables, "failed to install the kept list row counts"))
        trust_derived_table(conn, "kept_row_counts");
}

std::vector<DerivedKey> kept_row_count_disagreements(db::Connection& conn) {
    using list_row_counts::GroupCount;
    // By table, book and group: what the rows say, and whether a kept row was found.
    std::map<std::array<std::string, 3>, std::pair<GroupCount, bool>> counts;
    list_row_counts::RowCounter counter(conn);
    for (const list_row_counts::CountedTable& counted : list_row_counts::kCountedTables)
        for (auto& [key, count] : counter.count(counted, std::nullopt))
            counts[{std::string(counted.table), key.first, key.second}].first = std::move(count);
    std::set<std::pair<std::string, std::string>> wrong;
    auto kept = conn.prepare("SELECT table_name, book_id, row_group, row_count, latest_created_at FROM kept_row_counts");
    while (kept.step()) {
        std::array<std::string, 3> key{kept.column_text(0), kept.column_text(1), kept.column_text(2)};
        const auto found = counts.find(key);
        const std::optional<std::string> bound = kept.column_optional_text(4);
        bool agrees = kept.column_int64(3) == 0;  // a row at zero stands for no rows
        if (found != counts.end()) {
            found->second.second = true;
            // The kept bound may lie above the newest row (a delete leaves it) but never
            // below; it is none exactly when some row has no bound.
            const GroupCount& count = found->second.first;
            agrees = kept.column_int64(3) == count.rows &&
                     (count.unbounded ? !bound.has_value() : bound && *bound >= count.bound);
        }
        if (!agrees) wrong.emplace(key[0], key[1]);
    }
    for (const auto& [key, count] : counts)
        if (!count.second) wrong.emplace(key[0], key[1]);
    std::vector<DerivedKey> keys;
    for (const auto& [table, book] : wrong) keys.push_back({table, book});
    return keys;
}

void fill_kept_row_counts_of_new_book(db::Connection& conn, const std::string& book_id) {
    std::vector<DerivedKey> keys;
    for (const list_row_counts::CountedTable& counted : list_row_counts::kCountedTables)
        keys.push_back({std::string(counted.table), book_id});
    prepare_kept_row_count_rebuild(conn, keys)(conn);
}

DerivedRebuild prepare_kept_row_count_rebuild(db::Connection& conn, std::span<const DerivedKey> keys) {
    struct Counts {
        std::string table, book;
        std::map<std::pair<std::string, std::string>, list_row_counts::GroupCount> groups;
    };
    std::vector<Counts> recounted;
    list_row_counts::RowCounter counter(conn);
    for (const DerivedKey& key : keys) {
        Counts& counts = recounted.emplace_back(Counts{key.at(0), key.at(1), {}});
        // A count of a table no longer counted only goes.
        if (const list_row_counts::CountedTable* counted = list_row_counts::counted_table(key.at(0)))
            counts.groups = counter.count(*counted, key.at(1));
    }
    return [recounted = std::move(recounted)](db::Connection& conn) {
        auto& remove = conn.cached("DELETE FROM kept_row_counts WHERE table_name = ?1 AND book_id = ?2");
        auto& insert = conn.cached(R"(
            INSERT INTO kept_row_counts (table_name, book_id, row_group, row_count, latest_created_at)
            VALUES (?1, ?2, ?3, ?4, ?5))");
        for (const Counts& counts : recounted) {
            remove.bind_all(counts.table, counts.book).run();
            remove.reset();
            for (const auto& [group, count] : counts.groups) {
                insert.bind_all(counts.table, counts.book, group.second, count.rows,
                                count.unbounded ? std::nullopt : std::optional<std::string>(count.bound));
                insert.run();
                insert.reset();
            }
        }
    };
}

std::optional<std::uint64_t> kept_row_count_up_to(db::Connection& conn, std::string_view table,
                                                  std::string_view book_id, std::string_view snapshot) {
    if (!derived_table_trusted(conn, "kept_row_counts")) return std::nullopt;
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

std::optional<std::int64_t> trusted_kept_row_count(db::Connection& conn, std::string_view table,
                                                   std::string_view book_id, const std::optional<std::string>& status) {
    if (!derived_table_trusted(conn, "kept_row_counts")) return std::nullopt;
    auto& doubtful = conn.cached(
        "SELECT 1 FROM kept_row_counts WHERE table_name = ?1 AND book_id = ?2 AND latest_created_at IS NULL LIMIT 1");
    doubtful.bind_all(table, book_id);
    const bool doubt = doubtful.step();
    doubtful.reset();
    if (doubt) return std::nullopt;
    return kept_row_count(conn, table, std::string(book_id), status);
}

}  // namespace corvane
