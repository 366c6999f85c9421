#include "state/app_state.h"

#include <filesystem>
#include <system_error>

#include "error/api_error.h"
#include "state/database_init.h"
#include "state/runtime_dirs.h"
#include "state/startup_error.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

void create_folder(const fs::path& folder, const char* failure) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (!error && !fs::is_directory(folder, error) && !error) error = std::make_error_code(std::errc::not_a_directory);
    if (error) throw StartupError(failure + folder.string(), error.message());
}

// A regular file with content counts as an existing database; anything else is new.
bool database_file_exists(const std::string& db_path) {
    std::error_code error;
    if (!fs::is_regular_file(db_path, error) || error) return false;
    auto size = fs::file_size(db_path, error);
    return !error && size > 0;
}

}  // namespace

AppState::AppState(std::shared_ptr<db::Pool> pool, std::string db_path)
    : pool(std::move(pool)), db_path(std::move(db_path)) {}

std::shared_ptr<AppState> AppState::create() {
    // Taken as given: not trimmed, not checked, no folder created for it.
    if (auto explicit_path = env_text("CORVANE_DB_PATH")) return create_at_path(*explicit_path);

    fs::path root = resolve_runtime_root_dir();
    create_folder(root, "failed to create runtime root directory ");
    create_folder(root / "data", "failed to create runtime data directory ");
    create_folder(root / "backups", "failed to create backup directory ");
    create_folder(root / "evidence", "failed to create evidence directory ");
    create_folder(root / "imports", "failed to create import directory ");
    create_folder(root / "migration-backups", "failed to create migration backup directory ");
    return create_at_path((root / "data" / "corvane.db").string());
}

std::shared_ptr<AppState> AppState::create_at_path(const std::string& db_path) {
    // Noted before the pool's first connection creates the file.
    bool existed = database_file_exists(db_path);
    std::shared_ptr<db::Pool> pool;
    try {
        pool = db::Pool::create(db_path, std::string(kConnectionInitSql));
    } catch (const db::PoolError& e) {
        throw StartupError("failed to create SQLite pool", e.cause());
    }
    initialize_database(*pool, db_path, existed);
    return std::make_shared<AppState>(std::move(pool), db_path);
}

db::PooledConnection AppState::connection() {
    try {
        return pool->checkout();
    } catch (const db::PoolError& e) {
        throw ApiError::internal(std::string("failed to acquire SQLite connection: ") + e.what());
    }
}

}  // namespace corvane
