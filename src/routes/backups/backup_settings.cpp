/*
 * Keeps the backup settings as one JSON record on disk and answers questions that depend on it.
 * Loading reads the text through a held folder, decodes it strictly by type, then repairs values
 * that are out of range; writing serialises the record and swaps it in by a rename. The choice of
 * a backup folder and the list of the service's own stores both load the record afresh, since
 * nothing is cached or locked here between calls. StateFileBefore must be constructed before the
 * write it may have to undo, because it reads the old content in its constructor.
 */
#include "routes/backups/backup_settings.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "files/durable_file.h"
#include "files/path_resolver.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_schedule.h"
#include "state/file_descriptor.h"
#include "state/runtime_folders.h"
#include "state/timestamps.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Far above any state file the service writes.
constexpr std::size_t kStateFileLimit = 64u << 20;

// Raised for JSON that parses but has the wrong shape. It derives from std::exception as
// nlohmann's own errors do, so one catch in the loader turns both into an ApiError naming the
// file.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The fallback stands in for an absent member only: an explicit null is no string and throws,
// unlike in optional_text.
std::string required_text(const json& object, const char* key, std::string fallback) {
    auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (!it->is_string()) throw DecodeError(std::string(key) + " must be a string");
    return it->get<std::string>();
}

// Absent and null both give none, so a record written with nulls reads back the same as one
// lacking the members.
std::optional<std::string> optional_text(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw DecodeError(std::string(key) + " must be a string or null");
    return it->get<std::string>();
}

// The document; duplicate members are a decoding error, where nlohmann keeps the last one
// silently.
json parse_refusing_duplicate_members(const std::string& text) {
    // Counts open objects so that the callback can tell the end of the outermost one, where the
    // collected keys are dropped.
    int depth = 0;
    std::vector<std::string> keys;
    json::parser_callback_t check = [&](int level, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) ++depth;
        if (event == json::parse_event_t::object_end) {
            if (depth == 1) keys.clear();
            --depth;
        }
        // Level 1 holds the members of the outermost object. Keys of nested objects come at deeper
        // levels and are not compared, so {"a":1,"a":2} is refused while "a" beside {"b":{"a":1}}
        // is no clash.
        if (event == json::parse_event_t::key && level == 1) {
            const std::string key = parsed.get<std::string>();
            for (const auto& seen : keys)
                if (seen == key) throw DecodeError("duplicate member " + key);
            keys.push_back(key);
        }
        // True keeps the parsed value; false would make nlohmann drop it from the document.
        return true;
    };
    return json::parse(text, check);
}

// Checks types, not ranges: a run_at of "99:99" passes here and is left to the loader's repair.
// Members with other names are ignored, and absent ones keep the defaults of the struct.
BackupSettingsStateFile decode(const std::string& text) {
    const json doc = parse_refusing_duplicate_members(text);
    if (!doc.is_object()) throw DecodeError("expected a JSON object");
    BackupSettingsStateFile record;
    record.manual_backup_directory = optional_text(doc, "manual_backup_directory");
    record.automatic_backups = required_text(doc, "automatic_backups", record.automatic_backups);
    record.run_at = required_text(doc, "run_at", record.run_at);
    record.run_weekday = required_text(doc, "run_weekday", record.run_weekday);
    if (auto it = doc.find("retain_automatic_backups"); it != doc.end()) {
        // nlohmann stores an integer literal as unsigned only when it has no minus sign, so -1 and
        // 14.0 are both refused. 0 passes and is replaced later by the loader.
        if (!it->is_number_unsigned()) throw DecodeError("retain_automatic_backups must be a non-negative integer");
        record.retain_automatic_backups = it->get<uint64_t>();
    }
    record.last_automatic_run_at = optional_text(doc, "last_automatic_run_at");
    record.last_automatic_backup_at = optional_text(doc, "last_automatic_backup_at");
    record.last_automatic_backup_id = optional_text(doc, "last_automatic_backup_id");
    record.last_automatic_backup_name = optional_text(doc, "last_automatic_backup_name");
    record.last_automatic_backup_status = optional_text(doc, "last_automatic_backup_status");
    record.last_automatic_backup_error = optional_text(doc, "last_automatic_backup_error");
    return record;
}

// Catches only ApiError, the normaliser's refusal of a value; anything else, such as a failed
// allocation, still reaches the caller.
template <typename Normalize>
std::string repaired(const std::string& value, Normalize&& normalize, std::string fallback) {
    try {
        return normalize(value);
    } catch (const ApiError&) {
        return fallback;
    }
}

// For the state file, whose members keep the order they are added in; optional_plain serves the
// view, whose type sorts them by name.
ordered_json optional_json(const std::optional<std::string>& value) {
    return value ? ordered_json(*value) : ordered_json(nullptr);
}

