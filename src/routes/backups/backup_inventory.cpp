/*
 * Lists the backups in the manual, default and migration folders, describes each as JSON, and
 * turns an id from that listing back into its path. resolve_backup_source settles the shape of a
 * path and compares its files with those of the live stores; then the database is opened read-only
 * and queried for the summary. Two paths travel together: the one read, possibly through a held
 * folder's descriptor, and the one shown. Ids are made from the path read, in the listing and in
 * the lookup alike. The listing turns an unusable backup into an item with a validation error,
 * while direct callers get the exception.
 */
#include "routes/backups/backup_inventory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sqlite3.h>
#include <system_error>

#include "error/api_error.h"
#include "files/path_resolver.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_settings.h"
#include "routes/backups/backup_snapshot.h"
#include "routes/backups/cloud_sync_state.h"
#include "state/file_descriptor.h"
#include "state/runtime_dirs.h"
#include "state/startup_error.h"
#include "state/timestamps.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

ApiError invalid_backup(const std::string& message) {
    return ApiError::validation("backup_path", "INVALID_BACKUP", message);
}

// A manifest is a few hundred bytes; the bound only keeps a stray huge file out of memory.
constexpr std::size_t kListedManifestLimit = 64u << 20;

// The JSON of `name` in the open folder; none when it cannot be read or parsed, or is one of
// the stores' database files.
std::optional<json> read_json_file(int folder_fd, const char* name, const ServiceStores& stores) {
    const std::optional<std::string> text = read_named_file(folder_fd, name, 0, stores, kListedManifestLimit);
    if (!text) return std::nullopt;
    // With exceptions switched off, bad JSON comes back as a discarded value, which must be tested
    // before use.
    json parsed = json::parse(*text, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
}

}  // namespace

ApiError live_content_refused() {
    return invalid_backup("backup content holds a file of the live database, which is never read as a backup");
}

// Percent-encodes each byte outside the plain set, so that "?", "#" and "%" in a file name are not
// taken for URI syntax: "/a b?.db" becomes "file:/a%20b%3F.db". The loop variable is unsigned
// because a negative char would be invalid for isalnum and would index outside `hex`.
std::string database_file_uri(const fs::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path.native()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri.push_back(static_cast<char>(c));
        } else {
            uri.push_back('%');
            uri.push_back(hex[c >> 4]);
            uri.push_back(hex[c & 15]);
        }
    }
    return uri;
}

// With immutable=1 SQLite takes no locks and looks for no changes, so reading leaves no side files
// next to the backup. In return the file must not change while it is open.
std::string backup_database_uri(const fs::path& path) { return database_file_uri(path) + "?immutable=1"; }

