#include "state/search_index.h"

#include "resources/resources.h"

namespace corvane {

namespace {

uint64_t count_index_rows(db::Connection& conn) {
    return static_cast<uint64_t>(conn.query_int64("SELECT COUNT(*) FROM global_search_index").value_or(0));
}

}  // namespace

void install_global_search_index_schema(db::Connection& conn) {
    conn.exec(resources::text("schema/search_index.sql"));
}

uint64_t rebuild_global_search_index(db::Connection& conn, const std::string& rebuilt_at) {
    // Emptying the index fires its delete trigger per row, which clears the full-text
    // entries; the inserts refill them the same way.
    conn.exec(resources::text("schema/search_index_rebuild.sql"));
    auto stamp = conn.prepare(R"(
        INSERT INTO schema_metadata (key, value, updated_at)
        VALUES ('search_index_last_rebuilt_at', ?1, ?1)
        ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at)");
    stamp.bind(1, rebuilt_at);
    stamp.run();
    return count_index_rows(conn);
}

SearchIndexStatus load_search_index_status(db::Connection& conn) {
    SearchIndexStatus status;
    status.provider = "sqlite-fts5";
    status.document_count = count_index_rows(conn);
    auto stmt = conn.prepare("SELECT value FROM schema_metadata WHERE key = 'search_index_last_rebuilt_at'");
    if (stmt.step()) status.last_rebuilt_at = stmt.column_optional_text(0);
    return status;
}

}  // namespace corvane
