/*
 * Makes the private staging folders of bundles and the name pieces used in file names. A staging
 * folder is created below a held descriptor and removed through that same descriptor by its
 * owner's destructor.
 */
#include "routes/book_bundles/bundle_files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "files/folder_walk.h"
#include "files/path_resolver.h"
#include "state/file_descriptor.h"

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
    const std::string name = std::string(prefix) + "-" + uuid_hex();
    const fs::path path = base / name;
    // Reads errno when called, so it must run directly after the call that failed.
    auto failure = [&] {
        const int error = errno;
        // Opening the staging folder takes descriptors: running out is the service's trouble.
        if (is_descriptor_shortage(error)) return descriptor_shortage("make its staging folder", error);
        return ApiError::internal("failed to create temporary directory " + path.string() + ": " + std::strerror(error));
    };
    HeldFolder held = held_folder_at(base, true);
    if (!held.valid()) throw failure();
    // mkdirat fails on an existing name: a folder someone else made is never taken over.
    if (::mkdirat(held.fd(), name.c_str(), kPrivateFolderMode) != 0) throw failure();
    // The owner exists before the folder is opened and its mode set, so if either fails the
    // destructor removes the new folder.
    TemporaryDirectory made(std::move(held), name);
    const FileDescriptor folder(open_folder_at(made.base_.fd(), name));
    if (!folder.valid() || ::fchmod(folder.get(), kPrivateFolderMode) != 0) throw failure();
    return made;
}

TemporaryDirectory::~TemporaryDirectory() {
    // An empty path marks a moved-from value, whose folder now belongs to another owner.
    if (path_.empty()) return;
    try {
        remove_tree_at(base_.fd(), name_, base_.path() / name_);
    } catch (...) {
        // Left for the start's sweep.
    }
}

std::string safe_file_component(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        char next = '-';
        if (c >= 'A' && c <= 'Z') next = static_cast<char>(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) next = static_cast<char>(c);
        // A hyphen is dropped at the start and after another hyphen, which leaves at most one to
        // cut at the end: "--AB  c/" becomes "ab-c-" and then "ab-c".
        if (next == '-' && (out.empty() || out.back() == '-')) continue;
        out.push_back(next);
    }
    while (!out.empty() && out.back() == '-') out.pop_back();
    return out.empty() ? "book" : out;
}

}  // namespace corvane
