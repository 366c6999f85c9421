#include "state/entry_search_texts.h"

#include <string>
#include <string_view>

#include "state/derived_tables.h"

namespace corvane {

namespace entry_search_texts {

constexpr KeptTextSource kSources[] = {
    // The entry's own row is the only source whose insert cannot touch an existing text.
    {"journal_entries", "id", "entry", false},
    {"journal_lines", "entry_id", "line", true},
    {"document_links", "entry_id", "link", true},
};

DerivedTables entry_search_tables() {
    DerivedTables tables{{"journal_entry_search_texts"}, {}, ""};
    const std::string triggers = kept_text_forgetting_triggers("journal_entry_search_texts", "entry_id",
                                                               "entry_search_texts", kSources, tables.required);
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
