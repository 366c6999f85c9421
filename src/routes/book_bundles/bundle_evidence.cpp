#include "routes/book_bundles/bundle_evidence.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include <memory>
#include <system_error>

#include "diagnostics/hold_point.h"
#include "error/api_error.h"
#include "files/folder_walk.h"
#include "files/path_resolver.h"
#include "routes/backups/backup_locations.h"
#include "routes/book_bundles/bundle_source.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/request_frame/write_frame.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

std::string bundle_attachment_export_name(std::string_view id, std::string_view uri) {
    const auto path = attachment_file_path_from_uri(uri);
    if (!path) return std::string(id);
    const auto extension = attachment_extension_of(path->string());
    if (!extension) return std::string(id);
    return std::string(id) + "." + *extension;
}

bool id_fits_file_name(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

json export_book_bundle_evidence(const std::string& book_id,
                                 const std::vector<std::pair<std::string, std::string>>& attachments,
                                 const fs::path& staging_root, const fs::path& evidence_root,
                                 const ServiceStores& stores) {
    const fs::path destination = staging_root / "evidence";
    // Only the service's own evidence travels: each row's file found in this installation's
    // folder of the book by its name, read there by descriptors; a link is skipped.
    const FileDescriptor folder(open_book_evidence_folder(evidence_root, book_id));
    FileDescriptor target_fd(-1);
    int64_t count = 0;
    for (const auto& [id, uri] : attachments) {
        const std::optional<std::string> name = managed_evidence_name(book_id, id, uri);
        const bool there = name && id_fits_file_name(id) && folder.valid() && holds_regular_file(folder.get(), *name);
        const fs::path source = evidence_root / book_id / name.value_or(id);
        if (there && !target_fd.valid()) {
            if (::mkdir(destination.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
                throw ApiError::internal("failed to create bundle evidence directory " + destination.string() + ": " +
                                         std::strerror(errno));
            target_fd = FileDescriptor(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!target_fd.valid())
                throw ApiError::internal("failed to create bundle evidence directory " + destination.string() + ": " +
                                         std::strerror(errno));
        }
        const std::string export_name = bundle_attachment_export_name(id, uri);
        bool copied = false;
        if (there) {
            ::unlinkat(target_fd.get(), export_name.c_str(), 0);
            try {
                copied = copy_file_at(folder.get(), *name, target_fd.get(), export_name, source,
                                      destination / export_name, LinkRule::skip, stores)
                             .has_value();
            } catch (const FolderWalkError& e) {
                if (e.kind() == FolderWalkError::Kind::live)
                    throw ApiError::internal("failed to copy attachment " + source.string() +
                                             " into book bundle: it is a file of the live database, which is never read");
                throw ApiError::internal("failed to copy attachment " + source.string() + " into book bundle: " +
                                         std::strerror(e.error()));
            }
        }
        if (!copied) {
            const auto path = attachment_file_path_from_uri(uri);
            spdlog::warn("export of book {}: the file of attachment {} is missing and stays out of the bundle: {}",
                         book_id, id, path ? path->string() : uri);
            continue;
        }
        ++count;
    }
    return json{{"attachment_file_count", count}};
}

json import_book_bundle_evidence(Tx& tx, const json& attachment_rows, const IdMap& id_map, const std::string& book_id,
                                 int source_fd, const fs::path& source_dir, const fs::path& evidence_root,
                                 const ServiceStores& stores) {
    const fs::path folder = book_evidence_folder(evidence_root, book_id);
    // The files wait under a hidden name until the book commits: a crash before it leaves
    // only that name, which the start-up sweep removes.
    const fs::path staged = import_evidence_staging_folder(evidence_root, book_id);
    {
        if (!create_private_folders(evidence_root) || ::mkdir(staged.c_str(), kPrivateFolderMode) != 0 ||
            ::chmod(staged.c_str(), kPrivateFolderMode) != 0)
            throw ApiError::internal("failed to create target evidence directory " + folder.string() + ": " +
                                     std::strerror(errno));
    }
    tx.on_rollback([staged] { remove_tree_quietly(staged); });
    tx.after_commit([staged, folder] { place_import_evidence(staged, folder); });

    FileDescriptor target_fd(::open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!target_fd.valid())
        throw ApiError::internal("failed to create target evidence directory " + folder.string() + ": " +
                                 std::strerror(errno));
    int64_t count = 0;
    if (attachment_rows.is_array() && source_fd >= 0) {
        for (const json& row : attachment_rows) {
            if (!row.is_object() || !row.contains("id") || !row["id"].is_string()) continue;
            const std::string old_id = row["id"].get<std::string>();
            auto mapped = id_map.find(old_id);
            if (mapped == id_map.end() || !id_fits_file_name(old_id)) continue;
            std::string location;
            if (row.contains("uri") && row["uri"].is_string()) location = row["uri"].get<std::string>();
            else if (row.contains("source_uri") && row["source_uri"].is_string())
                location = row["source_uri"].get<std::string>();
            const std::string source_name = bundle_attachment_export_name(old_id, location);
            const std::string target_name = bundle_attachment_export_name(mapped->second, location);
            ::unlinkat(target_fd.get(), target_name.c_str(), 0);
            try {
                if (!copy_file_at(source_fd, source_name, target_fd.get(), target_name, source_dir / source_name,
                                  folder / target_name, LinkRule::skip, stores))
                    continue;
            } catch (const FolderWalkError& e) {
                if (e.kind() == FolderWalkError::Kind::live)
                    throw invalid_bundle("the live database cannot be imported as a book bundle");
                throw ApiError::internal("failed to import attachment " + (source_dir / source_name).string() +
                                         " into " + (folder / target_name).string() + ": " + std::strerror(e.error()));
            }
            try {
                db::Statement update(tx.conn(), "UPDATE attachments SET uri = ?1 WHERE id = ?2");
                update.bind_all(managed_file_uri(folder / target_name), mapped->second);
                update.run();
            } catch (const db::DbError& cause) {
                throw ApiError::internal(std::string("database error: ") + cause.what());
            }
            ++count;
        }
    }
    // The import's answer says the files are kept: their bytes are on the disk before the
    // commit, and their folder's new name after it (place_import_evidence).
    try {
        sync_tree(target_fd.get(), staged);
    } catch (const FolderWalkError& e) {
        throw ApiError::internal("failed to import attachments into " + folder.string() + ": " + e.describe());
    }
    hold_point("import-evidence-staged");
    return json{{"evidence_path", count > 0 ? json(visible_path(folder)) : json(nullptr)},
                {"imported_attachment_files", count}};
}

fs::path import_evidence_staging_folder(const fs::path& evidence_root, const std::string& book_id) {
    return evidence_root / (std::string(kImportEvidencePrefix) + book_evidence_folder(evidence_root, book_id).filename().string());
}

void place_import_evidence(const fs::path& staged, const fs::path& folder) {
    if (::rename(staged.c_str(), folder.c_str()) != 0) {
        spdlog::error("imported evidence could not be moved into place from {}: {}", staged.string(),
                      std::strerror(errno));
        return;
    }
    FileDescriptor parent(::open(folder.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) ::fsync(parent.get());
}

}  // namespace corvane