json optional_plain(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

int64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // Tests the raw count, not the seconds: duration_cast truncates toward zero, so half a second
    // before the epoch would come out as 0 and look valid.
    if (since.count() < 0) throw ApiError::internal("system clock is before the Unix epoch: clock reads before 1970");
    return seconds;
}

// None stands for a missing folder as well as an unreadable file, so a caller cannot tell the two
// apart; StateFileBefore is the one that does.
std::optional<std::string> read_state_file(const fs::path& target, const ServiceStores& stores) {
    const std::optional<HeldFolder> folder = held_folder_to_read_at(target.parent_path());
    if (!folder) return std::nullopt;
    return read_named_file(folder->fd(), target.filename(), 0, stores, kStateFileLimit);
}

void replace_state_file(const HeldFolder& folder, const std::string& name, const std::string& text,
                        const std::string& what) {
    std::string uuid = crypto::uuid_v4();
    std::erase(uuid, '-');
    // The extension is replaced, not appended: "state.json" becomes "state.<32 hex>.tmp". A fresh
    // name each time keeps two writers from filling the same temporary file, and the same folder
    // keeps the rename on one file system.
    const std::string temporary = fs::path(name).replace_extension(uuid + ".tmp").string();
    // Reads errno when called, so it must be called straight after the failed step, before any
    // other system call can change it.
    auto failure = [&](const std::string& step, const std::string& file) {
        return ApiError::internal("failed to " + step + " " + what + " state " + (folder.path() / file).string() + ": " +
                                  system_error_text(std::error_code(errno, std::generic_category())));
    };
    {
        // Private whatever the umask: the state names the user's folders.
        FileDescriptor out(::openat(folder.fd(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                                    0600));
        bool written = out.valid() && ::fchmod(out.get(), 0600) == 0;
        // write may take fewer bytes than offered, so `done` advances by what was taken; an
        // interrupted call is repeated from the same place. Empty text skips the loop and yields
        // an empty file.
        for (std::size_t done = 0; written && done < text.size();) {
            const ssize_t wrote = ::write(out.get(), text.data() + done, text.size() - done);
            if (wrote < 0 && errno == EINTR) continue;
            written = wrote > 0;
            if (written) done += static_cast<std::size_t>(wrote);
        }
        // Whole on the disk before the rename says so.
        if (written) written = ::fsync(out.get()) == 0;
        // Thrown inside the block, so the message is built before the descriptor's destructor can
        // disturb errno.
        if (!written) throw failure("write", temporary);
    }
    // The rename swaps old for new in one step, so a reader sees either whole text. The folder's
    // fsync then makes the new name durable; if only that fails, this throws although the target
    // already holds the new text.
    if (::renameat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str()) != 0 || ::fsync(folder.fd()) != 0)
        throw failure("finalize", name);
}

void replace_state_file(const fs::path& target, const std::string& text, const std::string& what) {
    // True makes a missing folder, where put_back passes false because it has nothing to write
    // there.
    const HeldFolder folder = held_folder_at(target.parent_path(), true);
    if (!folder.valid())
        throw ApiError::internal("failed to write " + what + " state " + target.string() + ": " +
                                 system_error_text(std::error_code(errno, std::generic_category())));
    replace_state_file(folder, target.filename().string(), text, what);
}

