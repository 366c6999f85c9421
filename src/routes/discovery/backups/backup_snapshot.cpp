#include "routes/discovery/backups/backup_snapshot.h"

#include <fstream>
#include <sqlite3.h>
#include <system_error>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/discovery/backups/backup_locations.h"
#include "state/timestamps.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ApiError symlink_refused() {
    return ApiError::validation("backup_path", "INVALID_BACKUP",
                                "backup content contains symbolic links, which are not allowed");
}

std::string io_failure(const std::string& step, const fs::path& path, const std::error_code& error) {
    return step + " " + path.string() + ": " + system_error_text(error);
}

// Component-wise prefix test on canonical paths.
bool inside_root(const fs::path& path, const fs::path& root) { return path_is_same_or_nested(path, root); }

void copy_directory_recursive_with_root(const fs::path& root, const fs::path& source, const fs::path& destination) {
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) throw ApiError::internal(io_failure("failed to create directory", destination, error));
    fs::directory_iterator it(source, error);
    if (error) throw ApiError::internal(io_failure("failed to read directory", source, error));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) throw ApiError::internal(io_failure("failed to inspect directory entry in", source, error));
        const fs::path entry = it->path();
        const fs::file_status status = fs::symlink_status(entry, error);
        if (error) throw ApiError::internal(io_failure("failed to inspect source path", entry, error));
        if (fs::is_symlink(status)) throw symlink_refused();
        const fs::path canonical = fs::canonical(entry, error);
        if (error) throw ApiError::internal(io_failure("failed to canonicalize source path", entry, error));
        if (!inside_root(canonical, root))
            throw ApiError::validation("backup_path", "INVALID_BACKUP",
                                       "backup content resolves outside the expected source root");
        const fs::path target = destination / entry.filename();
        if (fs::is_directory(status)) {
            copy_directory_recursive_with_root(root, canonical, target);
        } else if (fs::is_regular_file(status)) {
            fs::create_directories(target.parent_path(), error);
            if (error) throw ApiError::internal(io_failure("failed to create directory", target.parent_path(), error));
            fs::copy_file(canonical, target, fs::copy_options::overwrite_existing, error);
            if (error)
                throw ApiError::internal("failed to copy " + canonical.string() + " to " + target.string() + ": " +
                                         system_error_text(error));
        }
    }
    if (error) throw ApiError::internal(io_failure("failed to inspect directory entry in", source, error));
}

ContentStats walk_stats(const fs::path& folder) {
    ContentStats total;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) throw ApiError::internal(io_failure("failed to read directory", folder, error));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) throw ApiError::internal(io_failure("failed to inspect directory entry in", folder, error));
        const fs::file_status status = fs::symlink_status(it->path(), error);
        if (error) throw ApiError::internal(io_failure("failed to inspect", it->path(), error));
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            ContentStats inner = walk_stats(it->path());
            total.files += inner.files;
            total.bytes += inner.bytes;
        } else {
            const auto size = fs::is_regular_file(status) ? fs::file_size(it->path(), error) : 0;
            if (error) throw ApiError::internal(io_failure("failed to inspect", it->path(), error));
            total.files += 1;
            total.bytes += size;
        }
    }
    if (error) throw ApiError::internal(io_failure("failed to inspect directory entry in", folder, error));
    return total;
}

// Copies the live database page by page inside one read transaction of `source`.
void copy_database(db::Connection& source, const fs::path& target) {
    auto failure = [&](const std::string& cause) {
        return ApiError::internal("failed to copy database into backup bundle " + target.string() + ": " + cause);
    };
    sqlite3* dest = nullptr;
    int rc = sqlite3_open_v2(target.c_str(), &dest, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(dest, sqlite3_close_v2);
    if (rc != SQLITE_OK) throw failure(dest ? sqlite3_errmsg(dest) : sqlite3_errstr(rc));
    sqlite3_exec(dest, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF;", nullptr, nullptr, nullptr);
    sqlite3_backup* backup = sqlite3_backup_init(dest, "main", source.raw(), "main");
    if (!backup) throw failure(sqlite3_errmsg(dest));
    rc = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) throw failure(sqlite3_errstr(rc));
    if (finish != SQLITE_OK) throw failure(sqlite3_errmsg(dest));
    // The pages carry the live file's WAL flag; a snapshot is one self-contained file that
    // any reader opens without creating a log beside it.
    char* error = nullptr;
    if (sqlite3_exec(dest, "PRAGMA journal_mode = DELETE;", nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string cause = error ? error : "journal mode change failed";
        sqlite3_free(error);
        throw failure(cause);
    }
}

}  // namespace

std::string backup_clock_now() {
    try {
        return now_rfc3339();
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    }
}

void checkpoint_before_snapshot(db::Connection& conn) {
    try {
        auto checkpoint = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE);");
        while (checkpoint.step()) {
        }
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to checkpoint database: ") + e.what());
    }
}

