#pragma once

#include <string>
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

}  // namespace corvane
