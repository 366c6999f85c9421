/*
 * Carries attachment files out of the service's evidence folder into a bundle, and from a bundle
 * back in. Export looks at each attachment's file through the descriptor of the book's folder,
 * stops on anything that is not a plain file, and turns a missing one into a warning. Import fills
 * a staging folder while the transaction is open, points the rows at the final place, and leaves
 * the move to a commit hook and the removal to a rollback hook. Both directions derive the file
 * names from id and uri with the same function, so a change to the naming must still find the
 * files of bundles already written.
 */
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

// Falls back to the bare id when the uri yields no file path or the path no usable extension. With
// id "a1", a file uri ending in "scan.PDF" gives "a1.pdf", and one ending in "scan" gives "a1".
std::string bundle_attachment_export_name(std::string_view id, std::string_view uri) {
    const auto path = attachment_file_path_from_uri(uri);
    if (!path) return std::string(id);
    const auto extension = attachment_extension_of(path->string());
    if (!extension) return std::string(id);
    return std::string(id) + "." + *extension;
}

bool id_fits_file_name(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The length 3 is given because the literal holds a NUL: built from the pointer alone, the
    // view would end before it and a NUL in an id would pass.
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

// The export carries every evidence file the book registers, or refuses: what stands in
// the place of one in the service's evidence folder is named, never left out.
ApiError evidence_refused(const std::string& id, const std::string& what) {
    return ApiError::validation("book_id", "INVALID_EVIDENCE", "the evidence file of attachment " + id + " " + what);
}

}  // namespace

