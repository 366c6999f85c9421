#include "state/database_identity.h"

#include <dirent.h>
#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <functional>
#include <sstream>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "db/sqlite.h"
#include "diagnostics/hold_point.h"
#include "error/api_error.h"
#include "state/file_descriptor.h"
#include "state/runtime_dirs.h"
#include "state/runtime_folders.h"
#include "state/startup_error.h"
#include "state/timestamps.h"
#include "crypto/crypto.h"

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

// ---- what the file and its log hold ----------------------------------------------------

std::size_t page_hash(const char* bytes, size_t size) { return std::hash<std::string_view>{}({bytes, size}); }

std::uint32_t big_endian(const unsigned char* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

// The page size a database header declares (1 stands for 65536); 0 when it is no header.
std::uint32_t declared_page_size(const unsigned char* header) {
    const std::uint32_t size = (std::uint32_t{header[16]} << 8) | header[17];
    if (size == 1) return 65536;
    if (size < 512 || size > 32768 || (size & (size - 1)) != 0) return 0;
    return size;
}

// The bytes of page `number`, or empty when the file does not hold all of it or cannot be
// read (then `*error`, when given, is set to the errno).
std::string read_page(int fd, std::uint32_t number, std::uint32_t page_size, int* error = nullptr) {
    std::string page(page_size, '\0');
    const off_t at = static_cast<off_t>(number - 1) * page_size;
    const ssize_t got = ::pread(fd, page.data(), page.size(), at);
    if (got < 0 && error) *error = errno;
    if (got != static_cast<ssize_t>(page.size())) return {};
    return page;
}

// The header of a log with at least one frame, else none.
struct LogHeader {
    DatabaseIdentity::LogMark mark;
    std::uint32_t page_size = 0;
};

LogHeader read_log_header(int fd) {
    unsigned char header[32];
    LogHeader read;
    if (fd < 0 || ::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) return read;
    const std::uint32_t magic = big_endian(header);
    if (magic != 0x377f0682 && magic != 0x377f0683) return read;
    read.page_size = big_endian(header + 8);
    std::memcpy(read.mark.bytes, header + 12, sizeof read.mark.bytes);
    read.mark.present = true;
    return read;
}

// The hashes of every frame of the log's current run (its salts those of the header) for
// each page of `pages`.
std::vector<std::pair<std::uint32_t, std::size_t>> frames_of(int fd, const LogHeader& header,
                                                             const std::vector<std::uint32_t>& pages) {
    std::vector<std::pair<std::uint32_t, std::size_t>> found;
    if (!header.mark.present || header.page_size < 512) return found;
    const off_t frame_size = 24 + static_cast<off_t>(header.page_size);
    std::string page(header.page_size, '\0');
    for (off_t at = 32;; at += frame_size) {
        unsigned char frame[24];
        if (::pread(fd, frame, sizeof frame, at) != static_cast<ssize_t>(sizeof frame)) break;
        // A frame of an earlier run of the log, left behind the current one: its end.
        if (std::memcmp(frame + 8, header.mark.bytes + 4, 8) != 0) break;
        const std::uint32_t number = big_endian(frame);
        if (std::find(pages.begin(), pages.end(), number) == pages.end()) continue;
        if (::pread(fd, page.data(), page.size(), at + 24) != static_cast<ssize_t>(page.size())) break;
        found.emplace_back(number, page_hash(page.data(), page.size()));
    }
    return found;
}

std::string hex_of(const unsigned char* bytes, size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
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
    // The pages of the write under way: number and hash of the bytes.
    std::vector<std::pair<std::uint32_t, std::size_t>> written;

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
                if (!owner->begin_own_write()) return false;
                written.clear();
            } catch (...) {
                return false;
            }
            writing = true;
        }
        return true;
    }
    void note_page(const void* buffer, int amount, sqlite3_int64 offset) noexcept {
        if (!writing || amount < 512 || offset % amount != 0) return;
        try {
            written.emplace_back(static_cast<std::uint32_t>(offset / amount + 1),
                                 page_hash(static_cast<const char*>(buffer), static_cast<size_t>(amount)));
        } catch (...) {
        }
    }
    // After the sync that ends a write, failed or not: what the file holds then is judged.
    void after_sync() noexcept {
        if (!main_database || !writing) return;
        writing = false;
        try {
            if (DatabaseIdentity* owner = linked()) owner->end_own_write(written);
        } catch (...) {
        }
        written.clear();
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
    // The log's header, written when it starts over: the file is judged against the log that
    // ends here before its pages are written over.
    if (state.log_file && offset == 0 && amount >= 32) try {
            if (DatabaseIdentity* owner = state.linked())
                if (!owner->before_own_log_start(static_cast<const unsigned char*>(buffer))) return SQLITE_IOERR_WRITE;
        } catch (...) {
            return SQLITE_IOERR_WRITE;
        }
    const int rc = real_methods(f).xWrite(real_of(f), buffer, amount, offset);
    if (rc == SQLITE_OK) state.note_page(buffer, amount, offset);
    // A failed write ends the copy: no sync follows it.
    if (rc != SQLITE_OK) state.after_sync();
    return rc;
}
int tracked_truncate(sqlite3_file* f, sqlite3_int64 size) {
    FileState& state = state_of(f);
    if (!state.before_write()) return SQLITE_IOERR_TRUNCATE;
    const int rc = real_methods(f).xTruncate(real_of(f), size);
    if (rc != SQLITE_OK) state.after_sync();
    // The log emptied after all of it was copied: the next one starts over.
    if (rc == SQLITE_OK && state.log_file && size == 0) try {
            if (DatabaseIdentity* owner = state.linked()) owner->note_own_log_emptied();
        } catch (...) {
        }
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
    const int rc = real_methods(f).xFileControl(real_of(f), op, arg);
    // A checkpoint's copy is over. One that leaves part of the log syncs nothing, and pages
    // kept as written until a later sync of this connection would be judged against what
    // checkpoints of other connections put there since: its pages are judged now. The
    // truncation and sync that end a complete one are an own write of their own.
    if (op == SQLITE_FCNTL_CKPT_DONE) state_of(f).after_sync();
    return rc;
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

// SQLite found a watched file damaged or not a database. Not on a connection with another
// file attached: the damage may be that file's.
void observe_damage(sqlite3* db, int code) {
    if (sqlite3_db_name(db, 2) != nullptr) return;
    const char* name = sqlite3_db_filename(db, "main");
    if (!name || !*name) return;
    auto status = stat_of(name);
    if (!status) return;
    if (auto watch = watch_of(FileIdentity::of(*status)))
        watch->note_damaged(std::string(sqlite3_errstr(code)) + ": " + sqlite3_errmsg(db));
}

// A path through a held folder's descriptor names that folder wherever it is now: resolved
// as SQLite resolves links in a name, it would be looked up again by the folder's path.
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    if (std::string_view(name).starts_with(kHeldFolderPathPrefix)) {
        const std::size_t length = std::strlen(name);
        if (length + 1 > static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
        std::memcpy(out, name, length + 1);
        return SQLITE_OK;
    }
    return system_vfs->xFullPathname(system_vfs, name, size, out);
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
        tracked_vfs.xFullPathname = full_pathname;
        if (const int rc = sqlite3_vfs_register(&tracked_vfs, 1); rc != SQLITE_OK)
            throw StartupError("failed to install the database file layer", sqlite3_errstr(rc));
        db::set_damage_observer(&observe_damage);
        return true;
    }();
    (void)installed;
}

