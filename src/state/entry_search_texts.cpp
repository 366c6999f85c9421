#include "state/entry_search_texts.h"

#include <sqlite3.h>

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
    // Emptied with its triggers: texts kept while a trigger was missing may be stale. Kept
    // in its key's own tree: a rowid table beside the key's index wrote a page of each on
    // every write of an entry's text.
    tables.rebuild_script = drop_derived_objects(tables.required) + R"(
        CREATE TABLE journal_entry_search_texts (
            entry_id TEXT PRIMARY KEY,
            book_id TEXT NOT NULL,
            search_text TEXT NOT NULL,
            text_digest INTEGER
        ) WITHOUT ROWID;
    )" + triggers;
    return tables;
}

}  // namespace entry_search_texts

const DerivedTables& entry_search_text_tables() {
    static const DerivedTables tables = entry_search_texts::entry_search_tables();
    return tables;
}

void ensure_entry_search_texts(db::Connection& conn) {
    const DerivedTables& kTables = entry_search_text_tables();
    ensure_derived_tables(conn, kTables, "failed to install the kept entry search texts");
}

std::vector<DerivedKey> entry_search_text_disagreements(db::Connection& conn) {
    std::vector<DerivedKey> wrong;
    auto texts = conn.prepare(R"(
        SELECT t.entry_id, t.book_id, t.search_text, t.text_digest, e.book_id
        FROM journal_entry_search_texts t LEFT JOIN journal_entries e ON e.id = t.entry_id)");
    while (texts.step()) {
        const std::string_view entry = texts.column_text_view(0).value_or("");
        const std::string_view book = texts.column_text_view(1).value_or("");
        const bool agrees = texts.column_type(3) == SQLITE_INTEGER &&
                            texts.column_int64(3) ==
                                entry_search_text_digest(entry, book, texts.column_text_view(2).value_or("")) &&
                            texts.column_text_view(4) == book;
        if (!agrees) wrong.push_back({std::string(entry)});
    }
    return wrong;
}

DerivedRebuild prepare_entry_search_text_forgetting(db::Connection&, std::span<const DerivedKey> entries) {
    return [entries = std::vector<DerivedKey>(entries.begin(), entries.end())](db::Connection& conn) {
        for (const DerivedKey& key : entries)
            conn.cached("DELETE FROM journal_entry_search_texts WHERE entry_id = ?1").bind(1, key.at(0)).run();
    };
}

}  // namespace corvane