namespace {

struct ReadOnlyDatabase {
    sqlite3* db = nullptr;
    // Runs after a failed open too, as SQLite usually hands out a handle even then; closing a null
    // one does nothing.
    ~ReadOnlyDatabase() { sqlite3_close_v2(db); }
};

void open_backup_database(ReadOnlyDatabase& handle, const fs::path& file) {
    // A NUL would be encoded as %00, where SQLite ends the path, and a different file than the one
    // named would be opened.
    if (file.native().find('\0') != std::string::npos)
        throw invalid_backup("backup file is not a readable SQLite database: path contains a NUL byte");
    // SQLite reads the file lazily: one that is no database at all can pass this open and fail at
    // the first query instead, with that query's message.
    const int rc = sqlite3_open_v2(backup_database_uri(file).c_str(), &handle.db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                                   nullptr);
    // The descriptor shortage is looked at before the general error, so that a passing lack of
    // descriptors is not reported as a bad backup.
    if (rc != SQLITE_OK && handle.db)
        ensure_not_descriptor_shortage(sqlite3_system_errno(handle.db), "open the backup's database");
    if (rc != SQLITE_OK)
        throw invalid_backup(std::string("backup file is not a readable SQLite database: ") +
                             (handle.db ? sqlite3_errmsg(handle.db) : sqlite3_errstr(rc)));
    // A backup may come from anywhere: its schema's functions and views run untrusted.
    sqlite3_db_config(handle.db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    // Defensive mode refuses SQL features that can deliberately corrupt a database file.
    sqlite3_db_config(handle.db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
}

// One single-row query; its failure is the INVALID_BACKUP `failure` with SQLite's text.
json single_value(sqlite3* db, const char* sql, const std::string& failure, bool as_text) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
    // The guard takes the statement before the first check that can throw, so each way out
    // finalizes it; a null statement from a failed prepare is harmless.
    std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
    if (rc != SQLITE_OK) ensure_not_descriptor_shortage(sqlite3_system_errno(db), "read the backup's database");
    if (rc != SQLITE_OK) throw invalid_backup(failure + sqlite3_errmsg(db));
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW) ensure_not_descriptor_shortage(sqlite3_system_errno(db), "read the backup's database");
    if (rc != SQLITE_ROW) throw invalid_backup(failure + sqlite3_errmsg(db));
    if (!as_text) return sqlite3_column_int64(stmt, 0);
    // An aggregate over an empty table still gives one row: MAX(performed_at) without audit rows
    // is NULL and becomes JSON null. Without this test a string would be built from a null
    // pointer.
    if (sqlite3_column_type(stmt, 0) == SQLITE_NULL) return nullptr;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
}

// The held folder itself as a path through its descriptor, without the trailing "/".
fs::path through_descriptor_path(const HeldFolder& folder) {
    std::string path = folder.path_through("");
    path.pop_back();
    return path;
}

// A path that cannot be resolved, for example because it does not exist, is compared as it was
// given.
fs::path canonical_or_same(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    return error ? path : canonical;
}

// Each path being the same as or nested in the other leaves only equality, so trailing parts on
// either side break the match.
bool same_components(const fs::path& a, const fs::path& b) {
    return path_is_same_or_nested(a, b) && path_is_same_or_nested(b, a);
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Finds the first 24-character timestamp anywhere in the name and restores the colons that the
// file name writes as dashes: "T14-07-09.123Z" ends up as "T14:07:09.123Z". Only the shape is
// tested, digit by digit, not whether the month or hour exists.
std::optional<std::string> stamp_in_name(const std::string& name) {
    auto digits = [&](size_t at, size_t count) {
        for (size_t i = 0; i < count; ++i)
            if (name[at + i] < '0' || name[at + i] > '9') return false;
        return true;
    };
    // Adding to `at` rather than subtracting from the size keeps names shorter than 24 characters
    // from wrapping the unsigned bound; they skip the loop.
    for (size_t at = 0; at + 24 <= name.size(); ++at) {
        const bool match = digits(at, 4) && name[at + 4] == '-' && digits(at + 5, 2) && name[at + 7] == '-' &&
                           digits(at + 8, 2) && name[at + 10] == 'T' && digits(at + 11, 2) && name[at + 13] == '-' &&
                           digits(at + 14, 2) && name[at + 16] == '-' && digits(at + 17, 2) && name[at + 19] == '.' &&
                           digits(at + 20, 3) && name[at + 23] == 'Z';
        if (match) {
            std::string stamp = name.substr(at, 24);
            stamp[13] = ':';
            stamp[16] = ':';
            return stamp;
        }
    }
    return std::nullopt;
}

// Carries the same members as manifest_of, plus validation_error, so a reader of the list finds
// one layout for good and bad entries. The figures that would need the database are zero or null,
// and restorable is false.
json fallback_item(const fs::path& path, const fs::path& shown, const fs::path& db_path, const std::string& message) {
    uint64_t bytes = 0;
    // Measuring may fail for the same reason the backup is unusable; the size then stays 0 and the
    // item is still listed.
    try {
        bytes = directory_content_stats(path).bytes;
    } catch (const ApiError&) {
    }
    const auto created = backup_bundle_created_at(path, ServiceStores::of_database(db_path));
    return {
        {"attachment_file_bytes", 0},
        {"attachment_file_count", 0},
        {"audit_event_count", 0},
        {"backup_id", backup_inventory_id(path)},
        {"backup_name", backup_name(shown)},
        {"backup_path", visible_path(shown)},
        {"book_count", 0},
        {"bytes", bytes},
        {"created_at", created ? json(*created) : json(nullptr)},
        {"database_path", visible_path(shown)},
        {"db_path", visible_path(db_path)},
        {"evidence_directory", nullptr},
        {"format", "unknown"},
        {"includes_evidence", false},
        {"journal_entry_count", 0},
        {"latest_audit_at", nullptr},
        {"restorable", false},
        {"same_as_live_db", false},
        {"validation_error", message},
    };
}

json build_backup_inventory_item(const InventoryCandidate& candidate, const fs::path& db_path,
                                 const std::map<std::string, std::string>& last_synced) {
    // Made from the path read, as in backup_inventory_map; using the shown path here could give an
    // id that the lookup does not find.
    const std::string id = backup_inventory_id(candidate.read);
    json item;
    try {
        item = backup_manifest(candidate.read, db_path, std::nullopt, candidate.path);
    } catch (const ApiError& e) {
        // One bad backup must not cost the whole list: the error's message moves into the item.
        // Exceptions other than ApiError still pass through.
        item = fallback_item(candidate.read, candidate.path, db_path, e.message());
    }
    item["kind"] = backup_kind_for_path(candidate.read, db_path);
    item["storage_scope"] = candidate.storage_scope;
    auto synced = last_synced.find(id);
    item["last_synced_at"] = synced == last_synced.end() ? json(nullptr) : json(synced->second);
    // Sets the member to null for a good backup, while the text that fallback_item stored is kept.
    if (!item.contains("validation_error")) item["validation_error"] = nullptr;
    return item;
}

// Timestamps of one format order by time when compared as text. An item without a creation time is
// ordered by its name, and one with neither by the empty text.
std::string sort_key(const json& item) {
    if (auto it = item.find("created_at"); it != item.end() && it->is_string()) return it->get<std::string>();
    if (auto it = item.find("backup_name"); it != item.end() && it->is_string()) return it->get<std::string>();
    return "";
}

}  // namespace

ApiError live_database_backup_refused() { return invalid_backup("the live database cannot be restored onto itself"); }

BackupSource resolve_backup_source(const fs::path& path, const fs::path& db_path) {
    const ServiceStores stores = ServiceStores::of_database(db_path);
    struct stat live {};
    // If the live database cannot be looked at, no file can be recognised as it, and a store's
    // file is then refused as kind 2 rather than marked.
    const bool live_known = ::stat(db_path.c_str(), &live) == 0;
    // The live database itself is marked; any other of its files is refused. Looked at by
    // fstatat on the folder, links followed as the path's own rules have it: nothing is opened.
    auto live_kind = [&](int folder_fd, const char* name) -> int {
        // Answers 0 for a file that is missing or belongs to no store, 1 for the live database and
        // 2 for another database file of the stores. Identity is compared, not the name, so a link
        // to the live database under another name is still recognised.
        struct stat status {};
        if (::fstatat(folder_fd, name, &status, 0) != 0 || !stores.is_database_file(status)) return 0;
        return live_known && FileIdentity::of(status) == FileIdentity::of(live) ? 1 : 2;
    };
    std::error_code error;
    if (fs::is_regular_file(path, error)) {
        BackupSource source{path, path, std::nullopt, "legacy-db-file"};
        // AT_FDCWD makes fstatat take a relative path from the working directory, as the check
        // above does; an absolute path ignores it.
        const int kind = live_kind(AT_FDCWD, path.c_str());
        if (kind == 2) throw live_database_backup_refused();
        // The live database is only marked here. backup_manifest refuses it unless a held database
        // is given, while live_database_manifest accepts it.
        source.live_database = kind == 1;
        return source;
    }
    if (fs::is_directory(path, error)) {
        const fs::path database = path / "database.db";
        if (!fs::is_regular_file(database, error)) throw invalid_backup("backup bundle is missing database.db");
        // O_PATH gives a handle on the folder for lookups without opening its contents, and the
        // two names below are then looked up in that one folder even if its path changes.
        const FileDescriptor folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder.valid()) ensure_not_descriptor_shortage(errno, "open the backup");
        if (!folder.valid()) throw invalid_backup("backup bundle is missing database.db");
        BackupSource source{path, database, std::nullopt, "bundle-directory"};
        const int kind = live_kind(folder.get(), "database.db");
        if (kind == 2) throw live_database_backup_refused();
        source.live_database = kind == 1;
        // Even the live database itself is refused under this name, since the manifest is content
        // that would be read.
        if (live_kind(folder.get(), "manifest.json") != 0) throw live_content_refused();
        // Evidence is optional: without the folder the source stays valid and includes_evidence is
        // false.
        if (fs::is_directory(path / "evidence", error)) source.evidence_folder = path / "evidence";
        return source;
    }
    throw ApiError::validation("backup_path", "VALIDATION_FAILED",
                               "backup_path must reference a file or a directory bundle");
}

