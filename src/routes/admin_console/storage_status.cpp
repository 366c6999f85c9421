/*
 * Measures disk use and turns it into two JSON answers: one by bucket for the whole service, one
 * with the page figures of the database. The bucket answer needs the search index status and a
 * capture time first and fails with an internal error without them; after that, an unreadable
 * folder or a missing file merely counts as zero. The live folder's figure is split into the
 * database files and the rest, and both join the totals with the other three folders. No state is
 * kept here between calls.
 */
#include "routes/admin_console/storage_status.h"

#include <limits>
#include <system_error>

#include "error/api_error.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_snapshot.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "state/search_index.h"
#include "state/timestamps.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Stops at the largest uint64_t: a sum that would wrap round to a small number is answered as the
// maximum, so a total never looks smaller than its parts.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum = 0;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// On overflow the signs alone choose the limit: unlike signs give the minimum, like signs the
// maximum. A factor of zero never gets that far, since its product cannot overflow.
int64_t saturating_product(int64_t a, int64_t b) {
    int64_t product = 0;
    if (!__builtin_mul_overflow(a, b, &product)) return product;
    return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// The size of a file, following links; 0 when its status cannot be read.
uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    // On failure `size` holds uintmax_t's largest value, which would swamp each sum it entered;
    // hence the zero.
    return error ? 0 : static_cast<uint64_t>(size);
}

// Appends to the whole name and keeps the extension: "ledger.db" with "-wal" gives
// "ledger.db-wal", the name SQLite uses. Replacing the extension would miss the file.
fs::path with_suffix(const fs::path& path, const char* suffix) { return fs::path(path.native() + suffix); }

