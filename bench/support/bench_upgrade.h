#pragma once

// A bench service's database, and the book in it set back to what an earlier build left.

#include <string>

#include "db/sqlite.h"
#include "state/derived_table_check.h"
#include "state/derived_tables.h"
#include "support/bench_server.h"

namespace corvane::bench {

inline std::string database_of(const Server& server) { return server.dir + "/data/corvane.db"; }

// The book as a build whose kept tables were defined otherwise leaves it at a clean stop:
// one trigger of every kept table's set is missing, so the start makes every kept table
// afresh, and the stop was recorded by another build.
inline void as_an_earlier_build_left_it(const Server& server) {
    db::Connection conn(database_of(server));
    conn.exec("UPDATE clean_stop SET build_id = 'an earlier build'");
    for (const DerivedTables* set : kept_table_sets())
        for (const std::string& name : set->required)
            if (name.starts_with("trg_")) {
                conn.exec("DROP TRIGGER IF EXISTS " + name);
                break;
            }
}

}  // namespace corvane::bench
