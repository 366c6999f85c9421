/*
 * Keeps one import's old-to-new ids in a private SQLite file, written through a single connection
 * and later read through others. The constructor leaves a transaction open, give and
 * add_if_missing write inside it, and finish commits it, which has to happen before readers are
 * used. The ids table holds the latest mapping of an old id, while displaced holds the mappings
 * that another table's later row pushed out. So find answers with the latest new id, and find_in
 * with the one a given table's own row received.
 */
#include "routes/book_bundles/import_id_map.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "error/api_error.h"
#include "files/folder_walk.h"
#include "routes/book_bundles/bundle_document.h"
#include "routes/book_bundles/bundle_source.h"

namespace corvane {

namespace {

// 32 MiB of cache; the file is private and rebuilt by every import, so it keeps no journal
// and is never synced.
constexpr std::string_view kWorkingFileSql =
    "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA temp_store = FILE; PRAGMA cache_size = -32768;";

// The ids recently asked for that a reader answers from memory, at most.
constexpr size_t kRecentIds = 4096;

// Runs in the constructor's initialiser list, so the file already exists with its private mode
// when SQLite opens it by path. Only the creation matters here, hence the descriptor is closed at
// once.
std::string created_working_file(const std::filesystem::path& file) {
    const int fd = create_private_file(file);
    if (fd < 0)
        throw ApiError::internal("failed to create import working file " + file.string() + ": " + std::strerror(errno));
    ::close(fd);
    return file.string();
}

}  // namespace

// The two tables are made before BEGIN, and the transaction then stays open so that the inserts of
// the whole import share one commit.
ImportIdMap::ImportIdMap(const std::filesystem::path& file) : file_(file), conn_(created_working_file(file)) {
    try {
        conn_.exec(kWorkingFileSql);
        // `tbl` is the table whose row was given the id last; `displaced` keeps the own ids
        // of the earlier rows under an old id that a later table gave again.
        conn_.exec("CREATE TABLE ids (old TEXT PRIMARY KEY, new TEXT NOT NULL, tbl INTEGER NOT NULL) WITHOUT ROWID;"
                   "CREATE TABLE displaced (tbl INTEGER NOT NULL, old TEXT NOT NULL, new TEXT NOT NULL, "
                   "PRIMARY KEY (tbl, old)) WITHOUT ROWID;"
                   "BEGIN");
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
}

// If table 1 gives a the new id x and table 3 later gives a the new id y, displaced receives (1,
// a, x) and ids becomes (a, y, 3). The duplicate test compares with the latest giver alone, so the
// rows of one table are to be given together, before those of the next.
bool ImportIdMap::give(int table, std::string_view old_id, std::string_view new_id) {
    try {
        auto& existing = conn_.cached("SELECT new, tbl FROM ids WHERE old = ?1");
        existing.bind(1, old_id);
        if (existing.step()) {
            const int64_t given_by = existing.column_int64(1);
            if (given_by == table) return false;
            auto& displace = conn_.cached("INSERT INTO displaced (tbl, old, new) VALUES (?1, ?2, ?3)");
            // The earlier mapping has to be saved before the update below overwrites it, or the
            // earlier row would lose its own id.
            displace.bind_all(given_by, old_id, existing.column_text(0));
            displace.run();
            auto& replace = conn_.cached("UPDATE ids SET new = ?2, tbl = ?3 WHERE old = ?1");
            replace.bind_all(old_id, new_id, static_cast<int64_t>(table));
            replace.run();
            return true;
        }
        auto& insert = conn_.cached("INSERT INTO ids (old, new, tbl) VALUES (?1, ?2, ?3)");
        insert.bind_all(old_id, new_id, static_cast<int64_t>(table));
        insert.run();
        return true;
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
}

void ImportIdMap::add_if_missing(std::string_view old_id, std::string_view new_id) {
    try {
        // OR IGNORE leaves an existing mapping alone, whichever table gave it. The row is stored
        // under tbl -2, so find returns it but find_in for another table number does not.
        auto& insert = conn_.cached("INSERT OR IGNORE INTO ids (old, new, tbl) VALUES (?1, ?2, -2)");
        insert.bind_all(old_id, new_id);
        insert.run();
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
}

void ImportIdMap::finish() {
    // A second call does nothing. The flag falls only after the commit succeeded, so a failed
    // commit leaves the map still marked as giving.
    if (!giving_) return;
    try {
        // The readers read the file from here on: the cache of the writes is given back.
        conn_.exec("COMMIT; PRAGMA shrink_memory;");
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
    giving_ = false;
}

std::optional<std::string> ImportIdMap::old_of(std::string_view new_id) {
    try {
        // A displaced row's new id is no longer in ids, so both tables are searched. Neither is
        // keyed on new, which makes this a scan, fit for wording a refusal but not for a call per
        // row.
        auto& lookup = conn_.cached("SELECT old FROM ids WHERE new = ?1 UNION ALL SELECT old FROM displaced WHERE new = ?1 "
                                    "LIMIT 1");
        lookup.bind(1, new_id);
        if (lookup.step()) return lookup.column_text(0);
        return std::nullopt;
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
}

ImportIdMap::Reader::Reader(const std::filesystem::path& file) : conn_(file.string(), db::Connection::Open::existing) {
    try {
        conn_.exec("PRAGMA query_only = ON; PRAGMA cache_size = -16384;");
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
}

std::optional<std::string> ImportIdMap::Reader::find(std::string_view old_id) {
    // A remembered miss is an entry holding no value, so an id the map lacks is not queried again
    // either. This relies on the map no longer changing once readers exist.
    if (const auto recent = recent_.find(old_id); recent != recent_.end()) return recent->second;
    std::optional<std::string> found;
    try {
        auto& lookup = conn_.cached("SELECT new FROM ids WHERE old = ?1");
        lookup.bind(1, old_id);
        if (lookup.step()) found = lookup.column_text(0);
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
    // The cache is emptied whole rather than by age: with 4096 ids held, the next new one clears
    // them and is then stored alone.
    if (recent_.size() >= kRecentIds) recent_.clear();
    recent_.emplace(std::string(old_id), found);
    return found;
}

// In the example at give, asking for table 1 finds tbl 3 in ids and goes on to displaced, which
// yields x, while table 3 gets y straight from ids. These answers bypass the recent ids, which are
// keyed by old id without a table.
std::optional<std::string> ImportIdMap::Reader::find_in(int table, std::string_view old_id) {
    try {
        auto& lookup = conn_.cached("SELECT new, tbl FROM ids WHERE old = ?1");
        lookup.bind(1, old_id);
        if (lookup.step() && lookup.column_int64(1) == table) return lookup.column_text(0);
        auto& displaced = conn_.cached("SELECT new FROM displaced WHERE tbl = ?1 AND old = ?2");
        displaced.bind_all(static_cast<int64_t>(table), old_id);
        if (displaced.step()) return displaced.column_text(0);
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
    return std::nullopt;
}

// For callers whose row must have been given an id: a missing mapping is refused as an invalid
// bundle instead of returned as none.
std::string ImportIdMap::Reader::own_id(int table, std::string_view old_id) {
    if (std::optional<std::string> found = find_in(table, old_id)) return std::move(*found);
    throw invalid_bundle("missing id mapping for id");
}

}  // namespace corvane
