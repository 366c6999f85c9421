// The view export: the JSON payload of a desktop page saved as a file.
#include <system_error>

#include "error/api_error.h"
#include "files/path_resolver.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_settings.h"
#include "routes/backups/backup_snapshot.h"
#include "routes/book_bundles/bundle_files.h"
#include "routes/handlers.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/timestamps.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// file_name is trimmed on its own, so it can differ from the last component of path: "/a/ b.json"
// keeps its inner space in path and reports "b.json".
struct ViewExportTarget {
    fs::path directory;
    fs::path path;
    std::string file_name;
    // The member that named the folder, where a refusal of the path points.
    std::string field;
};

// The overload with an error code does not throw, so an unusable temporary folder setting falls
// back to /tmp instead of failing the request.
fs::path temporary_folder() {
    std::error_code error;
    fs::path folder = fs::temp_directory_path(error);
    return error ? fs::path("/tmp") : folder;
}

// A path that is not blank wins, and directory and file_stem are then ignored. A member that is
// missing, blank or not a string counts as not given, so a body that is no object still gets a
// generated file in the temporary folder.
ViewExportTarget resolve_view_export_target(const json& body) {
    auto text_of = [&](const char* key) -> std::optional<std::string> {
        // The order matters: looking up a missing key in a const json object is undefined, so
        // contains has to be asked before the value is touched.
        if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
        return body[key].get<std::string>();
    };
    if (auto path = text_of("path"); path && !trim_unicode(*path).empty()) {
        ensure_path_text(trim_unicode(*path), "path");
        const fs::path file(trim_unicode(*path));
        // The last component: a trailing "/" is ignored, and "..", "." and a root name none.
        fs::path last;
        // "/exports/view.json/" is walked as "/", "exports", "view.json" and an empty part, which
        // leaves "view.json".
        for (const fs::path& part : file) {
            if (part.empty()) continue;
            last = part;
        }
        const std::string name = last.string();
        if (name.empty() || name == "." || name == ".." || name == "/" || !valid_utf8(name) || trim_unicode(name).empty())
            throw ApiError::bad_request("INVALID_EXPORT_PATH", "path must include a target file name");
        // A trailing slash shows as an empty file name and is stripped first, so
        // "/exports/view.json/" gives "/exports" and not the file itself. A bare root, which is
        // its own parent, was refused above, so the loop ends.
        fs::path parent = file;
        while (!parent.empty() && parent.filename().empty()) parent = parent.parent_path();
        parent = parent.parent_path();
        return {parent.empty() ? temporary_folder() : parent, file, trim_unicode(name), "path"};
    }
    fs::path directory = temporary_folder();
    if (auto given = text_of("directory"); given && !trim_unicode(*given).empty()) {
        ensure_path_text(trim_unicode(*given), "directory");
        directory = trim_unicode(*given);
    }
    const auto given_stem = text_of("file_stem");
    std::string stem = safe_file_component(given_stem.value_or("corvane-export"));
    // The stem "book" is kept only if the caller gave that word, apart from case and outer spaces:
    // " Book " keeps it, while another text that was turned into "book" gets the default stem.
    if (stem == "book" && ascii_lower(trim_unicode(given_stem.value_or(""))) != "book") stem = "corvane-export";
    // The random part gives each export a name of its own, so repeated requests with the same stem
    // do not replace each other's files.
    const std::string name = stem + "-" + uuid_hex() + ".json";
    ensure_file_name_text(name, "file_stem");
    ensure_path_text((directory / name).native(), "directory");
    return {directory, directory / name, name, "directory"};
}

}  // namespace

// POST /api/admin/export-view
HttpResponse export_view_payload(Request& req) {
    // Required but neither stored nor replayed: every request writes its file again.
    const auto key = header_text(req.headers, "Idempotency-Key");
    if (!key) throw ApiError::validation("headers.Idempotency-Key", "VALIDATION_FAILED", "Idempotency-Key header is required");
    {
        // The connection is held for the scope check alone and not through the encoding and
        // writing below.
        db::PooledConnection conn = req.app().connection();
        ensure_scope(*conn, req.headers, Scope::admin);
    }
    const json& body = request_payload(req);
    // Only the payload member is saved, not the request around it; without one the file holds an
    // empty object.
    const json content = body.is_object() && body.contains("payload") ? body["payload"] : json::object();
    const ViewExportTarget target = resolve_view_export_target(body);
    // The target is opened before the payload is encoded, so a refused path costs no encoding, and
    // the refusal names the member the folder came from.
    const WriteTarget written = open_write_target(target.path, service_stores_of(req.app()), target.field,
                                                  "failed to create export directory");
    std::string text;
    try {
        // dump throws on text that is not valid UTF-8. Encoding everything into memory first means
        // such a failure comes before the replacement file is begun.
        text = content.dump(2);
    } catch (const json::exception& cause) {
        throw ApiError::internal(std::string("failed to encode export payload: ") + cause.what());
    }
    {
        ReplacementFile file(written, "failed to write export file", "failed to write export file");
        // A short count means that part of the text was not taken, and the throw then skips the
        // commit below.
        if (std::fwrite(text.data(), 1, text.size(), file.stream()) != text.size())
            throw ApiError::internal("failed to write export file " + target.path.string() + ": write failed");
        file.commit();
    }
    // Taken after the commit, so the time reported is that of a finished file.
    std::string exported_at;
    try {
        exported_at = now_rfc3339();
    } catch (const ClockError& cause) {
        throw ApiError::internal(cause.what());
    }
    return json_body_response(200, json{
                                       {"bytes", text.size()},
                                       {"directory", visible_path(target.directory)},
                                       {"export_path", visible_path(target.path)},
                                       {"exported_at", exported_at},
                                       {"file_name", target.file_name},
                                       {"ok", true},
                                   });
}

}  // namespace corvane