// Tries three sources in order of trustworthiness for a copied backup: the manifest's created_at,
// a timestamp in the name, then the modification time, which copying may change. A missing or
// unreadable manifest, or one without a text there, simply leads on to the next.
std::optional<std::string> backup_bundle_created_at(const fs::path& path, const ServiceStores& stores) {
    std::error_code error;
    if (fs::is_directory(path, error)) {
        const FileDescriptor folder(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (auto manifest = folder.valid() ? read_json_file(folder.get(), "manifest.json", stores) : std::nullopt) {
            if (manifest->is_object()) {
                auto it = manifest->find("created_at");
                if (it != manifest->end() && it->is_string()) return it->get<std::string>();
            }
        }
    }
    if (auto stamp = stamp_in_name(backup_name(path))) return stamp;
    const auto modified = fs::last_write_time(path, error);
    if (error) return std::nullopt;
    const auto system = std::chrono::file_clock::to_sys(modified);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(system.time_since_epoch()).count();
    // Times before 1970 give no answer: the remainder would be negative and turn into a huge value
    // in the unsigned cast below.
    if (millis < 0) return std::nullopt;
    // Splits into whole seconds and the rest: 1500 ms become 1 s and 500 ms.
    return unix_millis_to_rfc3339(millis / 1000, static_cast<uint32_t>(millis % 1000));
}

namespace {

// The summary of a resolved source whose database is open at `db`.
json manifest_of(const BackupSource& source, const fs::path& db_path, sqlite3* db, const fs::path& shown) {
    // Separates what is read from what is reported: sizes, id and creation time come from
    // source.root, names and paths from `shown`. For a bare file the database path is the shown
    // path itself; for a bundle the file name is added to it.
    const bool bare_file = source.format == "legacy-db-file";
    const auto created = backup_bundle_created_at(source.root, ServiceStores::of_database(db_path));
    uint64_t bytes = 0;
    std::error_code error;
    if (fs::is_directory(source.root, error)) {
        bytes = directory_content_stats(source.root).bytes;
    } else {
        // Unlike the listing's fallback, a size that cannot be read here is an internal error, not
        // a zero.
        bytes = fs::file_size(source.root, error);
        if (error)
            throw ApiError::internal("failed to read backup metadata " + source.root.string() + ": " +
                                     system_error_text(error));
    }
    // Both sides are resolved first, so that a symbolic link to the live database counts as the
    // same file; this decides restorable in the answer.
    const bool same_as_live =
        same_components(canonical_or_same(source.database_file), canonical_or_same(db_path));
    // Stays at zero files and bytes when the backup holds no evidence folder.
    ContentStats evidence;
    if (source.evidence_folder) evidence = directory_content_stats(*source.evidence_folder);

    // The queries double as a check of the schema: a backup without one of these tables, or a file
    // that is no database, ends here as INVALID_BACKUP.
    const json books = single_value(db, "SELECT COUNT(*) FROM books", "books table missing: ", false);
    const json entries =
        single_value(db, "SELECT COUNT(*) FROM journal_entries", "journal_entries table missing: ", false);
    const json audits = single_value(db, "SELECT COUNT(*) FROM audit_log", "audit_log table missing: ", false);
    const json latest = single_value(db, "SELECT MAX(performed_at) FROM audit_log", "audit_log table missing: ", true);

    return {
        {"attachment_file_bytes", evidence.bytes},
        {"attachment_file_count", evidence.files},
        {"audit_event_count", audits},
        {"backup_id", backup_inventory_id(source.root)},
        {"backup_name", backup_name(shown)},
        {"backup_path", visible_path(shown)},
        {"book_count", books},
        {"bytes", bytes},
        {"created_at", created ? json(*created) : json(nullptr)},
        {"database_path", visible_path(bare_file ? shown : shown / source.database_file.filename())},
        {"db_path", visible_path(db_path)},
        {"evidence_directory",
         source.evidence_folder ? json(visible_path(shown / source.evidence_folder->filename())) : json(nullptr)},
        {"format", source.format},
        {"includes_evidence", source.evidence_folder.has_value()},
        {"journal_entry_count", entries},
        {"latest_audit_at", latest},
        {"restorable", !same_as_live},
        {"same_as_live_db", same_as_live},
    };
}

}  // namespace

// `held_database` replaces only the file that is opened; the shape, sizes and evidence still come
// from `backup_path`. `shown_as` changes nothing but the reported names and paths.
json backup_manifest(const fs::path& backup_path, const fs::path& db_path, const std::optional<fs::path>& held_database,
                     const std::optional<fs::path>& shown_as) {
    const BackupSource source = resolve_backup_source(backup_path, db_path);
    // Must come before the open: closing any descriptor of a file drops the process's POSIX locks
    // on it, among them those SQLite holds for the live connection.
    if (source.live_database && !held_database) throw live_database_backup_refused();
    ReadOnlyDatabase handle;
    open_backup_database(handle, held_database.value_or(source.database_file));
    return manifest_of(source, db_path, handle.db, shown_as.value_or(backup_path));
}

// Queries through the connection already open, so the live file is not opened a second time, and
// the live mark on the source is not a refusal here.
json live_database_manifest(const fs::path& backup_path, const fs::path& db_path, db::Connection& live) {
    return manifest_of(resolve_backup_source(backup_path, db_path), db_path, live.raw(), backup_path);
}

std::vector<InventoryCandidate> backup_inventory_candidates(const fs::path& db_path, const fs::path& effective_backup_dir,
                                                            const fs::path& default_backup_dir) {
    // When both name the same folder, the default row below is skipped as already seen; the first
    // row must then list in full, or the default folder's other entries would be lost.
    const bool effective_in_full = paths_match(effective_backup_dir, default_backup_dir);
    const fs::path migration = migration_backup_directory(db_path);
    struct Scanned {
        fs::path folder;
        const char* scope;
        bool in_full;
    };
    // The order matters: a folder named twice is scanned once, under the scope of its first row. A
    // manual folder equal to the default one is reported as "manual_backup_directory".
    const Scanned scanned[] = {
        {effective_backup_dir, "manual_backup_directory", effective_in_full},
        {default_backup_dir, "default_backup_directory", true},
        {migration, "migration_backup_directory", true},
    };
    std::vector<InventoryCandidate> candidates;
    std::vector<fs::path> seen;
    for (const Scanned& row : scanned) {
        const fs::path normalized = normalize_existing_or_user_path(row.folder);
        if (std::find(seen.begin(), seen.end(), normalized) != seen.end()) continue;
        seen.push_back(normalized);
        // The runtime backups/ is read through the folder held: what stands at its path now
        // (another installation's folder linked in) is not the service's.
        HeldFolder through;
        fs::path read_folder = row.folder;
        if (is_started_runtime_folder(row.folder, RuntimeFolder::backups)) {
            std::optional<HeldFolder> held = held_folder_to_read_at(row.folder);
            // Without a held folder this one is left out; reading the path instead would bring
            // back whatever now stands there.
            if (!held) continue;
            // A copy goes into each candidate, because `read` leads through this folder's
            // descriptor and is of use only while that stays open.
            through = std::move(*held);
            read_folder = through_descriptor_path(through);
        }
        std::error_code error;
        // A folder that does not exist yet means no backups, not a failure.
        if (!fs::exists(read_folder, error) || error) continue;
        fs::directory_iterator it(read_folder, error);
        if (error)
            throw ApiError::internal("failed to read backup directory " + row.folder.string() + ": " +
                                     system_error_text(error));
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                throw ApiError::internal("failed to inspect backup directory entry in " + row.folder.string() + ": " +
                                         system_error_text(error));
            const std::string name = path_display_text(it->path().filename());
            // Hidden names are left out, which covers work in progress that the service writes
            // under names starting with a dot.
            if (starts_with(name, ".")) continue;
            // `entry` is the path to show, `read` the path to use; they differ only for a folder
            // read through its descriptor.
            const fs::path entry = row.folder / it->path().filename();
            const fs::path read = read_folder / it->path().filename();
            std::error_code type_error;
            if (fs::is_directory(read, type_error)) {
                const std::string shown = backup_name(entry);
                // A manual folder may hold the user's other folders, so there a folder needs a
                // known prefix, a database.db or a manifest.json. "photos" without either file is
                // passed over, while "corvane-backup-x" without a database is listed and later
                // shown with its validation error.
                const bool listed = row.in_full || starts_with(shown, "corvane-backup-") ||
                                    starts_with(shown, "corvane-restore-guard-") ||
                                    fs::exists(read / "database.db", type_error) ||
                                    fs::exists(read / "manifest.json", type_error);
                if (listed) candidates.push_back({entry, row.scope, read, through});
            } else if (row.in_full && fs::is_regular_file(read, type_error) && !paths_match(read, db_path)) {
                // Loose files count only in the folders listed in full, and the live database is
                // left out should it lie in one of them.
                candidates.push_back({entry, row.scope, read, through});
            }
        }
        // A failed increment turns the iterator into the end iterator and so ends the loop;
        // without this check a listing cut short would pass for a complete one.
        if (error)
            throw ApiError::internal("failed to inspect backup directory entry in " + row.folder.string() + ": " +
                                     system_error_text(error));
    }
    return candidates;
}

