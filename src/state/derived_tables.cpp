/*
 * Compares the tables, triggers and indexes in a database file with the CREATE statements the
 * service would run now, and makes afresh what is missing or differs. A script is split into
 * statements, each is brought to the form sqlite_master keeps, and the texts are compared by
 * object name. ensure_derived_tables does this for a whole set and rebuilds it in one transaction,
 * while ensure_indexes goes index by index. The remaining functions write SQL for such scripts:
 * drops, conditions that find the rows a REPLACE would remove, and triggers that delete stale
 * texts, whose names join the list the presence check reads.
 */
#include "state/derived_tables.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <stdexcept>

#include "state/derived_trust.h"
#include "state/startup_error.h"

namespace corvane {

namespace derived_tables {

// A statement as SQLite stores it in sqlite_master, with white space runs made one space:
// SQLite keeps the text as written, less "IF NOT EXISTS" and the closing semicolon.
std::string stored_form(std::string_view statement) {
    std::string out;
    bool space = false;
    for (char c : statement) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            // A run of white space is only noted here and written before the next other character,
            // so none leads or trails the result.
            space = !out.empty();
            continue;
        }
        if (space) out += ' ';
        space = false;
        out += c;
    }
    while (!out.empty() && (out.back() == ';' || out.back() == ' ')) out.pop_back();
    const std::size_t guard = out.find(" IF NOT EXISTS ");
    // Erases the 14 characters of " IF NOT EXISTS" and leaves the space after them: "CREATE TABLE
    // IF NOT EXISTS t (id)" becomes "CREATE TABLE t (id)". The guard must come before the first
    // parenthesis, so the same words further inside a definition stay.
    if (guard != std::string::npos && guard < out.find('(')) out.erase(guard, 14);
    return out;
}

// A statement without the white space and "--" comment lines before it, which SQLite
// does not keep.
std::string without_leading_comments(std::string_view statement) {
    while (true) {
        const std::size_t start = statement.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos) return {};
        statement.remove_prefix(start);
        // Only comments ahead of the statement go; those inside it stay, as SQLite stores them
        // too.
        if (!statement.starts_with("--")) return std::string(statement);
        const std::size_t line_end = statement.find('\n');
        if (line_end == std::string_view::npos) return {};
        statement.remove_prefix(line_end + 1);
    }
}

// The complete statements of a script, split where SQLite would end them (a trigger's
// body holds semicolons of its own).
std::vector<std::string> statements_of(std::string_view script) {
    std::vector<std::string> statements;
    std::string pending;
    std::size_t start = 0;
    while (start < script.size()) {
        std::size_t end = script.find(';', start);
        end = end == std::string_view::npos ? script.size() : end + 1;
        pending += script.substr(start, end - start);
        start = end;
        // For "CREATE TRIGGER ... BEGIN DELETE ...; END;" the piece up to the first semicolon is
        // not complete, so it stays in pending until "END;" joins it. Text after the last complete
        // statement is dropped.
        if (sqlite3_complete(pending.c_str()) != 0) {
            statements.push_back(without_leading_comments(pending));
            pending.clear();
        }
    }
    return statements;
}

// The name a CREATE statement (in stored form) gives its object; nothing for another statement.
std::optional<std::string> created_name(const std::string& stored) {
    if (!stored.starts_with("CREATE ")) return std::nullopt;
    // 7 is the length of "CREATE ". For "CREATE UNIQUE INDEX i ON t (a)" the position moves to 14,
    // then to 20 past "INDEX ", and the name ends at the next space.
    std::size_t at = 7;
    if (stored.compare(at, 7, "UNIQUE ") == 0) at += 7;
    for (std::string_view kind : {"TABLE ", "INDEX ", "TRIGGER "}) {
        if (stored.compare(at, kind.size(), kind) != 0) continue;
        at += kind.size();
        const std::size_t end = stored.find_first_of(" (", at);
        return stored.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }
    // Views and virtual tables end here, so their definitions are not compared; listing them as
    // required checks only that they are present.
    return std::nullopt;
}

// Name and stored form of every object a script creates.
std::map<std::string, std::string> created_objects(std::string_view script) {
    std::map<std::string, std::string> objects;
    for (const std::string& statement : statements_of(script)) {
        std::string stored = stored_form(statement);
        if (auto name = created_name(stored)) objects.emplace(*name, std::move(stored));
    }
    return objects;
}

// The stored form of the object of that name, if any.
std::optional<std::string> stored_object(db::Connection& conn, const std::string& name) {
    // The indexes SQLite makes itself for UNIQUE and PRIMARY KEY constraints have a null sql,
    // hence the condition.
    db::Statement& select = conn.cached("SELECT sql FROM sqlite_master WHERE name = ?1 AND sql IS NOT NULL");
    select.bind(1, name);
    std::optional<std::string> sql;
    if (select.step()) sql = stored_form(select.column_text(0));
    // The statement is cached and outlives this call; left on its row it would keep a read open.
    // The text was already copied by stored_form.
    select.reset();
    return sql;
}

