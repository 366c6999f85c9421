#include "state/database_identity.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "db/sqlite.h"
#include "diagnostics/hold_point.h"
#include "error/api_error.h"
#include "state/file_descriptor.h"
#include "state/runtime_dirs.h"
#include "state/startup_error.h"
#include "state/timestamps.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRecordMagic = "corvane-db-owner";
constexpr const char* kWhatToDo =
    "stop the service, then put the database file back or restore it from a backup";

bool names_plain_file(const std::string& db_path) {
    return !db_path.empty() && db_path.front() != ':' && !db_path.starts_with("file:");
}

std::optional<struct stat> stat_of(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return status;
}

// ---- the watched files ----------------------------------------------------------------

struct Watches {
    std::mutex mutex;
    std::vector<std::weak_ptr<DatabaseIdentity>> list;
    std::atomic<std::uint64_t> generation{1};
};

Watches& watches() {
    static Watches* all = new Watches();  // used by file layer calls until the process ends
    return *all;
}

std::shared_ptr<DatabaseIdentity> watch_of(const FileIdentity& identity) {
    Watches& all = watches();
    std::lock_guard lock(all.mutex);
    for (auto& weak : all.list)
        if (auto watch = weak.lock(); watch && watch->identity() == identity) return watch;
    return nullptr;
}

// The file at a watched database's path, when that path no longer names the watched file.
// Both looks come after the opening: a path that still names the watched file named it when
// the file was opened, as nothing puts a replaced file back under its old identity.
bool replaces_a_watched_file(const FileIdentity& identity) noexcept {
    try {
        Watches& all = watches();
        std::lock_guard lock(all.mutex);
        for (auto& weak : all.list) {
            auto watch = weak.lock();
            if (!watch || watch->identity() == identity) continue;
            auto status = stat_of(watch->path());
            if (status && FileIdentity::of(*status) == identity) return true;
        }
        return false;
    } catch (...) {
        return true;
    }
}

// ---- the file layer --------------------------------------------------------------------
// The process's default SQLite file layer, passing everything to the system's own; for a
// main database file that a DatabaseIdentity watches it reports the writes and refuses
// them once the file is no longer the service's.

struct FileState {
    sqlite3_file* real = nullptr;
    bool main_database = false;
    // The log of a main database: `identity` is the database's.
    bool log_file = false;
    std::optional<FileIdentity> identity;
    std::uint64_t linked_generation = 0;
    std::shared_ptr<DatabaseIdentity> watch;
    bool writing = false;

    // Called from SQLite's C frames, as everything of this layer: nothing thrown leaves it.
    DatabaseIdentity* linked() noexcept {
        if (!identity) return nullptr;
        const std::uint64_t now = watches().generation.load(std::memory_order_acquire);
        if (linked_generation != now) {
            try {
                watch = watch_of(*identity);
                linked_generation = now;
            } catch (...) {
            }
        }
        return watch.get();
    }
    // False when the write is refused.
    bool before_write() noexcept {
        if (!main_database) return true;
        DatabaseIdentity* owner = linked();
        if (!owner) return true;
        if (owner->writes_refused()) return false;
        if (!writing) {
            try {
                owner->begin_own_write();
            } catch (...) {
                return false;
            }
            writing = true;
        }
        return true;
    }
    // After the sync that ends a write, failed or not: what the file holds then is the
    // service's doing either way.
    void after_sync() noexcept {
        if (!main_database || !writing) return;
        writing = false;
        try {
            if (DatabaseIdentity* owner = linked()) owner->end_own_write();
        } catch (...) {
        }
    }
};

struct TrackedFile {
    sqlite3_file base;
    FileState* state;
};

sqlite3_vfs* system_vfs = nullptr;

FileState& state_of(sqlite3_file* file) { return *reinterpret_cast<TrackedFile*>(file)->state; }
sqlite3_file* real_of(sqlite3_file* file) { return state_of(file).real; }
const sqlite3_io_methods& real_methods(sqlite3_file* file) { return *real_of(file)->pMethods; }

