/*
 * Keeps a descriptor open on each runtime folder found or made and, before a folder is used,
 * compares what stands at its path with the one held. open_at_start judges or makes the folders
 * and enters the object in a process-wide list, through which the free functions at the end find
 * the object that a path belongs to. look_locked classifies a folder's place, problem_of_locked
 * reports on it without changing anything, and ensure_locked repairs it or throws. Methods ending
 * in _locked expect the caller to hold mutex_. The mutex of the process-wide list is released
 * before a folder object's mutex_ is taken, so the two never nest.
 */
#include "state/runtime_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "error/api_error.h"
#include "state/runtime_dirs.h"
#include "state/startup_error.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

// Search-only: holding a folder needs no right to list it, and closing the descriptor
// drops nothing.
constexpr int kHoldFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// `name` serves both as the last part of the path and as the name given to the calls relative to
// the held root. A null creation_failure also tells the start not to make the folder and not to
// fail when it is missing.
struct Below {
    RuntimeFolder role;
    const char* name;
    // The start's message when it cannot make the folder of the default tree; none for a
    // folder made at its first use.
    const char* creation_failure;
};
constexpr Below kBelowRoot[] = {
    {RuntimeFolder::data, "data", "failed to create runtime data directory "},
    {RuntimeFolder::backups, "backups", "failed to create backup directory "},
    {RuntimeFolder::evidence, "evidence", "failed to create evidence directory "},
    {RuntimeFolder::imports, "imports", "failed to create import directory "},
    {RuntimeFolder::migration_backups, "migration-backups", "failed to create migration backup directory "},
    {RuntimeFolder::staging, "staging", nullptr},
    {RuntimeFolder::backup_settings, "backup-settings", nullptr},
    {RuntimeFolder::cloud_sync, "cloud-sync", nullptr},
    {RuntimeFolder::logs, "logs", nullptr},
};

// These reasons are the ends of sentences: folder_text puts "the runtime folder" and the path
// before them, and kNotTakenAgain is only ever appended to kReplacedFolder.
constexpr const char* kReplacedFolder =
    "is no longer the folder the service started with (replaced, removed with all below it, or its file system "
    "unmounted)";
constexpr const char* kNotTakenAgain =
    ", and the folder there now is not one the service takes as its own (an empty folder of its user with mode 0700)";
constexpr const char* kMovedFolder =
    "was moved away while the service runs: the folder it started with is still there, elsewhere, and is not taken "
    "as removed";
// Never advice that would remove what the folder holds (its backups, its evidence).
constexpr const char* kWhatToDoWithFolder =
    "files are not written there; put the folder the service started with back in its place, or move what stands "
    "there aside and make an empty folder with mode 0700 in its place";
constexpr const char* kWhatToDoAtStart =
    "the service keeps its files only in folders of its own user; give the folder to that user or choose another";

// SQLite takes ":memory:" and "file:" names specially. For these, and for an empty path, no
// folders are held and hold opens by path instead.
bool names_database_file(const std::string& db_path) {
    return !db_path.empty() && db_path.front() != ':' && !db_path.starts_with("file:");
}

std::string error_text(int code) { return std::strerror(code); }

// The folder a descriptor holds, by its magic link: works on an O_PATH descriptor, which
// fchmod does not take, and needs no right to read the folder.
std::string through_descriptor(int fd) { return std::string(kHeldFolderPathPrefix) + std::to_string(fd); }

