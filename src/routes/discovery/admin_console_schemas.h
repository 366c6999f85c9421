#pragma once

// The shapes of the administration console: service settings, storage status, database
// maintenance, the retention policy and the cleanup routes.
#include <string>
#include <string_view>

#include "routes/discovery/schema_members.h"

namespace corvane::admin_console_shapes {

std::string schema_migration_record();
// `authentication` is the schema of the discovery manifest's authentication block.
std::string service_settings(std::string_view authentication);
std::string app_storage_bucket();
std::string app_storage_status();
std::string retention_policy();
std::string cleanup_preview_request();
std::string cleanup_preview_result();
std::string cleanup_result();
std::string file_cleanup_request();
std::string file_cleanup_result();
std::string database_maintenance_request();
std::string database_maintenance_result();

}  // namespace corvane::admin_console_shapes