// More journal lines than a start fills in a moment (some hundredths of a second).
bool many_lines(db::Connection& conn) {
    constexpr int kLinesFilledAtStart = 5'000;
    // Skips 5,000 rows and asks for one more, so it holds from 5,001 lines on and never counts a
    // large table to its end.
    return conn.query_int64(fmt::format("SELECT EXISTS (SELECT 1 FROM journal_lines LIMIT 1 OFFSET {})",
                                        kLinesFilledAtStart))
               .value_or(0) == 1;
}

// Presence alone is asked of the required and retired names; the definitions compared are those
// the rebuild script creates. A missing object compares unequal to its definition, so it too makes
// the set out of date.
bool derived_tables_current(db::Connection& conn, const DerivedTables& tables) {
    auto present = [&](const std::string& name) { return stored_object(conn, name).has_value(); };
    if (!std::all_of(tables.required.begin(), tables.required.end(), present)) return false;
    if (std::any_of(tables.retired.begin(), tables.retired.end(), present)) return false;
    for (const auto& [name, stored] : created_objects(tables.rebuild_script))
        if (stored_object(conn, name) != stored) return false;
    return true;
}

struct UniqueKeys {
    std::string_view table;
    // Separated by a comma and exactly one space, which conflicting_rows_condition relies on when
    // it splits them.
    std::string_view other_key;  // columns of the one unique key beside id, if any
};

// Every table is keyed by id; the other unique keys, as the schema declares them.
constexpr UniqueKeys kUniqueKeys[] = {
    {"journal_entries", "book_id, document_number"},
    {"journal_lines", "entry_id, line_no"},
    {"customers", "book_id, code"},
    {"vendors", "book_id, code"},
    {"attachments", ""},
    {"expenses", "book_id, expense_number"},
    {"sales_receipts", "book_id, sales_receipt_number"},
    {"receipts", "book_id, receipt_number"},
    {"invoices", "book_id, invoice_number"},
    {"bills", "book_id, bill_number"},
    {"purchase_receipts", "book_id, purchase_receipt_number"},
    {"payments", "book_id, payment_number"},
    {"customer_refunds", "book_id, customer_refund_number"},
    {"vendor_refunds", "book_id, vendor_refund_number"},
    {"bank_statement_lines", ""},
    {"fixed_asset_depreciation_runs", ""},
    {"document_links", ""},
    {"document_source_lines", ""},
    {"recognition_schedules", "book_id, code"},
    {"accounts", "book_id, code"},
};

const UniqueKeys& unique_keys(std::string_view table) {
    for (const UniqueKeys& keys : kUniqueKeys)
        if (keys.table == table) return keys;
    // Thrown instead of assuming id alone, since triggers built from too few keys would miss rows
    // that a REPLACE removes.
    throw std::logic_error("no unique keys described for " + std::string(table));
}

}  // namespace derived_tables

bool ensure_derived_tables(db::Connection& conn, const DerivedTables& tables, const std::string& failure) {
    try {
        // Asked first without a transaction, so that a start on a file already in order opens
        // none.
        if (derived_tables::derived_tables_current(conn, tables)) return false;
        db::Transaction tx(conn);
        // Asked again inside the transaction, as another connection may have made the objects
        // since the first look; then nothing runs and the result is false.
        const bool rebuild = !derived_tables::derived_tables_current(conn, tables);
        // On a file that had them, a missing or changed object means the kept rows may
        // have missed writes.
        const bool had_them = rebuild && std::any_of(tables.required.begin(), tables.required.end(), [&](auto& name) {
                                  return derived_tables::stored_object(conn, name).has_value();
                              });
        // A private in-memory database is always trusted, so it is filled at once.
        const bool deferred = rebuild && !tables.fill_script.empty() && !conn.file_name().empty() &&
                              derived_tables::many_lines(conn);
        // Cuts the fill off by length alone, so fill_script must be the exact ending of
        // rebuild_script: with 900 characters and a fill of 200, the first 700 run.
        if (deferred)
            conn.exec(std::string_view(tables.rebuild_script)
                          .substr(0, tables.rebuild_script.size() - tables.fill_script.size()));
        else if (rebuild)
            conn.exec(tables.rebuild_script);
        // Runs for a deferred set as well, in the same transaction as the script.
        if (rebuild && tables.fill) tables.fill(conn);
        tx.commit();
        if (had_them)
            spdlog::warn("kept table {} was rebuilt at start: one of its objects was missing or differed",
                         tables.required.front());
        if (!deferred) return rebuild;
        // Marked only after the commit, so a script that throws leaves no table awaiting a fill.
        for (const std::string& table : derived_table_names(tables)) await_derived_fill(conn, table);
        spdlog::info("kept table {} made afresh at start, the check after it fills it", tables.required.front());
        // False although the objects were made, because true promises filled tables.
        return false;
    } catch (const std::exception& e) {
        throw StartupError(failure, e);
    }
}

