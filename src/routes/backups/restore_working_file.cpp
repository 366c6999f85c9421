#include "routes/backups/restore_working_file.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include "crypto/crypto.h"
#include "error/api_error.h"

#include "files/folder_walk.h"
#include "routes/backups/backup_inventory.h"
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

std::unique_ptr<RestoreWorkingFile> copy_backup_database(const fs::path& backup_file, const fs::path& folder) {
    FileDescriptor source(::open(backup_file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!source.valid() || ::fstat(source.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw ApiError::validation("backup_path", "INVALID_BACKUP",
                                   std::string("backup file is not a readable SQLite database: ") +
                                       (source.valid() && ::fstat(source.get(), &status) == 0 ? "not a file" : std::strerror(errno)));
    auto copy = std::make_unique<RestoreWorkingFile>(
        folder, std::string(kRestoreWorkingFilePrefix) + "source-" + crypto::uuid_v4() + ".db");
    FileDescriptor target(::open(copy->name().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.valid()) throw db::DbError(SQLITE_CANTOPEN, "failed to open " + copy->name() + ": " + std::strerror(errno));
    // Never synced: thrown away on any failure, as every working file.
    for (;;) {
        const ssize_t copied = ::copy_file_range(source.get(), nullptr, target.get(), nullptr, 1 << 30, 0);
        if (copied == 0) break;
        if (copied > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            throw db::DbError(SQLITE_IOERR, "failed to copy the backup into " + copy->name() + ": " + std::strerror(errno));
        // A file system that cannot copy between files: through a buffer.
        std::vector<char> buffer(1 << 20);
        for (;;) {
            const ssize_t got = ::read(source.get(), buffer.data(), buffer.size());
            if (got == 0) break;
            if (got < 0 && errno == EINTR) continue;
            if (got < 0 || ::write(target.get(), buffer.data(), static_cast<size_t>(got)) != got)
                throw db::DbError(SQLITE_IOERR, "failed to copy the backup into " + copy->name() + ": " + std::strerror(errno));
        }
        break;
    }
    if (target.close() != 0)
        throw db::DbError(SQLITE_IOERR, "failed to copy the backup into " + copy->name() + ": " + std::strerror(errno));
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