// An O_PATH descriptor cannot be read or listed. Opening "." relative to it gives an ordinary
// descriptor on the very same folder, even if it has been renamed since.
FileDescriptor open_for_use(int held) { return FileDescriptor(::openat(held, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); }

// A folder that cannot be opened or listed counts as not empty, so made_again_by_hand does not
// take it.
bool holds_nothing(int held) {
    FileDescriptor listing = open_for_use(held);
    DIR* dir = listing.valid() ? ::fdopendir(listing.get()) : nullptr;
    if (!dir) return false;
    // After fdopendir succeeds, closedir closes the descriptor; if `listing` still owned it, the
    // same number would be closed twice.
    listing.release();
    bool empty = true;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// A folder found and held: its descriptor, its identity and, when its path ended in a
// link the user set up, the link's.
struct Taken {
    FileDescriptor fd{-1};
    FileIdentity identity;
    std::optional<FileIdentity> link;
};

// What the start makes of the folder at `name` in `parent`: a folder of the service's user,
// or a link to one, taken; with `narrow`, one that group or others may use is narrowed to
// 0700 (a link's folder is left as the user made it). `refusal` when another user owns it;
// neither with `error` set when nothing is there or it is no folder.
struct Verdict {
    std::optional<Taken> taken;
    std::string refusal;
    int error = 0;
};

// Owner and mode are read from the opened descriptor, not from the name, so the folder judged is
// the folder held even if the name changes hands in between.
Verdict judge_as_at_start(int parent, const std::string& name, const fs::path& shown, bool narrow) {
    Verdict verdict;
    struct stat first {};
    if (::fstatat(parent, name.c_str(), &first, AT_SYMLINK_NOFOLLOW) != 0) {
        verdict.error = errno;
        return verdict;
    }
    const bool link = S_ISLNK(first.st_mode);
    // When the first look saw no link, O_NOFOLLOW makes the open fail if one has appeared since.
    // O_DIRECTORY turns a plain file into an error rather than a folder taken.
    FileDescriptor fd(::openat(parent, name.c_str(), kHoldFlags | (link ? 0 : O_NOFOLLOW)));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
        verdict.error = errno;
        return verdict;
    }
    if (status.st_uid != ::geteuid()) {
        verdict.refusal = std::string(link ? "is a symbolic link to a folder another user owns" : "is owned by another user") +
                          " (uid " + std::to_string(status.st_uid) + "), not by the service's user (uid " +
                          std::to_string(::geteuid()) + ")";
        return verdict;
    }
    // The mask picks the bits of group and others: 0755 & 077 is 055, so the mode is narrowed,
    // while 0700 gives 0. A failed chmod is only logged and the folder is still taken.
    if (narrow && !link && (status.st_mode & 077) != 0 &&
        ::chmod(through_descriptor(fd.get()).c_str(), 0700) != 0)
        spdlog::warn("could not narrow {} to mode 0700: {}", shown.string(), error_text(errno));
    // `first` describes the link itself and `status` the folder it leads to; look_locked later
    // needs both to match.
    verdict.taken = Taken{std::move(fd), FileIdentity::of(status), link ? std::optional(FileIdentity::of(first)) : std::nullopt};
    return verdict;
}

// True only for a link whose target is missing. A link loop or a target that may not be reached
// fails with another errno and gives false.
bool leads_nowhere(int parent, const std::string& name) {
    struct stat status {};
    return ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode) &&
           ::fstatat(parent, name.c_str(), &status, 0) != 0 && errno == ENOENT;
}

// A folder a user made again by hand where one of the service's was: a real folder of the
// service's user, mode 0700, holding nothing. Anything else there is not taken.
std::optional<Taken> made_again_by_hand(int parent, const std::string& name) {
    // O_NOFOLLOW rules out links, and the full 07777 mask rules out special bits as well: 0750 and
    // 01700 are both declined. The listing comes last, after the cheaper checks.
    FileDescriptor fd(::openat(parent, name.c_str(), kHoldFlags | O_NOFOLLOW));
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || status.st_uid != ::geteuid() ||
        (status.st_mode & 07777) != 0700 || !holds_nothing(fd.get()))
        return std::nullopt;
    return Taken{std::move(fd), FileIdentity::of(status), std::nullopt};
}

// A folder the service made just now, 0700 whatever the umask left.
std::optional<Taken> take_made(int parent, const std::string& name) {
    // Meant only for the moment after a successful mkdirat: unlike made_again_by_hand it checks
    // neither owner nor contents. The chmod is needed because the umask can take bits away from
    // the mode given to mkdirat.
    FileDescriptor fd(::openat(parent, name.c_str(), kHoldFlags | O_NOFOLLOW));
    struct stat status {};
    if (!fd.valid() || ::chmod(through_descriptor(fd.get()).c_str(), 0700) != 0 || ::fstat(fd.get(), &status) != 0)
        return std::nullopt;
    return Taken{std::move(fd), FileIdentity::of(status), std::nullopt};
}