// ---- the record ------------------------------------------------------------------------

struct Record {
    std::string log_mark;  // hex, or "-" for none
    std::uint32_t page_size = 0;
    std::string page_one;  // SHA-256 hex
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
    Record record;
    if (!(in >> magic >> version >> record.log_mark >> record.page_size >> record.page_one) || magic != kRecordMagic ||
        version != 2)
        return std::nullopt;
    return record;
}

// Written under a temporary name and renamed into place, never synced: a record lost to a
// power cut names an earlier log, and a log it does not name is replayed, as SQLite would.
bool store_record(const std::string& db_path, const Record& record) {
    const std::string record_path = db_path + kDatabaseRecordSuffix;
    const std::string part = db_path + kDatabaseRecordPartSuffix;
    FileDescriptor fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) return false;
    char text[256];
    const int length = std::snprintf(text, sizeof text, "%s 2 %s %u %s\n", kRecordMagic, record.log_mark.c_str(),
                                     record.page_size, record.page_one.c_str());
    if (length <= 0 || ::write(fd.get(), text, static_cast<size_t>(length)) != length || fd.close() != 0 ||
        std::rename(part.c_str(), record_path.c_str()) != 0) {
        ::unlink(part.c_str());
        return false;
    }
    return true;
}

std::string mark_text(const DatabaseIdentity::LogMark& mark) {
    return mark.present ? hex_of(mark.bytes, sizeof mark.bytes) : "-";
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

// The pages of an own write taken as known, and the most kept known: enough to catch a copy
// over the file that overlapped one, few enough that a judgment reads little (1 MiB).
constexpr size_t kSampledPages = 64;
constexpr size_t kKnownPages = 256;
// A page that cannot be explained is read again this many times, after the pause, before
// the file counts as copied over: longer than a checkpoint takes to copy a page.
constexpr int kLooksBeforeForeign = 5;
constexpr auto kPauseBetweenLooks = std::chrono::milliseconds(20);

}  // namespace