// The place is asked before the name, so a copy in the migration folder keeps that kind whatever
// it is called. Names are tested next, and only a path with no known prefix is looked at on disk.
std::string backup_kind_for_path(const fs::path& path, const fs::path& db_path) {
    try {
        const fs::path migration = companion_root_for(db_path) / "migration-backups";
        // If the companion root cannot be determined, the name decides alone.
        if (same_components(path.parent_path(), migration)) return "migration_backup";
    } catch (const StartupError&) {
    }
    const std::string name = backup_name(path);
    if (starts_with(name, "corvane-restore-guard-")) return "restore_guard";
    if (starts_with(name, "corvane-auto-backup-")) return "automatic_backup";
    if (starts_with(name, "corvane-backup-")) return "manual_backup";
    std::error_code error;
    if (fs::is_regular_file(path, error)) return "legacy_backup_file";
    return "backup_snapshot";
}

// Smaller ranks are listed first. Unknown kinds, "backup_snapshot" among them, and values that are
// not text share the last rank.
int backup_inventory_sort_rank(const json& kind) {
    if (!kind.is_string()) return 5;
    const std::string text = kind.get<std::string>();
    if (text == "manual_backup") return 0;
    if (text == "automatic_backup") return 1;
    if (text == "restore_guard") return 2;
    if (text == "migration_backup") return 3;
    if (text == "legacy_backup_file") return 4;
    return 5;
}

