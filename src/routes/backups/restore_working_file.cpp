#include "routes/backups/restore_working_file.h"

#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <system_error>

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
