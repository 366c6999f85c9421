/*
 * Builds the API schemas, as YAML text, for the service's settings, storage, retention, cleanup
 * and database maintenance answers and requests. The inner namespace holds the shared pieces:
 * ready-made value schemas, and member lists that several schemas extend with + before they are
 * turned into text. The outer functions each return one complete schema and point to others by
 * name through ref_to, so renaming a schema means changing those names as well. The functions keep
 * no state and can be called in any order.
 */
#include "routes/discovery/admin_console_schemas.h"

namespace corvane::admin_console_shapes {

using namespace schema_members;

namespace admin_console_members {

// Schema fragments are YAML lines joined by newlines, so nested keys need their own two-space
// indent, as in kPaths. This one suits figures that cannot be negative; members that may be, such
// as a limit of -1, use kInteger.
constexpr std::string_view kCount = "type: integer\nminimum: 0";
// The type is a plain string with no pattern, since the placeholder [hidden] must be valid as well
// as a real path.
constexpr std::string_view kPath =
    "type: string\ndescription: A local path, shown as [hidden] unless CORVANE_EXPOSE_LOCAL_PATHS is on.";
// A retention in days, at most kMaxRetentionDays (the service refuses more).
constexpr std::string_view kDays = "type: integer\nminimum: 0\nmaximum: 20000";
// A count the service takes as any non-negative 64-bit integer.
constexpr std::string_view kLargeCount = "type: integer\nminimum: 0\nmaximum: 9223372036854775807";
// Hiding replaces each path and not the list, so the value remains an array of strings either way.
constexpr std::string_view kPaths =
    "type: array\nitems:\n  type: string\ndescription: Local paths, each shown as [hidden] unless "
    "CORVANE_EXPOSE_LOCAL_PATHS is on.";

// Returned as members rather than finished text so that app_storage_status can add to them;
// app_storage_bucket uses them as they are.
Members bucket_members() {
    return {{"bytes", kCount}, {"description", kString}, {"file_count", kCount}, {"label", kString}};
}

// flag is the name of the boolean member, not its value: counted("auto_cleanup") describes an
// object with count and auto_cleanup.
std::string counted(std::string_view flag) { return record({{"count", kCount}, {std::string(flag), kBoolean}}); }

// For files the preview also gives the paths, because a file cleanup request has to name the paths
// it wants deleted.
std::string listed() { return record({{"count", kCount}, {"paths", kPaths}, {"requires_confirmation", kBoolean}}); }

// Shared by the preview and the cleanup result; the preview adds non_purgeable_without_archive to
// it.
Members policy_members() {
    return {{"automatic", kIds}, {"confirmation_required", kIds}};
}

// Written out in full in both the before and after members of the maintenance result, so a change
// here alters both. File sizes are counts from zero up, while the journal limit must allow
// SQLite's -1.
std::string sqlite_storage_stats() {
    return record({
        {"db_file_bytes", kCount},
        {"db_path", kPath},
        {"estimated_db_bytes", kInteger},
        {"estimated_free_bytes", kInteger},
        {"freelist_count", kInteger},
        {"journal_size_limit_bytes", described(kInteger, "SQLite reports -1 for no limit.")},
        {"page_count", kInteger},
        {"page_size", kInteger},
        {"shm_file_bytes", kCount},
        {"wal_file_bytes", kCount},
    });
}

// The folders and day limits that decide which snapshot folders and migration copies a
// preview lists.
Members file_preview_members() {
    // Shared by the preview request and the file cleanup request, so both accept the same folders
    // and day limits and a deletion can be checked against the same selection that was previewed.
    return {
        {"backup_directory",
         path_text("The backup folder to list, the default backup folder (the default) or the saved manual "
                   "backup folder; any other folder is refused.")},
        {"backup_retention_days", described(kDays, "Snapshot folders not modified for this many days are listed; 45 by default.")},
        {"migration_backup_directory",
         path_text("The migration-backups folder (the default); any other folder is refused.")},
        {"migration_backup_retention_days",
         described(kDays, "Migration copies not modified for this many days are listed; 90 by default.")},
    };
}

}  // namespace admin_console_members

using namespace admin_console_members;

std::string schema_migration_record() {
    // backup_path may be null and otherwise follows the usual path rule, including the [hidden]
    // form.
    return record({
        {"applied_at", kString},
        {"backup_path", or_null(kPath)},
        {"from_version", kInteger},
        {"name", kString},
        {"notes", kNullableString},
        {"version", kInteger},
    });
}

// The caller passes the schema text of the authentication member, which is placed here unchanged;
// the rest of the schema is fixed.
std::string service_settings(std::string_view authentication) {
    // Members given by one_of with a single word are constants of this service, so a client can
    // rely on the exact text.
    return record({
        {"authentication", authentication},
        {"backup_directory", kPath},
        {"backup_settings", ref_to("BackupSettings")},
        {"data_directory", kPath},
        {"db_path", kPath},
        {"desktop_shell", one_of("desktop-app")},
        {"evidence_directory", kPath},
        {"latest_schema_migration", or_null(ref_to("SchemaMigrationRecord"))},
        {"migration_backup_directory", kPath},
        {"mode", one_of("local-desktop-service")},
        {"runtime_root", kPath},
        {"schema_version", kInteger},
        {"search_index", ref_to("SearchIndexStatus")},
        {"service", one_of("corvane-core")},
        {"sqlite_maintenance", record({{"journal_size_limit_bytes", kInteger}, {"wal_autocheckpoint_pages", kInteger}})},
        {"target_schema_version", kInteger},
        {"write_mode", one_of("single-writer-lock")},
    });
}

std::string app_storage_bucket() { return record(bucket_members()); }

std::string app_storage_status() {
    // The database entry cannot simply refer to AppStorageBucket, because it carries four more
    // members: the sizes of the main, shared-memory and write-ahead log files, and the search
    // index's document count. The other entries are plain buckets.
    return record({
        {"attachments", ref_to("AppStorageBucket")},
        {"backups", ref_to("AppStorageBucket")},
        {"captured_at", kDateTime},
        {"database", record(bucket_members() + Members{{"db_file_bytes", kCount},
                                                       {"search_index_document_count", kCount},
                                                       {"shm_file_bytes", kCount},
                                                       {"wal_file_bytes", kCount}})},
        {"migration_backups", ref_to("AppStorageBucket")},
        {"other_runtime", ref_to("AppStorageBucket")},
        {"total_bytes", kCount},
        {"total_file_count", kCount},
    });
}

std::string retention_policy() {
    // The four members common to both kinds of user-confirmed entry. The any_of below then adds
    // either tables, for rows in the database, or storage, for files under a path.
    const Members confirmed = {{"category", kString},
                               {"reason", kString},
                               {"requires_confirmation", kBoolean},
                               {"retention_days", kDays}};
    return record({
        {"auto_cleanup", array_of(record({{"category", kString},
                                          {"enabled", kBoolean},
                                          {"reason", kString},
                                          {"retention_days", kDays},
                                          {"table", kString}}))},
        {"file_cleanup_workflow", record({{"confirm_delete", kString}, {"preview", kString}, {"rule", kString}})},
        {"mode", one_of("local-desktop-service")},
        {"never_auto_cleanup", array_of(record({{"category", kString}, {"reason", kString}, {"tables", kIds}}))},
        {"service", one_of("corvane-core")},
        {"user_confirmed_cleanup",
         array_of(any_of({record(confirmed + Members{{"tables", kIds}}), record(confirmed + Members{{"storage", kPath}})}))},
    });
}

std::string cleanup_preview_request() {
    // The empty first list leaves every member optional, so an empty object is a valid request.
    // The two delete switches belong to the cleanup itself, and the day limits set the cutoffs:
    // with 180 days, a draft created 181 days ago is eligible and one created 10 days ago is not.
    return object({}, Members{
                          {"delete_draft_entries",
                           described(kBoolean, "The cleanup deletes the eligible drafts only when this is true.")},
                          {"delete_orphan_attachment_metadata",
                           described(kBoolean, "The cleanup deletes the eligible attachment records only when this is true.")},
                          {"draft_retention_days", described(kDays, "Drafts created longer ago are eligible; 180 by default.")},
                          {"idempotency_retention_days",
                           described(kDays, "Stored write answers older than this are eligible; 30 by default.")},
                          {"orphan_attachment_retention_days",
                           described(kDays, "Unlinked, inactive attachment records older than this are eligible; 180 by default.")},
                      } + file_preview_members());
}

std::string cleanup_preview_result() {
    // Cutoffs come in two forms: the limits for files are repeated as days, while those for
    // database rows are given as points in time. Idempotency keys carry auto_cleanup where the
    // other kinds carry requires_confirmation.
    return record({
        {"cutoffs", record({{"backup_files_older_than_days", kDays},
                            {"draft_entries_before", kDateTime},
                            {"idempotency_keys_before", kDateTime},
                            {"migration_backup_files_older_than_days", kDays},
                            {"orphan_attachment_metadata_before", kDateTime}})},
        {"eligible", record({{"backup_files", listed()},
                             {"draft_entries", counted("requires_confirmation")},
                             {"idempotency_keys", counted("auto_cleanup")},
                             {"migration_backup_files", listed()},
                             {"orphan_attachment_metadata", counted("requires_confirmation")}})},
        {"policy", record(policy_members() + Members{{"non_purgeable_without_archive", kIds}})},
    });
}

std::string cleanup_result() {
    // Only database rows appear under deleted. Files are listed for manual review, and their
    // removal is reported by file_cleanup_result. The embedded preview shows what was eligible.
    return record({
        {"deleted", record({{"draft_entries", kCount}, {"idempotency_keys", kCount}, {"orphan_attachment_metadata", kCount}})},
        {"executed_at", kDateTime},
        {"manual_file_review", record({{"backup_files", kPaths}, {"migration_backup_files", kPaths}})},
        {"ok", kBoolean},
        {"policy", record(policy_members())},
        {"preview", ref_to("CleanupPreviewResult")},
    });
}

// confirm_delete is the one required member and its enum admits only true, so a request with false
// or without it does not match the schema.
std::string file_cleanup_request() {
    // The text added at the end begins with a newline and an unindented allOf, which makes it a
    // further key of the same schema. It demands that at least one list holds a path: an empty
    // backup_files with one migration path passes through the second branch, and two empty lists
    // fail both. Each branch needs its required line, since minItems alone says nothing about an
    // absent list.
    return object({"confirm_delete"},
                  Members{
                      {"confirm_delete", "type: boolean\nenum: [true]"},
                      {"backup_files",
                       path_texts("Snapshot paths as a preview with local paths shown listed them; at least one "
                                  "path in this list or the next (either list may be empty, a path may repeat).")},
                      {"migration_backup_files", path_texts("Migration copy paths as a preview listed them.")},
                      {"draft_retention_days", kDays},
                      {"idempotency_retention_days", kDays},
                      {"orphan_attachment_retention_days", kDays},
                  } + file_preview_members()) +
           "\nallOf:\n  - anyOf:\n      - required: [backup_files]\n        properties:\n          backup_files:\n"
           "            minItems: 1\n            description: Holds a path.\n      - required: [migration_backup_files]\n"
           "        properties:\n          migration_backup_files:\n            minItems: 1\n"
           "            description: Holds a path.";
}

std::string file_cleanup_result() {
    // One schema serves both skipped lists: each entry pairs the path left in place with the
    // reason, so a request can succeed in part and still account for every path it skipped.
    const std::string skipped = array_of(record({{"path", kString}, {"reason", kString}}));
    return record({
        {"deleted", record({{"backup_files", kIds}, {"migration_backup_files", kIds}})},
        {"executed_at", kDateTime},
        {"ok", kBoolean},
        {"preview", ref_to("CleanupPreviewResult")},
        {"skipped", record({{"backup_files", skipped}, {"migration_backup_files", skipped}})},
    });
}

std::string database_maintenance_request() {
    // The switches use any_value instead of kBoolean because a value of another type is accepted
    // and read as the default: "no" for vacuum means false, but "no" for optimize means true. A
    // page count matters only when vacuum is false, as a full vacuum takes its place. The default
    // journal limit of 16777216 bytes is 16 MiB.
    return object({}, {
                          {"checkpoint_truncate",
                           any_value("Run a TRUNCATE checkpoint when true (the default); a value that is no "
                                     "boolean counts as true.")},
                          {"incremental_vacuum_pages",
                           described(kLargeCount,
                                     "Pages to free by an incremental vacuum when vacuum is false; 0 by default.")},
                          {"journal_size_limit_bytes",
                           described(kLargeCount, "The journal size limit to set; 16777216 by default.")},
                          {"optimize", any_value("Run PRAGMA optimize when true (the default); a value that is no "
                                                 "boolean counts as true.")},
                          {"vacuum", any_value("Run a full VACUUM when true; false by default, as is a value that is "
                                               "no boolean.")},
                      });
}

std::string database_maintenance_result() {
    // operations repeats what was asked for, so its journal limit is a count from zero up. The
    // limit inside before and after is the one SQLite reports, which can be -1. Comparing the two
    // sets of figures shows what the run changed in pages and file sizes.
    return record({
        {"after", sqlite_storage_stats()},
        {"before", sqlite_storage_stats()},
        {"executed_at", kDateTime},
        {"ok", kBoolean},
        {"operations", record({{"checkpoint_truncate", kBoolean},
                               {"incremental_vacuum_pages", kCount},
                               {"journal_size_limit_bytes", kCount},
                               {"optimize", kBoolean},
                               {"vacuum", kBoolean}})},
    });
}

}  // namespace corvane::admin_console_shapes