int tracked_close(sqlite3_file* file) {
    FileState* state = &state_of(file);
    state->after_sync();
    const int rc = state->real->pMethods->xClose(state->real);
    delete state;
    reinterpret_cast<TrackedFile*>(file)->state = nullptr;
    return rc;
}
int tracked_read(sqlite3_file* f, void* buffer, int amount, sqlite3_int64 offset) {
    return real_methods(f).xRead(real_of(f), buffer, amount, offset);
}
int tracked_write(sqlite3_file* f, const void* buffer, int amount, sqlite3_int64 offset) {
    FileState& state = state_of(f);
    if (!state.before_write()) return SQLITE_IOERR_WRITE;
    const int rc = real_methods(f).xWrite(real_of(f), buffer, amount, offset);
    // A failed write ends the copy: no sync follows it.
    if (rc != SQLITE_OK) state.after_sync();
    // The log's header, written when it starts over: its salts are at 16.
    if (rc == SQLITE_OK && state.log_file && offset == 0 && amount >= 32) try {
            if (DatabaseIdentity* owner = state.linked())
                owner->note_own_log_start(static_cast<const unsigned char*>(buffer) + 16);
        } catch (...) {
        }
    return rc;
}
int tracked_truncate(sqlite3_file* f, sqlite3_int64 size) {
    FileState& state = state_of(f);
    if (!state.before_write()) return SQLITE_IOERR_TRUNCATE;
    const int rc = real_methods(f).xTruncate(real_of(f), size);
    if (rc != SQLITE_OK) state.after_sync();
    return rc;
}
int tracked_sync(sqlite3_file* f, int flags) {
    // Inside the window of an own write: its pages are in the file, not yet synced.
    if (state_of(f).writing) hold_point("database-own-write-sync");
    const int rc = real_methods(f).xSync(real_of(f), flags);
    state_of(f).after_sync();
    return rc;
}
int tracked_file_size(sqlite3_file* f, sqlite3_int64* size) { return real_methods(f).xFileSize(real_of(f), size); }
int tracked_lock(sqlite3_file* f, int level) { return real_methods(f).xLock(real_of(f), level); }
int tracked_unlock(sqlite3_file* f, int level) { return real_methods(f).xUnlock(real_of(f), level); }
int tracked_check_reserved(sqlite3_file* f, int* out) { return real_methods(f).xCheckReservedLock(real_of(f), out); }
int tracked_file_control(sqlite3_file* f, int op, void* arg) {
    // A size hint grows the file ahead of a copy of the log into it.
    if (op == SQLITE_FCNTL_SIZE_HINT && !state_of(f).before_write()) return SQLITE_IOERR_WRITE;
    return real_methods(f).xFileControl(real_of(f), op, arg);
}
int tracked_sector_size(sqlite3_file* f) { return real_methods(f).xSectorSize(real_of(f)); }
int tracked_device_characteristics(sqlite3_file* f) { return real_methods(f).xDeviceCharacteristics(real_of(f)); }
int tracked_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return real_methods(f).xShmMap(real_of(f), region, size, extend, out);
}
int tracked_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    return real_methods(f).xShmLock(real_of(f), offset, n, flags);
}
void tracked_shm_barrier(sqlite3_file* f) { real_methods(f).xShmBarrier(real_of(f)); }
int tracked_shm_unmap(sqlite3_file* f, int delete_flag) { return real_methods(f).xShmUnmap(real_of(f), delete_flag); }
int tracked_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return real_methods(f).xFetch(real_of(f), offset, amount, out);
}
int tracked_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
    return real_methods(f).xUnfetch(real_of(f), offset, page);
}

const sqlite3_io_methods kTrackedMethods = {
    3,
    tracked_close,
    tracked_read,
    tracked_write,
    tracked_truncate,
    tracked_sync,
    tracked_file_size,
    tracked_lock,
    tracked_unlock,
    tracked_check_reserved,
    tracked_file_control,
    tracked_sector_size,
    tracked_device_characteristics,
    tracked_shm_map,
    tracked_shm_lock,
    tracked_shm_barrier,
    tracked_shm_unmap,
    tracked_fetch,
    tracked_unfetch,
};

