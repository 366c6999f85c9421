#include "state/journal_resource_list_counts.h"

#include <fmt/format.h>

#include "db/sql_text.h"
#include "routes/native_v1/bank_deposits/bank_deposit_list.h"
#include "routes/native_v1/transfers/transfer_list.h"
#include "state/derived_trust.h"

namespace corvane {

namespace journal_resource_list_counts {

constexpr std::string_view kStale = "journal_resource_list_stale_entries";
constexpr std::string_view kEntries = "journal_resource_list_entries";
constexpr std::string_view kEntryAccounts = "journal_resource_list_entry_accounts";
constexpr std::string_view kCounts = "journal_resource_list_counts";
constexpr std::string_view kAccountCounts = "journal_resource_list_account_counts";
constexpr std::string_view kFinalized = "IN ('posted', 'reversed')";

const std::vector<const JournalResourceListKind*>& kinds() {
    static const std::vector<const JournalResourceListKind*> listed{&transfer_list_kind(), &bank_deposit_list_kind()};
    return listed;
}

// "('transfer', 'bank_deposit')": the source types whose entries may be kept.
const std::string& source_types() {
    static const std::string types = [] {
        std::string list;
        for (const JournalResourceListKind* kind : kinds())
            list += fmt::format("{}'{}'", list.empty() ? "(" : ", ", kind->source_type);
        return list + ")";
    }();
    return types;
}

// The kind's well-formed entries among those `entry_ids` selects (every one when empty),
// as rows of the kept entries. One row per entry even should the joins find two.
// `through_kind_index` reads the entries through the kind's own partial index, which exists
// once the service has started: without it every entry of the file is looked up to read
// its source type, seconds on a large book.
std::string well_formed_entries(const JournalResourceListKind& kind, std::string_view entry_ids,
                                bool through_kind_index = false) {
    std::string sql = fmt::format(
        "SELECT DISTINCT je.id AS entry_id, je.book_id AS book_id, '{}' AS kind, {} AS created_key FROM {} WHERE {}",
        kind.source_type, sql_timestamp_key("je.created_at"),
        journal_resource_well_formed_from(kind, through_kind_index),
        entry_ids.empty() ? std::string("true") : fmt::format("je.id IN ({})", entry_ids));
    for (const std::string& condition : kind.well_formed_conditions) sql += " AND " + condition;
    return sql;
}

std::string every_well_formed_entry(bool through_kind_index = false) {
    std::string sql;
    for (const JournalResourceListKind* kind : kinds())
        sql += (sql.empty() ? "" : " UNION ALL ") + well_formed_entries(*kind, "", through_kind_index);
    return sql;
}

// Marks the entries `entry_ids` selects (a column entry_id) for judging again. Only marks:
// every statement that writes entries or lines compiles these triggers, so they stay small,
// and the writes of the service judge the marked entries before they commit. Written so
// that no conflict can arise, whatever conflict policy the writing statement names.
std::string mark_stale(std::string_view entry_ids) {
    return fmt::format("INSERT INTO {0} (entry_id) SELECT DISTINCT entry_id FROM ({1}) WHERE entry_id IS NOT NULL "
                       "AND entry_id NOT IN (SELECT entry_id FROM {0});",
                       kStale, entry_ids);
}

// The entries of the listed kinds with a line on the accounts `ids`.
std::string entries_on_accounts(std::string_view ids) {
    return fmt::format("SELECT l.entry_id AS entry_id FROM journal_lines l JOIN journal_entries e ON e.id = l.entry_id "
                       "AND e.source_type IN {} WHERE l.account_id IN ({})",
                       source_types(), ids);
}

// The line's entry is one that may be kept.
std::string listed_entry_of(std::string_view line) {
    return fmt::format("EXISTS (SELECT 1 FROM journal_entries WHERE id = {}.entry_id AND source_type IN {} AND status {})",
                       line, source_types(), kFinalized);
}

// The marked entries judged afresh: out with their kept rows, in with those of each kind
// well formed now (asked only when a marked entry is of the kind), and the marks gone.
struct JudgingStatements {
    std::string remove_kept;
    std::vector<std::string> add_kind;  // per kind, as kinds() lists them
    std::string clear_marks;
};

const JudgingStatements& judging_statements() {
    static const JudgingStatements statements = [] {
        const std::string marked = fmt::format("SELECT entry_id FROM {}", kStale);
        JudgingStatements made{fmt::format("DELETE FROM {} WHERE entry_id IN ({})", kEntries, marked), {},
                               fmt::format("DELETE FROM {}", kStale)};
        for (const JournalResourceListKind* kind : kinds())
            made.add_kind.push_back(fmt::format("INSERT INTO {} (entry_id, book_id, kind, created_key) {}", kEntries,
                                                well_formed_entries(*kind, marked)));
        return made;
    }();
    return statements;
}

const std::vector<std::string> kObjects = {
    std::string(kStale),
    std::string(kEntries),
    std::string(kEntryAccounts),
    std::string(kCounts),
    std::string(kAccountCounts),
    "trg_journal_resource_lists_counted_ai",
    "trg_journal_resource_lists_counted_ad",
    "trg_journal_resource_lists_account_counted_ai",
    "trg_journal_resource_lists_account_counted_ad",
    "trg_journal_resource_lists_entry_ai",
    "trg_journal_resource_lists_entry_ad",
    "trg_journal_resource_lists_entry_au",
    "trg_journal_resource_lists_line_ai",
    "trg_journal_resource_lists_line_ad",
    "trg_journal_resource_lists_line_au",
    "trg_journal_resource_lists_account_ai",
    "trg_journal_resource_lists_account_ad",
    "trg_journal_resource_lists_account_au",
};

// A count of the rows of `kept` per `keys` (its leading columns): the table, its filling, and
// the two triggers that keep it (their bodies then `on_insert` and `on_delete`). Each count
// bounds the creation times of its rows from above (a delete leaves the bound), so a list
// whose snapshot is not below it takes the count as its total.
std::string kept_count(std::string_view kept, std::string_view counts, const std::vector<std::string_view>& keys,
                       std::string_view insert_trigger, std::string_view delete_trigger, std::string_view on_insert,
                       std::string_view on_delete) {
    std::string columns, declared, new_keys, old_match;
    for (std::string_view key : keys) {
        columns += fmt::format("{}, ", key);
        declared += fmt::format("{} TEXT NOT NULL, ", key);
        new_keys += fmt::format("NEW.{}, ", key);
        old_match += fmt::format("{0}{1} = OLD.{1}", old_match.empty() ? "" : " AND ", key);
    }
    const std::string key_list = columns.substr(0, columns.size() - 2);
    return fmt::format(R"(
        CREATE TABLE {0} (
            {1}entry_count INTEGER NOT NULL,
            latest_created_at TEXT,
            PRIMARY KEY ({2})
        ) WITHOUT ROWID;
        INSERT INTO {0} ({3}entry_count, latest_created_at)
        SELECT {3}COUNT(*), MAX(created_key) FROM {4} GROUP BY {2};
        CREATE TRIGGER {5} AFTER INSERT ON {4} BEGIN
            INSERT INTO {0} ({3}entry_count, latest_created_at) VALUES ({6}1, NEW.created_key)
            ON CONFLICT ({2}) DO UPDATE SET entry_count = entry_count + 1,
                latest_created_at = max(latest_created_at, excluded.latest_created_at);
            {8}
        END;
        CREATE TRIGGER {7} AFTER DELETE ON {4} BEGIN
            UPDATE {0} SET entry_count = entry_count - 1 WHERE {9};
            {10}
        END;
)",
                       counts, declared, key_list, columns, kept, insert_trigger, new_keys, delete_trigger, on_insert,
                       old_match, on_delete);
}

// The accounts of the kept entry `entry` (NEW), from its lines: a list scoped to an account
// takes the entries with a line on it.
std::string accounts_of_kept_entry(std::string_view entries) {
    return fmt::format("SELECT DISTINCT k.entry_id, l.account_id, k.book_id, k.kind, k.created_key FROM {} "
                       "JOIN journal_lines l ON l.entry_id = k.entry_id",
                       entries);
}

std::string rebuild_script() {
    std::string script = fmt::format(R"(
        CREATE TABLE {} (entry_id TEXT NOT NULL PRIMARY KEY) WITHOUT ROWID;)",
                                     kStale);
    script += fmt::format(R"(
        CREATE TABLE {0} (
            entry_id TEXT NOT NULL PRIMARY KEY,
            book_id TEXT NOT NULL,
            kind TEXT NOT NULL,
            created_key TEXT NOT NULL
        ) WITHOUT ROWID;
        CREATE TABLE {1} (
            entry_id TEXT NOT NULL,
            account_id TEXT NOT NULL,
            book_id TEXT NOT NULL,
            kind TEXT NOT NULL,
            created_key TEXT NOT NULL,
            PRIMARY KEY (entry_id, account_id)
        ) WITHOUT ROWID;
        INSERT INTO {0} (entry_id, book_id, kind, created_key) {2};
        INSERT INTO {1} (entry_id, account_id, book_id, kind, created_key) {3};
)",
                                     kEntries, kEntryAccounts, every_well_formed_entry(),
                                     accounts_of_kept_entry(std::string(kEntries) + " k"));
    script += kept_count(kEntries, kCounts, {"book_id", "kind"}, kObjects[5], kObjects[6],
                         fmt::format("INSERT INTO {} (entry_id, account_id, book_id, kind, created_key) {};",
                                     kEntryAccounts, accounts_of_kept_entry("(SELECT NEW.entry_id AS entry_id, "
                                                                            "NEW.book_id AS book_id, NEW.kind AS kind, "
                                                                            "NEW.created_key AS created_key) k")),
                         fmt::format("DELETE FROM {} WHERE entry_id = OLD.entry_id;", kEntryAccounts));
    script += kept_count(kEntryAccounts, kAccountCounts, {"book_id", "kind", "account_id"}, kObjects[7], kObjects[8],
                         "", "");
    script += fmt::format(R"(
        CREATE TRIGGER {0} AFTER INSERT ON journal_entries WHEN NEW.source_type IN {6} AND NEW.status {7}
        BEGIN {3} END;
        CREATE TRIGGER {1} AFTER DELETE ON journal_entries WHEN OLD.source_type IN {6} BEGIN {4} END;
        CREATE TRIGGER {2} AFTER UPDATE OF id, book_id, source_type, status, created_at ON journal_entries
        WHEN (NEW.source_type IN {6} OR OLD.source_type IN {6}) AND (NEW.id IS NOT OLD.id
            OR NEW.book_id IS NOT OLD.book_id OR NEW.source_type IS NOT OLD.source_type
            OR (NEW.status {7}) IS NOT (OLD.status {7}) OR NEW.created_at IS NOT OLD.created_at)
        BEGIN {5} END;
)",
                          kObjects[9], kObjects[10], kObjects[11], mark_stale("SELECT NEW.id AS entry_id"),
                          mark_stale("SELECT OLD.id AS entry_id"),
                          mark_stale("SELECT OLD.id AS entry_id UNION ALL SELECT NEW.id"), source_types(), kFinalized);
    script += fmt::format(R"(
        CREATE TRIGGER {0} AFTER INSERT ON journal_lines WHEN {6} BEGIN {3} END;
        CREATE TRIGGER {1} AFTER DELETE ON journal_lines WHEN {7} BEGIN {4} END;
        CREATE TRIGGER {2} AFTER UPDATE OF id, entry_id, account_id, source_currency, debit_source, credit_source
        ON journal_lines
        WHEN NEW.id IS NOT OLD.id OR NEW.entry_id IS NOT OLD.entry_id OR NEW.account_id IS NOT OLD.account_id
            OR NEW.source_currency IS NOT OLD.source_currency OR NEW.debit_source IS NOT OLD.debit_source
            OR NEW.credit_source IS NOT OLD.credit_source
        BEGIN {5} END;
)",
                          kObjects[12], kObjects[13], kObjects[14], mark_stale("SELECT NEW.entry_id AS entry_id"),
                          mark_stale("SELECT OLD.entry_id AS entry_id"),
                          mark_stale("SELECT OLD.entry_id AS entry_id UNION ALL SELECT NEW.entry_id"),
                          listed_entry_of("NEW"), listed_entry_of("OLD"));
    script += fmt::format(R"(
        CREATE TRIGGER {0} AFTER INSERT ON accounts BEGIN {3} END;
        CREATE TRIGGER {1} AFTER DELETE ON accounts BEGIN {4} END;
        CREATE TRIGGER {2} AFTER UPDATE OF id, book_id, statement_account_kind ON accounts
        WHEN NEW.id IS NOT OLD.id OR NEW.book_id IS NOT OLD.book_id
            OR NEW.statement_account_kind IS NOT OLD.statement_account_kind
        BEGIN {5} END;
)",
                          kObjects[15], kObjects[16], kObjects[17], mark_stale(entries_on_accounts("NEW.id")),
                          mark_stale(entries_on_accounts("OLD.id")), mark_stale(entries_on_accounts("OLD.id, NEW.id")));
    return script;
}

