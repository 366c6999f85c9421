/*
 * Replaces the managed evidence folder with a backup's copy so that the files change over only if
 * the restore's database transaction commits. The EvidenceSwap constructor copies the evidence to
 * a hidden sibling folder and leaves a synced marker beside it; record_restore_id puts the same
 * restore id in the database. After the commit finish() performs the renames, while an object
 * destroyed without finish() discards the marker and the copy. When a crash comes between,
 * settle_restore_evidence compares the marker's id with the database and either completes the swap
 * or undoes it. Everything works by name inside one held parent folder, so each move is a rename
 * within that folder.
 */
#include "routes/backups/restore_evidence_swap.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>
#include <system_error>

#include "crypto/crypto.h"
#include "diagnostics/hold_point.h"
#include "error/api_error.h"
#include "files/folder_walk.h"
#include "files/path_resolver.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_snapshot.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/attachments/attachment_records.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "state/file_descriptor.h"
#include "state/timestamps.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The staged, previous and marker names below all begin with this prefix, and so does the marker's
// temporary file. One prefix test therefore finds every leftover, but it matches the marker too,
// so a sweep must wait until the marker is settled.
constexpr std::string_view kEvidencePrefix = ".corvane-evidence-";
constexpr std::string_view kStagedPrefix = ".corvane-evidence-restore-";
constexpr std::string_view kPreviousPrefix = ".corvane-evidence-prev-";
constexpr const char* kMarkerName = ".corvane-evidence-swap.json";
constexpr const char* kRestoreIdKey = "last_restore_id";

// Dropping the dashes turns a UUID's usual 36 characters into 32 hex digits, so each call gives a
// new name that should not meet a folder left by an earlier restore.
std::string fresh_hidden_name(std::string_view prefix) {
    std::string uuid = crypto::uuid_v4();
    std::erase(uuid, '-');
    return std::string(prefix) + uuid;
}

std::string errno_text(int error) { return std::strerror(error); }

// What the marker names, all of it in the managed folder's parent: the swap to make once
// the restore `restore_id` committed.
struct SwapMarker {
    std::string restore_id;
    std::string managed;   // the managed folder's own name
    std::string staged;    // the backup's copy
    std::string previous;  // the name the managed folder takes until it is removed
    // Device and inode stay the same across a rename but differ for a folder made later under the
    // same name, so this tells the copied folder from one that merely has its name.
    FileIdentity staged_identity;
};

// The "swap" entry is an explanation for a person who opens the file; marker_from_json does not
// read it.
json marker_json(const SwapMarker& marker) {
    return {{"restore_id", marker.restore_id},
            {"managed", marker.managed},
            {"staged", marker.staged},
            {"staged_device", static_cast<uint64_t>(marker.staged_identity.device)},
            {"staged_inode", static_cast<uint64_t>(marker.staged_identity.inode)},
            {"previous", marker.previous},
            {"swap", "when the database holds restore_id: rename managed to previous, staged to managed, remove "
                     "previous; otherwise remove staged"}};
}

