/*
 * Finds and deletes what has outlived its retention period: idempotency keys, draft entries,
 * attachments without links, and backup files. The preview reads day limits and folders from the
 * payload, turns them into cut-offs and reports counts and paths without deleting. The delete
 * functions work out their cut-offs afresh from the payload, so a deletion covers what is old at
 * that moment and not what an earlier preview counted. Files differ: they are deleted from a
 * requested list that is checked against an eligible list given by the caller.
 */
#include "routes/admin_console/cleanup_service.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <set>
#include <system_error>

#include "error/api_error.h"
#include "files/folder_walk.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/backup_ownership.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_settings.h"
#include "routes/native_v1/attachments/attachment_records.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/app_state.h"
#include "state/schema.h"
#include "state/startup_error.h"
#include "state/timestamps.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A folder member that is a string not blank after trimming, trimmed.
std::optional<std::string> requested_folder(const json& payload, const char* key) {
    // A payload that is no object, a missing key, a value that is no string and a blank string all
    // mean "not requested", so the caller falls back to its default folder instead of reporting an
    // error.
    if (!payload.is_object()) return std::nullopt;
    auto it = payload.find(key);
    if (it == payload.end() || !it->is_string()) return std::nullopt;
    std::string text = trim_unicode(it->get<std::string>());
    if (text.empty()) return std::nullopt;
    return text;
}

// The requested folder only when it is one of `allowed` once links are resolved: a day
// limit of 0 on any other folder would empty it.
fs::path accepted_folder(const std::string& text, const char* key, const std::vector<fs::path>& allowed,
                         const std::string& refusal) {
    const fs::path requested = normalize_user_path(text, key);
    // Returns the folder as requested, not the allowed one it matched, so paths listed from it
    // start with the caller's spelling. An empty `allowed` refuses everything.
    for (const fs::path& folder : allowed)
        if (paths_match(requested, folder)) return requested;
    throw validation_failed(refusal, key);
}

// Only a JSON true counts; 1 and "true" do not. The deletions that need consent rest on this, so a
// loosely typed flag deletes nothing.
bool flag_is_true(const json& payload, const char* key) {
    if (!payload.is_object()) return false;
    auto it = payload.find(key);
    return it != payload.end() && it->is_boolean() && it->get<bool>();
}

std::string record_cutoff(int64_t days, const char* failure) {
    try {
        return rfc3339_days_ago(days);
    } catch (const ClockError& e) {
        throw ApiError::internal(std::string(failure) + e.what());
    }
}

// A moment in the two parts of st_mtim, so that files can be compared to the nanosecond.
struct FileCutoff {
    int64_t seconds;
    long nanos;
};

FileCutoff file_cutoff(int64_t days) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    int64_t span = 0;
    int64_t seconds = 0;
    // Days become seconds with checked arithmetic: 30 days is 2,592,000 seconds taken from now. A
    // negative count is treated as 0, which puts the cut-off at the present moment. An overflow is
    // reported, since a wrapped cut-off could make every file look old.
    if (__builtin_mul_overflow(std::max<int64_t>(days, 0), int64_t{86400}, &span) ||
        __builtin_sub_overflow(static_cast<int64_t>(now.tv_sec), span, &seconds))
        throw ApiError::internal("failed to calculate file retention cutoff");
    return {seconds, now.tv_nsec};
}

// A file modified exactly at the cut-off counts as old, unlike records, whose queries use a strict
// "<". With 0 days, whatever was modified up to now qualifies, but a file dated in the future does
// not.
bool modified_by(const struct stat& status, const FileCutoff& cutoff) {
    const int64_t seconds = status.st_mtim.tv_sec;
    return seconds < cutoff.seconds || (seconds == cutoff.seconds && status.st_mtim.tv_nsec <= cutoff.nanos);
}

std::string errno_text(int error) { return system_error_text(std::error_code(error, std::generic_category())); }

// The same mapping serves the listing and the deletion, so both ask the ownership test about the
// same kind of backup.
BackupEntryKind entry_kind(CleanupFolderKind kind) {
    return kind == CleanupFolderKind::migration_backups ? BackupEntryKind::migration_copy : BackupEntryKind::snapshot;
}