std::string folder_text(const RuntimeFolders::Problem& problem) {
    return "the runtime folder " + problem.path.string() + " " + problem.reason;
}

// Logs the problem and returns the error without throwing it; callers write `throw refusal(...)`.
ApiError refusal(const RuntimeFolders::Problem& problem) {
    const std::string text = folder_text(problem);
    spdlog::error("{}: {}", text, kWhatToDoWithFolder);
    return ApiError::internal("failed to check the runtime folder: " + text + "; " + kWhatToDoWithFolder);
}

// `list` and `paths` run in parallel: index i in both belongs to the same start, so they must be
// changed together and under `mutex`. The weak pointers keep the list from holding folders open
// after their owner has gone.
struct StartedFolders {
    std::mutex mutex;
    std::vector<std::weak_ptr<RuntimeFolders>> list;
    std::vector<std::string> paths;
};

// Allocated once and never deleted, so it can still be used while static objects are being
// destroyed at exit.
StartedFolders& started_folders() {
    static StartedFolders* all = new StartedFolders();
    return *all;
}

// runtime_folder_path for a request: 500 when the companion root cannot be found.
std::optional<fs::path> path_of(const std::string& db_path, RuntimeFolder folder) {
    try {
        return runtime_folder_path(db_path, folder);
    } catch (const StartupError& e) {
        throw ApiError::internal("failed to resolve runtime root: " + e.description());
    }
}

// Follows links, so a link and the folder it leads to give the same identity. Any failure, not
// just a missing folder, gives none.
std::optional<FileIdentity> identity_at(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity::of(status);
}

}  // namespace

// Copies share one descriptor, which is closed when the last of them goes.
HeldFolder::HeldFolder(FileDescriptor folder, fs::path path, bool through_link)
    : fd_(std::make_shared<const FileDescriptor>(std::move(folder))), path_(std::move(path)), through_link_(through_link) {}

// Failure comes back as an invalid folder, not as an exception, so callers must test valid(). With
// `make` false a missing folder stays missing.
HeldFolder HeldFolder::open_path(const fs::path& path, bool make) {
    if (make && !create_private_folders(path)) return HeldFolder(FileDescriptor(-1), path);
    return HeldFolder(FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), path);
}

// The path goes through the descriptor, so it reaches the held folder even after that was renamed.
// It works only while this object or a copy of it keeps the descriptor open.
std::string HeldFolder::path_through(const std::string& name) const { return through_descriptor(fd()) + "/" + name; }

// Worked out anew from the environment at each call, whereas a held folder keeps the path it was
// given at start. Empty for a role that kBelowRoot does not list.
std::optional<fs::path> runtime_folder_path(const std::string& db_path, RuntimeFolder folder) {
    const fs::path root = companion_root_for(db_path);
    if (folder == RuntimeFolder::root) return root;
    for (const Below& below : kBelowRoot)
        if (below.role == folder) return root / below.name;
    return std::nullopt;
}

// What stands at a folder's place compared with the one held. `other` also covers anything found
// where no folder is held yet, and `unreadable` is a failed look for any reason but a missing
// entry.
struct RuntimeFolders::Look {
    // `moved`: nothing at the path, and the folder held is still linked into a folder, elsewhere.
    enum class Kind { same, gone, moved, other, unreadable };
    Kind kind = Kind::other;
};

