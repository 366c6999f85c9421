#include "routes/backups/restore_working_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "crypto/crypto.h"
#include "error/api_error.h"

#include "files/folder_walk.h"
#include "routes/backups/backup_inventory.h"
#include "state/database_identity.h"
#include "state/file_descriptor.h"

namespace corvane {

namespace fs = std::filesystem;

std::string create_in_schema(const std::string& create, const char* schema) {
    constexpr std::string_view head = "CREATE TABLE ";
    if (create.compare(0, head.size(), head) != 0) throw db::DbError(SQLITE_ERROR, "unexpected table definition");
    return std::string(head) + schema + "." + create.substr(head.size());
}

RestoreWorkingFile::RestoreWorkingFile(const fs::path& folder, const std::string& name)
    : name_((folder / name).string()) {
    FileDescriptor file(create_private_file(name_));
    if (!file.valid() || file.close() != 0)
        throw db::DbError(SQLITE_CANTOPEN, "failed to create the restore working file " + name_ + ": " +
                                               std::strerror(errno));
}

RestoreWorkingFile::~RestoreWorkingFile() {
    std::error_code ignored;
    fs::remove(name_, ignored);
    fs::remove(fs::path(name_ + "-journal"), ignored);
}

namespace {

[[noreturn]] void unreadable_backup(const std::string& why) {
    throw ApiError::validation("backup_path", "INVALID_BACKUP", "backup file is not a readable SQLite database: " + why);
}

}  // namespace

bool is_live_database_file(const fs::path& db_path, const struct stat& file) {
    const FileIdentity identity = FileIdentity::of(file);
    struct stat own {};
    if (::stat(db_path.c_str(), &own) == 0 && FileIdentity::of(own) == identity) return true;
    for (const char* suffix : kDatabaseSideSuffixes)
        if (::stat((db_path.native() + suffix).c_str(), &own) == 0 && FileIdentity::of(own) == identity) return true;
    return false;
}

std::unique_ptr<RestoreWorkingFile> copy_backup_database(const fs::path& backup_file, const fs::path& db_path) {
    // Looked at without opening it for reading first: closing a readable descriptor of the
    // live database would drop the locks the service's connections hold on it. The file is
    // then opened through this descriptor, so what was looked at is what is read.
    FileDescriptor found(::open(backup_file.c_str(), O_PATH | O_CLOEXEC));
    struct stat status {};
    if (!found.valid() || ::fstat(found.get(), &status) != 0) unreadable_backup(std::strerror(errno));
    if (!S_ISREG(status.st_mode)) unreadable_backup("not a file");
    if (is_live_database_file(db_path, status))
        throw ApiError::validation("backup_path", "INVALID_BACKUP", "the live database cannot be restored onto itself");
    const std::string through = "/proc/self/fd/" + std::to_string(found.get());
    FileDescriptor source(::open(through.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!source.valid()) unreadable_backup(std::strerror(errno));
    auto copy = std::make_unique<RestoreWorkingFile>(
        db_path.parent_path(), std::string(kRestoreWorkingFilePrefix) + "source-" + crypto::uuid_v4() + ".db");
    FileDescriptor target(::open(copy->name().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.valid()) throw db::DbError(SQLITE_CANTOPEN, "failed to open " + copy->name() + ": " + std::strerror(errno));
    // Never synced: thrown away on any failure, as every working file.
    const KernelCopy copied = copy_file_bytes(source.get(), target.get());
    if (copied.error != 0 || target.close() != 0)
        throw db::DbError(SQLITE_IOERR, "failed to copy the backup into " + copy->name() + ": " +
                                            std::strerror(copied.error != 0 ? copied.error : errno));
    return copy;
}

std::string whole_table_copy(const std::string& target, const std::string& source) {
    return "INSERT OR ROLLBACK INTO " + target + " SELECT * FROM " + source;
}

void open_restore_working_file(db::Connection& conn, const fs::path& backup_database) {
    sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    conn.exec("PRAGMA trusted_schema = OFF; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
              "PRAGMA temp_store = FILE; PRAGMA cache_size = -" + std::to_string(kRestoreCacheKiB));
    auto attach = conn.prepare(std::string("ATTACH DATABASE ?1 AS ") + kRestoreSourceSchema);
    attach.bind(1, backup_database_uri(backup_database));
    attach.run();
}

}  // namespace corvane
