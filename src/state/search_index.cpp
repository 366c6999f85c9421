#include "state/search_index.h"

#include <spdlog/spdlog.h>

#include <cctype>
#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "db/suspended_triggers.h"
#include "resources/resources.h"
#include "state/derived_tables.h"
#include "state/startup_error.h"

namespace corvane {

namespace {

// The index's triggers that keep the full-text table in step with its rows.
constexpr const char* kDropFullTextSync = R"(
    DROP TRIGGER IF EXISTS trg_global_search_index_ai;
    DROP TRIGGER IF EXISTS trg_global_search_index_ad;
    DROP TRIGGER IF EXISTS trg_global_search_index_au;
)";

// Fills the full-text table from the index rows in one pass. Within a savepoint, whose
// release makes the table write out what it holds: left pending until the commit, after a
// schema change in the same transaction, that write fails.
void fill_full_text_from_rows(db::Connection& conn) {
    conn.exec("SAVEPOINT search_index_fill; INSERT INTO global_search_index_fts (global_search_index_fts) "
              "VALUES ('rebuild'); RELEASE search_index_fill;");
}

// The full-text table's definition from "USING" on, without white space or letter case.
std::string full_text_definition(std::string_view create) {
    std::string normalized;
    for (char c : create)
        if (!std::isspace(static_cast<unsigned char>(c)))
            normalized += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!normalized.empty() && normalized.back() == ';') normalized.pop_back();
    const std::size_t using_at = normalized.find("using");
    return using_at == std::string::npos ? normalized : normalized.substr(using_at);
}

// The script's statement that creates the full-text table.
std::string full_text_statement() {
    const std::string_view script = resources::text("schema/search_index.sql");
    const std::size_t start = script.find("CREATE VIRTUAL TABLE IF NOT EXISTS global_search_index_fts");
    const std::size_t end = script.find(");", start);
    if (start == std::string_view::npos || end == std::string_view::npos)
        throw std::logic_error("search_index.sql has no full-text table");
    return std::string(script.substr(start, end + 2 - start));
}

uint64_t count_index_rows(db::Connection& conn) {
    return static_cast<uint64_t>(conn.query_int64("SELECT COUNT(*) FROM global_search_index").value_or(0));
}

// Writes the packed token counts of the full-text size rows whose rowid is above `after`
// (every one when none), each block starting from what it holds.
void write_token_counts(db::Connection& conn, std::optional<int64_t> after) {
    auto sizes = conn.prepare(after ? "SELECT id, sz FROM global_search_index_fts_docsize WHERE id > ?1 ORDER BY id"
                                    : "SELECT id, sz FROM global_search_index_fts_docsize ORDER BY id");
    if (after) sizes.bind(1, *after);
    auto stored = conn.prepare("SELECT sizes FROM global_search_token_counts WHERE block = ?1");
    auto write = conn.prepare("INSERT INTO global_search_token_counts (block, sizes) VALUES (?1, ?2) "
                              "ON CONFLICT(block) DO UPDATE SET sizes = excluded.sizes");
    std::string packed;
    std::optional<int64_t> block;
    const auto write_block = [&] {
        write.reset();
        write.bind(1, *block);
        write.bind_blob(2, packed);
        write.run();
    };
    while (sizes.step()) {
        const int64_t rowid = sizes.column_int64(0);
        if (block != search_token_count_block(rowid)) {
            if (block) write_block();
            block = search_token_count_block(rowid);
            packed.assign(kSearchTokenCountBlockBytes, '\0');
            stored.reset();
            stored.bind(1, *block);
            if (stored.step())
                if (std::string held = stored.column_blob(0); held.size() == kSearchTokenCountBlockBytes) packed = held;
        }
        // As the index's triggers write it: the size row when it is two bytes, else x'FFFF'.
        const std::string size = sizes.column_blob(1);
        const std::size_t slot = search_token_count_slot(rowid);
        packed[slot] = size.size() == 2 ? size[0] : '\xFF';
        packed[slot + 1] = size.size() == 2 ? size[1] : '\xFF';
    }
    if (block) write_block();
}

}  // namespace

void fill_global_search_token_counts(db::Connection& conn) {
    // A migration builds the index before the start sets the counts up (and fills them).
    if (!conn.query_int64("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'global_search_token_counts'"))
        return;
    conn.exec("DELETE FROM global_search_token_counts");
    write_token_counts(conn, std::nullopt);
}

void install_global_search_index_schema(db::Connection& conn) {
    conn.exec(resources::text("schema/search_index.sql"));
}

