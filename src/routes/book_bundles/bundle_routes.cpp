// The book bundle routes: export of a book into a ZIP archive, the import preview and the
// import.
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cstring>

#include <system_error>

#include "error/api_error.h"
#include "files/path_resolver.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_settings.h"
#include "routes/backups/backup_snapshot.h"
#include "routes/book_bundles/book_import.h"
#include "routes/book_bundles/bundle_archive.h"
#include "routes/book_bundles/bundle_document.h"
#include "routes/book_bundles/bundle_evidence.h"
#include "routes/book_bundles/bundle_files.h"
#include "routes/book_bundles/bundle_source.h"
#include "routes/handlers.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/timestamps.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Throws a validation error for a book_id that is absent, no string, or blank once trimmed; all
// three leave id empty and meet the same check. A number such as 42 is therefore refused, not
// converted.
std::string required_book_id(const json& payload) {
    std::string id;
    // Indexing a const json object with an absent key is undefined, so contains has to come before
    // the subscript.
    if (payload.is_object() && payload.contains("book_id") && payload["book_id"].is_string())
        id = trim_unicode(payload["book_id"].get<std::string>());
    if (id.empty()) throw ApiError::validation("book_id", "VALIDATION_FAILED", "book_id is required");
    return id;
}

// A string member that is not blank, trimmed; none otherwise.
std::optional<std::string> usable_text(const json& payload, const char* key) {
    // A member of the wrong type counts as absent here, not as an error, so an export with "path"
    // set to 5 goes on to look at "directory".
    if (!payload.is_object() || !payload.contains(key) || !payload[key].is_string()) return std::nullopt;
    std::string text = trim_unicode(payload[key].get<std::string>());
    if (text.empty()) return std::nullopt;
    return text;
}

// Carries the choice of resolve_bundle_export_path to export_book_bundle, where in_backup_folder
// decides which of the two ways of opening the target is taken.
struct BundleExportTarget {
    fs::path path;
    // The member that named it, where a refusal of the path points.
    std::string field;
    // Named by no member: a new file of the default backup folder.
    bool in_backup_folder = false;
};