// A marker as written, or none when it names anything but the service's own hidden folders.
std::optional<SwapMarker> marker_from_json(const json& data, const std::string& managed) {
    try {
        SwapMarker marker{data.at("restore_id").get<std::string>(), data.at("managed").get<std::string>(),
                          data.at("staged").get<std::string>(), data.at("previous").get<std::string>(),
                          {static_cast<dev_t>(data.at("staged_device").get<uint64_t>()),
                           static_cast<ino_t>(data.at("staged_inode").get<uint64_t>())}};
        for (const std::string* name : {&marker.staged, &marker.previous})
            ensure_file_name_text(*name, "marker");
        if (marker.managed != managed || !marker.staged.starts_with(kStagedPrefix) ||
            !marker.previous.starts_with(kPreviousPrefix))
            return std::nullopt;
        return marker;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<struct stat> status_at(int folder_fd, const std::string& name) {
    // A symbolic link is reported as the link itself, so complete_swap's directory test refuses a
    // link that stands under the staged name.
    struct stat status {};
    if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return status;
}

void rename_in(int folder_fd, const std::string& from, const std::string& to) {
    if (::renameat(folder_fd, from.c_str(), folder_fd, to.c_str()) != 0)
        throw std::runtime_error("failed to rename " + from + " to " + to + ": " + errno_text(errno));
}

void sync_folder(int folder_fd) {
    if (::fsync(folder_fd) != 0) throw std::runtime_error("failed to sync the evidence parent folder: " + errno_text(errno));
}

void remove_in(int folder_fd, const std::string& name, const fs::path& parent) {
    try {
        remove_tree_at(folder_fd, name, parent / name);
    } catch (const FolderWalkError& e) {
        // A name already gone counts as removed. This lets complete_swap and undo_swap run again
        // after a crash that came between a removal and the end of the marker.
        if (e.error() != ENOENT) throw std::runtime_error(e.describe());
    }
}

// Written under a temporary name, synced, renamed into place, and the folder synced: a start
// finds the whole marker or none.
void write_marker(int folder_fd, const fs::path& parent, const SwapMarker& marker) {
    const std::string temporary = fresh_hidden_name(std::string(kEvidencePrefix) + "swap-");
    const std::string text = marker_json(marker).dump();
    // O_EXCL refuses a name that already exists. The fchmod that follows sets the mode exactly,
    // since the umask may have narrowed the one given at creation.
    FileDescriptor file(::openat(folder_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                 kPrivateFileMode));
    const bool written = file.valid() && ::fchmod(file.get(), kPrivateFileMode) == 0 &&
                         write_fully(file.get(), text.data(), text.size()) && ::fsync(file.get()) == 0 &&
                         file.close() == 0;
    // Saved at once for the case where writing failed; when it succeeded, errno is read afresh
    // after the rename or the folder sync. Either way the value is taken before unlinkat can
    // overwrite it.
    const int error = errno;
    if (!written || ::renameat(folder_fd, temporary.c_str(), folder_fd, kMarkerName) != 0 || ::fsync(folder_fd) != 0) {
        const int failure = written ? errno : error;
        ::unlinkat(folder_fd, temporary.c_str(), 0);
        throw ApiError::internal("failed to write the evidence swap marker in " + path_display_text(parent) + ": " +
                                 errno_text(failure));
    }
}

// None means there is no marker and so nothing to settle. An empty or damaged marker still gives
// its text, which lets settle_restore_evidence keep the folders instead of sweeping them away.
std::optional<std::string> read_marker(int folder_fd) {
    FileDescriptor file(::openat(folder_fd, kMarkerName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error(std::string("failed to open the evidence swap marker: ") + errno_text(errno));
    }
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = ::read(file.get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0) throw std::runtime_error(std::string("failed to read the evidence swap marker: ") + errno_text(errno));
        text.append(buffer, static_cast<size_t>(got));
    }
    return text;
}

void remove_marker(int folder_fd) {
    if (::unlinkat(folder_fd, kMarkerName, 0) != 0 && errno != ENOENT)
        throw std::runtime_error(std::string("failed to remove the evidence swap marker: ") + errno_text(errno));
    // Synced even when the marker was already gone: an earlier run may have unlinked it and
    // stopped before the removal reached the disk.
    sync_folder(folder_fd);
}

// A start makes the managed folder, empty, before it settles a swap: once the live folder
// was renamed aside, an empty folder in its place is only that one, and goes.
void clear_remade_managed(int folder_fd, const SwapMarker& marker) {
    // With only the managed folder present the swap has not begun, and with only the previous one
    // nothing was remade; both need no clearing. When both exist, AT_REMOVEDIR succeeds on an
    // empty folder only, so a managed folder that holds files stops the swap with an error instead
    // of losing them.
    if (!status_at(folder_fd, marker.previous) || !status_at(folder_fd, marker.managed)) return;
    if (::unlinkat(folder_fd, marker.managed.c_str(), AT_REMOVEDIR) != 0)
        throw std::runtime_error("both " + marker.managed + " and " + marker.previous + " exist: " + errno_text(errno));
}

// The committed restore's swap, from wherever a crash stopped it: the managed folder is
// renamed aside unless it already was, the staged copy takes its place, and the replaced
// folder and the marker go. The staged copy moves only when it is the folder the marker
// recorded. Gives the folder it put in the managed folder's place.
std::optional<FileIdentity> complete_swap(int folder_fd, const fs::path& parent, const SwapMarker& marker) {
    std::optional<FileIdentity> placed;
    // The folders found show how far an earlier run came. Staged and managed: nothing has moved.
    // Staged and previous: only the first rename was made. No staged but a managed folder: the
    // copy is already in place, so only the cleanup is left and none is returned.
    if (const auto staged = status_at(folder_fd, marker.staged)) {
        if (!S_ISDIR(staged->st_mode) || FileIdentity::of(*staged) != marker.staged_identity)
            throw std::runtime_error(marker.staged + " is not the staged evidence the marker names");
        clear_remade_managed(folder_fd, marker);
        // After the clearing above, a managed folder still here means that no previous one exists,
        // so this rename cannot run into the replaced evidence.
        if (status_at(folder_fd, marker.managed)) rename_in(folder_fd, marker.managed, marker.previous);
        hold_point("restore-evidence-swapping");
        rename_in(folder_fd, marker.staged, marker.managed);
        // The renames must be on disk before the replaced folder is deleted below; otherwise a
        // crash could leave the old evidence gone and the new one still under its hidden name.
        sync_folder(folder_fd);
        placed = marker.staged_identity;
    } else if (!status_at(folder_fd, marker.managed)) {
        throw std::runtime_error("neither the staged evidence " + marker.staged + " nor the managed folder exists");
    }
    remove_in(folder_fd, marker.previous, parent);
    // The marker goes last, so that a failure in any earlier step leaves it for another run to
    // resume from.
    remove_marker(folder_fd);
    return placed;
}

// The restore never committed: the managed folder is left (or put back) as it was, and the
// staged copy and the marker go. Gives the folder it put back, if it had to.
std::optional<FileIdentity> undo_swap(int folder_fd, const fs::path& parent, const SwapMarker& marker) {
    std::optional<FileIdentity> placed;
    clear_remade_managed(folder_fd, marker);
    // A previous folder exists only when the managed one was renamed aside, so its presence alone
    // tells whether there is anything to put back.
    if (const auto previous = status_at(folder_fd, marker.previous)) {
        rename_in(folder_fd, marker.previous, marker.managed);
        placed = FileIdentity::of(*previous);
    }
    remove_in(folder_fd, marker.staged, parent);
    remove_marker(folder_fd);
    return placed;
}

// Key and value must both match, because the row may hold the id of an earlier restore. If restore
// A committed and restore B stopped before its commit, the row still says A while the marker says
// B, and B's swap is undone.
bool restore_committed(db::Connection& conn, const std::string& restore_id) {
    auto select = conn.prepare("SELECT 1 FROM schema_metadata WHERE key = ?1 AND value = ?2");
    select.bind_all(kRestoreIdKey, restore_id);
    return select.step();
}

// Whatever a crash left under the hidden names beside the managed folder, once no marker
// names any of it.
void remove_leftover_evidence(int folder_fd, const fs::path& parent) {
    for (const FolderEntry& entry : read_folder(folder_fd, parent)) {
        if (!entry.name.starts_with(kEvidencePrefix)) continue;
        remove_in(folder_fd, entry.name, parent);
        spdlog::info("removed {} left by an interrupted restore", (parent / entry.name).string());
    }
}

}  // namespace

// Call it inside the restore's own transaction: the id's presence is later taken as proof that the
// rows were committed. There is one row for the key, so each restore overwrites the id of the one
// before.
void record_restore_id(db::Connection& conn, const std::string& restore_id) {
    try {
        auto upsert = conn.prepare(
            "INSERT INTO schema_metadata (key, value, updated_at) VALUES (?1, ?2, ?3)\n"
            "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at");
        upsert.bind_all(kRestoreIdKey, restore_id, now_rfc3339());
        upsert.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    }
}

// The marker is written only after the whole copy is synced, since a marker on disk promises that
// the folder it names is complete. A constructor that throws gets no destructor call, so each
// handler removes the staged copy itself before it reports the error.
EvidenceSwap::EvidenceSwap(const fs::path& backup_evidence, const HeldFolder& root, const fs::path& managed,
                           const std::string& restore_id, const ServiceStores& stores)
    : root_(root), managed_(managed), staged_name_(fresh_hidden_name(kStagedPrefix)) {
    const fs::path& parent = root_.path();
    staged_ = parent / staged_name_;
    copy_directory_recursive_into(backup_evidence, root_, staged_name_, stores);
    try {
        const FileDescriptor staged(open_folder_at(root_.fd(), staged_name_));
        if (!staged.valid()) throw std::runtime_error(errno_text(errno));
        sync_tree(staged.get(), staged_);
        struct stat status {};
        if (::fstat(staged.get(), &status) != 0) throw std::runtime_error(errno_text(errno));
        // Taken from the open descriptor, so the recorded identity is that of the folder just
        // synced, whatever the name may lead to later.
        placed_ = FileIdentity::of(status);
        write_marker(root_.fd(), parent,
                     {restore_id, managed.filename().string(), staged_name_, fresh_hidden_name(kPreviousPrefix),
                      placed_});
    } catch (const FolderWalkError& e) {
        remove_staged_quietly();
        throw ApiError::internal("failed to stage the restored evidence: " + e.describe());
    } catch (const ApiError&) {
        remove_staged_quietly();
        throw;
    } catch (const std::exception& e) {
        remove_staged_quietly();
        throw ApiError::internal(std::string("failed to stage the restored evidence: ") + e.what());
    }
    hold_point("restore-evidence-staged");
}

void EvidenceSwap::remove_staged_quietly() const noexcept {
    try {
        remove_tree_at(root_.fd(), staged_name_, staged_);
    } catch (...) {
    }
}

EvidenceSwap::~EvidenceSwap() {
    // finish() sets this before it does anything else, so the copy of a committed restore is never
    // discarded here, even when the swap failed halfway.
    if (settled_) return;
    // The marker first: without it nothing would ever move the staged copy in.
    if (::unlinkat(root_.fd(), kMarkerName, 0) == 0 || errno == ENOENT) {
        ::fsync(root_.fd());
        remove_staged_quietly();
    } else {
        // The staged copy stays with its marker, so that settle_restore_evidence finds the pair
        // and, with the id absent from the database, removes both.
        spdlog::error("a failed restore could not remove its evidence swap marker in {}; the next start settles it",
                      path_display_text(root_.path()));
    }
}

// Counts the staged copy but reports the managed path, where the files will stand after the swap.
// It must be called before finish(), which renames the staged folder away.
json EvidenceSwap::result() const {
    const FileDescriptor staged(open_folder_at(root_.fd(), staged_name_));
    if (!staged.valid())
        throw ApiError::internal("failed to inspect " + staged_.string() + ": " + errno_text(errno));
    TreeTotals totals;
    try {
        totals = tree_totals(staged.get(), staged_);
    } catch (const FolderWalkError& e) {
        throw ApiError::internal(e.describe());
    }
    return {{"bytes", totals.bytes}, {"file_count", totals.files}, {"path", visible_path(managed_)}};
}

// Also needs the staged name, so it belongs before finish(): the files are still in the staged
// folder while the path handed over is the managed one they will have later.
void EvidenceSwap::point_attachments_at_staged_files(db::Connection& conn) const {
    std::error_code error;
    const fs::path managed = fs::weakly_canonical(managed_, error);
    if (error) throw ApiError::internal("failed to resolve evidence directory: " + error.message());
    try {
        const FileDescriptor staged(open_folder_at(root_.fd(), staged_name_));
        point_attachments_at_managed_files(conn, staged.get(), managed);
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

// Call it only after the commit. The database already holds the restored rows by then, so a
// failure is logged and answered with none instead of thrown, and the marker is left for the next
// start.
std::optional<FileIdentity> EvidenceSwap::finish() noexcept {
    settled_ = true;
    try {
        const std::optional<std::string> text = read_marker(root_.fd());
        const std::optional<SwapMarker> marker =
            text ? marker_from_json(json::parse(*text, nullptr, false), managed_.filename().string()) : std::nullopt;
        if (!marker) throw std::runtime_error("the evidence swap marker is missing or unreadable");
        return complete_swap(root_.fd(), root_.path(), *marker);
    } catch (const std::exception& e) {
        spdlog::error("a committed restore could not put its evidence in place ({}); the next start finishes it",
                      e.what());
    }
    return std::nullopt;
}

// Gives the place where a swap must work when the managed folder is a symbolic link: the target's
// parent and the target itself, so that the target is renamed and the link stays. A name that is
// no link gives none.
std::optional<EvidenceSwapPlace> linked_evidence_swap_place(const HeldFolder& root, const fs::path& managed) {
    const std::string name = managed.filename().string();
    char target[4096];
    const ssize_t length = ::readlinkat(root.fd(), name.c_str(), target, sizeof target);
    // readlinkat cuts a long target without saying so, so a result that fills the buffer is
    // treated as unusable.
    if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return std::nullopt;
    fs::path leads_to(std::string(target, static_cast<size_t>(length)));
    if (leads_to.is_relative()) leads_to = managed.parent_path() / leads_to;
    leads_to = leads_to.lexically_normal();
    // A target that ends in a slash has an empty last part. For a managed path /data/evidence
    // linked to ../store/ev/, the joined path normalizes to /store/ev/, and this step makes it
    // /store/ev, whose parent is /store.
    if (leads_to.filename().empty()) leads_to = leads_to.parent_path();
    HeldFolder parent = HeldFolder::open_path(leads_to.parent_path(), false);
    struct stat status {};
    // The parent must belong to the user the service runs as, or no place is given.
    if (!parent.valid() || ::fstat(parent.fd(), &status) != 0 || status.st_uid != ::geteuid()) return std::nullopt;
    return EvidenceSwapPlace{std::move(parent), leads_to};
}

// Does not throw for a failed settlement: errors are logged, and the identity returned is that of
// a folder this call moved into the managed place, or none when it moved nothing.
std::optional<FileIdentity> settle_restore_evidence(db::Connection& conn, const HeldFolder& root,
                                                    const fs::path& managed) {
    const fs::path& parent = root.path();
    std::optional<FileIdentity> placed;
    try {
        if (const std::optional<std::string> text = read_marker(root.fd())) {
            const std::optional<SwapMarker> marker =
                marker_from_json(json::parse(*text, nullptr, false), managed.filename().string());
            if (!marker) {
                spdlog::error("the evidence swap marker in {} is unreadable; it and the folders beside it are kept",
                              path_display_text(parent));
                // Returns before the sweep below, which would delete the staged and previous
                // folders, and one of them may be the only copy of the evidence.
                return std::nullopt;
            }
            if (restore_committed(conn, marker->restore_id)) {
                placed = complete_swap(root.fd(), parent, *marker);
                spdlog::warn("finished the evidence swap of restore {}, interrupted after its commit", marker->restore_id);
            } else {
                placed = undo_swap(root.fd(), parent, *marker);
                spdlog::warn("undid the evidence swap of restore {}, which never committed", marker->restore_id);
            }
        }
        // Shares the try block with the swap, so a swap that threw skips the sweep and keeps its
        // folders and marker for another attempt.
        remove_leftover_evidence(root.fd(), parent);
    } catch (const std::exception& e) {
        spdlog::error("the evidence of an interrupted restore is not settled: {}", e.what());
    }
    return placed;
}

}  // namespace corvane
