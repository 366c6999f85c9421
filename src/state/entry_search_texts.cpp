#include "state/entry_search_texts.h"

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "state/derived_tables.h"

namespace corvane {

namespace entry_search_texts {

// A table whose change makes an entry's text stale, the column naming the entry, and
// the short name its triggers carry.
struct SearchSource {
    std::string_view table;
    std::string_view entry_column;
    std::string_view name;
};

constexpr SearchSource kSources[] = {
    {"journal_entries", "id", "entry"},
    {"journal_lines", "entry_id", "line"},
    {"document_links", "entry_id", "link"},
};

std::string trigger_name(const SearchSource& source, std::string_view suffix) {
    return fmt::format("trg_entry_search_texts_{}_{}", source.name, suffix);
}

// The entry's own row is the only source whose insert cannot touch an existing text.
bool watches_inserts(const SearchSource& source) { return source.table != "journal_entries"; }

DerivedTables entry_search_tables() {
    DerivedTables tables{{"journal_entry_search_texts"}, {}, ""};
    std::string triggers;
    for (const SearchSource& source : kSources) {
        auto forget = [&](std::string_view suffix, std::string_view event, std::string_view entries) {
            tables.required.push_back(trigger_name(source, suffix));
            triggers += fmt::format(
                "CREATE TRIGGER {} AFTER {} ON {} BEGIN "
                "DELETE FROM journal_entry_search_texts WHERE entry_id IN ({}); END;\n",
                trigger_name(source, suffix), event, source.table, entries);
        };
        const std::string old_entry = fmt::format("OLD.{}", source.entry_column);
        const std::string new_entry = fmt::format("NEW.{}", source.entry_column);
        if (watches_inserts(source)) forget("ai", "INSERT", new_entry);
        forget("au", "UPDATE", old_entry + ", " + new_entry);
        forget("ad", "DELETE", old_entry);
    }
    // Emptied with its triggers: texts kept while a trigger was missing may be stale.
    tables.rebuild_script = drop_derived_objects(tables.required) + R"(
        CREATE TABLE journal_entry_search_texts (
            entry_id TEXT PRIMARY KEY,
            book_id TEXT NOT NULL,
            search_text TEXT NOT NULL
        );
    )" + triggers;
    return tables;
}

}  // namespace entry_search_texts

void ensure_entry_search_texts(db::Connection& conn) {
    static const DerivedTables kTables = entry_search_texts::entry_search_tables();
    ensure_derived_tables(conn, kTables, "failed to install the kept entry search texts");
}

}  // namespace corvane
