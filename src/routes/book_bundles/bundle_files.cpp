#include "routes/book_bundles/bundle_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "files/folder_walk.h"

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
