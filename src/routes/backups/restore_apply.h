#pragma once

// What a restore changes in the database: the rows of the book tables, copied over from an
// attached backup inside the restore's transaction (the evidence follows in
// restore_evidence_swap.h).
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "db/sqlite.h"

namespace corvane {

// The backup a restore or its preview names: `backup_id` (looked up with the folder hint of
// `backup_directory`, else `directory`), else `backup_path`. 404 "BACKUP_NOT_FOUND", 400
// "VALIDATION_FAILED" at backup_path.
std::filesystem::path required_backup_path(const std::filesystem::path& db_path, const nlohmann::json& body);

// Every table that belongs to the books, each after the tables it refers to.
std::span<const std::string_view> restored_book_tables();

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
// before SQLite opens it, and removed with this.
class RestoreWorkingFile {
public:
    // `name` starts with kRestoreWorkingFilePrefix. Throws db::DbError when it cannot be made.
    RestoreWorkingFile(const std::filesystem::path& folder, const std::string& name);
    ~RestoreWorkingFile();
    RestoreWorkingFile(const RestoreWorkingFile&) = delete;
    RestoreWorkingFile& operator=(const RestoreWorkingFile&) = delete;

    // What to open or attach it by.
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// "CREATE TABLE name (...)" as SQLite stores it, made in another schema.
std::string create_in_schema(const std::string& create, const char* schema);

// A restore of the book tables from a backup, on the restore's connection inside its
// transaction, with foreign keys already off. Made before the guard snapshot: the backup is
// attached read-only and immutable, what it holds is read, and the work that reads only the
// backup (the tables staged, the search index built) starts beside; nothing live changes.
class BackupRestore {
public:
    BackupRestore(db::Connection& conn, const std::filesystem::path& backup_database);
    ~BackupRestore();
    BackupRestore(const BackupRestore&) = delete;
    BackupRestore& operator=(const BackupRestore&) = delete;

    // Empties the restored tables and idempotency_keys and copies the backup's rows into
    // them over the columns both sides share. Answers {restored_tables, skipped_tables}.
    nlohmann::json apply();

private:
    struct Work;
    std::unique_ptr<Work> work_;
};

// The column names of a table in "main" or "restore_source"; empty when it does not exist.
std::set<std::string> table_columns(db::Connection& conn, const std::string& schema, const std::string& table);

// The schema's append-only triggers, created where missing.
void enable_audit_log_append_only_triggers(db::Connection& conn);

}  // namespace corvane