int64_t pragma_value(db::Connection& conn, const char* sql) {
    try {
        return conn.query_int64(sql).value_or(0);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

json bucket(const char* label, uint64_t bytes, uint64_t files, const char* description) {
    return json{{"bytes", bytes}, {"description", description}, {"file_count", files}, {"label", label}};
}

json folder_bucket(const char* label, const DirectoryContentStats& stats, const char* readable,
                   const char* unreadable) {
    // An unreadable folder keeps its bucket with zero figures, so the description is what tells it
    // from an empty one.
    return bucket(label, stats.total_bytes, stats.file_count, stats.readable ? readable : unreadable);
}

}  // namespace

DirectoryContentStats safe_directory_content_stats(const fs::path& path) {
    // Catching the failure here confines it to one bucket: the other folders are still measured
    // and the answer still goes out.
    try {
        const ContentStats stats = directory_content_stats(path);
        return {stats.files, stats.bytes, true};
    } catch (const std::exception&) {
        return {0, 0, false};
    }
}

json app_storage_status_payload(db::Connection& conn, const fs::path& db_path) {
    SearchIndexStatus index;
    try {
        index = load_search_index_status(conn);
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to read search index status: ") + e.what());
    }
    // A bare file name such as "ledger.db" has no parent path; its folder is then the working
    // directory.
    const fs::path live_folder = db_path.has_parent_path() ? db_path.parent_path() : fs::path(".");
    const fs::path evidence_folder = evidence_directory(db_path);
    const fs::path migration_folder = migration_backup_directory(db_path);
    const fs::path backup_folder = backup_directory(db_path);
    std::string captured_at;
    try {
        captured_at = now_rfc3339();
    } catch (const ClockError& e) {
        throw ApiError::internal(std::string("failed to resolve capture time: ") + e.what());
    }

    const DirectoryContentStats live = safe_directory_content_stats(live_folder);
    const DirectoryContentStats attachments = safe_directory_content_stats(evidence_folder);
    const DirectoryContentStats backups = safe_directory_content_stats(backup_folder);
    const DirectoryContentStats migrations = safe_directory_content_stats(migration_folder);

    const fs::path database_files[] = {db_path, with_suffix(db_path, "-wal"), with_suffix(db_path, "-shm")};
    uint64_t sizes[3] = {};
    uint64_t database_file_count = 0;
    for (int i = 0; i < 3; ++i) {
        sizes[i] = file_size_or_zero(database_files[i]);
        std::error_code error;
        // Bytes and count are found separately: a missing -wal adds 0 bytes and no file, an empty
        // one 0 bytes and one file.
        if (fs::is_regular_file(database_files[i], error)) ++database_file_count;
    }
    const uint64_t database_bytes = saturating_add(saturating_add(sizes[0], sizes[1]), sizes[2]);
    // The live folder's measurement holds the database files, counted in their own bucket.
    const uint64_t other_bytes = live.total_bytes > database_bytes ? live.total_bytes - database_bytes : 0;
    // Held at zero because the subtraction is unsigned: an unreadable live folder (0 files) with 2
    // database files would otherwise wrap to a huge count. The files can also change between the
    // two measurements.
    const uint64_t other_files = live.file_count > database_file_count ? live.file_count - database_file_count : 0;

    // The sum starts from the database files and other_bytes leaves them out, so the live folder
    // is not added twice: 100 bytes there, 70 of them database, enter as 70 + 30.
    uint64_t total_bytes = database_bytes;
    uint64_t total_files = database_file_count;
    for (auto [bytes, files] : {std::pair{other_bytes, other_files},
                                std::pair{attachments.total_bytes, attachments.file_count},
                                std::pair{backups.total_bytes, backups.file_count},
                                std::pair{migrations.total_bytes, migrations.file_count}}) {
        total_bytes = saturating_add(total_bytes, bytes);
        total_files = saturating_add(total_files, files);
    }

    json database = bucket("Database Store", database_bytes, database_file_count,
                           "Live ledger database, write-ahead files, and the embedded quick open index.");
    database["db_file_bytes"] = sizes[0];
    database["wal_file_bytes"] = sizes[1];
    database["shm_file_bytes"] = sizes[2];
    database["search_index_document_count"] = index.document_count;
    return json{
        {"attachments",
         folder_bucket("Attachments", attachments,
                       "Managed evidence files linked to accounting records and supporting documents.",
                       "The configured attachment storage location is not currently readable from the local shell.")},
        {"backups", folder_bucket("Backups", backups,
                                  "Manual backup snapshots kept for restore safety and operator review.",
                                  "The configured backup directory is not currently readable from the local shell.")},
        {"captured_at", captured_at},
        {"database", std::move(database)},
        {"migration_backups",
         folder_bucket("Migration Safety Copies", migrations,
                       "Guard copies created during schema migration and restore workflows.",
                       "The configured migration backup directory is not currently readable from the local shell.")},
        {"other_runtime",
         bucket("Other Local Data", other_bytes, other_files,
                live.readable ? "Additional files inside the live app data directory outside the main database store."
                              : "The live app data directory is not currently readable, so only direct database "
                                "files are measured.")},
        {"total_bytes", total_bytes},
        {"total_file_count", total_files},
    };
}

json sqlite_storage_stats(db::Connection& conn, const fs::path& db_path) {
    const int64_t page_size = pragma_value(conn, "PRAGMA page_size");
    const int64_t page_count = pragma_value(conn, "PRAGMA page_count");
    const int64_t freelist_count = pragma_value(conn, "PRAGMA freelist_count");
    // SQLite answers -1 for a journal without a size limit; the value is passed on as it is.
    const int64_t journal_size_limit = pragma_value(conn, "PRAGMA journal_size_limit");
    // The estimates are page arithmetic: 4096-byte pages, 100 in all and 10 of them free, give
    // 409600 and 40960 bytes. They can differ from db_file_bytes while newer pages still sit in
    // the -wal file.
    return json{
        {"db_file_bytes", file_size_or_zero(db_path)},
        {"db_path", visible_path(db_path)},
        {"estimated_db_bytes", saturating_product(page_size, page_count)},
        {"estimated_free_bytes", saturating_product(page_size, freelist_count)},
        {"freelist_count", freelist_count},
        {"journal_size_limit_bytes", journal_size_limit},
        {"page_count", page_count},
        {"page_size", page_size},
        {"shm_file_bytes", file_size_or_zero(with_suffix(db_path, "-shm"))},
        {"wal_file_bytes", file_size_or_zero(with_suffix(db_path, "-wal"))},
    };
}

}  // namespace corvane
