#include "state/derived_tables.h"

#include <fmt/format.h>

#include <algorithm>

#include "state/startup_error.h"

namespace corvane {

namespace derived_tables {

bool derived_tables_current(db::Connection& conn, const DerivedTables& tables) {
    auto present = conn.prepare("SELECT 1 FROM sqlite_master WHERE name = ?1 AND type IN ('table', 'trigger')");
    auto has = [&](const std::string& name) {
        present.bind(1, name);
        const bool found = present.step();
        present.reset();
        return found;
    };
    return std::all_of(tables.required.begin(), tables.required.end(), has) &&
           std::none_of(tables.retired.begin(), tables.retired.end(), has);
}

}  // namespace derived_tables

void ensure_derived_tables(db::Connection& conn, const DerivedTables& tables, const std::string& failure) {
    try {
        if (derived_tables::derived_tables_current(conn, tables)) return;
        db::Transaction tx(conn);
        if (!derived_tables::derived_tables_current(conn, tables)) conn.exec(tables.rebuild_script);
        tx.commit();
    } catch (const std::exception& e) {
        throw StartupError(failure, e);
    }
}

std::string drop_derived_objects(const std::vector<std::string>& names) {
    std::string script;
    for (const std::string& name : names)
        script += (name.starts_with("trg_") ? "DROP TRIGGER IF EXISTS " : "DROP TABLE IF EXISTS ") + name + ";\n";
    return script;
}

std::string kept_text_forgetting_triggers(std::string_view texts, std::string_view key_column,
                                          std::string_view prefix, std::span<const KeptTextSource> sources,
                                          std::vector<std::string>& required) {
    std::string triggers;
    for (const KeptTextSource& source : sources) {
        auto forget = [&](std::string_view suffix, std::string_view event, std::string_view keys) {
            const std::string name = fmt::format("trg_{}_{}_{}", prefix, source.name, suffix);
            required.push_back(name);
            triggers += fmt::format("CREATE TRIGGER {} AFTER {} ON {} BEGIN DELETE FROM {} WHERE {} IN ({}); END;\n",
                                    name, event, source.table, texts, key_column, keys);
        };
        const std::string old_key = fmt::format("OLD.{}", source.column);
        const std::string new_key = fmt::format("NEW.{}", source.column);
        if (source.watch_inserts) forget("ai", "INSERT", new_key);
        forget("au", "UPDATE", old_key + ", " + new_key);
        forget("ad", "DELETE", old_key);
    }
    return triggers;
}

}  // namespace corvane