// The id is looked up in a fresh listing rather than turned into a path, so it can only lead to an
// entry the inventory shows now. `requested` must name the same manual folder as when the id was
// given out, or that folder's entries are not found.
InventoryCandidate resolve_backup_path_from_id(const std::string& id, const fs::path& db_path,
                                              const std::optional<std::string>& requested) {
    const auto ids = backup_inventory_map(db_path, requested);
    auto found = ids.find(id);
    if (found == ids.end()) throw ApiError::not_found("BACKUP_NOT_FOUND", "backup id was not found");
    return found->second;
}

std::map<std::string, InventoryCandidate> backup_inventory_map(const fs::path& db_path,
                                                               const std::optional<std::string>& requested) {
    const fs::path default_dir = backup_directory(db_path);
    const fs::path effective = resolve_manual_backup_directory(db_path, requested);
    std::map<std::string, InventoryCandidate> ids;
    // The id is computed before the candidate is moved from, as std::move is only a cast until the
    // assignment runs. Should two candidates share an id, the later one replaces the earlier.
    for (auto& candidate : backup_inventory_candidates(db_path, effective, default_dir))
        ids[backup_inventory_id(candidate.read)] = std::move(candidate);
    return ids;
}

json backup_center_payload(const fs::path& db_path, const std::optional<std::string>& requested) {
    const CloudSyncStateFile cloud = load_cloud_sync_state_file(db_path);
    const BackupSettingsStateFile settings = load_backup_settings_state_file(db_path);
    std::map<std::string, std::string> last_synced;
    // emplace keeps the first record met for an id, so the order of the history decides which
    // completion time is shown. Failed and unfinished syncs are passed over.
    for (const auto& record : cloud.history)
        if (record.status == "success" && record.completed_at)
            last_synced.emplace(record.backup_id, *record.completed_at);

    const fs::path default_dir = backup_directory(db_path);
    const fs::path effective = resolve_manual_backup_directory(db_path, requested);
    const int64_t now = unix_seconds_now();

    json items = json::array();
    for (const auto& candidate : backup_inventory_candidates(db_path, effective, default_dir))
        items.push_back(build_backup_inventory_item(candidate, db_path, last_synced));
    // Orders by rank, then by descending key, which puts the newest first: a manual backup stands
    // before a newer automatic one, and of two manual ones the later leads. Equal entries keep the
    // order of the scan.
    std::stable_sort(items.begin(), items.end(), [](const json& a, const json& b) {
        const int rank_a = backup_inventory_sort_rank(a.value("kind", json(nullptr)));
        const int rank_b = backup_inventory_sort_rank(b.value("kind", json(nullptr)));
        if (rank_a != rank_b) return rank_a < rank_b;
        return sort_key(a) > sort_key(b);
    });

    return {
        {"backup_directory", visible_path(effective)},
        {"backup_settings", backup_settings_payload(settings, effective, now)},
        {"captured_at", backup_clock_now()},
        {"cloud_sync", cloud_sync_status_payload(cloud)},
        {"default_backup_directory", visible_path(default_dir)},
        {"local_backups", std::move(items)},
        {"migration_backup_directory", visible_path(migration_backup_directory(db_path))},
    };
}

// Reduces the kinds to the two that matter to callers: whatever is not in the migration folder
// counts as a snapshot, loose legacy files included.
BackupEntryKind backup_entry_kind(const fs::path& path, const fs::path& db_path) {
    return backup_kind_for_path(path, db_path) == "migration_backup" ? BackupEntryKind::migration_copy
                                                                       : BackupEntryKind::snapshot;
}

}  // namespace corvane