// `flag` is the name of the member set to true: "requires_confirmation" or "auto_cleanup".
json count_of(int64_t count, const char* flag) { return json{{"count", count}, {flag, true}}; }

json paths_of(const std::vector<std::string>& paths) {
    return json{{"count", paths.size()}, {"paths", paths}, {"requires_confirmation", true}};
}

}  // namespace

int64_t cleanup_days(const json& payload, const std::string& key, int64_t fallback) {
    if (!payload.is_object()) return fallback;
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return fallback;
    // Stays -1 for anything unusable, such as text, a fraction, a boolean or a negative number,
    // and is then refused below. Null and a missing key have already taken the fallback.
    int64_t days = -1;
    // The JSON library also reports unsigned numbers as integers, so the range is tested here
    // first. 9223372036854775808 fails this test, turns negative when read as int64_t in the next
    // branch, and is refused.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        days = static_cast<int64_t>(it->get<uint64_t>());
    else if (it->is_number_integer() && it->get<int64_t>() >= 0)
        days = it->get<int64_t>();
    if (days < 0) throw validation_failed(key + " must be a non-negative integer", key);
    return days;
}

int64_t cleanup_retention_days(const json& payload, const std::string& key, int64_t fallback) {
    const int64_t days = cleanup_days(payload, key, fallback);
    // Applied to the fallback too, so a default has to stay within the same limit.
    if (days > kMaxRetentionDays)
        throw validation_failed(key + " must be at most " + std::to_string(kMaxRetentionDays), key);
    // A limit reaching before 1970 names no time the records or files can hold: the
    // caller's mistake, not the service's.
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // The division gives the whole days since 1970: with the clock at 864,000 seconds, 10 days
    // pass and 11 are refused. A clock set before 1970 skips the test.
    if (now.tv_sec >= 0 && days > static_cast<int64_t>(now.tv_sec) / 86400)
        throw validation_failed(key + " reaches back before 1970", key);
    return days;
}

fs::path cleanup_backup_directory_from_payload(const fs::path& db_path, const json& payload) {
    const fs::path default_dir = backup_directory(db_path);
    const std::optional<std::string> text = requested_folder(payload, "backup_directory");
    // The saved settings are read only when the payload names a folder, so the default case does
    // not depend on them.
    if (!text) return default_dir;
    std::vector<fs::path> allowed{default_dir};
    // The manual folder is allowed only while it is saved in the settings; otherwise the default
    // folder is the single choice.
    if (auto manual = load_backup_settings_state_file(db_path).manual_backup_directory) allowed.emplace_back(*manual);
    return accepted_folder(*text, "backup_directory", allowed,
                           "backup_directory must be the service's backup folder or the saved manual backup folder");
}

fs::path cleanup_migration_backup_directory_from_payload(const fs::path& db_path, const json& payload) {
    std::optional<fs::path> own;
    try {
        // A failure is not reported here; `own` stays empty and the lines below decide what that
        // means.
        own = migration_backup_directory(db_path);
    } catch (const ApiError&) {
    }
    const std::optional<std::string> text = requested_folder(payload, "migration_backup_directory");
    // Without an own folder the answer is the relative "./migration-backups", resolved against the
    // working directory.
    if (!text) return own ? *own : fs::path(".") / "migration-backups";
    std::vector<fs::path> allowed;
    // If the own folder could not be determined, the list stays empty and any requested folder is
    // refused.
    if (own) allowed.push_back(*own);
    return accepted_folder(*text, "migration_backup_directory", allowed,
                           "migration_backup_directory must be the service's migration-backups folder");
}

