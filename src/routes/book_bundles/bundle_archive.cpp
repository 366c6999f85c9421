/*
 * Turns a prepared folder tree into a ZIP stream, reading each file in pieces so that its size
 * does not decide the memory used. write_book_bundle_zip opens the output, wraps its stream in one
 * ZipWriter and passes that writer to append_path_to_zip, which calls itself for folders and hands
 * regular files to copy_file_into. Entries share the writer and are written one after another, so
 * each must be ended before the next begins. The archive has to be finished before the output file
 * is committed.
 */
#include "routes/book_bundles/bundle_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "diagnostics/hold_point.h"
#include "error/api_error.h"
#include "files/path_resolver.h"
#include "routes/backups/backup_locations.h"
#include "routes/book_bundles/bundle_files.h"
#include "routes/book_bundles/zip_writer.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// The path below root as the entry name, "/" between components; nullopt when outside.
std::optional<std::string> relative_name(const fs::path& root, const fs::path& path) {
    // Compares whole path components, so /s/stage does not match /s/stage2. What is left after the
    // root becomes the name: root /s/stage and path /s/stage/evidence/a.pdf give "evidence/a.pdf",
    // and the root itself gives an empty name.
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return std::nullopt;
    std::string name;
    for (; p != path.end(); ++p) {
        if (!name.empty()) name += "/";
        name += utf8_lossy(p->string());
    }
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
}

void copy_file_into(const fs::path& path, const std::string& name, ZipWriter& writer) {
    try {
        writer.begin_file(name);
    } catch (const ZipError& error) {
        throw ApiError::internal("failed to write bundle file " + name + ": " + error.what());
    }
    // O_NOFOLLOW makes the open fail if the path has become a symbolic link since the caller's
    // lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) ensure_not_descriptor_shortage(errno, "read the bundle's files");
    if (fd < 0) throw ApiError::internal("failed to open bundle file " + path_display_text(path) + ": " + std::strerror(errno));
    std::vector<char> buffer(256 * 1024);
    try {
        while (true) {
            const ssize_t got = ::read(fd, buffer.data(), buffer.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                // A read failure is raised as a ZipError so that it takes the same way out as a
                // writer failure, through the catch below that closes the descriptor.
                throw ZipError(std::strerror(errno));
            }
            if (got == 0) break;
            writer.write(buffer.data(), static_cast<size_t>(got));
        }
        writer.end_file();
    } catch (const ZipError& error) {
        ::close(fd);
        throw ApiError::internal("failed to copy bundle file " + path_display_text(path) + " into archive: " + error.what());
    }
    ::close(fd);
}

}  // namespace

void append_path_to_zip(const fs::path& root, const fs::path& path, ZipWriter& writer) {
    struct stat info {};
    // lstat describes a link itself, where stat would describe its target and the link test below
    // could not succeed.
    if (::lstat(path.c_str(), &info) != 0)
        throw ApiError::internal("failed to inspect bundle path " + path_display_text(path) + ": " + std::strerror(errno));
    if (S_ISLNK(info.st_mode))
        throw ApiError::internal("refusing to package symbolic link " + path_display_text(path) + " into book bundle");
    const auto name = relative_name(root, path);
    if (!name)
        throw ApiError::internal("failed to resolve bundle-relative path for " + path_display_text(path) +
                                 ": path is not below the staging folder");
    if (S_ISDIR(info.st_mode)) {
        // The root has an empty name and gets no entry of its own; its children are still added.
        if (!name->empty()) {
            try {
                writer.add_folder(*name + "/");
            } catch (const ZipError& error) {
                throw ApiError::internal("failed to write bundle directory " + *name + ": " + error.what());
            }
        }
        std::vector<std::pair<std::string, fs::path>> children;
        std::error_code error;
        fs::directory_iterator it(path, error);
        if (error) ensure_not_descriptor_shortage(error.value(), "read the bundle's files");
        if (error) throw ApiError::internal("failed to read bundle directory " + path_display_text(path) + ": " + system_error_text(error));
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            children.emplace_back(utf8_lossy(it->path().filename().string()), it->path());
        }
        // A failed increment turns the iterator into the end iterator, so the loop stops just as
        // it does after the last child. Without this test a partly read folder would be packed as
        // if complete.
        if (error)
            throw ApiError::internal("failed to inspect bundle directory " + path_display_text(path) + ": " + system_error_text(error));
        // Names that become equal once invalid UTF-8 is replaced keep the order in which the
        // folder listed them.
        std::stable_sort(children.begin(), children.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& child : children) append_path_to_zip(root, child.second, writer);
        return;
    }
    if (S_ISREG(info.st_mode)) copy_file_into(path, *name, writer);
    // Pipes, sockets and devices have no place in a bundle and are left out.
}

void write_book_bundle_zip(const fs::path& staging_root, const WriteTarget& target) {
    ReplacementFile file(target, "failed to create book bundle zip", "failed to finalize book bundle zip");
    ZipWriter writer(file.stream());
    append_path_to_zip(staging_root, staging_root / "bundle.json", writer);
    const fs::path evidence = staging_root / "evidence";
    std::error_code error;
    // With an error code passed in, a missing folder yields false instead of an exception. A link
    // to a folder passes here but is then refused by append_path_to_zip.
    if (fs::is_directory(evidence, error)) append_path_to_zip(staging_root, evidence, writer);
    try {
        writer.finish();
    } catch (const ZipError& cause) {
        throw ApiError::internal("failed to finalize book bundle zip " + path_display_text(target.path) + ": " + cause.what());
    }
    hold_point("export-part-written");
    file.commit();
}

}  // namespace corvane