int tracked_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    auto* tracked = reinterpret_cast<TrackedFile*>(file);
    auto* real = reinterpret_cast<sqlite3_file*>(tracked + 1);
    tracked->base.pMethods = nullptr;
    tracked->state = nullptr;
    real->pMethods = nullptr;
    const int rc = system_vfs->xOpen(system_vfs, name, real, flags, out_flags);
    // Passed on only when the system's layer has a file to close.
    if (real->pMethods == nullptr) return rc;
    // Every file of the system layer here has the version 3 methods the table forwards to.
    if (real->pMethods->iVersion < 3) {
        real->pMethods->xClose(real);
        return SQLITE_CANTOPEN;
    }
    auto* state = new (std::nothrow) FileState();
    if (!state) {
        real->pMethods->xClose(real);
        return SQLITE_NOMEM;
    }
    state->real = real;
    state->main_database = (flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr;
    state->log_file = (flags & SQLITE_OPEN_WAL) != 0 && name != nullptr;
    if (state->log_file) {
        // SQLite names the log after its database, the database's name followed by "-wal".
        if (const char* database = sqlite3_filename_database(name))
            if (auto status = stat_of(database)) state->identity = FileIdentity::of(*status);
    } else if (state->main_database) {
        if (auto status = stat_of(name)) state->identity = FileIdentity::of(*status);
        // Held from the opening: the watch outlives every connection of its file.
        // A connection to a file that replaced a watched one would take the shared-memory
        // index as its own first user and empty it under the service's connections (the
        // locks of one process never stand in each other's way): refused before it reads.
        if (!state->linked() && state->identity && replaces_a_watched_file(*state->identity)) {
            real->pMethods->xClose(real);
            delete state;
            return SQLITE_CANTOPEN;
        }
    }
    tracked->state = state;
    tracked->base.pMethods = &kTrackedMethods;
    return rc;
}

sqlite3_vfs tracked_vfs{};

// SQLite found a watched file damaged or not a database.
void observe_damage(sqlite3* db, int code) {
    const char* name = sqlite3_db_filename(db, "main");
    if (!name || !*name) return;
    auto status = stat_of(name);
    if (!status) return;
    if (auto watch = watch_of(FileIdentity::of(*status)))
        watch->note_damaged(std::string(sqlite3_errstr(code)) + ": " + sqlite3_errmsg(db));
}

void install_file_layer() {
    static const bool installed = [] {
        // The look-up initialises SQLite: its settings come first.
        db::configure_sqlite_once();
        system_vfs = sqlite3_vfs_find(nullptr);
        if (!system_vfs) throw StartupError("failed to install the database file layer", "no SQLite file layer");
        tracked_vfs = *system_vfs;
        tracked_vfs.iVersion = std::min(system_vfs->iVersion, 3);
        tracked_vfs.szOsFile = static_cast<int>(sizeof(TrackedFile)) + system_vfs->szOsFile;
        tracked_vfs.zName = "corvane-owned";
        tracked_vfs.pNext = nullptr;
        tracked_vfs.xOpen = tracked_open;
        if (const int rc = sqlite3_vfs_register(&tracked_vfs, 1); rc != SQLITE_OK)
            throw StartupError("failed to install the database file layer", sqlite3_errstr(rc));
        db::set_damage_observer(&observe_damage);
        return true;
    }();
    (void)installed;
}

// ---- the record ------------------------------------------------------------------------

struct Record {
    FileStamp stamp;
    std::string state;
};

