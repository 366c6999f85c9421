#include "routes/discovery/backup_schemas.h"

namespace corvane::backup_shapes {

using namespace schema_members;

namespace backup_members {

constexpr std::string_view kCount = "type: integer\nminimum: 0";
constexpr std::string_view kPath = kLocalPath;
constexpr std::string_view kNullablePath = kNullableLocalPath;
constexpr std::string_view kKinds =
    "manual_backup, automatic_backup, restore_guard, migration_backup, legacy_backup_file, backup_snapshot";

// The inspection summary every inventory item carries.
Members inspection_members() {
    return {
        {"attachment_file_bytes", kCount},
        {"attachment_file_count", kCount},
        {"audit_event_count", kCount},
        {"backup_id", kString},
        {"backup_name", kString},
        {"backup_path", kPath},
        {"book_count", kCount},
        {"bytes", kCount},
        {"created_at", kNullableString},
        {"database_path", kPath},
        {"db_path", kPath},
        {"evidence_directory", kNullablePath},
        {"format", one_of("bundle-directory, legacy-db-file, unknown")},
        {"includes_evidence", kBoolean},
        {"journal_entry_count", kCount},
        {"latest_audit_at", kNullableString},
        {"restorable", kBoolean},
        {"same_as_live_db", kBoolean},
    };
}

Members snapshot_answer_members() {
    return {
        {"attachment_file_bytes", kCount},
        {"attachment_file_count", kCount},
        {"backup_directory", kPath},
        {"backup_id", kString},
        {"backup_name", kString},
        {"backup_path", kPath},
        {"bytes", kCount},
        {"created_at", kDateTime},
        {"database_path", kPath},
        {"db_path", kPath},
        {"evidence_path", kNullablePath},
        {"format", one_of("corvane-backup-bundle")},
        {"kind", one_of("manual_backup, automatic_backup")},
        {"ok", kBoolean},
    };
}

std::string folder_request(const Members& extra) {
    return object({}, Members{{"backup_directory", path_text("The backup folder for this request; blank or null means none.", PathRule::nullable)},
                              {"directory", path_text("Older name of backup_directory, read only when backup_directory is absent.")}} +
                          extra);
}

}  // namespace backup_members

using namespace backup_members;

std::string backup_result() {
    return record_with_optional(
        snapshot_answer_members(),
        {{"warnings", described("type: array\nitems:\n  type: string",
                                "Present only when evidence files the books register are gone; one text per file names its "
                                "attachment and book, and the snapshot holds every other file.")}});
}

std::string backup_create_request() { return folder_request({}); }

std::string backup_inventory_item() {
    return record(inspection_members() + Members{
                                             {"kind", one_of(kKinds)},
                                             {"last_synced_at", kNullableString},
                                             {"storage_scope", one_of("manual_backup_directory, default_backup_directory, migration_backup_directory")},
                                             {"validation_error", kNullableString},
                                         });
}

std::string backup_settings() {
    return record({
        {"automatic_backups", one_of("off, daily, weekly")},
        {"effective_backup_directory", kPath},
        {"last_automatic_backup_at", kNullableString},
        {"last_automatic_backup_error", kNullableString},
        {"last_automatic_backup_id", kNullableString},
        {"last_automatic_backup_name", kNullableString},
        {"last_automatic_backup_status", kNullableString},
        {"last_automatic_run_at", kNullableString},
        {"manual_backup_directory", kNullablePath},
        {"next_automatic_backup_at", kNullableDateTime},
        {"retain_automatic_backups", "type: integer\nminimum: 1\nmaximum: 90"},
        {"run_at", described(kString, "Local wall-clock time HH:MM, 24-hour.")},
        {"run_weekday", one_of("sunday, monday, tuesday, wednesday, thursday, friday, saturday")},
        {"schedule_time_zone", one_of("local-device-time")},
    });
}

std::string backup_settings_update_request() {
    return object({}, {
                          {"automatic_backups", one_of("off, daily, weekly")},
                          {"backup_directory", path_text("The manual backup folder; null or blank clears it.", PathRule::nullable)},
                          {"retain_automatic_backups", "type: integer\nminimum: 1\nmaximum: 90"},
                          {"run_at", described("type: string\npattern: ^([01][0-9]|2[0-3]):[0-5][0-9]$", "Local time HH:MM, 24-hour.")},
                          {"run_weekday",
                           described(one_of("sunday, monday, tuesday, wednesday, thursday, friday, saturday"),
                                     "Kept only in weekly mode.")},
                      });
}

std::string backup_center_status() {
    return record({
        {"backup_directory", kPath},
        {"backup_settings", ref_to("BackupSettings")},
        {"captured_at", kDateTime},
        {"cloud_sync", ref_to("CloudSyncStatus")},
        {"default_backup_directory", kPath},
        {"local_backups", array_of(ref_to("BackupInventoryItem"))},
        {"migration_backup_directory", kPath},
    });
}

std::string backup_delete_request() {
    return object({"confirm_delete", "backup_ids"},
                  Members{{"confirm_delete", "type: boolean\nenum: [true]"},
                          {"backup_ids", described(std::string(kTextList) + "\nminItems: 1", "Backup ids of the inventory, in the order to delete them; an id may be given more than once.")}} +
                      Members{{"backup_directory", path_text("The folder the ids were listed under.", PathRule::nullable)},
                              {"directory", path_text("Older name of backup_directory.")}});
}

std::string backup_delete_result() {
    return record({
        {"deleted_backup_ids", kIds},
        {"executed_at", kDateTime},
        {"ok", kBoolean},
        {"skipped", array_of(record({{"id", kString}, {"reason", kString}}))},
    });
}

std::string cloud_sync_record() {
    return record({
        {"backup_id", kString},
        {"backup_kind", kString},
        {"backup_name", kString},
        {"bytes", kCount},
        {"completed_at", kNullableString},
        {"created_backup", kBoolean},
        {"id", kString},
        {"message", kNullableString},
        {"provider", kString},
        {"provider_label", kString},
        {"remote_path", kNullablePath},
        {"started_at", kString},
        {"status", kString},
    });
}

std::string cloud_sync_status() {
    return record({
        {"configured", kBoolean},
        {"enabled", kBoolean},
        {"history", array_of(ref_to("CloudSyncRecord"))},
        {"history_count", kCount},
        {"last_status", kNullableString},
        {"last_synced_at", kNullableString},
        {"provider", one_of("remote-folder, google-drive, icloud-drive, dropbox, onedrive")},
        {"provider_label", kString},
        {"remote_directory", kNullablePath},
    });
}

std::string cloud_sync_config_request() {
    return object({}, {
                          {"provider", described(one_of("remote-folder, google-drive, icloud-drive, dropbox, onedrive, ''"),
                                                 "Also in any letter case; blank means remote-folder.")},
                          {"provider_label", described(kString, "The display label; blank resets it to the provider's preset label.")},
                          {"enabled", kBoolean},
                          {"remote_directory", path_text("The synced folder; null, blank or [hidden] clears it.", PathRule::nullable)},
                      }) +
           // Cloud sync is never enabled on a folder the same request clears.
           "\nallOf:\n  - if:\n      required: [enabled, remote_directory]\n      properties:\n        enabled:\n"
           "          const: true\n    then:\n      properties:\n        remote_directory:\n" +
           indent_lines(path_text("Required to enable cloud sync.", PathRule::non_blank) + "\nnot:\n  const: '[hidden]'", 10);
}

std::string cloud_sync_run_request() {
    return folder_request({{"backup_id", described(kString, "The snapshot to copy; without one a fresh manual snapshot is made and copied.")}});
}

std::string cloud_sync_run_result() {
    return record({
        {"backup", or_null(ref_to("BackupResult"))},
        {"backup_id", kString},
        {"cloud_sync", ref_to("CloudSyncStatus")},
        {"created_backup", kBoolean},
        {"ok", kBoolean},
        {"record", ref_to("CloudSyncRecord")},
        {"synced_at", kDateTime},
    });
}

std::string restore_preview_request() {
    return object({}, {
                          {"backup_id", described(kText, "A backup id of the inventory; used before backup_path.")},
                          {"backup_directory", path_text("The folder the id was listed under.")},
                          {"directory", path_text("Older name of backup_directory, read only when backup_directory is absent.")},
                          {"backup_path", described(kString, "A snapshot folder or a bare database file, used when no backup_id is given.")},
                      }) +
           "\n" + at_least_one_way({{{"backup_id"}}, {{"backup_path"}, {{"backup_path", path_text("Read when no backup_id is given.", PathRule::non_blank)}}}});
}

std::string restore_preview_result() {
    return record(inspection_members() +
                  Members{{"validation_error",
                           described(kNullableString, "Why the backup cannot be restored; null when it can.")}});
}

std::string restore_result() {
    return record({
        {"backup_path", kPath},
        {"db_path", kPath},
        {"guard_backup_path", kPath},
        {"ok", kBoolean},
        {"preview", ref_to("RestorePreviewResult")},
        {"restore", record({
                        {"restored_tables", array_of(record({{"rows", kCount}, {"table", kString}}))},
                        {"skipped_tables", array_of(record({{"reason", one_of("missing in backup, no compatible columns")},
                                                            {"table", kString}}))},
                    })},
        {"restored_at", kDateTime},
        {"restored_evidence", or_null(record({{"bytes", kCount}, {"file_count", kCount}, {"path", kPath}}))},
    });
}

}  // namespace corvane::backup_shapes