// Ends in one of three states that put_back tells apart: text_ set, absent_ true, or neither, with
// the reason in read_error_. Failure to read is recorded and not thrown, so the write that follows
// can still go ahead.
StateFileBefore::StateFileBefore(fs::path target, std::string what, const ServiceStores& stores)
    : target_(std::move(target)), what_(std::move(what)) {
    // Looked at before it is opened, as every state file read: a file of the live database
    // linked there is never opened, and is left as the write leaves it.
    const std::optional<HeldFolder> folder = held_folder_to_read_at(target_.parent_path());
    if (!folder) {
        // No folder of the service's there yet: nothing to put back but the absence.
        absent_ = true;
        return;
    }
    const NamedFile named = open_named_file(folder->fd(), target_.filename(), O_NOFOLLOW, stores);
    const FileDescriptor& in = named.file;
    if (!in.valid()) {
        // Only a file that is truly missing counts as absent. Any other failure must not, or
        // put_back would delete a file whose content was never seen.
        absent_ = !named.found && named.error == ENOENT;
        // A live database file is reported as EPERM, and a refusal that carries no system error as
        // EINVAL, so the later log line has a reason to print.
        read_error_ = named.live ? EPERM : named.error != 0 ? named.error : EINVAL;
        return;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // What was read so far is dropped with the local text, so a partial copy is never put
            // back.
            read_error_ = errno;
            return;
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // Set only once the end was reached. An empty file gives an engaged, empty text_, which
    // put_back restores as an empty file instead of removing it.
    text_ = std::move(text);
}

void StateFileBefore::put_back() const {
    // Goes through the same temporary file and rename as the write it undoes, so a failure here
    // throws the same errors.
    if (text_) return replace_state_file(target_, *text_, what_);
    if (!absent_) {
        spdlog::warn("the {} state {} was replaced by a write that failed and is left as it wrote it: it could not be "
                     "read before ({})",
                     what_, target_.string(), std::strerror(read_error_));
        return;
    }
    const HeldFolder folder = held_folder_at(target_.parent_path(), false);
    // With no folder there is no file either, so the absence is already restored.
    if (!folder.valid() && errno == ENOENT) return;
    // A file already gone is fine. The folder is synced even then, so that the removal survives a
    // crash.
    if (!folder.valid() || (::unlinkat(folder.fd(), target_.filename().c_str(), 0) != 0 && errno != ENOENT) ||
        ::fsync(folder.fd()) != 0)
        throw ApiError::internal("failed to remove " + what_ + " state " + target_.string() + ": " +
                                 system_error_text(std::error_code(errno, std::generic_category())));
}

fs::path backup_settings_state_file_path(const fs::path& db_path) {
    // Placed beside the evidence folder: for an evidence directory of /r/evidence the record is
    // /r/backup-settings/state.json.
    return evidence_directory(db_path).parent_path() / "backup-settings" / "state.json";
}

// Three kinds of trouble end differently: an unreadable file gives the defaults, broken JSON or a
// wrong type throws, and a well-typed but invalid value is repaired. It asks for
// ServiceStores::of_database and not service_stores, because the latter calls this function and
// the two would recurse without end.
BackupSettingsStateFile load_backup_settings_state_file(const fs::path& db_path) {
    const fs::path path = backup_settings_state_file_path(db_path);
    // Read as the defaults when it cannot be read, and so is a file of the live database put
    // there, which is never opened.
    const auto text = read_state_file(path, ServiceStores::of_database(db_path));
    if (!text) return {};
    BackupSettingsStateFile record;
    try {
        record = decode(*text);
    } catch (const std::exception& e) {
        throw ApiError::internal("failed to parse backup settings state " + path.string() + ": " + e.what());
    }
    // A blank folder or the literal "[hidden]" counts as none saved, so the default folder is
    // used; any other is kept trimmed.
    if (record.manual_backup_directory) {
        std::string folder = trim_unicode(*record.manual_backup_directory);
        if (folder.empty() || folder == "[hidden]")
            record.manual_backup_directory.reset();
        else
            record.manual_backup_directory = folder;
    }
    // A mode the normaliser refuses becomes "off", so a damaged value never starts automatic
    // backups.
    record.automatic_backups = repaired(record.automatic_backups, normalize_automatic_backups_mode, "off");
    record.run_at = repaired(record.run_at, normalize_automatic_backup_run_at, "03:00");
    record.run_weekday = repaired(record.run_weekday, normalize_automatic_backup_weekday, "sunday");
    // 0 and 91 both become 14, while 1 and 90 stay. A saved value is mended quietly here;
    // normalize_automatic_backup_retain_count refuses the same numbers with an error.
    if (record.retain_automatic_backups < 1 || record.retain_automatic_backups > kMaxRetainedAutomaticBackups)
        record.retain_automatic_backups = 14;
    return record;
}

// Writes the record as given, without normalising it; values out of range would be changed by the
// next load.
void write_backup_settings_state_file(const fs::path& db_path, const BackupSettingsStateFile& record) {
    const fs::path path = backup_settings_state_file_path(db_path);
    // Held, checked as the service's own, and made when missing.
    const HeldFolder folder = held_folder_at(path.parent_path(), true);
    if (!folder.valid())
        throw ApiError::internal("failed to create backup settings directory " + path.parent_path().string() + ": " +
                                 system_error_text(std::error_code(errno, std::generic_category())));
    ordered_json doc;
    doc["manual_backup_directory"] = optional_json(record.manual_backup_directory);
    doc["automatic_backups"] = record.automatic_backups;
    doc["run_at"] = record.run_at;
    doc["run_weekday"] = record.run_weekday;
    doc["retain_automatic_backups"] = record.retain_automatic_backups;
    doc["last_automatic_run_at"] = optional_json(record.last_automatic_run_at);
    doc["last_automatic_backup_at"] = optional_json(record.last_automatic_backup_at);
    doc["last_automatic_backup_id"] = optional_json(record.last_automatic_backup_id);
    doc["last_automatic_backup_name"] = optional_json(record.last_automatic_backup_name);
    doc["last_automatic_backup_status"] = optional_json(record.last_automatic_backup_status);
    doc["last_automatic_backup_error"] = optional_json(record.last_automatic_backup_error);
    // The text is built before anything is opened. nlohmann throws on a string that is not valid
    // UTF-8, and the saved file then stays as it was.
    replace_state_file(folder, path.filename().string(), doc.dump(2), "backup settings");
}

// An absent count means the default of 14, but an explicit 0 is an error, not a request for the
// default.
uint64_t normalize_automatic_backup_retain_count(std::optional<uint64_t> count) {
    if (!count) return 14;
    if (*count < 1 || *count > kMaxRetainedAutomaticBackups)
        throw ApiError::validation("retain_automatic_backups", "VALIDATION_FAILED",
                                   "retain_automatic_backups must be between 1 and " +
                                       std::to_string(kMaxRetainedAutomaticBackups));
    return *count;
}

json backup_settings_payload(const BackupSettingsStateFile& record, const fs::path& effective_backup_dir,
                             int64_t now) {
    // None for the mode "off", which makes next_automatic_backup_at null below. The record should
    // come from the loader or the normalisers, since values the schedule refuses throw here.
    const auto bounds =
        automatic_backup_schedule_bounds(record.automatic_backups, record.run_at, record.run_weekday, now);
    json view = {
        {"automatic_backups", record.automatic_backups},
        {"effective_backup_directory", visible_path(effective_backup_dir)},
        {"last_automatic_backup_at", optional_plain(record.last_automatic_backup_at)},
        {"last_automatic_backup_error", optional_plain(record.last_automatic_backup_error)},
        {"last_automatic_backup_id", optional_plain(record.last_automatic_backup_id)},
        {"last_automatic_backup_name", optional_plain(record.last_automatic_backup_name)},
        {"last_automatic_backup_status", optional_plain(record.last_automatic_backup_status)},
        {"last_automatic_run_at", optional_plain(record.last_automatic_run_at)},
        {"manual_backup_directory", optional_plain(visible_optional_path_text(record.manual_backup_directory))},
        {"next_automatic_backup_at", bounds ? json(unix_millis_to_rfc3339(bounds->next, 0)) : json(nullptr)},
        {"retain_automatic_backups", record.retain_automatic_backups},
        {"run_at", record.run_at},
        {"run_weekday", record.run_weekday},
        {"schedule_time_zone", "local-device-time"},
    };
    return view;
}

fs::path resolve_manual_backup_directory(const fs::path& db_path, const std::optional<std::string>& requested) {
    const fs::path default_dir = backup_directory(db_path);
    // Loaded even when a folder is requested, so a settings file that cannot be parsed fails the
    // call in either case.
    const BackupSettingsStateFile record = load_backup_settings_state_file(db_path);
    const std::optional<std::string> candidate = requested ? requested : record.manual_backup_directory;
    // The default folder is returned without the checks below, which are for folders a user chose.
    if (!candidate) return default_dir;
    const fs::path folder = normalize_user_path(*candidate, "backup_directory");
    validate_manual_backup_directory(db_path, folder, default_dir);
    ensure_usable_folder(folder, service_stores(db_path), "backup_directory",
                         {.may_be_backup_folder = true, .must_be_creatable = false});
    return folder;
}

// Loads the settings to learn the saved manual folder, so the result reflects the file at the time
// of the call and must be built again after that folder changes.
ServiceStores service_stores(const fs::path& db_path) {
    const fs::path root = runtime_root_directory(db_path);
    ServiceStores::Places places{db_path, {}, {backup_directory(db_path)}};
    for (const char* folder :
         {"data", "evidence", "logs", "imports", "migration-backups", "backup-settings", "cloud-sync", "staging"})
        places.kept_folders.push_back(root / folder);
    // A saved folder that breaks the path rules names no place of its own.
    if (auto manual = load_backup_settings_state_file(db_path).manual_backup_directory) try {
            // Only this check is forgiven. The load sits in the condition, outside the try, so a
            // settings file that cannot be parsed still throws instead of yielding stores that
            // lack the saved folder.
            ensure_path_text(*manual, "backup_directory");
            places.backup_folders.emplace_back(*manual);
        } catch (const ApiError&) {
        }
    return ServiceStores(places);
}

std::optional<std::string> requested_manual_backup_directory(const json& body) {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find("backup_directory");
    // Falls back on absence alone: {"backup_directory": null, "directory": "/a"} finds the null,
    // fails the string test and gives none, never "/a".
    if (it == body.end()) it = body.find("directory");
    if (it == body.end() || !it->is_string()) return std::nullopt;
    std::string folder = trim_unicode(it->get<std::string>());
    // Blank counts as not requested, so resolve_manual_backup_directory goes on to the saved
    // folder.
    if (folder.empty()) return std::nullopt;
    return folder;
}

}  // namespace corvane
