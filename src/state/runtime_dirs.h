#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/unicode.h"

// Where the service keeps its files. Every folder belonging to a database is derived from
// the database path on demand; nothing here creates a folder, and the environment is read
// on every call.

namespace corvane {

// The runtime root: CORVANE_RUNTIME_DIR (trimmed) when set and not blank, else
// $XDG_DATA_HOME/corvane when that is absolute, else $HOME/.local/share/corvane.
// Throws StartupError.
std::filesystem::path resolve_runtime_root_dir();

// The folder holding the runtime files of the database at `db_path`: the runtime root for
// any file in root/data, else "<stem>.runtime" beside the file. Throws StartupError.
std::filesystem::path companion_root_for(const std::filesystem::path& db_path);

// CORVANE_BACKUP_DIR, trimmed, when set and not blank.
std::optional<std::filesystem::path> explicit_backup_dir_override();

// The override when present, else companion root/"backups". Throws StartupError.
std::filesystem::path resolve_backup_dir_for(const std::filesystem::path& db_path);
// companion root/"evidence". Throws StartupError.
std::filesystem::path resolve_evidence_dir_for(const std::filesystem::path& db_path);
// The folders a registration may copy evidence from: companion root/"imports", then each
// absolute folder of CORVANE_IMPORT_ROOTS (colon-separated; other entries are skipped).
// Throws StartupError.
std::vector<std::filesystem::path> resolve_import_roots_for(const std::filesystem::path& db_path);
// companion root/"migration-backups". Throws StartupError.
std::filesystem::path resolve_migration_backup_dir_for(const std::filesystem::path& db_path);

// Environment text: the value of `name` when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);
// Environment text trimmed of Unicode white space, absent when unset, invalid or blank.
std::optional<std::string> env_text_trimmed(const char* name);

inline bool is_valid_utf8(std::string_view text) { return valid_utf8(text); }
// Removes Unicode white space (the White_Space property) at both ends of UTF-8 text.
inline std::string trim_unicode_white_space(std::string_view text) { return trim_unicode(text); }

}  // namespace corvane