// A row a REPLACE deletes fires no trigger: its entries are marked before it goes.
std::string replace_triggers(std::vector<std::string>& required) {
    return before_replacing_triggers(
               "trg_journal_resource_lists_replaced_line", "journal_lines",
               [](const std::string& condition) {
                   return mark_stale("SELECT o.entry_id AS entry_id FROM journal_lines o WHERE " + condition);
               },
               required) +
           before_replacing_triggers(
               "trg_journal_resource_lists_replaced_entry", "journal_entries",
               [](const std::string& condition) {
                   return mark_stale("SELECT o.id AS entry_id FROM journal_entries o WHERE " + condition);
               },
               required) +
           before_replacing_triggers(
               "trg_journal_resource_lists_replaced_account", "accounts",
               [](const std::string& condition) {
                   return mark_stale("SELECT l.entry_id AS entry_id FROM accounts o JOIN journal_lines l "
                                     "ON l.account_id = o.id WHERE " + condition);
               },
               required);
}

// The count table's rows that disagree with the kept rows counted afresh in `counted`, and
// the counted groups it lacks, as (table, keys joined by spaces): the number exactly, the
// bound known and not below the newest.
std::string count_disagreements(std::string_view counts, std::string_view counted,
                                const std::vector<std::string_view>& keys) {
    auto key_text = [&](std::string_view alias) {
        std::string text;
        for (std::string_view key : keys) text += fmt::format("{}{}.{}", text.empty() ? "" : " || ' ' || ", alias, key);
        return text;
    };
    std::string join;
    for (std::string_view key : keys) join += fmt::format("{}n.{} = c.{}", join.empty() ? "" : " AND ", key, key);
    return fmt::format(
        "SELECT '{0}', {2} FROM {0} c LEFT JOIN {1} n ON {3} "
        "WHERE c.latest_created_at IS NULL OR c.entry_count IS NOT COALESCE(n.entry_count, 0) "
        "OR c.latest_created_at < n.latest "
        "UNION ALL SELECT '{0}', {4} FROM {1} n WHERE NOT EXISTS (SELECT 1 FROM {0} c WHERE {3})",
        counts, counted, key_text("c"), join, key_text("n"));
}

