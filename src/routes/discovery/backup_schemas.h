#pragma once

// The shapes of the backups: snapshots and their answer, the backup center with its
// inventory, the backup settings, deletion, cloud sync and restore.
#include <string>

#include "routes/discovery/schema_members.h"

namespace corvane::backup_shapes {

std::string backup_result();
std::string backup_create_request();
std::string backup_inventory_item();
std::string backup_settings();
std::string backup_settings_update_request();
std::string backup_center_status();
std::string backup_delete_request();
std::string backup_delete_result();
std::string cloud_sync_record();
std::string cloud_sync_status();
std::string cloud_sync_config_request();
std::string cloud_sync_run_request();
std::string cloud_sync_run_result();
std::string restore_preview_request();
std::string restore_preview_result();
std::string restore_result();

}  // namespace corvane::backup_shapes