// With make_default_tree the root and the folders that have a creation_failure text are made, and
// failing to get one ends the start. Without it nothing is made and missing folders are left
// unheld, but one owned by another user still throws StartupError.
std::shared_ptr<RuntimeFolders> RuntimeFolders::open_at_start(const std::string& db_path, bool make_default_tree) {
    std::shared_ptr<RuntimeFolders> folders(new RuntimeFolders(db_path));
    std::optional<fs::path> companion;
    try {
        if (names_database_file(db_path)) companion = companion_root_for(db_path);
    } catch (const StartupError&) {
        // No folder to hold: the writes into them fail by themselves.
    }
    if (companion) {
        const fs::path& root = *companion;
        auto refuse = [](const fs::path& path, const std::string& reason) {
            return StartupError("the runtime folder " + path.string() + " " + reason, kWhatToDoAtStart);
        };
        // Leaves the folder unheld, without an exception, when nothing usable is there; the caller
        // decides whether that matters.
        auto take = [&](Folder& folder, int parent, const std::string& name) {
            Verdict verdict = judge_as_at_start(parent, name, folder.path, true);
            if (!verdict.refusal.empty()) throw refuse(folder.path, verdict.refusal);
            if (!verdict.taken) return;
            folder.held = std::move(verdict.taken->fd);
            folder.identity = verdict.taken->identity;
            folder.link = verdict.taken->link;
        };
        if (make_default_tree && !create_private_folders(root))
            throw StartupError("failed to create runtime root directory " + root.string(), error_text(errno));
        // The root must be the first element: place_of_locked, root_problem and ensure_root_locked
        // all reach it through folders_.front().
        Folder& held_root = folders->folders_.emplace_back(Folder{RuntimeFolder::root, "", root});
        take(held_root, AT_FDCWD, root.string());
        // Creation reported success but no folder could be taken, so the error is given as "not a
        // directory".
        if (make_default_tree && !held_root.held.valid())
            throw StartupError("failed to create runtime root directory " + root.string(), error_text(ENOTDIR));
        for (const Below& below : kBelowRoot) {
            Folder& folder = folders->folders_.emplace_back(Folder{below.role, below.name, root / below.name});
            // Below a held root the short name is resolved against its descriptor, so these
            // folders land in the root just judged even if its path changes meanwhile. Without
            // one, the full path is used.
            const int parent = folders->folders_.front().held.valid() ? folders->folders_.front().held.get() : AT_FDCWD;
            const std::string name = parent == AT_FDCWD ? folder.path.string() : std::string(below.name);
            // An existing folder makes mkdirat fail with EEXIST, which is the ordinary case on a
            // later start; `take` below then judges it.
            if (make_default_tree && below.creation_failure && ::mkdirat(parent, name.c_str(), 0700) == 0) {
                if (auto made = take_made(parent, name)) {
                    folder.held = std::move(made->fd);
                    folder.identity = made->identity;
                    continue;
                }
            }
            // Saved before `take`, whose own calls overwrite errno. If a plain file has the name,
            // mkdirat says EEXIST and the message says ENOTDIR instead; an EACCES is reported as
            // it is.
            const int made_error = errno;
            take(folder, parent, name);
            // A link leading nowhere (a restore's swap beside the folder it led to, cut short)
            // is left to the start's sweep and judged at its first use.
            if (make_default_tree && below.creation_failure && !folder.held.valid() && !leads_nowhere(parent, name))
                throw StartupError(below.creation_failure + folder.path.string(),
                                   error_text(made_error == EEXIST ? ENOTDIR : made_error));
        }
    }
    StartedFolders& all = started_folders();
    std::lock_guard lock(all.mutex);
    // Walks backwards so that an erase does not shift entries still to be visited. Dropping an
    // earlier entry for the same path as well leaves one entry per database.
    for (size_t i = all.list.size(); i-- > 0;)
        if (all.list[i].expired() || all.paths[i] == db_path) {
            all.list.erase(all.list.begin() + static_cast<std::ptrdiff_t>(i));
            all.paths.erase(all.paths.begin() + static_cast<std::ptrdiff_t>(i));
        }
    all.list.push_back(folders);
    all.paths.push_back(db_path);
    return folders;
}

// Null when no folders are held at all, as for an in-memory database; callers then work by path or
// do nothing.
RuntimeFolders::Folder* RuntimeFolders::find_locked(RuntimeFolder role) {
    for (Folder& folder : folders_)
        if (folder.role == role) return &folder;
    return nullptr;
}

// Gives the pair of arguments for the *at calls. The root has an empty name and goes by its full
// path; the others go by name below the root's descriptor while that is held.
std::pair<int, std::string> RuntimeFolders::place_of_locked(const Folder& folder) const {
    if (folder.name.empty() || !folders_.front().held.valid()) return {AT_FDCWD, folder.path.string()};
    return {folders_.front().held.get(), folder.name};
}