// ---- DatabaseIdentity ------------------------------------------------------------------

bool DatabaseIdentity::LogMark::operator==(const LogMark& other) const {
    return present == other.present && (!present || std::memcmp(bytes, other.bytes, sizeof bytes) == 0);
}

DatabaseIdentity::DatabaseIdentity(std::string db_path, const FileStamp& stamp, int file_fd)
    : path_(std::move(db_path)),
      record_path_(path_ + kDatabaseRecordSuffix),
      identity_(stamp.identity),
      file_fd_(file_fd),
      stamp_(stamp) {}

std::shared_ptr<DatabaseIdentity> DatabaseIdentity::watch(const std::string& db_path) {
    install_file_layer();
    if (!names_plain_file(db_path)) return nullptr;
    // A file that could not be made (its folder missing) fails the pool's opening instead.
    const int fd = ::open(db_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (fd < 0) return nullptr;
    if (::fstat(fd, &status) != 0) {
        ::close(fd);
        return nullptr;
    }
    std::shared_ptr<DatabaseIdentity> watch(new DatabaseIdentity(db_path, FileStamp::of(status), fd));
    Watches& all = watches();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.list, [](const auto& weak) { return weak.expired(); });
    all.list.push_back(watch);
    all.generation.fetch_add(1, std::memory_order_acq_rel);
    return watch;
}

DatabaseIdentity::~DatabaseIdentity() {
    // Only once no connection of the process has the file open (see file_fd_).
    if (file_fd_ >= 0) ::close(file_fd_);
}

