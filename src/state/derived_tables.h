#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// Tables derived from others and kept in step by triggers (the lists' row counts, the
// entries' search texts, the day balances). Not part of the versioned script: every start
// compares each of their objects with the definition the service would create, so a file
// already at the current schema version gets them too, and a file on which one went
// missing, or was replaced under its own name, gets them afresh.

namespace corvane {

struct DerivedTables {
    std::vector<std::string> required;  // tables and triggers that must all be present
    std::vector<std::string> retired;   // objects of an earlier shape that must be gone
    std::string rebuild_script;         // drops every object of both and makes them afresh
    // The statements that fill the rows from the journal, which rebuild_script ends with;
    // on a journal of many lines a start runs the script without them and leaves the tables
    // empty, for the check after the start to fill (see ensure_derived_tables).
    std::string fill_script{};
    // Fills the rows after the script, in its transaction, where SQL alone cannot.
    void (*fill)(db::Connection&) = nullptr;
};

// Runs the rebuild script in one transaction when a required object is missing, an object
// the script creates is stored with another definition, or a retired one is present;
// otherwise does nothing. True when it rebuilt and filled the tables. On a journal of more
// than a few thousand lines, a set with a fill_script is made without it: its tables stay
// empty and untrusted, each marked as
// awaiting its fill (derived_trust.h), so that the service listens at once and the check
// after the start fills them while it answers from the sources. Throws StartupError with
// `failure`.
bool ensure_derived_tables(db::Connection& conn, const DerivedTables& tables, const std::string& failure);

// Creates each index of `script` ("CREATE [UNIQUE] INDEX [IF NOT EXISTS] name ON ...;"
// statements) that is missing, and builds anew one stored with another definition; an
// index that is in place costs one look-up. Throws db::DbError.
void ensure_indexes(db::Connection& conn, std::string_view script);

// "DROP TABLE IF EXISTS main.name;" or "DROP TRIGGER IF EXISTS main.name;" for each object,
// by its name: trigger names start with "trg_". Named in main, so that a script that drops
// an object twice never reaches a database attached beside it (a restore's backup).
std::string drop_derived_objects(const std::vector<std::string>& names);

// The tables among a set's required objects (trigger names start with "trg_").
std::vector<std::string> derived_table_names(const DerivedTables& tables);

// A REPLACE (or an UPSERT's insert half, or INSERT OR IGNORE) by any client deletes the rows
// it conflicts with without firing their delete triggers unless recursive triggers are on.
// These make triggers "<name>_bi" and "<name>_bu" on `table` that run `action` before an
// insert or update of its unique columns that conflicts with other rows; `action` gets the
// condition that finds those rows as `o`. Their names are added to `required`.
template <typename Action>
std::string before_replacing_triggers(std::string_view name, std::string_view table, Action&& action,
                                      std::vector<std::string>& required);

// The condition on the rows `o` of `table` that a write of NEW conflicts with on a unique
// key (on an update, other than the row itself); the unique columns of `table`.
// Throws std::logic_error for a table not described.
std::string conflicting_rows_condition(std::string_view table, bool on_update);
std::string unique_columns(std::string_view table);

// A table whose change makes kept texts stale: its column naming what the texts are keyed
// by, and the short name its triggers carry.
struct KeptTextSource {
    std::string_view table;
    std::string_view column;
    std::string_view name;
    bool watch_inserts;  // false where a new row cannot touch an existing text
};

// The triggers "trg_<prefix>_<name>_ai|au|ad|bi|bu" that delete from `texts` the rows whose
// `key_column` names the old, new or replaced row's column, for each source; their names
// are added to `required`.
std::string kept_text_forgetting_triggers(std::string_view texts, std::string_view key_column,
                                          std::string_view prefix, std::span<const KeptTextSource> sources,
                                          std::vector<std::string>& required);

template <typename Action>
std::string before_replacing_triggers(std::string_view name, std::string_view table, Action&& action,
                                      std::vector<std::string>& required) {
    std::string triggers;
    for (const bool on_update : {false, true}) {
        const std::string trigger = std::string(name) + (on_update ? "_bu" : "_bi");
        const std::string condition = conflicting_rows_condition(table, on_update);
        required.push_back(trigger);
        triggers += "CREATE TRIGGER " + trigger + " BEFORE " +
                    (on_update ? "UPDATE OF " + unique_columns(table) : std::string("INSERT")) + " ON " +
                    std::string(table) + " WHEN EXISTS (SELECT 1 FROM " + std::string(table) + " o WHERE " +
                    condition + ") BEGIN " + action(condition) + " END;\n";
    }
    return triggers;
}

}  // namespace corvane