// Only looks: nothing is opened, made or taken. The first stat does not follow links, so a link
// put in a folder's place is seen as a link.
RuntimeFolders::Look RuntimeFolders::look_locked(const Folder& folder) const {
    const auto [parent, name] = place_of_locked(folder);
    struct stat now {};
    if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return {Look::Kind::unreadable};
        // A folder removed has no link left; one moved keeps its own.
        struct stat held {};
        if (folder.held.valid() && ::fstat(folder.held.get(), &held) == 0 && held.st_nlink > 0) return {Look::Kind::moved};
        return {Look::Kind::gone};
    }
    // With nothing held there is no identity to compare, and callers go on to judge_as_at_start.
    if (!folder.held.valid()) return {Look::Kind::other};
    // For a folder held through a link, `now` is the link and differs from the folder's identity,
    // so that case is settled by the check below.
    if (FileIdentity::of(now) == folder.identity) return {Look::Kind::same};
    // The link the user set up before the start, still leading to the folder held.
    struct stat target {};
    // Both the link and its target must be the known ones. A new link to the same folder counts as
    // `other`, as does the old link if its target was swapped.
    if (S_ISLNK(now.st_mode) && folder.link == FileIdentity::of(now) && ::fstatat(parent, name.c_str(), &target, 0) == 0 &&
        FileIdentity::of(target) == folder.identity)
        return {Look::Kind::same};
    return {Look::Kind::other};
}

// Gives no problem for what ensure_locked would repair by itself at the next use, such as a
// removed backups folder or one made again by hand.
std::optional<RuntimeFolders::Problem> RuntimeFolders::problem_of_locked(const Folder& folder) const {
    const std::string& name = folder.name;
    const auto [parent, place] = place_of_locked(folder);
    const Look look = look_locked(folder);
    if (!folder.held.valid()) {
        // Not there at start: what is there now is judged as the start would have.
        if (look.kind != Look::Kind::other) return std::nullopt;
        // `narrow` is false so that a mere report does not change the folder's mode. The verdict's
        // descriptor is closed again on return, and the folder stays unheld.
        const Verdict verdict = judge_as_at_start(parent, place, folder.path, false);
        if (verdict.refusal.empty()) return std::nullopt;
        return Problem{name, folder.path, verdict.refusal};
    }
    switch (look.kind) {
    case Look::Kind::same:
        return std::nullopt;
    case Look::Kind::gone:
        // One removed is made again at its next use, below a root that is still the service's.
        if (folder.role != RuntimeFolder::root) return std::nullopt;
        return Problem{name, folder.path, kReplacedFolder};
    case Look::Kind::moved:
        return Problem{name, folder.path, kMovedFolder};
    case Look::Kind::unreadable:
        return Problem{name, folder.path, kReplacedFolder};
    case Look::Kind::other:
        if (made_again_by_hand(parent, place)) return std::nullopt;
        return Problem{name, folder.path, std::string(kReplacedFolder) + kNotTakenAgain};
    }
    return std::nullopt;
}

std::vector<RuntimeFolders::Problem> RuntimeFolders::problems() const {
    std::lock_guard lock(mutex_);
    std::vector<Problem> found;
    for (const Folder& folder : folders_) {
        if (auto problem = problem_of_locked(folder)) {
            found.push_back(std::move(*problem));
            // Every folder below lies in the wrong root.
            if (folder.role == RuntimeFolder::root) return found;
        }
    }
    return found;
}

// Asks about the root alone; folders below it are covered by problems().
std::optional<std::string> RuntimeFolders::root_problem() const {
    std::lock_guard lock(mutex_);
    if (folders_.empty()) return std::nullopt;
    if (auto problem = problem_of_locked(folders_.front())) return folder_text(*problem);
    return std::nullopt;
}

