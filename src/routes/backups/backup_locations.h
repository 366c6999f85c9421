#pragma once

// Where backups live and how a local path is read, compared and shown. Nothing here
// creates, changes or removes a file.
#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

// Whether answers show local paths (CORVANE_EXPOSE_LOCAL_PATHS, read once per process).
bool expose_local_paths();
// The path as text, or "[hidden]" unless local paths are exposed.
std::string visible_path(const std::filesystem::path& path);
std::optional<std::string> visible_optional_path_text(const std::optional<std::string>& text);

// The path's bytes as UTF-8 text, invalid sequences as U+FFFD.
std::string path_display_text(const std::filesystem::path& path);

// A typed path made absolute against the current directory; 400 "path cannot be empty", and
// text no file can be named by (a NUL, a control character, too long) refused at `field`.
std::filesystem::path normalize_user_path(const std::string& text, const std::string& field = "path");
// The canonical form of a path that may not exist yet: the nearest existing ancestor made
// canonical, followed by the missing names.
std::filesystem::path normalize_existing_or_user_path(const std::filesystem::path& path);
// Component-wise: the path equals the base or lies inside it.
bool path_is_same_or_nested(const std::filesystem::path& path, const std::filesystem::path& base);
bool paths_match(const std::filesystem::path& a, const std::filesystem::path& b);

// "bkp_" and 24 hex digits of the SHA-256 of the canonical path's text.
std::string backup_inventory_id(const std::filesystem::path& path);
// The last component, or the whole path's text when there is none.
std::string backup_name(const std::filesystem::path& path);

// The default backup folder; 500 "failed to resolve backup directory: ...".
std::filesystem::path backup_directory(const std::filesystem::path& db_path);
// The managed evidence folder; 500 "failed to resolve evidence directory: ...".
std::filesystem::path evidence_directory(const std::filesystem::path& db_path);
// The database's companion root; 500 "failed to resolve runtime root: ...".
std::filesystem::path runtime_root_directory(const std::filesystem::path& db_path);
std::filesystem::path migration_backup_directory(const std::filesystem::path& db_path);
// Refuses a manual backup folder that overlaps the database's own folders.
void validate_manual_backup_directory(const std::filesystem::path& db_path, const std::filesystem::path& candidate,
                                      const std::filesystem::path& default_backup_dir);

// Start-up refuses a backup folder inside the managed evidence folder: every snapshot would
// copy the backups into itself. Throws StartupError.
void ensure_backup_dir_outside_evidence(const std::filesystem::path& db_path);

// The operating system's text of an error code.
std::string system_error_text(const std::error_code& error);

}  // namespace corvane