namespace {

// The script's statements that create the full-text table's sync triggers.
std::string full_text_sync_statements() {
    const std::string_view script = resources::text("schema/search_index.sql");
    std::string statements;
    for (const char* name : {"trg_global_search_index_ai", "trg_global_search_index_ad", "trg_global_search_index_au"}) {
        const std::size_t start = script.find(std::string("CREATE TRIGGER IF NOT EXISTS ") + name);
        const std::size_t end = script.find("\nEND;", start);
        if (start == std::string_view::npos || end == std::string_view::npos)
            throw std::logic_error(std::string("search_index.sql has no trigger ") + name);
        statements += std::string(script.substr(start, end + 6 - start)) + "\n";
    }
    return statements;
}

// Each index row's token count, packed by rowid: 256 rows a block, two bytes a row, the
// full-text size row itself when both columns hold fewer than 128 tokens (one byte each),
// x'FFFF' when not (read the size row then), x'0000' for no row. A broad search reads them
// for tens of thousands of matches; the size rows, one B-tree entry each, cost as much
// again as the match itself.
//
// The triggers read the size row the full-text sync trigger of the same event has just
// written, so they must fire after it: SQLite fires the triggers of one event from the
// most recently created, and the set's script therefore makes the sync triggers again
// after its own (with the text they always have). Anything that makes the sync triggers
// again later keeps that order.
DerivedTables token_count_tables() {
    DerivedTables tables;
    tables.required = {"global_search_token_counts", "trg_global_search_token_counts_ai",
                       "trg_global_search_token_counts_ad", "trg_global_search_token_counts_au"};
    constexpr const char* kWriteNewCount = R"(
    INSERT INTO global_search_token_counts (block, sizes) VALUES (new.rowid >> 8, zeroblob(512))
    ON CONFLICT(block) DO NOTHING;
    UPDATE global_search_token_counts SET sizes = CAST(substr(sizes, 1, 2 * (new.rowid & 255)) ||
        COALESCE((SELECT CASE WHEN length(sz) = 2 THEN sz END FROM global_search_index_fts_docsize
                  WHERE id = new.rowid), x'FFFF') ||
        substr(sizes, 2 * (new.rowid & 255) + 3) AS BLOB)
    WHERE block = new.rowid >> 8;)";
    constexpr const char* kClearOldCount = R"(
    UPDATE global_search_token_counts SET sizes = CAST(substr(sizes, 1, 2 * (old.rowid & 255)) || x'0000' ||
        substr(sizes, 2 * (old.rowid & 255) + 3) AS BLOB)
    WHERE block = old.rowid >> 8;)";
    tables.rebuild_script = drop_derived_objects(tables.required) + kDropFullTextSync + R"(
CREATE TABLE global_search_token_counts (
    block INTEGER PRIMARY KEY,
    sizes BLOB NOT NULL
);
CREATE TRIGGER trg_global_search_token_counts_ai AFTER INSERT ON global_search_index
BEGIN)" + std::string(kWriteNewCount) + R"(
END;
CREATE TRIGGER trg_global_search_token_counts_ad AFTER DELETE ON global_search_index
BEGIN)" + kClearOldCount + R"(
END;
CREATE TRIGGER trg_global_search_token_counts_au AFTER UPDATE ON global_search_index
BEGIN)" + kClearOldCount + kWriteNewCount + R"(
END;
)" + full_text_sync_statements();
    tables.fill = &fill_global_search_token_counts;
    return tables;
}

}  // namespace

