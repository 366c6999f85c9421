#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// Tables derived from others and kept in step by triggers (the lists' row counts, the
// entries' search texts). Not part of the versioned script: every start checks them, so a
// file already at the current schema version gets them too, and a file on which one of
// their triggers went missing gets them afresh.

namespace corvane {

struct DerivedTables {
    std::vector<std::string> required;  // tables and triggers that must all be present
    std::vector<std::string> retired;   // objects of an earlier shape that must be gone
    std::string rebuild_script;         // drops every object of both and makes them afresh
};

// Runs the rebuild script in one transaction when a required object is missing or a
// retired one is present; otherwise does nothing. Throws StartupError with `failure`.
void ensure_derived_tables(db::Connection& conn, const DerivedTables& tables, const std::string& failure);

// "DROP TABLE IF EXISTS name;" or "DROP TRIGGER IF EXISTS name;" for each object, by its
// name: trigger names start with "trg_".
std::string drop_derived_objects(const std::vector<std::string>& names);

// A table whose change makes kept texts stale: its column naming what the texts are keyed
// by, and the short name its triggers carry.
struct KeptTextSource {
    std::string_view table;
    std::string_view column;
    std::string_view name;
    bool watch_inserts;  // false where a new row cannot touch an existing text
};

// The triggers "trg_<prefix>_<name>_ai|au|ad" that delete from `texts` the rows whose
// `key_column` names the old or new row's column, for each source; their names are added
// to `required`.
std::string kept_text_forgetting_triggers(std::string_view texts, std::string_view key_column,
                                          std::string_view prefix, std::span<const KeptTextSource> sources,
                                          std::vector<std::string>& required);

}  // namespace corvane