// On return the folder is held and stands at its place; otherwise an ApiError is thrown. A missing
// folder is made, one never held is judged as at the start, and one that was held is replaced only
// by an empty private folder.
void RuntimeFolders::ensure_locked(Folder& folder) {
    const auto [parent, name] = place_of_locked(folder);
    auto hold_taken = [&](Taken taken) {
        folder.held = std::move(taken.fd);
        folder.identity = taken.identity;
        folder.link = taken.link;
    };
    const std::string& shown = folder.name;
    Look look = look_locked(folder);
    if (look.kind == Look::Kind::same) return;
    // A root that was held and is now gone is not made again: it skips this branch and ends in the
    // refusal at the bottom. A root never held may be made here.
    if (look.kind == Look::Kind::gone && (folder.role != RuntimeFolder::root || !folder.held.valid())) {
        // Made where it was, private: below the root the service holds, or, for a folder with
        // none held above it, with its missing parents.
        const bool was_held = folder.held.valid();
        // The result is not tested, because missing parents make the mkdirat below fail and that
        // failure is reported.
        if (parent == AT_FDCWD && folder.path.has_parent_path()) create_private_folders(folder.path.parent_path());
        if (::mkdirat(parent, name.c_str(), 0700) == 0) {
            if (auto made = take_made(parent, name)) {
                if (was_held) spdlog::info("the runtime folder {} was removed: made again", folder.path.string());
                hold_taken(std::move(*made));
                return;
            }
        }
        if (errno != EEXIST) {
            const std::string text = "the runtime folder " + folder.path.string() +
                                     (was_held ? " was removed and cannot be made again: " : " cannot be made: ") +
                                     error_text(errno);
            spdlog::error("{}: {}", text, kWhatToDoWithFolder);
            throw ApiError::internal("failed to check the runtime folder: " + text + "; " + kWhatToDoWithFolder);
        }
        look.kind = Look::Kind::other;  // made by another meanwhile: judged below
    }
    // A folder never held may be a link or already contain files, just as at the start. Once one
    // has been held, the stricter test for a folder made again by hand applies instead.
    if (!folder.held.valid()) {
        Verdict verdict = judge_as_at_start(parent, name, folder.path, true);
        if (verdict.taken) {
            hold_taken(std::move(*verdict.taken));
            return;
        }
        throw refusal({shown, folder.path,
                       verdict.refusal.empty() ? "cannot be opened: " + error_text(verdict.error) : verdict.refusal});
    }
    if (look.kind == Look::Kind::other)
        if (auto taken = made_again_by_hand(parent, name)) {
            spdlog::info("the runtime folder {} was made again by hand, empty and private: taken as the service's own",
                         folder.path.string());
            hold_taken(std::move(*taken));
            return;
        }
    // A root that is gone and a place that cannot be read share the last text; `gone` for other
    // folders was dealt with above.
    const std::string reason = look.kind == Look::Kind::other   ? std::string(kReplacedFolder) + kNotTakenAgain
                               : look.kind == Look::Kind::moved ? std::string(kMovedFolder)
                                                                : std::string(kReplacedFolder);
    throw refusal({shown, folder.path, reason});
}

void RuntimeFolders::ensure_root_locked() {
    if (!folders_.empty()) ensure_locked(folders_.front());
}

// Restores folders that were held and have vanished, so using one folder also brings back the
// others. Those never held are skipped and the root is excluded by its empty name.
void RuntimeFolders::make_removed_again_locked() {
    for (Folder& folder : folders_)
        if (!folder.name.empty() && folder.held.valid() && look_locked(folder).kind == Look::Kind::gone) ensure_locked(folder);
}

// Needs folder.held to be valid. The caller gets a descriptor of its own, so its HeldFolder keeps
// working if this object later takes another folder for the role.
HeldFolder RuntimeFolders::open_held_locked(const Folder& folder) const {
    FileDescriptor use = open_for_use(folder.held.get());
    if (!use.valid()) ensure_not_descriptor_shortage(errno, "open the runtime folder " + folder.path.string());
    if (!use.valid())
        throw ApiError::internal("failed to open the runtime folder " + folder.path.string() + ": " + error_text(errno));
    return HeldFolder(std::move(use), folder.path, folder.link.has_value());
}