// Lists the service's own backups of one kind in `folder` that are past the limit, as sorted
// display paths. It looks at the folder's direct entries as read_folder returns them and deletes
// nothing.
std::vector<std::string> cleanup_file_candidates(const fs::path& folder, int64_t days, CleanupFolderKind kind) {
    // The folder is opened once, and both the listing and the ownership test go through this
    // descriptor. They keep looking at the same folder even if the path is renamed or replaced
    // meanwhile.
    FileDescriptor folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder_fd.valid()) {
        // A folder that is absent, may not be opened or is no directory simply has no candidates,
        // so a service that has never made a backup still gets a preview. Other failures, such as
        // running out of descriptors, are errors.
        if (errno == ENOENT || errno == EACCES || errno == ENOTDIR) return {};
        throw ApiError::internal("failed to read cleanup directory " + visible_path(folder) + ": " + errno_text(errno));
    }
    // Taken once, so all entries are measured against the same moment.
    const FileCutoff cutoff = file_cutoff(days);

    std::vector<FolderEntry> entries;
    try {
        entries = read_folder(folder_fd.get(), folder);
    } catch (const FolderWalkError& e) {
        throw ApiError::internal("failed to inspect cleanup directory " + visible_path(folder) + ": " +
                                 errno_text(e.error()));
    }
    std::vector<std::string> paths;
    // lstat and the ownership test: a link is judged as the link, and never ours.
    for (const FolderEntry& entry : entries)
        if (modified_by(entry.status, cutoff) && is_own_backup_at(folder_fd.get(), entry.name, entry_kind(kind)))
            paths.push_back(path_display_text(folder / entry.name));
    // Directory order is arbitrary; sorting gives the same list for the same files.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Drafts older than the cut-off, except those a recurring template's run names: that
// occurrence counts as run and would never be generated again.
constexpr const char* kRemovableDrafts =
    "status = 'draft' AND created_at < ?1 AND NOT EXISTS (SELECT 1 FROM recurring_template_runs AS r "
    "WHERE r.generated_journal_entry_id = journal_entries.id OR r.generated_resource_id = journal_entries.id)";

// Counts the removable records and lists the removable files, changing nothing. All five limits
// are validated before the first query, so one bad value refuses the whole preview.
json cleanup_preview(db::Connection& conn, const fs::path& db_path, const json& payload) {
    const int64_t idempotency_days = cleanup_retention_days(payload, "idempotency_retention_days", kIdempotencyRetentionDays);
    const int64_t draft_days = cleanup_retention_days(payload, "draft_retention_days", kDraftRetentionDays);
    const int64_t attachment_days =
        cleanup_retention_days(payload, "orphan_attachment_retention_days", kOrphanAttachmentRetentionDays);
    const int64_t backup_days = cleanup_retention_days(payload, "backup_retention_days", kBackupRetentionDays);
    const int64_t migration_days =
        cleanup_retention_days(payload, "migration_backup_retention_days", kMigrationBackupRetentionDays);

    // Records get a timestamp to compare with created_at, while the file limits stay in days and
    // are turned into a cut-off when each folder is read.
    const std::string idempotency_cutoff = record_cutoff(idempotency_days, "failed to calculate idempotency cutoff: ");
    const std::string draft_cutoff = record_cutoff(draft_days, "failed to calculate draft cutoff: ");
    const std::string attachment_cutoff =
        record_cutoff(attachment_days, "failed to calculate orphan attachment cutoff: ");

    const int64_t idempotency_count =
        count_cached(conn, "SELECT COUNT(*) FROM idempotency_keys WHERE created_at < ?1", idempotency_cutoff);
    // Shares its condition with delete_cleanup_drafts, so the count and the deletion follow one
    // rule. A change to kRemovableDrafts affects both.
    const int64_t draft_count = count_cached(
        conn, std::string("SELECT COUNT(*) FROM journal_entries WHERE ") + kRemovableDrafts, draft_cutoff);
    // The left join with "d.id IS NULL" keeps attachments that no document link names. Such an
    // attachment yields exactly one joined row, so COUNT(*) counts attachments. The same condition
    // is written out again in delete_cleanup_orphan_attachments; change the two together.
    const int64_t attachment_count = count_cached(conn, R"(
        SELECT COUNT(*) FROM attachments AS a LEFT JOIN document_links AS d ON d.attachment_id = a.id
        WHERE d.id IS NULL AND a.retention_status <> 'active' AND a.created_at < ?1)",
                                                  attachment_cutoff);

    // The folder is resolved inside this call, so a refused folder ends the preview here, after
    // the record counts have run.
    const std::vector<std::string> backup_files = cleanup_file_candidates(
        cleanup_backup_directory_from_payload(db_path, payload), backup_days, CleanupFolderKind::backups);
    const std::vector<std::string> migration_files =
        cleanup_file_candidates(cleanup_migration_backup_directory_from_payload(db_path, payload), migration_days,
                                CleanupFolderKind::migration_backups);

    // The cut-offs are returned with the counts so that a reader can see which limits applied. The
    // policy part is constant and does not depend on the payload.
    return json{
        {"cutoffs",
         {{"backup_files_older_than_days", backup_days},
          {"draft_entries_before", draft_cutoff},
          {"idempotency_keys_before", idempotency_cutoff},
          {"migration_backup_files_older_than_days", migration_days},
          {"orphan_attachment_metadata_before", attachment_cutoff}}},
        {"eligible",
         {{"backup_files", paths_of(backup_files)},
          {"draft_entries", count_of(draft_count, "requires_confirmation")},
          {"idempotency_keys", count_of(idempotency_count, "auto_cleanup")},
          {"migration_backup_files", paths_of(migration_files)},
          {"orphan_attachment_metadata", count_of(attachment_count, "requires_confirmation")}}},
        {"policy",
         {{"automatic", json::array({"idempotency_keys"})},
          {"confirmation_required",
           json::array({"draft_entries", "orphan_attachment_metadata", "backup_files", "migration_backup_files"})},
          {"non_purgeable_without_archive",
           json::array({"core_ledger", "subledgers", "audit_log", "evidence_links"})}}},
    };
}

