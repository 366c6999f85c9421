/*
 * Copies the files behind attachment rows between the managed evidence folder and a book bundle,
 * in both directions. Export and import meet in one naming rule, the attachment id plus the
 * extension of its uri: import rebuilds the name that export wrote, so both sides depend on
 * bundle_attachment_export_name staying the same. A source must be a regular file that resolves
 * inside the expected folder; one that is not is skipped and not counted, while a failed folder
 * creation or copy throws. Import works inside the caller's transaction, which also decides
 * whether the files it made stay.
 */
#include "routes/discovery/book_bundles/bundle_evidence.h"

#include <sys/stat.h>

#include <memory>
#include <system_error>

#include "error/api_error.h"
#include "routes/discovery/backups/backup_locations.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/request_frame/write_frame.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The canonical form of an existing regular file that is no link itself and lies inside
// `folder` (canonical); none otherwise.
std::optional<fs::path> regular_file_inside(const fs::path& path, const fs::path& folder) {
    // lstat does not follow a link in the last path component, so a link fails S_ISREG. A linked
    // parent folder gets past this test and is caught by the canonical comparison below.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::error_code error;
    const fs::path canonical = fs::canonical(path, error);
    if (error || !path_is_same_or_nested(canonical, folder)) return std::nullopt;
    return canonical;
}

// fs::canonical needs an existing path; one that does not resolve comes back unchanged instead of
// raising an error.
fs::path canonical_or_self(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

}  // namespace

// Id "a1" with a uri whose extension is "pdf" gives "a1.pdf"; with no usable path or extension the
// bare id is the name.
std::string bundle_attachment_export_name(std::string_view id, std::string_view uri) {
    const auto path = attachment_file_path_from_uri(uri);
    if (!path) return std::string(id);
    const auto extension = attachment_extension_of(path->string());
    if (!extension) return std::string(id);
    return std::string(id) + "." + *extension;
}

bool id_fits_file_name(std::string_view id) {
    if (id.empty() || id == "." || id == "..") return false;
    // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
    // view would end before it. "a/b" is refused, "a.b" passes.
    return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

json export_book_bundle_evidence(const std::vector<std::pair<std::string, std::string>>& attachments,
                                 const fs::path& staging_root, const fs::path& evidence_root) {
    const fs::path destination = staging_root / "evidence";
    const fs::path managed = canonical_or_self(evidence_root);
    int64_t count = 0;
    for (const auto& [id, uri] : attachments) {
        const auto path = attachment_file_path_from_uri(uri);
        if (!path) continue;
        // Only the service's own evidence travels: a uri naming any other file is skipped
        // like a missing one.
        std::error_code error;
        if (!fs::is_regular_file(*path, error)) continue;
        // The path is resolved before the check, so a link is judged by the file it leads to, and
        // one leading out of the managed folder is skipped.
        const auto source = regular_file_inside(canonical_or_self(*path), managed);
        if (!source || !id_fits_file_name(id)) continue;
        // Made only once a file qualifies, so a bundle without evidence gets no evidence folder;
        // on later rounds the call finds it there and does nothing.
        fs::create_directories(destination, error);
        if (error)
            throw ApiError::internal("failed to create bundle evidence directory " + destination.string() + ": " +
                                     system_error_text(error));
        fs::copy_file(*source, destination / bundle_attachment_export_name(id, uri),
                      fs::copy_options::overwrite_existing, error);
        if (error)
            throw ApiError::internal("failed to copy attachment " + path->string() + " into book bundle: " +
                                     system_error_text(error));
        ++count;
    }
    return json{{"attachment_file_count", count}};
}

json import_book_bundle_evidence(Tx& tx, const json& attachment_rows, const IdMap& id_map, const std::string& book_id,
                                 const fs::path& source_dir, const fs::path& evidence_root) {
    const fs::path folder = book_evidence_folder(evidence_root, book_id);
    // What this import made, removed again when the write does not commit.
    auto created = std::make_shared<std::vector<fs::path>>();
    // The handler shares ownership of the list because it can run after this function has
    // returned. It goes backwards so that files go before their folder: fs::remove deletes a
    // directory only when it is empty.
    tx.on_rollback([created] {
        for (auto it = created->rbegin(); it != created->rend(); ++it) {
            std::error_code ignored;
            fs::remove(*it, ignored);
        }
    });
    {
        std::error_code error;
        // Has to be read before create_directories, since afterwards the folder exists either way
        // and rollback could not tell a new one from an old one.
        const bool existed = fs::exists(folder, error);
        fs::create_directories(folder, error);
        if (error)
            throw ApiError::internal("failed to create target evidence directory " + folder.string() + ": " +
                                     system_error_text(error));
        if (!existed) created->push_back(folder);
    }
    const fs::path source_root = canonical_or_self(source_dir);
    int64_t count = 0;
    if (attachment_rows.is_array()) {
        for (const json& row : attachment_rows) {
            if (!row.is_object() || !row.contains("id") || !row["id"].is_string()) continue;
            const std::string old_id = row["id"].get<std::string>();
            auto mapped = id_map.find(old_id);
            if (mapped == id_map.end() || !id_fits_file_name(old_id)) continue;
            // The location only supplies the extension for the two file names; the bytes come from
            // source_dir. uri wins over source_uri.
            std::string location;
            if (row.contains("uri") && row["uri"].is_string()) location = row["uri"].get<std::string>();
            else if (row.contains("source_uri") && row["source_uri"].is_string())
                location = row["source_uri"].get<std::string>();
            const auto source = regular_file_inside(source_dir / bundle_attachment_export_name(old_id, location), source_root);
            if (!source) continue;
            // With old id "a1" mapped to "b2" and extension "pdf", "a1.pdf" is read and "b2.pdf"
            // is written.
            const fs::path destination = folder / bundle_attachment_export_name(mapped->second, location);
            std::error_code error;
            const bool existed = fs::exists(destination, error);
            fs::copy_file(*source, destination, fs::copy_options::overwrite_existing, error);
            // Recorded before the error is looked at, so a partly written copy is removed on
            // rollback too.
            if (!existed) created->push_back(destination);
            if (error)
                throw ApiError::internal("failed to import attachment " + source->string() + " into " +
                                         destination.string() + ": " + system_error_text(error));
            try {
                // The row must already exist under its new id; it is pointed at the copied file
                // within the same transaction.
                db::Statement update(tx.conn(), "UPDATE attachments SET uri = ?1 WHERE id = ?2");
                update.bind_all(managed_file_uri(destination), mapped->second);
                update.run();
            } catch (const db::DbError& cause) {
                throw ApiError::internal(std::string("database error: ") + cause.what());
            }
            ++count;
        }
    }
    return json{{"evidence_path", count > 0 ? json(visible_path(folder)) : json(nullptr)},
                {"imported_attachment_files", count}};
}

}  // namespace corvane