// Each attachment ends in one of three ways: copied and counted, missing and listed in the
// warnings, or an exception that ends the whole export. The steps below settle `there` first, and
// the copy runs only while it is still true.
json export_book_bundle_evidence(const std::string& book_id,
                                 const std::vector<std::pair<std::string, std::string>>& attachments,
                                 const fs::path& staging_root, const std::optional<HeldFolder>& evidence,
                                 const ServiceStores& stores) {
    const fs::path destination = staging_root / "evidence";
    const fs::path evidence_root = evidence ? evidence->path() : fs::path();
    // Only the service's own evidence travels: each row's file found in this installation's
    // folder of the book by its name, read there by descriptors from the folder held.
    const FileDescriptor folder(evidence ? open_book_evidence_folder(evidence->fd(), book_id) : -1);
    // errno is kept here, before later calls can change it, since the loop judges it once per
    // attachment. Without an evidence folder ENOENT stands in, so every attachment counts as
    // missing and none as refused.
    const int folder_error = folder.valid() ? 0 : evidence ? errno : ENOENT;
    FileDescriptor target_fd(-1);
    int64_t count = 0;
    json warnings = json::array();
    for (const auto& [id, uri] : attachments) {
        const std::optional<std::string> name = managed_evidence_name(book_id, id, uri);
        const fs::path source = evidence_root / book_id / name.value_or(id);
        struct stat status {};
        // A row without a managed name, or whose id cannot be a file name, is treated like a
        // missing file: it gets a warning and does not stop the export.
        bool there = name && id_fits_file_name(id);
        if (there && !folder.valid()) {
            // Running out of descriptors is sorted out first. Otherwise a file that does exist
            // would be reported as missing merely because its folder could not be opened at that
            // moment.
            ensure_not_descriptor_shortage(folder_error, "read the book's evidence");
            // A book folder swapped for a link or a file holds none of the service's files.
            if (folder_error == ELOOP || folder_error == ENOTDIR)
                throw evidence_refused(id, "lies in a book folder that is a symbolic link or no folder");
            there = false;
        }
        // AT_SYMLINK_NOFOLLOW makes the status describe a link itself; with the link followed, the
        // S_ISLNK test below could never be true.
        if (there && ::fstatat(folder.get(), name->c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            ensure_not_descriptor_shortage(errno, "read the book's evidence");
            // Only ENOENT means the file is missing. Another error says nothing about whether it
            // exists, so the export fails instead of leaving the file out.
            if (errno != ENOENT)
                throw ApiError::internal("failed to copy attachment " + source.string() + " into book bundle: " +
                                         std::strerror(errno));
            there = false;
        }
        if (there) {
            if (S_ISLNK(status.st_mode)) throw evidence_refused(id, "is a symbolic link, which is not allowed");
            if (!S_ISREG(status.st_mode)) throw evidence_refused(id, "is not a regular file");
            // Judged from the status alone, before the file is opened for copying.
            if (stores.is_database_file(status))
                throw evidence_refused(id, "is a file of the live database, which is never read");
        }
        // The target folder is made at the first file found, so a book without files leaves no
        // "evidence" folder in the staging root. EEXIST is accepted, and the open below, with
        // O_DIRECTORY and O_NOFOLLOW, then fails if the name is a link or not a folder.
        if (there && !target_fd.valid()) {
            if (::mkdir(destination.c_str(), kPrivateFolderMode) != 0 && errno != EEXIST)
                throw ApiError::internal("failed to create bundle evidence directory " + destination.string() + ": " +
                                         std::strerror(errno));
            target_fd = FileDescriptor(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!target_fd.valid()) ensure_not_descriptor_shortage(errno, "copy the book's evidence");
            if (!target_fd.valid())
                throw ApiError::internal("failed to create bundle evidence directory " + destination.string() + ": " +
                                         std::strerror(errno));
        }
        // A file already under this name in the target folder is unlinked before the copy writes
        // it.
        const std::string export_name = bundle_attachment_export_name(id, uri);
        bool copied = false;
        if (there) {
            ::unlinkat(target_fd.get(), export_name.c_str(), 0);
            try {
                // An empty result means nothing was copied although no error was thrown; the check
                // after the catch turns that into a refusal.
                copied = copy_file_at(folder.get(), *name, target_fd.get(), export_name, source,
                                      destination / export_name, LinkRule::refuse, stores)
                             .has_value();
            } catch (const FolderWalkError& e) {
                // Swapped since the look above: judged as it would have been then.
                if (e.kind() == FolderWalkError::Kind::link)
                    throw evidence_refused(id, "is a symbolic link, which is not allowed");
                if (e.kind() == FolderWalkError::Kind::live)
                    throw evidence_refused(id, "is a file of the live database, which is never read");
                ensure_not_descriptor_shortage(e.error(), "copy the book's evidence");
                throw ApiError::internal("failed to copy attachment " + source.string() + " into book bundle: " +
                                         std::strerror(e.error()));
            }
            if (!copied) throw evidence_refused(id, "is not a regular file");
        }
        // Reached with `copied` false only when `there` was false, because a failed copy of a file
        // that was found has thrown above.
        if (!copied) {
            const auto path = attachment_file_path_from_uri(uri);
            spdlog::warn("export of book {}: the file of attachment {} is missing and stays out of the bundle: {}",
                         book_id, id, path ? path->string() : uri);
            warnings.push_back("the evidence file of attachment " + id + " is missing and is not in the bundle");
            continue;
        }
        ++count;
    }
    return json{{"attachment_file_count", count}, {"warnings", std::move(warnings)}};
}

// The order matters: the staging folder comes first, then the two hooks that move or remove it,
// then copies and row updates, and the sync last, so that the bytes are on disk before the caller
// can commit.
json import_book_bundle_evidence(Tx& tx, const json& attachment_rows, const IdMap& id_map, const std::string& book_id,
                                 int source_fd, const fs::path& source_dir, const HeldFolder& evidence,
                                 const ServiceStores& stores) {
    const fs::path folder = book_evidence_folder(evidence.path(), book_id);
    // The files wait under a hidden name until the book commits: a crash before it leaves
    // only that name, which the start-up sweep removes. Made, filled, moved and removed below
    // the evidence folder's descriptor.
    const std::string staged = import_evidence_staging_name(book_id);
    FileDescriptor target_fd(-1);
    // mkdirat fails on an existing name, so files are not mixed into a leftover folder. The fchmod
    // sets the exact mode, which the process umask may have narrowed, and a failure there closes
    // the descriptor to join the error path below.
    if (::mkdirat(evidence.fd(), staged.c_str(), kPrivateFolderMode) == 0) {
        target_fd = FileDescriptor(open_folder_at(evidence.fd(), staged));
        if (target_fd.valid() && ::fchmod(target_fd.get(), kPrivateFolderMode) != 0) target_fd.close();
    }
    if (!target_fd.valid()) {
        // Saved before the unlink, which may set errno itself.
        const int error = errno;
        ::unlinkat(evidence.fd(), staged.c_str(), AT_REMOVEDIR);
        throw ApiError::internal("failed to create target evidence directory " + folder.string() + ": " +
                                 std::strerror(error));
    }
    // The hooks run after this function has returned, so they capture the held folder and the
    // names by value. Errors in the removal are swallowed, as the rollback has its own cause to
    // report.
    tx.on_rollback([evidence, staged] {
        try {
            remove_tree_at(evidence.fd(), staged, evidence.path() / staged);
        } catch (...) {
        }
    });
    tx.after_commit([evidence, staged, book_id] { place_import_evidence(evidence, staged, book_id); });

    int64_t count = 0;
    // A negative source_fd skips the loop. The staging folder is then empty but is still synced,
    // and moved on commit.
    if (attachment_rows.is_array() && source_fd >= 0) {
        for (const json& row : attachment_rows) {
            if (!row.is_object() || !row.contains("id") || !row["id"].is_string()) continue;
            const std::string old_id = row["id"].get<std::string>();
            auto mapped = id_map.find(old_id);
            // The old id comes from the bundle and becomes part of a path, so it must be one that
            // was mapped to a new id and must fit a file name. Other rows are passed over without
            // an error.
            if (mapped == id_map.end() || !id_fits_file_name(old_id)) continue;
            std::string location;
            if (row.contains("uri") && row["uri"].is_string()) location = row["uri"].get<std::string>();
            else if (row.contains("source_uri") && row["source_uri"].is_string())
                location = row["source_uri"].get<std::string>();
            // The source carries the old id and the target the new one, with the same extension:
            // for "a1" mapped to "b2" and a location ending in ".PDF", "a1.pdf" is copied to
            // "b2.pdf".
            const std::string source_name = bundle_attachment_export_name(old_id, location);
            const std::string target_name = bundle_attachment_export_name(mapped->second, location);
            ::unlinkat(target_fd.get(), target_name.c_str(), 0);
            try {
                // No value means the file was not copied: the row keeps the uri it was imported
                // with and is not counted.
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
                // The uri names the final folder, not the staging one, so it holds once the commit
                // hook has moved the folder. The update belongs to the same transaction and is
                // undone with the rows on a rollback.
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
        sync_tree(target_fd.get(), evidence.path() / staged);
    } catch (const FolderWalkError& e) {
        throw ApiError::internal("failed to import attachments into " + folder.string() + ": " + e.describe());
    }
    hold_point("import-evidence-staged");
    // With no file copied the path is null, even though an empty folder is put in place.
    return json{{"evidence_path", count > 0 ? json(visible_path(folder)) : json(nullptr)},
                {"imported_attachment_files", count}};
}

// The id becomes part of a folder name, so its shape is checked here before it is used in a path.
std::string import_evidence_staging_name(const std::string& book_id) {
    if (!has_uuid_shape(book_id)) throw ApiError::internal("book id cannot name an evidence folder");
    return std::string(kImportEvidencePrefix) + book_id;
}

// Runs once the rows are committed, so a failure can no longer undo the import; it is logged and
// not thrown. Both names lie in the same folder, so the move is a rename without copying.
void place_import_evidence(const HeldFolder& evidence, const std::string& staged, const std::string& book_id) {
    if (::renameat(evidence.fd(), staged.c_str(), evidence.fd(), book_id.c_str()) != 0) {
        spdlog::error("imported evidence could not be moved into place from {}: {}",
                      (evidence.path() / staged).string(), std::strerror(errno));
        return;
    }
    ::fsync(evidence.fd());
}

}  // namespace corvane
