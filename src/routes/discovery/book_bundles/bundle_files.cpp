#include "routes/discovery/book_bundles/bundle_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "files/folder_walk.h"
#include "routes/discovery/backups/backup_locations.h"
#include "routes/discovery/backups/backup_settings.h"
#include "routes/discovery/backups/cloud_sync_state.h"

namespace corvane {

namespace fs = std::filesystem;

std::string uuid_hex() {
    std::string hex;
    for (char c : crypto::uuid_v4())
        if (c != '-') hex.push_back(c);
    return hex;
}

fs::path bundle_staging_directory(const fs::path& db_path) { return runtime_root_directory(db_path) / "staging"; }

TemporaryDirectory TemporaryDirectory::create(const fs::path& base, std::string_view prefix) {
    const fs::path path = base / (std::string(prefix) + "-" + uuid_hex());
    auto failure = [&] {
        return ApiError::internal("failed to create temporary directory " + path.string() + ": " + std::strerror(errno));
    };
    std::error_code error;
    if (!fs::is_directory(base, error)) {
        fs::create_directories(base.parent_path(), error);
        if ((::mkdir(base.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST) ||
            ::chmod(base.c_str(), kPrivateFolderMode) != 0)
            throw failure();
    }
    // mkdir fails on an existing name: a folder someone else made is never taken over.
    if (::mkdir(path.c_str(), kPrivateFolderMode) != 0 || ::chmod(path.c_str(), kPrivateFolderMode) != 0) throw failure();
    return TemporaryDirectory(path);
}

TemporaryDirectory::~TemporaryDirectory() {
    if (!path_.empty()) remove_tree_quietly(path_);
}

ReplacementFile::ReplacementFile(const fs::path& target, std::string create_failure, std::string write_failure)
    : target_(target), create_failure_(std::move(create_failure)), write_failure_(std::move(write_failure)) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    temporary_ = folder / ("." + target.filename().string() + "." + uuid_hex() + ".part");
    const int fd = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        throw ApiError::internal(create_failure_ + " " + target.string() + ": " + std::strerror(errno));
    stream_ = ::fdopen(fd, "wb");
    if (!stream_) {
        const int saved = errno;
        ::close(fd);
        ::unlink(temporary_.c_str());
        throw ApiError::internal(create_failure_ + " " + target.string() + ": " + std::strerror(saved));
    }
}

ReplacementFile::~ReplacementFile() {
    if (stream_) std::fclose(stream_);
    if (!committed_) ::unlink(temporary_.c_str());
}

void ReplacementFile::commit() {
    auto fail = [&](int code) {
        return ApiError::internal(write_failure_ + " " + target_.string() + ": " + std::strerror(code));
    };
    std::FILE* stream = stream_;
    stream_ = nullptr;
    if (std::fflush(stream) != 0) {
        const int saved = errno;
        std::fclose(stream);
        throw fail(saved);
    }
    if (std::fclose(stream) != 0) throw fail(errno);
    if (::rename(temporary_.c_str(), target_.c_str()) != 0) throw fail(errno);
    committed_ = true;
}

void ensure_export_target_allowed(const fs::path& db_path, const fs::path& target) {
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const fs::path resolved = normalize_existing_or_user_path(folder) / target.filename();
    const fs::path database = normalize_existing_or_user_path(db_path);
    auto refuse = [] {
        return ApiError::validation("path", "VALIDATION_FAILED",
                                    "path must not name the live database or a folder the service keeps its own files in");
    };
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        if (resolved == fs::path(database.string() + suffix)) throw refuse();
    const fs::path guarded[] = {
        evidence_directory(db_path),
        migration_backup_directory(db_path),
        backup_settings_state_file_path(db_path).parent_path(),
        cloud_sync_state_file_path(db_path).parent_path(),
    };
    for (const fs::path& place : guarded)
        if (path_is_same_or_nested(resolved, normalize_existing_or_user_path(place))) throw refuse();
}

std::string safe_file_component(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        char next = '-';
        if (c >= 'A' && c <= 'Z') next = static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) next = static_cast<char>(c);
        if (next == '-' && (out.empty() || out.back() == '-')) continue;
        out.push_back(next);
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "book" : out;
}

}  // namespace corvane