// The kept entries and their accounts against the journal's, both ways, each count against
// the kept rows, and the entries still marked; see well_formed_entries for `through_kind_index`.
std::string check_sql(bool through_kind_index) {
    return fmt::format(R"(
        WITH entries_now AS ({2}),
        entries_kept AS (SELECT entry_id, book_id, kind, created_key FROM {0}),
        accounts_now AS ({5}),
        accounts_kept AS (SELECT entry_id, account_id, book_id, kind, created_key FROM {4}),
        counted AS (SELECT book_id, kind, COUNT(*) AS entry_count, MAX(created_key) AS latest
                    FROM entries_kept GROUP BY book_id, kind),
        account_counted AS (SELECT book_id, kind, account_id, COUNT(*) AS entry_count, MAX(created_key) AS latest
                            FROM accounts_kept GROUP BY book_id, kind, account_id)
        SELECT '{0}', entry_id FROM (SELECT * FROM entries_kept EXCEPT SELECT * FROM entries_now)
        UNION ALL SELECT '{0}', entry_id FROM (SELECT * FROM entries_now EXCEPT SELECT * FROM entries_kept)
        UNION ALL SELECT '{4}', entry_id || ' ' || account_id
            FROM (SELECT * FROM accounts_kept EXCEPT SELECT * FROM accounts_now)
        UNION ALL SELECT '{4}', entry_id || ' ' || account_id
            FROM (SELECT * FROM accounts_now EXCEPT SELECT * FROM accounts_kept)
        UNION ALL {3}
        UNION ALL {6}
        UNION ALL SELECT '{7}', entry_id FROM {7})",
                       kEntries, kCounts, every_well_formed_entry(through_kind_index),
                       count_disagreements(kCounts, "counted", {"book_id", "kind"}), kEntryAccounts,
                       accounts_of_kept_entry("entries_now k"),
                       count_disagreements(kAccountCounts, "account_counted", {"book_id", "kind", "account_id"}),
                       kStale);
}

}  // namespace journal_resource_list_counts