void ensure_indexes(db::Connection& conn, std::string_view script) {
    for (const auto& [name, stored] : derived_tables::created_objects(script)) {
        if (!stored.starts_with("CREATE INDEX ") && !stored.starts_with("CREATE UNIQUE INDEX ")) continue;
        const std::optional<std::string> existing = derived_tables::stored_object(conn, name);
        if (existing == stored) continue;
        // The old index must go first, as its name is still taken. No transaction is opened here,
        // so a caller that needs the drop and the creation to take effect together must hold one.
        if (existing) conn.exec("DROP INDEX " + name);
        conn.exec(stored);
    }
}

namespace derived_tables {

// Any name without this prefix counts as a table, in the drops as in derived_table_names.
bool names_trigger(const std::string& name) { return name.starts_with("trg_"); }

}  // namespace derived_tables

std::string drop_derived_objects(const std::vector<std::string>& names) {
    std::string script;
    for (const std::string& name : names)
        script += (derived_tables::names_trigger(name) ? "DROP TRIGGER IF EXISTS main." : "DROP TABLE IF EXISTS main.") +
                  name + ";\n";
    return script;
}

std::vector<std::string> derived_table_names(const DerivedTables& tables) {
    std::vector<std::string> names;
    for (const std::string& name : tables.required)
        if (!derived_tables::names_trigger(name)) names.push_back(name);
    return names;
}

// For accounts on an update this gives "(o.id = NEW.id OR (o.book_id = NEW.book_id AND o.code =
// NEW.code)) AND o.rowid <> OLD.rowid". A null key column equals nothing, just as SQLite lets
// nulls repeat in a unique key.
std::string conflicting_rows_condition(std::string_view table, bool on_update) {
    const derived_tables::UniqueKeys& keys = derived_tables::unique_keys(table);
    std::string condition = "(o.id = NEW.id";
    if (!keys.other_key.empty()) {
        std::string other;
        std::string_view rest = keys.other_key;
        while (!rest.empty()) {
            const std::size_t comma = rest.find(',');
            const std::string_view column = rest.substr(0, comma);
            other += fmt::format("{}o.{} = NEW.{}", other.empty() ? "" : " AND ", column, column);
            // Steps over the comma and the space; after the last column the rest is empty and the
            // loop ends.
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
        }
        condition += " OR (" + other + ")";
    }
    // Without the outer parentheses the rowid test below would bind only to the last alternative,
    // since AND binds tighter than OR.
    condition += ")";
    // A BEFORE UPDATE trigger still sees the old row, which matches itself whenever its id is
    // unchanged. Inserts have no OLD to name.
    if (on_update) condition += " AND o.rowid <> OLD.rowid";
    return condition;
}

// Serves as the UPDATE OF list, so an update that sets none of these columns does not run the
// "_bu" trigger.
std::string unique_columns(std::string_view table) {
    const derived_tables::UniqueKeys& keys = derived_tables::unique_keys(table);
    return keys.other_key.empty() ? std::string("id") : "id, " + std::string(keys.other_key);
}

std::string kept_text_forgetting_triggers(std::string_view texts, std::string_view key_column,
                                          std::string_view prefix, std::span<const KeptTextSource> sources,
                                          std::vector<std::string>& required) {
    std::string triggers;
    for (const KeptTextSource& source : sources) {
        const std::string name = fmt::format("trg_{}_{}", prefix, source.name);
        auto forget = [&](std::string_view suffix, std::string_view event, std::string_view keys) {
            // The same name goes into the list and the script, so a trigger that later goes
            // missing is noticed at the next start.
            required.push_back(name + "_" + std::string(suffix));
            triggers += fmt::format("CREATE TRIGGER {}_{} AFTER {} ON {} BEGIN DELETE FROM {} WHERE {} IN ({}); END;\n",
                                    name, suffix, event, source.table, texts, key_column, keys);
        };
        const std::string old_key = fmt::format("OLD.{}", source.column);
        const std::string new_key = fmt::format("NEW.{}", source.column);
        if (source.watch_inserts) forget("ai", "INSERT", new_key);
        // Both keys, because an update can move a row from one text to another: changing the
        // column from 7 to 9 makes the texts of 7 and 9 stale.
        forget("au", "UPDATE", old_key + ", " + new_key);
        forget("ad", "DELETE", old_key);
        // Made even where inserts are not watched, since a replacing insert removes an existing
        // row whose key may differ from the new one. The subquery finds that key because the
        // trigger runs before the row is gone.
        triggers += before_replacing_triggers(name, source.table, [&](const std::string& condition) {
            return fmt::format("DELETE FROM {} WHERE {} IN (SELECT o.{} FROM {} o WHERE {});", texts, key_column,
                               source.column, source.table, condition);
        }, required);
    }
    return triggers;
}

}  // namespace corvane