void DatabaseIdentity::take_as_opened() {
    std::lock_guard lock(mutex_);
    unsigned char header[100];
    if (::pread(file_fd_, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header))
        page_size_ = declared_page_size(header);
    FileDescriptor log(::open((path_ + "-wal").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    log_ = read_log_header(log.get()).mark;
    struct stat status {};
    if (::fstat(file_fd_, &status) == 0) stamp_ = FileStamp::of(status);
    known_.clear();
    if (page_size_ == 0) return;
    const std::string page = read_page(file_fd_, 1, page_size_);
    if (page.empty()) return;
    known_.emplace_back(1, page_hash(page.data(), page.size()));
    record_page_one_ = crypto::sha256_hex(page);
    write_record_locked();
}

bool DatabaseIdentity::begin_own_write() {
    std::lock_guard lock(mutex_);
    if (foreign_.load(std::memory_order_acquire)) return false;
    // Before a page of ours goes in: a file copied over since is not mixed with them.
    if (auto reason = judge_locked(nullptr)) {
        turn_foreign(*reason);
        return false;
    }
    ++own_writes_;
    return true;
}

void DatabaseIdentity::end_own_write(const std::vector<std::pair<std::uint32_t, std::size_t>>& written) {
    std::lock_guard lock(mutex_);
    if (own_writes_ > 0) --own_writes_;
    if (foreign_.load(std::memory_order_acquire)) return;
    if (auto reason = judge_locked(&written)) turn_foreign(*reason);
}

bool DatabaseIdentity::before_own_log_start(const unsigned char* header) {
    std::lock_guard lock(mutex_);
    if (foreign_.load(std::memory_order_acquire)) return false;
    // The old log is all in the file now: judged against it while it is still there.
    if (auto reason = judge_locked(nullptr)) {
        turn_foreign(*reason);
        return false;
    }
    const std::uint32_t magic = big_endian(header);
    if (magic != 0x377f0682 && magic != 0x377f0683) return true;
    std::memcpy(log_.bytes, header + 12, sizeof log_.bytes);
    log_.present = true;
    if (page_size_ == 0) return true;
    const std::string page = read_page(file_fd_, 1, page_size_);
    if (page.empty()) return true;
    record_page_one_ = crypto::sha256_hex(page);
    write_record_locked();
    return true;
}

void DatabaseIdentity::note_own_log_emptied() {
    std::lock_guard lock(mutex_);
    log_ = {};
}

std::optional<DatabaseIdentity::Finding> DatabaseIdentity::judge_locked(
    const std::vector<std::pair<std::uint32_t, std::size_t>>* written) {
    struct stat status {};
    if (::stat(path_.c_str(), &status) != 0) {
        const int error = errno;
        if (error == ENOENT) return Finding{"the database file " + path_ + " was removed"};
        return Finding{"the database file " + path_ + " cannot be inspected: " + std::strerror(error), false};
    }
    if (FileIdentity::of(status) != identity_)
        return Finding{"the database file " + path_ +
                       " is another file than the one the service opened (moved or copied over it)"};
    const FileStamp now = FileStamp::of(status);
    if (stamp_.same_content(now) && !written) return std::nullopt;
    // A look while an own write is under way decides nothing (see below), so it reads nothing
    // either: the checkpoints run beside the writes, and every write looks first.
    if (!written && own_writes_ > 0) return std::nullopt;
    if (page_size_ == 0) {
        // A new file gets its header from the first write.
        unsigned char header[100];
        if (::pread(file_fd_, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header))
            page_size_ = declared_page_size(header);
        if (page_size_ == 0) {
            stamp_ = now;
            return std::nullopt;
        }
    }

    // What the service knows the file holds: what it knew, and what its write put there.
    std::vector<std::pair<std::uint32_t, std::size_t>> expected = known_;
    if (written && !written->empty()) {
        const size_t step = (written->size() + kSampledPages - 1) / kSampledPages;
        for (size_t i = 0; i < written->size(); i += step) expected.push_back((*written)[i]);
        expected.push_back(written->back());
    }
    // Every page the write put there, the last bytes of each.
    std::unordered_map<std::uint32_t, std::size_t> written_now;
    if (written)
        for (const auto& [number, hash] : *written) written_now[number] = hash;
    std::vector<std::pair<std::uint32_t, std::size_t>> held;
    LogHeader header;
    // A page that could not be read proves nothing about what the file holds.
    int read_error = 0;
    // Reads the expected pages and the log: true when every page holds what the service knew
    // or a page of the current log's run, or when the log started over meanwhile.
    const auto explains = [&] {
        held.clear();
        FileDescriptor log(::open((path_ + "-wal").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        header = read_log_header(log.get());
        std::vector<std::uint32_t> changed;
        for (const auto& [number, hash] : expected) {
            if (std::any_of(held.begin(), held.end(), [n = number](const auto& page) { return page.first == n; }))
                continue;
            const std::string page = read_page(file_fd_, number, page_size_, &read_error);
            const std::size_t now_hash = page.empty() ? 0 : page_hash(page.data(), page.size());
            held.emplace_back(number, now_hash);
            const bool as_known = std::any_of(expected.begin(), expected.end(), [&](const auto& known) {
                return known.first == number && known.second == now_hash;
            }) || (written_now.count(number) && written_now.at(number) == now_hash);
            // A page past the end went with the file's shrinking; page 1 cannot.
            if (page.empty() && number != 1) continue;
            if (!as_known || page.empty()) changed.push_back(number);
        }
        if (changed.empty()) return true;
        if (header.mark == log_) {
            // A checkpoint, the service's or another program's, copies pages of the log.
            const auto frames = frames_of(log.get(), header, changed);
            const bool copied = std::all_of(changed.begin(), changed.end(), [&](std::uint32_t number) {
                const std::size_t now_hash =
                    std::find_if(held.begin(), held.end(), [&](const auto& page) { return page.first == number; })
                        ->second;
                return std::any_of(frames.begin(), frames.end(), [&](const auto& frame) {
                    return frame.first == number && frame.second == now_hash && now_hash != 0;
                });
            });
            if (copied) return true;
        }
        // The log started over meanwhile, by another program or while this was read: what the
        // file held before cannot be judged by it. Taken as it is.
        return !(header.mark == log_) || !(read_log_header(log.get()).mark == header.mark);
    };
    // A page read while a checkpoint copies it may hold part of the old bytes and part of the
    // new, and a checkpoint of another process is not seen here: only a difference that is
    // still there once such a copy is over counts.
    for (int attempt = 0;; ++attempt) {
        if (explains()) break;
        // A look while an own write is under way decides nothing: the write's read-back after
        // its sync, or the next look, judges what it leaves.
        if (!written && own_writes_ > 0) return std::nullopt;
        if (attempt == kLooksBeforeForeign && read_error != 0)
            return Finding{"the database file " + path_ + " cannot be read: " + std::strerror(read_error), false};
        if (attempt == kLooksBeforeForeign)
            return Finding{"the database file " + path_ +
                           " was written by another program (copied over it): it holds pages neither the service "
                           "nor a checkpoint of its log put there"};
        std::this_thread::sleep_for(kPauseBetweenLooks);
    }
    stamp_ = now;
    log_ = header.mark;
    // Page 1 and samples of the last own writes, as they are now, the oldest dropped first: a
    // copy of an older file over this one differs from it in the pages written since.
    std::erase_if(held, [](const auto& page) { return page.second == 0; });
    while (held.size() > kKnownPages) held.erase(held.begin() + (held.front().first == 1 ? 1 : 0));
    known_ = std::move(held);
    return std::nullopt;
}

void DatabaseIdentity::write_record_locked() noexcept {
    Record record;
    record.log_mark = mark_text(log_);
    record.page_size = page_size_;
    record.page_one = record_page_one_;
    if (!store_record(path_, record))
        spdlog::warn("could not record the log of the database file in {}: {}", record_path_, std::strerror(errno));
}

std::optional<std::string> DatabaseIdentity::problem() {
    if (foreign_.load(std::memory_order_acquire)) {
        std::lock_guard lock(mutex_);
        return reason_;
    }
    std::lock_guard lock(mutex_);
    if (foreign_.load(std::memory_order_acquire)) return reason_;
    auto found = judge_locked(nullptr);
    if (!found) return std::nullopt;
    turn_foreign(*found);
    return found->reason;
}

void DatabaseIdentity::note_damaged(const std::string& what) {
    if (foreign_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    // SQLite's reading says nothing about where the last commits went.
    turn_foreign({"the database file " + path_ + " reads as damaged (" + what + ")", false});
}

void DatabaseIdentity::turn_foreign(const Finding& finding) {
    if (foreign_.load(std::memory_order_relaxed)) return;
    reason_ = finding.reason;
    proven_ = finding.proven;
    foreign_.store(true, std::memory_order_release);
    spdlog::error("{}: the service writes nothing more into it and answers /health with 503; nothing beside it is "
                  "set aside or removed for this; {}",
                  finding.reason, kWhatToDo);
}

void DatabaseIdentity::ensure_ours() {
    if (auto reason = problem())
        throw ApiError::internal("failed to check the database file: " + *reason + "; " + kWhatToDo);
}

void DatabaseIdentity::ensure_holds_commit() {
    const std::optional<std::string> reason = problem();
    if (!reason) return;
    bool proven = false;
    {
        std::lock_guard lock(mutex_);
        proven = proven_;
    }
    if (proven) throw ApiError::internal("failed to check the database file: " + *reason + "; " + kWhatToDo);
    spdlog::error("a write committed and synced is answered as done although the database file could not be "
                  "checked after it: {}",
                  *reason);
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
    const std::string log_path = db_path + "-wal";
    FileDescriptor log(::open(log_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat log_status {};
    if (!log.valid() || ::fstat(log.get(), &log_status) != 0 || !S_ISREG(log_status.st_mode)) return;
    const LogHeader header = read_log_header(log.get());
    // A log without frames replays nothing; one the record does not name (another program's,
    // or the record is older than it) is the file's, as SQLite has it.
    if (!header.mark.present || log_status.st_size <= 32) return;
    const auto record = read_record(db_path + kDatabaseRecordSuffix);
    if (!record || record->log_mark != mark_text(header.mark) || record->page_size != header.page_size ||
        header.page_size < 512)
        return;
    std::string reason;
    FileDescriptor file(::open(db_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) {
        if (errno != ENOENT) return;
        reason = "the database file it was written for is gone";
    } else {
        const std::string page = read_page(file.get(), 1, header.page_size);
        if (!page.empty() && crypto::sha256_hex(page) == record->page_one) return;
        // Half copied into the file by a checkpoint cut short: page 1 is one of the log's.
        const std::size_t hash = page.empty() ? 0 : page_hash(page.data(), page.size());
        for (const auto& frame : frames_of(log.get(), header, {1}))
            if (hash != 0 && frame.second == hash) return;
        reason = "the database file beside it holds neither what the service left in it nor a page of the log "
                 "(another file was copied over it)";
    }
    const std::string suffix = ".set-aside-" + aside_stamp();
    for (const char* side : {"-wal", "-shm"}) {
        const std::string from = db_path + side;
        const std::string to = from + suffix;
        if (::rename(from.c_str(), to.c_str()) == 0) {
            if (std::strcmp(side, "-wal") == 0)
                spdlog::warn("the write-ahead log {} was written for another database file: {}. It was set aside as "
                             "{}, kept and not replayed. To replay it into this file all the same, stop the service "
                             "and rename {} back to {}",
                             from, reason, to, to, from);
        } else if (errno != ENOENT) {
            throw StartupError("failed to set aside " + from, std::strerror(errno));
        }
    }
}

}  // namespace corvane