const DerivedTables& journal_resource_list_count_tables() {
    static const DerivedTables tables = [] {
        DerivedTables made{journal_resource_list_counts::kObjects, {}, ""};
        const std::string replaced = journal_resource_list_counts::replace_triggers(made.required);
        made.rebuild_script =
            drop_derived_objects(made.required) + journal_resource_list_counts::rebuild_script() + replaced;
        return made;
    }();
    return tables;
}

void ensure_journal_resource_list_counts(db::Connection& conn) {
    if (ensure_derived_tables(conn, journal_resource_list_count_tables(),
                              "failed to set up the kept transfer and deposit list counts"))
        trust_derived_table(conn, journal_resource_list_counts::kCounts);
}

std::vector<DerivedKey> journal_resource_list_count_disagreements(db::Connection& conn) {
    static const std::string through_kind_indexes = journal_resource_list_counts::check_sql(true);
    static const std::string plain = journal_resource_list_counts::check_sql(false);
    try {
        return derived_check_rows(conn, through_kind_indexes);
    } catch (const db::DbError&) {
        // An index dropped behind the service's back, until the next start makes it again:
        // the maintenance check still runs, the slow way.
        return derived_check_rows(conn, plain);
    }
}

DerivedRebuild prepare_journal_resource_list_count_rebuild(db::Connection&, std::span<const DerivedKey>) {
    return [](db::Connection& conn) { conn.exec(journal_resource_list_count_tables().rebuild_script); };
}