ContentStats directory_content_stats(const fs::path& path) {
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) return {};
    if (!fs::is_directory(status)) {
        const auto size = fs::file_size(path, error);
        if (error) throw ApiError::internal(io_failure("failed to inspect", path, error));
        return {1, size};
    }
    return walk_stats(path);
}

void copy_directory_recursive(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(source, error);
    if (error) throw ApiError::internal(io_failure("failed to inspect source directory", source, error));
    if (fs::is_symlink(status)) throw symlink_refused();
    const fs::path root = fs::canonical(source, error);
    if (error) throw ApiError::internal(io_failure("failed to canonicalize source directory", source, error));
    copy_directory_recursive_with_root(root, root, destination);
}

BackupSnapshot create_backup_bundle(db::Connection& source, const fs::path& evidence_dir, const fs::path& backup_dir,
                                    const std::string& prefix) {
    std::string stamp = backup_clock_now();
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    std::string uuid = crypto::uuid_v4();
    std::erase(uuid, '-');
    BackupSnapshot snapshot;
    snapshot.folder = backup_dir / (prefix + "-" + stamp + "-" + uuid);
    std::error_code error;
    fs::create_directories(snapshot.folder, error);
    if (error) throw ApiError::internal(io_failure("failed to create backup bundle directory", snapshot.folder, error));

    snapshot.database_copy = snapshot.folder / "database.db";
    copy_database(source, snapshot.database_copy);

    if (fs::exists(evidence_dir, error)) {
        snapshot.evidence_copy = snapshot.folder / "evidence";
        copy_directory_recursive(evidence_dir, *snapshot.evidence_copy);
        const ContentStats stats = directory_content_stats(*snapshot.evidence_copy);
        snapshot.attachment_file_count = stats.files;
        snapshot.attachment_file_bytes = stats.bytes;
    }

    ordered_json manifest;
    manifest["attachment_file_bytes"] = snapshot.attachment_file_bytes;
    manifest["attachment_file_count"] = snapshot.attachment_file_count;
    manifest["created_at"] = backup_clock_now();
    manifest["database_file"] = "database.db";
    manifest["evidence_directory"] = snapshot.evidence_copy ? ordered_json("evidence") : ordered_json(nullptr);
    manifest["format"] = "corvane-backup-bundle";
    const fs::path manifest_path = snapshot.folder / "manifest.json";
    std::ofstream out(manifest_path, std::ios::binary | std::ios::trunc);
    out << manifest.dump(2);
    out.flush();
    if (!out)
        throw ApiError::internal(io_failure("failed to write backup manifest", manifest_path,
                                            std::error_code(errno, std::generic_category())));
    return snapshot;
}

void create_backup_directory(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw ApiError::internal(io_failure("failed to create backup directory", folder, error));
}

fs::path create_guard_backup(db::Connection& source, const fs::path& db_path) {
    const fs::path folder = backup_directory(db_path);
    create_backup_directory(folder);
    return create_backup_bundle(source, evidence_directory(db_path), folder, "corvane-restore-guard").folder;
}

json build_backup_created_response(const BackupSnapshot& snapshot, const fs::path& db_path, const fs::path& backup_dir,
                                   const std::string& kind) {
    const ContentStats stats = directory_content_stats(snapshot.folder);
    return {
        {"attachment_file_bytes", snapshot.attachment_file_bytes},
        {"attachment_file_count", snapshot.attachment_file_count},
        {"backup_directory", visible_path(backup_dir)},
        {"backup_id", backup_inventory_id(snapshot.folder)},
        {"backup_name", backup_name(snapshot.folder)},
        {"backup_path", visible_path(snapshot.folder)},
        {"bytes", stats.bytes},
        {"created_at", backup_clock_now()},
        {"database_path", visible_path(snapshot.database_copy)},
        {"db_path", visible_path(db_path)},
        {"evidence_path", snapshot.evidence_copy ? json(visible_path(*snapshot.evidence_copy)) : json(nullptr)},
        {"format", "corvane-backup-bundle"},
        {"kind", kind},
        {"ok", true},
    };
}

}  // namespace corvane
