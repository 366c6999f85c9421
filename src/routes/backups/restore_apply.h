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
#include "routes/backups/backup_inventory.h"
#include "routes/backups/restore_working_file.h"

namespace corvane {

// The backup a restore or its preview names: `backup_id` (looked up with the folder hint of
// `backup_directory`, else `directory`), else `backup_path`. 404 "BACKUP_NOT_FOUND", 400
// "VALIDATION_FAILED" at backup_path.
// The backup a request names: by `backup_id` as the listing has it (read through the folder
// held for the runtime backups/), or by `backup_path` as it stands.
InventoryCandidate required_backup_path(const std::filesystem::path& db_path, const nlohmann::json& body);

// Every table that belongs to the books, each after the tables it refers to.
std::span<const std::string_view> restored_book_tables();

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