// Returns the folder ready for use, making it if needed, or throws ApiError.
HeldFolder RuntimeFolders::hold(RuntimeFolder role) {
    std::lock_guard lock(mutex_);
    Folder* folder = find_locked(role);
    if (!folder) {
        // None is held for a database that is no file: the path as it is.
        const std::optional<fs::path> path = path_of(db_path_, role);
        HeldFolder opened = HeldFolder::open_path(path.value_or(fs::path()), true);
        if (!opened.valid())
            throw ApiError::internal("failed to open the runtime folder " + path.value_or(fs::path()).string() + ": " +
                                     error_text(errno));
        return opened;
    }
    // The root comes first because the others are looked up and made below its descriptor; a
    // replaced root throws here before anything is made in it.
    ensure_root_locked();
    make_removed_again_locked();
    ensure_locked(*folder);
    return open_held_locked(*folder);
}

// Runs the same checks as hold but opens no descriptor for the caller. Does nothing when no root
// is held.
void RuntimeFolders::ensure_ours(RuntimeFolder role) {
    std::lock_guard lock(mutex_);
    Folder* folder = find_locked(role);
    if (!folder || folders_.empty() || !folders_.front().held.valid()) return;
    ensure_root_locked();
    make_removed_again_locked();
    // A folder not held and not there, such as a staging folder before its first use, is left
    // absent rather than made.
    if (folder->held.valid() || look_locked(*folder).kind != Look::Kind::gone) ensure_locked(*folder);
}

// Unlike hold it makes no folder and does not check the root first. A missing or refused folder
// gives an empty result; a failure to open one that is held still throws.
std::optional<HeldFolder> RuntimeFolders::hold_for_reading(RuntimeFolder role) {
    std::lock_guard lock(mutex_);
    Folder* folder = find_locked(role);
    if (!folder) {
        const std::optional<fs::path> path = path_of(db_path_, role);
        HeldFolder opened = HeldFolder::open_path(path.value_or(fs::path()), false);
        if (!opened.valid()) return std::nullopt;
        return opened;
    }
    const auto [parent, name] = place_of_locked(*folder);
    const Look look = look_locked(*folder);
    if (look.kind == Look::Kind::gone) return std::nullopt;
    if (!folder->held.valid()) {
        if (look.kind == Look::Kind::unreadable) return std::nullopt;
        // The folder is held from here on, so a later hold compares against this one.
        Verdict verdict = judge_as_at_start(parent, name, folder->path, true);
        if (!verdict.taken) return std::nullopt;
        folder->held = std::move(verdict.taken->fd);
        folder->identity = verdict.taken->identity;
        folder->link = verdict.taken->link;
    } else if (look.kind == Look::Kind::other) {
        // If what stands there is not taken, the folder already held stays in use for reading. The
        // same goes for one that was moved or whose place cannot be read.
        if (auto taken = made_again_by_hand(parent, name)) {
            folder->held = std::move(taken->fd);
            folder->identity = taken->identity;
            folder->link.reset();
        }
    }
    return open_held_locked(*folder);
}

// role_at has released mutex_ by the time hold locks it again.
std::optional<HeldFolder> RuntimeFolders::hold_at(const fs::path& given) {
    const std::optional<RuntimeFolder> match = role_at(given);
    if (!match) return std::nullopt;
    return hold(*match);
}

std::optional<RuntimeFolder> RuntimeFolders::role_at(const fs::path& given) const {
    // "/r/backups/" has an empty file name, so its parent path "/r/backups" is used and compares
    // like the form without the slash.
    const fs::path path = given.filename().empty() && given.has_parent_path() ? given.parent_path() : given;
    // A folder's place: its name in the folder above, whatever stands under that name now, so
    // that a link swapped in between two looks cannot make the place another.
    auto place_of = [](const fs::path& folder) -> std::optional<std::pair<FileIdentity, fs::path>> {
        // Only the folder above has to exist, so a runtime folder that was removed is still
        // recognised by its path. A bare name is looked up in the working directory.
        const std::optional<FileIdentity> above = identity_at(folder.has_parent_path() ? folder.parent_path() : fs::path("."));
        if (!above) return std::nullopt;
        return std::pair(*above, folder.filename());
    };
    std::optional<RuntimeFolder> match;
    {
        std::lock_guard lock(mutex_);
        const auto place = place_of(path);
        // Or another way to the very folder held.
        const std::optional<FileIdentity> named = identity_at(path);
        for (const Folder& folder : folders_) {
            // The root has no match here, so a path naming it is opened by the callers as an
            // ordinary folder.
            if (folder.role == RuntimeFolder::root) continue;
            if ((place && place == place_of(folder.path)) ||
                (named && folder.held.valid() && *named == folder.identity)) {
                match = folder.role;
                break;
            }
        }
    }
    return match;
}

