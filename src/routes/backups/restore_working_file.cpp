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
#include "files/path_resolver.h"
#include "state/file_descriptor.h"

namespace corvane {

namespace fs = std::filesystem;

// Splices the schema in after the fixed head: "CREATE TABLE t (a)" with schema "s" gives "CREATE
// TABLE s.t (a)". The match is exact, so "CREATE VIRTUAL TABLE ..." throws.
std::string create_in_schema(const std::string& create, const char* schema) {
    constexpr std::string_view head = "CREATE TABLE ";
    if (create.compare(0, head.size(), head) != 0) throw db::DbError(SQLITE_ERROR, "unexpected table definition");
    return std::string(head) + schema + "." + create.substr(head.size());
}

RestoreWorkingFile::RestoreWorkingFile(const fs::path& folder, const std::string& name)
    : folder_(held_folder_at(folder, false)), file_(name), name_(folder_.path_through(name)), path_(folder / name) {
    // Reads errno when called, so no other system call may come between the failing one and this.
    auto failure = [&] {
        const int error = errno;
        return db::DbError(SQLITE_CANTOPEN,
                           "failed to create the restore working file " + path_.string() + ": " + std::strerror(error),
                           error);
    };
    if (!folder_.valid()) throw failure();
    FileDescriptor file(::openat(folder_.fd(), file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 kPrivateFileMode));
    // The umask can strip bits from the mode given to openat; fchmod sets it exactly.
    if (!file.valid() || ::fchmod(file.get(), kPrivateFileMode) != 0 || file.close() != 0) throw failure();
}

// Unlinks relative to the held descriptor, so a renamed folder still resolves. Results are ignored
// because the journal often does not exist.
RestoreWorkingFile::~RestoreWorkingFile() {
    ::unlinkat(folder_.fd(), file_.c_str(), 0);
    ::unlinkat(folder_.fd(), (file_ + "-journal").c_str(), 0);
}

namespace {

[[noreturn]] void unreadable_backup(const std::string& why) {
    throw ApiError::validation("backup_path", "INVALID_BACKUP", "backup file is not a readable SQLite database: " + why);
}

}  // namespace

std::unique_ptr<RestoreWorkingFile> copy_backup_database(const fs::path& backup_file, const fs::path& db_path) {
    const NamedFile source = open_named_file(AT_FDCWD, backup_file, 0, ServiceStores::of_database(db_path));
    // Running out of descriptors is the service's trouble, so it is ruled out before the backup
    // gets blamed.
    if (!source.file.valid()) ensure_not_descriptor_shortage(source.error, "open the backup's database");
    if (!source.found) unreadable_backup(std::strerror(source.error));
    if (!S_ISREG(source.status.st_mode)) unreadable_backup("not a file");
    if (source.live)
        throw ApiError::validation("backup_path", "INVALID_BACKUP", "the live database cannot be restored onto itself");
    if (!source.file.valid()) unreadable_backup(std::strerror(source.error));
    // From here the pointer owns the file: a throw below removes the partial copy.
    auto copy = std::make_unique<RestoreWorkingFile>(
        db_path.parent_path(), std::string(kRestoreWorkingFilePrefix) + "source-" + crypto::uuid_v4() + ".db");
    FileDescriptor target(::open(copy->name().c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!target.valid())
        throw db::DbError(SQLITE_CANTOPEN, "failed to open " + copy->path().string() + ": " + std::strerror(errno), errno);
    // Never synced: thrown away on any failure, as every working file.
    const KernelCopy copied = copy_file_bytes(source.file.get(), target.get());
    // errno counts only when close failed; a copy failure carries its own error and skips the
    // close.
    if (copied.error != 0 || target.close() != 0)
        throw db::DbError(SQLITE_IOERR, "failed to copy the backup into " + copy->path().string() + ": " +
                                            std::strerror(copied.error != 0 ? copied.error : errno));
    return copy;
}

// "SELECT *" pairs columns by position, so both tables need the same column order. Both names
// enter the SQL unchanged.
std::string whole_table_copy(const std::string& target, const std::string& source) {
    return "INSERT OR ROLLBACK INTO " + target + " SELECT * FROM " + source;
}

void open_restore_working_file(db::Connection& conn, const fs::path& backup_database) {
    sqlite3_db_config(conn.raw(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    // A negative cache_size counts KiB: -32768 is 32 MiB.
    conn.exec("PRAGMA trusted_schema = OFF; PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; "
              "PRAGMA temp_store = FILE; PRAGMA cache_size = -" + std::to_string(kRestoreCacheKiB));
    auto attach = conn.prepare(std::string("ATTACH DATABASE ?1 AS ") + kRestoreSourceSchema);
    attach.bind(1, backup_database_uri(backup_database));
    attach.run();
}

}  // namespace corvane
