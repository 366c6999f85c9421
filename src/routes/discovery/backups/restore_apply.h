#pragma once

// What a restore changes: the rows of the book tables, copied over from an attached backup
// inside the restore's transaction, and the managed evidence folder, swapped by renames.
#include <cstdint>
#include <filesystem>
#include <memory>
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

// The name the backup is attached under; the route detaches it once its transaction ended.
inline constexpr const char* kRestoreSourceSchema = "restore_source";

// Readies a working file of the restore's own, which nobody else opens and which is thrown
// away on any failure (no journal, never synced), and attaches the backup to it.
void open_restore_working_file(db::Connection& conn, const std::filesystem::path& backup_database, int cache_kib);

// A working file of a restore: in memory when the machine has memory to spare for them (an
// SQLite in-memory file shared by name between the process's connections), else a file
// beside the live database. Written to the disk, they were written out by the kernel while
// the restore wrote its log and the guard copy, though they are never needed there.
class RestoreWorkingFile {
public:
    RestoreWorkingFile(const std::filesystem::path& folder, const std::string& name, bool in_memory);
    // Releases the memory (once no connection has the file open) or removes the file.
    ~RestoreWorkingFile();
    RestoreWorkingFile(const RestoreWorkingFile&) = delete;
    RestoreWorkingFile& operator=(const RestoreWorkingFile&) = delete;

    // What to open or attach it by.
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::filesystem::path path_;               // on the disk; empty in memory
    std::unique_ptr<db::Connection> holder_;  // an in-memory file lives while a connection has it open
};

// Whether the working files of a restore of this backup (about its size) are kept in memory.
bool restore_working_files_in_memory(const std::filesystem::path& backup_database);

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

// The managed evidence folder replaced by a copy of a backup's evidence. The folder it
// replaced is kept aside until finish(), so that a restore whose database step fails
// afterwards can put it back with undo().
class EvidenceSwap {
public:
    EvidenceSwap(const std::filesystem::path& backup_evidence, const std::filesystem::path& managed);
    ~EvidenceSwap();
    EvidenceSwap(const EvidenceSwap&) = delete;
    EvidenceSwap& operator=(const EvidenceSwap&) = delete;

    // {path, file_count, bytes} of the managed folder as it now is.
    nlohmann::json result() const;
    // The restore committed: the replaced folder is removed.
    void finish() noexcept;
    // The restore failed: the backup's copy goes and the replaced folder comes back.
    void undo() noexcept;

private:
    std::filesystem::path managed_;
    std::optional<std::filesystem::path> previous_;
    bool settled_ = false;
};

}  // namespace corvane