std::optional<std::uint64_t> kept_journal_resource_count(db::Connection& conn, std::string_view source_type,
                                                         std::string_view book_id,
                                                         const std::optional<std::string>& account_id,
                                                         std::string_view snapshot) {
    if (!derived_table_trusted(conn, journal_resource_list_counts::kCounts)) return std::nullopt;
    // Entries a client other than the service changed are marked until a write of the
    // service judges them.
    auto& marked = conn.cached("SELECT EXISTS (SELECT 1 FROM journal_resource_list_stale_entries)");
    const bool stale = marked.step() && marked.column_int64(0) != 0;
    marked.reset();
    if (stale) return std::nullopt;
    // The book's count first. No row: the book (or the account) never had such an entry.
    auto read = [&](db::Statement& select) {
        std::optional<std::uint64_t> count = 0;
        if (select.step())
            count = select.column_int64(1) == 1 ? std::optional<std::uint64_t>(select.column_int64(0)) : std::nullopt;
        select.reset();
        return count;
    };
    auto& book = conn.cached(R"(
        SELECT entry_count, typeof(entry_count) = 'integer' AND entry_count >= 0
            AND latest_created_at IS NOT NULL AND latest_created_at <= ?3
        FROM journal_resource_list_counts WHERE book_id = ?1 AND kind = ?2)");
    book.bind_all(book_id, source_type, snapshot);
    const std::optional<std::uint64_t> count = read(book);
    if (!account_id || !count || *count == 0) return count;
    auto& account = conn.cached(R"(
        SELECT entry_count, typeof(entry_count) = 'integer' AND entry_count >= 0
            AND latest_created_at IS NOT NULL AND latest_created_at <= ?4
        FROM journal_resource_list_account_counts WHERE book_id = ?1 AND kind = ?2 AND account_id = ?3)");
    account.bind_all(book_id, source_type, *account_id, snapshot);
    return read(account);
}

}  // namespace corvane

namespace corvane {

void keep_stale_journal_resource_entries(db::Connection& conn) {
    auto& marked = conn.cached("SELECT EXISTS (SELECT 1 FROM journal_resource_list_stale_entries)");
    const bool stale = marked.step() && marked.column_int64(0) != 0;
    marked.reset();
    if (!stale) return;
    using journal_resource_list_counts::kinds;
    const auto& judging = journal_resource_list_counts::judging_statements();
    conn.cached(judging.remove_kept).run();
    // Each kind's statement is long to compile: it runs only for a kind some marked entry has.
    // CROSS JOIN keeps the few marks outermost, never a walk of the kind's entries.
    auto& of_kind = conn.cached(R"(
        SELECT EXISTS (SELECT 1 FROM journal_resource_list_stale_entries s
                       CROSS JOIN journal_entries e ON e.id = s.entry_id WHERE e.source_type = ?1))");
    for (std::size_t i = 0; i < kinds().size(); ++i) {
        of_kind.bind_all(kinds()[i]->source_type);
        const bool marked_of_kind = of_kind.step() && of_kind.column_int64(0) != 0;
        of_kind.reset();
        if (marked_of_kind) conn.cached(judging.add_kind[i]).run();
    }
    conn.cached(judging.clear_marks).run();
}

// The book's entries of the listed kinds are marked and judged as any marked entry is.
void fill_journal_resource_list_counts_of_new_book(db::Connection& conn, const std::string& book_id) {
    static const std::string mark = fmt::format(
        "INSERT OR IGNORE INTO {} (entry_id) SELECT id FROM journal_entries WHERE book_id = ?1 AND source_type IN {}",
        journal_resource_list_counts::kStale, journal_resource_list_counts::source_types());
    auto marking = conn.prepare(mark);
    marking.bind(1, book_id);
    marking.run();
    keep_stale_journal_resource_entries(conn);
}

}  // namespace corvane