// The default target, a new file of the backup folder, reached through the folder opened
// for this export (held, for the runtime one).
WriteTarget open_backup_folder_target(AppState& app, const fs::path& path) {
    const HeldFolder folder = open_backup_folder(app, path.parent_path(), true);
    const std::string name = path.filename().string();
    struct stat status {};
    // AT_SYMLINK_NOFOLLOW makes even a dangling link at the name count as existing. Only a plain
    // ENOENT lets the export go on, since the target has to be a new file; when the name is taken
    // errno is not set, so EEXIST stands in for it in the message.
    const bool exists = ::fstatat(folder.fd(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists || errno != ENOENT)
        throw ApiError::internal("failed to create export directory " + path.parent_path().string() + ": " +
                                 std::strerror(exists ? EEXIST : errno));
    // The held folder goes out of scope on return, so the target gets a descriptor of its own for
    // the same folder. F_DUPFD_CLOEXEC keeps the copy from being inherited by a program the
    // process executes.
    FileDescriptor copy(::fcntl(folder.fd(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) ensure_not_descriptor_shortage(errno, "open the backup folder");
    if (!copy.valid())
        throw ApiError::internal("failed to create export directory " + path.parent_path().string() + ": " +
                                 std::strerror(errno));
    return WriteTarget{std::move(copy), name, path};
}

// Takes the first usable of "path" and "directory", and the backup folder when neither is given.
// It only works out the name; nothing is created or opened until the caller opens the target.
BundleExportTarget resolve_bundle_export_path(const fs::path& db_path, const json& payload, const std::string& book_code) {
    std::string timestamp;
    try {
        timestamp = now_rfc3339();
    } catch (const ClockError& error) {
        throw ApiError::internal(error.what());
    }
    // Colons are awkward in file names on some systems, so a time of 10:20:30 becomes 10-20-30 in
    // the name. The uuid after it keeps two exports of one book within the same second apart.
    for (char& c : timestamp)
        if (c == ':') c = '-';
    const std::string name = "corvane-book-" + safe_file_component(book_code) + "-" + timestamp + "-" + uuid_hex() + ".zip";
    if (auto path = usable_text(payload, "path")) {
        ensure_path_text(*path, "path");
        std::error_code error;
        // An existing folder gets the generated name put below it; a path that does not exist, or
        // cannot be looked at, is taken as the archive's own file name. With a folder /data/out
        // the result is /data/out/corvane-book-...zip, and with no such folder it is /data/out
        // itself.
        if (fs::is_directory(*path, error)) return {fs::path(*path) / name, "path"};
        return {fs::path(*path), "path"};
    }
    if (auto directory = usable_text(payload, "directory")) {
        ensure_path_text(*directory, "directory");
        return {fs::path(*directory) / name, "directory"};
    }
    return {backup_directory(db_path) / name, "directory", true};
}

}  // namespace

// POST /api/admin/export-book
HttpResponse export_book_bundle(Request& req) {
    return idempotent_json_write(req, "POST /api/admin/export-book", Scope::admin, [&](Tx& tx) {
        tx.ensure_caller();
        const json& payload = request_payload(req);
        // The book is looked up before any folder is opened, so an unknown or missing id ends the
        // request with nothing on disk to undo.
        const json book = fetch_book_record(tx, required_book_id(payload));
        const fs::path db_path = req.app().db_path;
        // The substitute serves the file name alone; the answer below still carries the book's
        // code as the record has it.
        const std::string code = book["code"].is_string() ? book["code"].get<std::string>() : "book";
        const BundleExportTarget named = resolve_bundle_export_path(db_path, payload, code);
        // The target is opened before the bundle is written, so a folder that cannot be used fails
        // the request before the work of collecting the book.
        const WriteTarget target =
            named.in_backup_folder
                ? open_backup_folder_target(req.app(), named.path)
                : open_write_target(named.path, service_stores_of(req.app()), named.field, "failed to create export directory");
        const TemporaryDirectory staging =
            TemporaryDirectory::create(bundle_staging_directory(db_path), kBundleExportStagingPrefix);
        // The order of the next three calls matters: the document is written first and yields the
        // list of attachments, the evidence step uses that list to fill the same staging folder,
        // and only then is the whole folder zipped. The staging object has to live until the
        // archive is written.
        const WrittenBundle written = write_book_bundle(tx, book, staging.path() / "bundle.json");
        const json evidence = export_book_bundle_evidence(book["id"].get<std::string>(), written.attachments,
                                                          staging.path(),
                                                          req.app().runtime_folder_to_read(RuntimeFolder::evidence),
                                                          ServiceStores::of_database(db_path));
        write_book_bundle_zip(staging.path(), target);
        const std::string shown = visible_path(target.path);
        json answer{
            {"attachment_file_count", evidence["attachment_file_count"]},
            {"book_code", book["code"]},
            {"book_id", book["id"]},
            {"book_name", book["name"]},
            {"bundle_file_path", shown},
            {"bundle_format", "zip-archive"},
            {"bundle_version", 1},
            {"counts", written.counts},
            {"evidence_path", nullptr},
            {"export_path", shown},
            {"exported_at", written.exported_at},
            {"ok", true},
        };
        // An export never reads as whole while files the book registers are not in it.
        if (!evidence["warnings"].empty()) answer["warnings"] = evidence["warnings"];
        return Ok(std::move(answer));
    }, CommitSharing::alone);
}

// POST /api/admin/import-book:preview
HttpResponse preview_import_book(Request& req) {
    db::PooledConnection conn = req.app().connection();
    // The preview runs outside the idempotent write helper, so it checks the scope itself, and
    // does so before the payload's path is touched on disk.
    ensure_scope(*conn, req.headers, Scope::admin);
    const json& payload = request_payload(req);
    const fs::path staging = bundle_staging_directory(req.app().db_path);
    // The source has to outlive the reading of the document and the check of its rows, as it owns
    // the folder an archive was unpacked into.
    const BookBundleSource source =
        resolve_book_bundle_source(required_bundle_path(payload), ExtractionCaps::from_environment(), staging,
                                   req.app().db_path);
    const BundleDocument document = read_book_bundle(source);
    json preview = book_import_preview(*conn, source, document, payload);
    // The import's own verdict on the rows, which it reaches only while writing.
    const std::optional<std::string> problem = bundle_import_problem(*conn, document, staging);
    // A problem can only turn importable off; without one, the preview's own verdict stands.
    if (problem) preview["importable"] = false;
    preview["validation_error"] = problem ? json(*problem) : json(nullptr);
    // A bundle whose rows would not import still answers 200, with the reason in validation_error.
    // One that cannot be opened or read at all leaves by an exception further up.
    return json_body_response(200, preview);
}

// POST /api/admin/import-book
HttpResponse import_book_bundle(Request& req) {
    // Lives outside the write callback so that the commit, which comes after the callback has
    // returned, can still be timed as the last step.
    StepClock steps;
    HttpResponse response = idempotent_json_write(req, "POST /api/admin/import-book", Scope::admin, [&](Tx& tx) {
        tx.ensure_caller();
        const json& payload = request_payload(req);
        steps.lap("waiting");
        const fs::path staging = bundle_staging_directory(req.app().db_path);
        const BookBundleSource source =
            resolve_book_bundle_source(required_bundle_path(payload), ExtractionCaps::from_environment(), staging,
                                       req.app().db_path);
        steps.lap("unpacking");
        const BundleDocument document = read_book_bundle(source);
        steps.lap("reading");
        import_target_status(payload, "active");
        // Its evidence files go below the runtime evidence folder held: never into a stranger there.
        std::optional<HeldFolder> evidence_root;
        // A bundle without evidence leaves the root empty, and the runtime evidence folder is not
        // asked for. The optional is declared outside the condition so that the folder stays held
        // until the import call has finished.
        if (source.evidence_folder.valid()) evidence_root = req.app().runtime_folder(RuntimeFolder::evidence);
        return Created(import_book_from_bundle(tx, source, document, payload, evidence_root, staging, steps));
    }, CommitSharing::alone);
    // Reached only when the write has returned normally; an import that throws leaves no line of
    // step times in the log.
    steps.lap("commit");
    spdlog::info("book import steps: {}", steps.text());
    return response;
}

}  // namespace corvane