// Works on its own copy, so the caller's preview keeps the full paths unless it was moved in.
json redact_cleanup_preview_paths(json preview) {
    for (const char* category : {"backup_files", "migration_backup_files"}) {
        // The lookup comes first because operator[] on a JSON object would add a missing member to
        // the answer.
        if (!preview.contains("eligible") || !preview["eligible"].contains(category)) continue;
        json& paths = preview["eligible"][category]["paths"];
        if (!paths.is_array()) continue;
        for (json& path : paths)
            if (path.is_string()) path = visible_path(fs::path(path.get<std::string>()));
    }
    return preview;
}

// Asks for no consent flag, in line with the preview's policy, which lists idempotency keys as
// automatic.
int64_t delete_cleanup_idempotency_keys(db::Connection& conn, const json& payload) {
    const int64_t days = cleanup_retention_days(payload, "idempotency_retention_days", kIdempotencyRetentionDays);
    const std::string cutoff = record_cutoff(days, "failed to calculate idempotency cutoff: ");
    try {
        return prune_expired_idempotency_keys(conn, cutoff);
    } catch (const StartupError& e) {
        // The first cause is the more specific text; the message stands in when there are none,
        // which also keeps front() off an empty list.
        const std::string cause = e.causes().empty() ? e.message() : e.causes().front();
        throw ApiError::internal("failed to purge idempotency cache rows: " + cause);
    }
}

int64_t delete_cleanup_drafts(db::Connection& conn, const json& payload) {
    // Without consent nothing further is read, so a bad draft_retention_days goes unreported in
    // that case.
    if (!flag_is_true(payload, "delete_draft_entries")) return 0;
    const int64_t days = cleanup_retention_days(payload, "draft_retention_days", kDraftRetentionDays);
    const std::string cutoff = record_cutoff(days, "failed to calculate draft cutoff: ");
    // The ids are collected before the first delete, so the query is not still stepping through
    // rows that the loop removes.
    const std::vector<std::string> ids = read_cached_rows<std::string>(
        conn, std::string("SELECT id FROM journal_entries WHERE ") + kRemovableDrafts,
        [](db::Statement& row) { return row.column_text(0); }, cutoff);
    for (const std::string& id : ids) {
        // Links and lines name the entry, so they go first; removing the entry first would leave
        // them pointing at nothing, or fail where foreign keys are enforced.
        run_cached(conn, "DELETE FROM document_links WHERE entry_id = ?1", id);
        run_cached(conn, "DELETE FROM journal_lines WHERE entry_id = ?1", id);
        run_cached(conn, "DELETE FROM journal_entries WHERE id = ?1 AND status = 'draft'", id);
    }
    // The number of drafts selected, not of rows deleted: a draft with four lines counts as one.
    return static_cast<int64_t>(ids.size());
}

