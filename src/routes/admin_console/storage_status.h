#pragma once

// How much disk the service uses, by bucket, and the page figures of the live database.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "db/sqlite.h"

namespace corvane {

struct DirectoryContentStats {
    uint64_t file_count = 0;
    uint64_t total_bytes = 0;
    bool readable = true;
};

// Never fails: a folder that cannot be measured is zero files, zero bytes, not readable.
DirectoryContentStats safe_directory_content_stats(const std::filesystem::path& path);

// The storage status answer, measured now.
nlohmann::json app_storage_status_payload(db::Connection& conn, const std::filesystem::path& db_path);

// Page size, page and free-list counts, the journal size limit of this connection and the
// sizes of the database file and its -wal and -shm files; 500 "database error: ...".
nlohmann::json sqlite_storage_stats(db::Connection& conn, const std::filesystem::path& db_path);

}  // namespace corvane
