#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"

// The small schema functions shared by database initialisation and the administration
// routes. Every failure is a StartupError carrying the step's message with the SQLite
// error attached as its cause.

namespace corvane {

inline constexpr int64_t kCurrentSchemaVersion = 22;
inline constexpr std::string_view kSchemaMigrationName = "report-export-languages";

// The newest row of schema_migrations.
struct SchemaMigrationRecord {
    int64_t version = 0;
    int64_t from_version = 0;
    std::string name;
    std::string applied_at;
    std::optional<std::string> backup_path;
    std::optional<std::string> notes;
};

// The embedded schema script: every table, index and trigger of the current schema.
std::string_view schema_script();

// One statement of the schema script, found by its leading text (for example
// "CREATE TABLE IF NOT EXISTS tax_returns ("), without its terminating semicolon.
// Throws std::out_of_range when the script holds no such statement.
std::string schema_script_statement(std::string_view leading_text);

// 0 when there is no stored version or it does not parse as a signed 64-bit integer.
int64_t detect_schema_version(db::Connection& conn);

bool table_exists(db::Connection& conn, std::string_view name);

// The CREATE TABLE text of `name` as SQLite keeps it; absent when there is no such table.
std::optional<std::string> table_create_sql(db::Connection& conn, std::string_view name);

void upsert_schema_version(db::Connection& conn, const std::string& updated_at);

std::optional<SchemaMigrationRecord> load_latest_schema_migration(db::Connection& conn);

// The index on idempotency_keys.created_at that lets pruning read only the rows it
// deletes. Not part of the versioned script: every start creates it when missing, so a
// file already at the current version gets it too.
void ensure_idempotency_created_at_index(db::Connection& conn);

// The covering indexes of the report readers, made idempotently so older files get them.
void ensure_report_indexes(db::Connection& conn);

// The partial covering indexes the task list counts and sums its open work from, so it
// reads no row of the tables themselves.
void ensure_open_work_indexes(db::Connection& conn);

// Deletes idempotency rows created before `cutoff` (and, when given, not after `upper`).
// Returns the number of rows deleted.
int64_t prune_expired_idempotency_keys(db::Connection& conn, const std::string& cutoff,
                                       const std::optional<std::string>& upper = std::nullopt);

// The stored text of a schema version, as detect_schema_version reads it.
int64_t parse_schema_version_text(std::string_view text);

}  // namespace corvane