bool ensure_global_search_full_text(db::Connection& conn) {
    try {
        const std::string wanted = full_text_statement();
        auto stored = [&] {
            return conn.query_text("SELECT sql FROM sqlite_master WHERE name = 'global_search_index_fts'");
        };
        if (const std::optional<std::string> sql = stored();
            sql && full_text_definition(*sql) == full_text_definition(wanted)) {
            static const DerivedTables counts = token_count_tables();
            // Also puts back the sync triggers of a file whose triggers kept the counts themselves.
            return ensure_derived_tables(conn, counts, "failed to set up the kept search token counts");
        }
        const auto started = std::chrono::steady_clock::now();
        db::Transaction tx(conn);
        // Dropping an FTS5 table drops its shadow tables; the index rows and their
        // triggers stay, and the triggers write into the new table from here on.
        conn.exec("DROP TABLE IF EXISTS global_search_index_fts;");
        conn.exec(wanted);
        fill_full_text_from_rows(conn);
        conn.exec(token_count_tables().rebuild_script);
        fill_global_search_token_counts(conn);
        tx.commit();
        spdlog::info("search full-text table built afresh with its prefix indexes in {:.1f} s",
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        return true;
    } catch (const std::exception& e) {
        throw StartupError("failed to rebuild the search full-text table", e);
    }
}

uint64_t rebuild_global_search_index(db::Connection& conn, const std::string& rebuilt_at) {
    // Row by row, the index's own triggers would tokenize every old row to take it out of
    // the full-text table and every new one to put it in, most of a rebuild's time. So the
    // rows are reloaded without them and the full-text table is built once from the rows;
    // the triggers come back before the transaction ends, so no other write misses them.
    std::optional<db::Transaction> own;
    if (!conn.in_transaction()) own.emplace(conn);
    conn.exec(kDropFullTextSync);
    // The sort indexes too: kept up row by row they are written all over; the schema script
    // below makes each again from one sorted pass.
    conn.exec("DROP INDEX IF EXISTS main.idx_global_search_index_scope_sort; "
              "DROP INDEX IF EXISTS main.idx_global_search_index_title; "
              "DROP INDEX IF EXISTS main.idx_global_search_index_recency;");
    conn.exec(resources::text("schema/search_index_rebuild.sql"));
    fill_full_text_from_rows(conn);
    install_global_search_index_schema(conn);
    fill_global_search_token_counts(conn);
    stamp_global_search_index_rebuilt(conn, rebuilt_at);
    const uint64_t rows = count_index_rows(conn);
    if (own) own->commit();
    return rows;
}

std::vector<SearchIndexFill> global_search_index_fills() {
    // The rebuild's statements, one per source table, each ending "FROM <table>;".
    std::vector<SearchIndexFill> made;
    const std::string_view script = resources::text("schema/search_index_rebuild.sql");
    for (size_t start = script.find("INSERT INTO global_search_index"); start != std::string_view::npos;
         start = script.find("INSERT INTO global_search_index", start)) {
        const size_t end = script.find(';', start);
        const std::string_view statement = script.substr(start, end - start);
        const size_t from = statement.rfind("FROM ");
        if (end == std::string_view::npos || from == std::string_view::npos)
            throw std::logic_error("search_index_rebuild.sql has a statement without its source");
        made.push_back({std::string(statement.substr(from + 5)), std::string(statement)});
        start = end;
    }
    return made;
}

void stamp_global_search_index_rebuilt(db::Connection& conn, const std::string& rebuilt_at) {
    auto stamp = conn.prepare(R"(
        INSERT INTO schema_metadata (key, value, updated_at)
        VALUES ('search_index_last_rebuilt_at', ?1, ?1)
        ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at)");
    stamp.bind(1, rebuilt_at);
    stamp.run();
}

void fill_global_search_index_for_book(db::Connection& conn, const std::string& book_id) {
    // The rebuild's statements of the book's own tables, limited to the book.
    static const std::vector<std::string> statements = [] {
        std::vector<std::string> made;
        for (const SearchIndexFill& fill : global_search_index_fills())
            // In id order, which is the order a large import gives its new ids in.
            if (fill.source != "companies" && fill.source != "books")
                made.push_back(fill.statement + " WHERE book_id = ?1 ORDER BY id");
        return made;
    }();
    // The new rows are the ones above the highest rowid so far (SQLite gives each the next
    // one until the largest rowid is taken). Their full-text rows go in with one statement and
    // their token counts afterwards, rather than through the index's insert trigger row by
    // row; when that trigger is not the only one, or the rowids may wrap, the trigger does it.
    const std::optional<int64_t> last = conn.query_int64("SELECT max(rowid) FROM global_search_index");
    std::optional<db::SuspendedInsertTriggers> index_trigger;
    if (last.value_or(0) < std::numeric_limits<int64_t>::max()) {
        constexpr std::string_view tables[] = {"global_search_index"};
        constexpr std::string_view known[] = {"trg_global_search_index_ai", "trg_global_search_token_counts_ai"};
        index_trigger.emplace(conn, tables, known);
    }
    for (const std::string& statement : statements) {
        auto fill = conn.prepare(statement);
        fill.bind(1, book_id);
        fill.run();
    }
    if (index_trigger && index_trigger->suspended()) {
        auto full_text = conn.prepare("INSERT INTO global_search_index_fts (rowid, title, keywords) "
                                      "SELECT rowid, title, keywords FROM global_search_index WHERE rowid > ?1 ORDER BY rowid");
        full_text.bind(1, last.value_or(0));
        full_text.run();
        write_token_counts(conn, last.value_or(0));
        index_trigger->restore();
    }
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