// For a caller that has put a new folder in place of the held one; `placed` is that folder's
// identity. Without this step look_locked would report `other`, and ensure_locked would refuse the
// new folder if it held files.
void RuntimeFolders::take_placed(RuntimeFolder role, const FileIdentity& placed) {
    std::lock_guard lock(mutex_);
    Folder* folder = find_locked(role);
    if (!folder) return;
    const auto [parent, name] = place_of_locked(*folder);
    // A folder held through the user's link was swapped where the link leads: held through
    // the same link again.
    struct stat at_path {};
    const bool through_link = folder->link && ::fstatat(parent, name.c_str(), &at_path, AT_SYMLINK_NOFOLLOW) == 0 &&
                              S_ISLNK(at_path.st_mode) && FileIdentity::of(at_path) == *folder->link;
    FileDescriptor fd(::openat(parent, name.c_str(), kHoldFlags | (through_link ? 0 : O_NOFOLLOW)));
    struct stat status {};
    // If anything but the placed folder opens here, the old one stays held and the next use judges
    // the place again.
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0 || FileIdentity::of(status) != placed) return;
    folder->held = std::move(fd);
    folder->identity = placed;
    if (!through_link) folder->link.reset();
}

namespace {

// The strong pointers keep each object alive while the caller walks the result, and the list's
// mutex is free again before a method of one takes its own.
std::vector<std::shared_ptr<RuntimeFolders>> every_started() {
    std::vector<std::shared_ptr<RuntimeFolders>> started;
    StartedFolders& all = started_folders();
    std::lock_guard lock(all.mutex);
    for (const auto& weak : all.list)
        if (auto folders = weak.lock()) started.push_back(std::move(folders));
    return started;
}

}  // namespace

// `make` matters only for a path that is no runtime folder; for a match, hold makes a missing
// folder whatever the flag says, and may throw.
HeldFolder held_folder_at(const fs::path& folder, bool make) {
    for (const auto& folders : every_started())
        if (std::optional<HeldFolder> held = folders->hold_at(folder)) return held->named(folder);
    return HeldFolder::open_path(folder, make);
}

std::optional<HeldFolder> held_folder_to_read_at(const fs::path& folder) {
    for (const auto& folders : every_started())
        if (const std::optional<RuntimeFolder> role = folders->role_at(folder)) {
            // Once a role matches, an absent folder is the final answer; the path is not opened
            // directly, as that would go round the checks on what stands there.
            std::optional<HeldFolder> held = folders->hold_for_reading(*role);
            if (held) return held->named(folder);
            return std::nullopt;
        }
    HeldFolder opened = HeldFolder::open_path(folder, false);
    if (!opened.valid()) return std::nullopt;
    return opened;
}

bool is_started_runtime_folder(const fs::path& folder, RuntimeFolder role) {
    for (const auto& folders : every_started())
        if (folders->role_at(folder) == role) return true;
    return false;
}

// The path is compared as text, so it must be spelled as it was at the start. An unknown database,
// or one whose folders object has gone, gives no problem.
std::optional<std::string> started_folders_problem(const std::string& db_path) {
    std::shared_ptr<RuntimeFolders> found;
    {
        StartedFolders& all = started_folders();
        std::lock_guard lock(all.mutex);
        for (size_t i = 0; i < all.list.size(); ++i)
            if (all.paths[i] == db_path) found = all.list[i].lock();
    }
    // Asked after the list's lock has been released, since root_problem takes the object's own
    // mutex.
    return found ? found->root_problem() : std::nullopt;
}

}  // namespace corvane