std::optional<Record> read_record(const std::string& record_path) {
    FileDescriptor fd(::open(record_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    char text[256];
    const ssize_t got = ::read(fd.get(), text, sizeof text - 1);
    if (got <= 0) return std::nullopt;
    std::istringstream in(std::string(text, static_cast<size_t>(got)));
    std::string magic;
    int version = 0;
    unsigned long long device = 0, inode = 0, seconds = 0, nanoseconds = 0;
    long long size = 0;
    Record record;
    if (!(in >> magic >> version >> device >> inode >> size >> seconds >> nanoseconds >> record.state) ||
        magic != kRecordMagic || version != 1)
        return std::nullopt;
    record.stamp.identity = {static_cast<dev_t>(device), static_cast<ino_t>(inode)};
    record.stamp.size = static_cast<off_t>(size);
    record.stamp.modified.tv_sec = static_cast<time_t>(seconds);
    record.stamp.modified.tv_nsec = static_cast<long>(nanoseconds);
    return record;
}

// Written under a temporary name, synced and renamed into place, the folder synced.
bool store_record(const std::string& db_path, const Record& record) {
    const std::string record_path = db_path + kDatabaseRecordSuffix;
    const std::string part = db_path + kDatabaseRecordPartSuffix;
    FileDescriptor fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    char text[256];
    const int length = std::snprintf(
        text, sizeof text, "%s 1 %llu %llu %lld %llu %llu %s\n", kRecordMagic,
        static_cast<unsigned long long>(record.stamp.identity.device),
        static_cast<unsigned long long>(record.stamp.identity.inode), static_cast<long long>(record.stamp.size),
        static_cast<unsigned long long>(record.stamp.modified.tv_sec),
        static_cast<unsigned long long>(record.stamp.modified.tv_nsec), record.state.c_str());
    if (length <= 0 || ::write(fd.get(), text, static_cast<size_t>(length)) != length || ::fsync(fd.get()) != 0 ||
        fd.close() != 0 || std::rename(part.c_str(), record_path.c_str()) != 0) {
        ::unlink(part.c_str());
        return false;
    }
    const fs::path folder = fs::path(record_path).parent_path();
    FileDescriptor dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return dir.valid() && ::fsync(dir.get()) == 0;
}

std::string aside_stamp() {
    try {
        std::string now = now_rfc3339();
        for (char& c : now)
            if (c == ':') c = '-';
        return now;
    } catch (const std::exception&) {
        return std::to_string(::time(nullptr));
    }
}

}  // namespace

// ---- DatabaseIdentity ------------------------------------------------------------------

DatabaseIdentity::DatabaseIdentity(std::string db_path, const FileStamp& stamp)
    : path_(std::move(db_path)), record_path_(path_ + kDatabaseRecordSuffix), identity_(stamp.identity), stamp_(stamp) {}


std::shared_ptr<DatabaseIdentity> DatabaseIdentity::watch(const std::string& db_path) {
    install_file_layer();
    if (!names_plain_file(db_path)) return nullptr;
    // A file that could not be made (its folder missing) fails the pool's opening instead.
    auto status = stat_of(db_path);
    if (!status) return nullptr;
    std::shared_ptr<DatabaseIdentity> watch(new DatabaseIdentity(db_path, FileStamp::of(*status)));
    {
        Watches& all = watches();
        std::lock_guard lock(all.mutex);
        std::erase_if(all.list, [](const auto& weak) { return weak.expired(); });
        all.list.push_back(watch);
        all.generation.fetch_add(1, std::memory_order_acq_rel);
    }
    watch->write_record(nullptr);
    return watch;
}

DatabaseIdentity::~DatabaseIdentity() {
    // Only once no connection of the process has the file open: closing a descriptor of the
    // index drops the locks SQLite holds on it.
    if (index_fd_ >= 0) ::close(index_fd_);
}

void DatabaseIdentity::begin_own_write() {
    std::lock_guard lock(mutex_);
    ++writers_;
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

void DatabaseIdentity::note_own_log_start(const unsigned char* salts) {
    // A log starts over only once all of it is in the file, whoever copied it: the file is
    // as the log left it.
    auto status = stat_of(path_);
    std::lock_guard lock(mutex_);
    if (status && FileIdentity::of(*status) == identity_) stamp_ = FileStamp::of(*status);
    generation_.fetch_add(1, std::memory_order_acq_rel);
    mark_.known = true;
    std::memcpy(&mark_.salt1, salts, 4);
    std::memcpy(&mark_.salt2, salts + 4, 4);
    mark_.copied = 0;
}

void DatabaseIdentity::end_own_write() {
    // The mark first: one read after the file would take in a copy by another program made
    // between the two, which the next look would then not see as a move.
    const CopyMark mark = copy_mark();
    auto status = stat_of(path_);
    std::lock_guard lock(mutex_);
    if (status && FileIdentity::of(*status) == identity_) {
        stamp_ = FileStamp::of(*status);
        mark_ = mark;
    }
    --writers_;
    generation_.fetch_add(1, std::memory_order_acq_rel);
}

// From the log's shared index: its salts (new with each start-over of the log) and how many
// of its frames were copied into the file (nBackfill), which only a checkpoint moves up. Our
// own commits leave both as they are, unless the log starts over with nothing copied yet.
// Read through a descriptor kept open, never one opened and closed here (see above).
DatabaseIdentity::CopyMark DatabaseIdentity::copy_mark() {
    {
        std::lock_guard lock(mutex_);
        if (index_fd_ < 0) index_fd_ = ::open((path_ + "-shm").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (index_fd_ < 0) return {};
    }
    unsigned char header[100];
    if (::pread(index_fd_, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return {};
    CopyMark mark;
    mark.known = true;
    std::memcpy(&mark.salt1, header + 32, 4);
    std::memcpy(&mark.salt2, header + 36, 4);
    std::memcpy(&mark.copied, header + 96, 4);
    return mark;
}

void DatabaseIdentity::write_record(const char* state) noexcept {
    static std::mutex record_mutex;
    std::lock_guard record_lock(record_mutex);
    Record record;
    {
        std::lock_guard lock(mutex_);
        record.stamp = stamp_;
        record.state = state ? state : "open";
    }
    if (!store_record(path_, record))
        spdlog::warn("could not record the identity of the database file in {}: {}", record_path_,
                     std::strerror(errno));
}

bool DatabaseIdentity::copy_elsewhere_under_way() const {
    // SQLite's lock bytes of the index start at 120; the checkpointer's is the second. A query
    // sees other processes' locks only and takes or drops none.
    constexpr off_t kCheckpointLockByte = 120 + 1;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kCheckpointLockByte;
    lock.l_len = 1;
    return index_fd_ >= 0 && ::fcntl(index_fd_, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

std::optional<std::string> DatabaseIdentity::problem() {
    if (foreign_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mutex_);
        return reason_;
    }
    const std::uint64_t before = generation_.load(std::memory_order_acquire);
    const CopyMark mark_before = copy_mark();
    struct stat status {};
    std::optional<std::string> reason;
    if (::stat(path_.c_str(), &status) != 0) {
        const int error = errno;
        reason = error == ENOENT ? "the database file " + path_ + " was removed"
                                 : "the database file " + path_ + " cannot be inspected: " + std::strerror(error);
    } else if (FileIdentity::of(status) != identity_) {
        reason = "the database file " + path_ + " is another file than the one the service opened (moved or copied over it)";
    } else {
        const FileStamp now = FileStamp::of(status);
        // In this order: a copy by another program that wrote what the look saw either still
        // holds its lock, or has moved the index, as it does before it lets go.
        const bool copy_elsewhere = copy_elsewhere_under_way();
        const CopyMark mark = copy_mark();
        {
            std::lock_guard lock(mutex_);
            // An own write, or another look that took a change, overlapped this look: the
            // file is as the service leaves it, or was judged by that look.
            if (writers_ > 0 || generation_.load(std::memory_order_acquire) != before) return std::nullopt;
            if (copy_elsewhere) return std::nullopt;
            const bool changed = !stamp_.same_content(now);
            if (!changed || !mark.known || !mark_.known || mark.copied_since(mark_)) {
                // Unchanged, or changed by another SQLite program copying the log into it
                // (the shared index moved with it), which a copy over the file does not do.
                // Without an index to read (another program's last close took it away) the
                // change cannot be told apart and is not held against the file. The mark
                // kept is the one read before the file was looked at, so that a copy between
                // the two reads still counts as a move at the next look.
                const CopyMark kept = mark_before.known ? mark_before : mark;
                const bool moved = changed || !kept.same_as(mark_);
                stamp_ = now;
                mark_ = kept;
                // A look that began before this one saw the file earlier: it must not judge
                // its older view against what this one kept.
                if (moved) generation_.fetch_add(1, std::memory_order_acq_rel);
                return std::nullopt;
            }
        }
        reason = "the database file " + path_ + " was written by another program (copied over it)";
        turn_foreign(*reason);
        // Replaced in place: the service's log no longer belongs to the file.
        write_record("foreign");
        return reason;
    }
    turn_foreign(*reason);
    return reason;
}

void DatabaseIdentity::note_damaged(const std::string& what) {
    if (foreign_.load(std::memory_order_acquire)) return;
    turn_foreign("the database file " + path_ + " reads as damaged (" + what + "): another file was copied over it");
    write_record("foreign");
}

void DatabaseIdentity::turn_foreign(const std::string& reason) {
    {
        std::lock_guard lock(mutex_);
        if (foreign_.load(std::memory_order_relaxed)) return;
        reason_ = reason;
        foreign_.store(true, std::memory_order_release);
    }
    spdlog::error("{}: the service writes nothing more into it and answers /health with 503; {}", reason, kWhatToDo);
}

void DatabaseIdentity::ensure_ours() {
    if (auto reason = problem())
        throw ApiError::internal("failed to check the database file: " + *reason + "; " + kWhatToDo);
}

std::optional<std::string> watched_database_problem(const std::string& db_path) {
    std::shared_ptr<DatabaseIdentity> found;
    {
        Watches& all = watches();
        std::lock_guard lock(all.mutex);
        for (auto& weak : all.list)
            if (auto watch = weak.lock(); watch && watch->path() == db_path) found = watch;
    }
    return found ? found->problem() : std::nullopt;
}

// ---- at start --------------------------------------------------------------------------

void set_aside_foreign_log(const std::string& db_path) {
    if (!names_plain_file(db_path)) return;
    const std::string log = db_path + "-wal";
    struct stat log_status {};
    // A log without frames replays nothing. A file merely changed since is not judged: the log
    // beside it may be that of another SQLite program that changed it.
    if (::lstat(log.c_str(), &log_status) != 0 || !S_ISREG(log_status.st_mode) || log_status.st_size <= 32) return;
    const auto record = read_record(db_path + kDatabaseRecordSuffix);
    if (!record) return;
    std::string reason;
    auto status = stat_of(db_path);
    if (!status)
        reason = "the database file it belongs to is gone";
    else if (FileIdentity::of(*status) != record->stamp.identity)
        reason = "the database file is another file than the one the log was written for";
    else if (record->state == "foreign")
        reason = "the service found the database file replaced while it ran";
    if (reason.empty()) return;
    const std::string suffix = ".set-aside-" + aside_stamp();
    for (const char* side : {"-wal", "-shm"}) {
        const std::string from = db_path + side;
        const std::string to = from + suffix;
        if (::rename(from.c_str(), to.c_str()) == 0)
            spdlog::warn("{}: {} was set aside as {}, not replayed into it", reason, from, to);
        else if (errno != ENOENT)
            throw StartupError("failed to set aside " + from, std::strerror(errno));
    }
}

// ---- runtime folders -------------------------------------------------------------------

namespace {

struct StartedFolders {
    std::mutex mutex;
    std::vector<std::weak_ptr<RuntimeFolders>> list;
    std::vector<std::string> paths;
};

StartedFolders& started_folders() {
    static StartedFolders* all = new StartedFolders();
    return *all;
}

}  // namespace

std::shared_ptr<RuntimeFolders> RuntimeFolders::of(const std::string& db_path) {
    std::shared_ptr<RuntimeFolders> folders(new RuntimeFolders(db_path));
    folders->take_again();
    StartedFolders& all = started_folders();
    std::lock_guard lock(all.mutex);
    for (size_t i = all.list.size(); i-- > 0;)
        if (all.list[i].expired() || all.paths[i] == db_path) {
            all.list.erase(all.list.begin() + static_cast<std::ptrdiff_t>(i));
            all.paths.erase(all.paths.begin() + static_cast<std::ptrdiff_t>(i));
        }
    all.list.push_back(folders);
    all.paths.push_back(db_path);
    return folders;
}

void RuntimeFolders::take_again() {
    std::vector<std::pair<fs::path, FileIdentity>> taken;
    if (names_plain_file(db_path_)) {
        try {
            const fs::path root = companion_root_for(db_path_);
            for (const char* name : {"", "data", "backups", "evidence", "imports", "migration-backups"}) {
                const fs::path folder = *name ? root / name : root;
                struct stat status {};
                if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
                    taken.emplace_back(folder, FileIdentity::of(status));
            }
        } catch (const StartupError&) {
        }
    }
    std::lock_guard lock(mutex_);
    folders_ = std::move(taken);
}

std::optional<std::string> RuntimeFolders::problem() const {
    std::lock_guard lock(mutex_);
    for (const auto& [folder, identity] : folders_) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0 && FileIdentity::of(status) == identity) continue;
        return "the runtime folder " + folder.string() +
               " is no longer the folder the service started with (moved, replaced or its file system unmounted)";
    }
    return std::nullopt;
}

void RuntimeFolders::ensure_ours() const {
    if (auto reason = problem()) {
        spdlog::error("{}: files are not written there; stop the service, then put the folder back", *reason);
        throw ApiError::internal("failed to check the runtime folder: " + *reason +
                                 "; stop the service, then put the folder back");
    }
}


std::optional<std::string> started_folders_problem(const std::string& db_path) {
    std::shared_ptr<RuntimeFolders> found;
    {
        StartedFolders& all = started_folders();
        std::lock_guard lock(all.mutex);
        for (size_t i = 0; i < all.list.size(); ++i)
            if (all.paths[i] == db_path) found = all.list[i].lock();
    }
    return found ? found->problem() : std::nullopt;
}

}  // namespace corvane
