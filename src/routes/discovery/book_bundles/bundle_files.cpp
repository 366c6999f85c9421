/*
 * Provides a temporary folder that lives as long as its owning object, and turns random ids and
 * free text into file name parts.
 */
#include "routes/discovery/book_bundles/bundle_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "crypto/crypto.h"
#include "error/api_error.h"

namespace corvane {

namespace fs = std::filesystem;

// Dropping the dashes turns a standard 36-character UUID into 32 hex digits.
std::string uuid_hex() {
    std::string hex;
    for (char c : crypto::uuid_v4())
        if (c != '-') hex.push_back(c);
    return hex;
}

TemporaryDirectory TemporaryDirectory::create(std::string_view prefix) {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    const fs::path path = base / (std::string(prefix) + "-" + uuid_hex());
    // mkdir fails on an existing name: a folder someone else made is never taken over.
    if (::mkdir(path.c_str(), 0700) != 0)
        throw ApiError::internal("failed to create temporary directory " + path.string() + ": " + std::strerror(errno));
    return TemporaryDirectory(path);
}

// An empty path_ means there is nothing to remove. Errors are swallowed because a destructor must
// not throw.
TemporaryDirectory::~TemporaryDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string safe_file_component(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        char next = '-';
        if (c >= 'A' && c <= 'Z') next = static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) next = static_cast<char>(c);
        // Runs of other characters collapse into one dash and none leads: "ACME & Co." becomes
        // "acme-co". Text with no ASCII letter or digit ends as "book".
        if (next == '-' && (out.empty() || out.back() == '-')) continue;
        out.push_back(next);
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "book" : out;
}

}  // namespace corvane
