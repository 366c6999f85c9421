#pragma once

// The files a restore works in beside the live database: private, unjournalled, thrown away
// on any failure, each with the backup attached. Shared by the table copy, the staged tables
// and the search index built beside them.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "state/runtime_folders.h"

namespace corvane {

// The name the backup is attached under.
inline constexpr const char* kRestoreSourceSchema = "restore_source";

// The names of a restore's working files beside the live database; a start removes any a
// crash left.
inline constexpr std::string_view kRestoreWorkingFilePrefix = ".corvane-restore-";

// The page cache of every connection a restore opens, in KiB: fixed and small, so that the
// restore's memory does not grow with the book; the files are read and written through the
// system's own file cache instead.
inline constexpr int kRestoreCacheKiB = 32768;

// Readies a working file of the restore's own, which nobody else opens and which is thrown
// away on any failure (no journal, never synced), and attaches the backup to it. Sorts and
// temporary tables go to files too.
void open_restore_working_file(db::Connection& conn, const std::filesystem::path& backup_database);

// The statement that copies an empty table's records whole from another of the same
// definition. Written "OR ROLLBACK": a refused row ends the transaction, which the restore
// rolls back anyway, so that for a table without an index on a function SQLite keeps no
// statement journal of the pages the copy overwrites (after the emptying, nearly every page
// it writes).
std::string whole_table_copy(const std::string& target, const std::string& source);

// A working file of a restore: an empty private file (0600) beside the live database, made
// before SQLite opens it, and removed with this, in the folder held for it (the runtime data
// folder when the database lies there, held_folder_at).
class RestoreWorkingFile {
public:
    // `name` starts with kRestoreWorkingFilePrefix. Throws db::DbError when it cannot be made,
    // ApiError when the folder is a runtime folder that is not the service's.
    RestoreWorkingFile(const std::filesystem::path& folder, const std::string& name);
    ~RestoreWorkingFile();
    RestoreWorkingFile(const RestoreWorkingFile&) = delete;
    RestoreWorkingFile& operator=(const RestoreWorkingFile&) = delete;

    // What to open or attach it by: a path through the folder's descriptor.
    const std::string& name() const { return name_; }
    // Its path, for messages.
    const std::filesystem::path& path() const { return path_; }

private:
    HeldFolder folder_;
    std::string file_;
    std::string name_;
    std::filesystem::path path_;
};

// A private copy of a backup's database file, made through one opening of it beside the live
// database at `db_path`: the check, the staging, the search build and the preview all read
// this copy, so what was checked is what is copied, whatever is renamed over the backup's
// path meanwhile. Throws ApiError 400 "INVALID_BACKUP" when the backup cannot be read or is
// the live database or one of its files, else db::DbError.
std::unique_ptr<RestoreWorkingFile> copy_backup_database(const std::filesystem::path& backup_file,
                                                         const std::filesystem::path& db_path);

// "CREATE TABLE name (...)" as SQLite stores it, made in another schema.
std::string create_in_schema(const std::string& create, const char* schema);

}  // namespace corvane