int64_t delete_cleanup_orphan_attachments(Tx& tx, AppState& app, const json& payload) {
    // Consent is tested before the evidence folder is requested, so a call without it does not
    // touch that folder.
    if (!flag_is_true(payload, "delete_orphan_attachment_metadata")) return 0;
    // Their files go after the commit, through the evidence folder held.
    const HeldFolder evidence = app.runtime_folder(RuntimeFolder::evidence);
    const int64_t days = cleanup_retention_days(payload, "orphan_attachment_retention_days", kOrphanAttachmentRetentionDays);
    const std::string cutoff = record_cutoff(days, "failed to calculate attachment cutoff: ");
    // Keeps what is needed to find the file, because the attachment row is already deleted when
    // the removal is registered.
    struct Orphan {
        std::string id, book_id, uri;
    };
    const std::vector<Orphan> orphans = read_cached_rows<Orphan>(
        tx, R"(
        SELECT a.id, a.book_id, a.uri FROM attachments AS a LEFT JOIN document_links AS d ON d.attachment_id = a.id
        WHERE d.id IS NULL AND a.retention_status <> 'active' AND a.created_at < ?1)",
        [](db::Statement& row) { return Orphan{row.column_text(0), row.column_text(1), row.column_text(2)}; },
        cutoff);
    for (const Orphan& orphan : orphans) {
        run_cached(tx, "DELETE FROM attachments WHERE id = ?1", orphan.id);
        // Registered on the tx instead of done at once: if the transaction fails, the attachment
        // row comes back and its file must still be there.
        remove_managed_file_after_commit(tx, evidence, orphan.book_id, orphan.id, orphan.uri);
    }
    return static_cast<int64_t>(orphans.size());
}

// Strict where the payload readers are lenient: a missing member, a value that is no array or a
// single element that is no string raises an internal error, and no partial list is returned. An
// empty array is fine and gives an empty list.
std::vector<std::string> string_array_field(const json& object, const std::string& key) {
    auto it = object.is_object() ? object.find(key) : object.end();
    if (!object.is_object() || it == object.end() || !it->is_array())
        throw ApiError::internal("missing array field: " + key);
    std::vector<std::string> texts;
    for (const json& element : *it) {
        if (!element.is_string()) throw ApiError::internal("invalid string in field: " + key);
        texts.push_back(element.get<std::string>());
    }
    return texts;
}

// Deletes the requested files that are also eligible and reports on each one. A failed deletion
// becomes a skipped entry and the loop goes on, so earlier deletions are still reported.
json delete_requested_files(AppState& app, const std::vector<std::string>& requested,
                            const std::vector<std::string>& eligible, CleanupFolderKind kind) {
    // Paths are matched as exact text, so a different spelling of an eligible path is skipped. The
    // set is not reduced as files go, so a path requested twice is tried twice.
    const std::set<std::string> allowed(eligible.begin(), eligible.end());
    json deleted = json::array();
    json skipped = json::array();
    auto skip = [&](const std::string& text, std::string reason) {
        skipped.push_back(json{{"path", text}, {"reason", std::move(reason)}});
    };
    for (const std::string& text : requested) {
        if (!allowed.contains(text)) {
            skip(text, "path is not currently eligible for deletion");
            continue;
        }
        // Ownership is tested again at the deletion, since the file may have been replaced after
        // the eligible list was made. In that case it is skipped with the same reason as a path
        // that was never eligible.
        const BackupRemoval removal = remove_own_backup(app, fs::path(text), entry_kind(kind));
        if (removal.outcome == BackupRemoval::Outcome::removed)
            deleted.push_back(text);
        else if (removal.outcome == BackupRemoval::Outcome::not_ours)
            skip(text, "path is not currently eligible for deletion");
        else if (removal.error == ENOENT)
            skip(text, "file was already absent");
        else
            skip(text, "delete failed: " + errno_text(removal.error));
    }
    // Each requested path, repeats included, ends up in exactly one of the two arrays, so their
    // sizes add up to the size of the request.
    return json{{"deleted", std::move(deleted)}, {"skipped", std::move(skipped)}};
}

}  // namespace corvane
