#include "db/log_write_gathering.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "db/sqlite.h"

namespace corvane::db {

namespace {

// Our own file-control code: SQLite hands codes it does not know to the files.
constexpr int kGatherControl = 0x636f7276;
// The system layer writes at most 128 KiB in one call.
constexpr int kPiece = 64 * 1024;
// A log frame's header; bytes 4..7 hold the database's size in pages on a commit record
// and zero on any other.
constexpr int kFrameHeader = 24;
// What a run of whole frames read one after another loads at once.
constexpr int kWindow = kPiece;

// Kept as plain data: SQLite allocates and frees the memory of a file itself.
struct File {
    sqlite3_file base;  // first, so that SQLite's pointer is ours
    sqlite3_file* real;
    bool is_log;
    bool gathering;       // a log: its appends are gathered
    bool want_gathering;  // a main database: its log gathers, now or once it opens
    bool commit_gathered; // a log: the header gathered last was a commit record's
    int failed;           // a log: a hand-over that could not report its failure
    File* log;            // a main database: its log, while both are open
    File* database;       // a log: its main database, while both are open
    const char* name;     // a main database: the name SQLite opened it by
    char* buffer;
    sqlite3_int64 start;  // where the gathered bytes go
    int length;
    sqlite3_int64 next;   // where the last write handed over directly ended
    // A log that gathers: the bytes of the file from window_start on, as SQLite last
    // wrote them, loaded when it reads whole frames one after another (as a commit does
    // to sign again every frame after one it wrote twice) and written back at once.
    char* window;
    sqlite3_int64 window_start;
    int window_length;    // zero: no window
    bool window_changed;
    sqlite3_int64 read_end;  // where the last read ended
};

constexpr int kFileHead = static_cast<int>((sizeof(File) + 15) / 16 * 16);

sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_layer;
std::mutex g_open_mutex;
// A log names its main database by the pointer SQLite opened that database by.
std::unordered_map<const void*, File*>& open_databases() {
    static auto* databases = new std::unordered_map<const void*, File*>();
    return *databases;
}

File* as_file(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
const sqlite3_io_methods* real_methods(const File* f) { return f->real->pMethods; }

bool is_commit_header(const void* data) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int hand_over(File* f) {
    if (f->length == 0) return SQLITE_OK;
    const int rc = real_methods(f)->xWrite(f->real, f->buffer, f->length, f->start);
    f->next = f->start + f->length;
    f->length = 0;
    f->commit_gathered = false;
    return rc;
}

// Writes the window back if SQLite changed it; drops it if asked to.
int write_window_back(File* f, bool drop) {
    int rc = SQLITE_OK;
    if (f->window_length > 0 && f->window_changed)
        rc = real_methods(f)->xWrite(f->real, f->window, f->window_length, f->window_start);
    f->window_changed = false;
    if (drop) f->window_length = 0;
    return rc;
}

// Hands over what is gathered before a call that must see the file as written.
int settled(File* f) {
    if (f->failed != SQLITE_OK) return f->failed;
    if (const int rc = write_window_back(f, false)) return rc;
    return hand_over(f);
}

bool overlaps_window(const File* f, sqlite3_int64 offset, int amount) {
    return f->window_length > 0 && offset < f->window_start + f->window_length && offset + amount > f->window_start;
}
bool inside_window(const File* f, sqlite3_int64 offset, int amount) {
    return f->window_length > 0 && offset >= f->window_start && offset + amount <= f->window_start + f->window_length;
}

bool is_whole_frame(int amount) {
    const int page = amount - kFrameHeader;
    return page >= 512 && page <= 65536 && (page & (page - 1)) == 0;
}

// Loads the window from `offset` on, as far as the file goes; none when the file ends
// before `amount` bytes.
int load_window(File* f, sqlite3_int64 offset, int amount) {
    if (const int rc = write_window_back(f, true)) return rc;
    if (const int rc = hand_over(f)) return rc;
    sqlite3_int64 size = 0;
    if (const int rc = real_methods(f)->xFileSize(f->real, &size)) return rc;
    const sqlite3_int64 length = std::min<sqlite3_int64>(kWindow, size - offset);
    if (length < amount) return SQLITE_OK;
    if (!f->window) f->window = new (std::nothrow) char[kWindow];
    if (!f->window) return SQLITE_OK;
    if (const int rc = real_methods(f)->xRead(f->real, f->window, static_cast<int>(length), offset)) return rc;
    f->window_start = offset;
    f->window_length = static_cast<int>(length);
    return SQLITE_OK;
}

int close_file(sqlite3_file* file) {
    File* f = as_file(file);
    const int handed = settled(f);
    {
        std::lock_guard lock(g_open_mutex);
        if (f->name) open_databases().erase(f->name);
        if (f->log) f->log->database = nullptr;
        if (f->database) f->database->log = nullptr;
    }
    const int closed = real_methods(f) ? real_methods(f)->xClose(f->real) : SQLITE_OK;
    delete[] f->buffer;
    f->buffer = nullptr;
    delete[] f->window;
    f->window = nullptr;
    return handed != SQLITE_OK ? handed : closed;
}

int read_file(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    File* f = as_file(file);
    if (f->failed != SQLITE_OK) return f->failed;
    const bool follows = offset == f->read_end;
    f->read_end = offset + amount;
    if (f->gathering && !inside_window(f, offset, amount) && follows && is_whole_frame(amount)) {
        if (const int rc = load_window(f, offset, amount)) return rc;
    }
    if (inside_window(f, offset, amount)) {
        std::memcpy(data, f->window + (offset - f->window_start), static_cast<std::size_t>(amount));
        return SQLITE_OK;
    }
    if (const int rc = write_window_back(f, overlaps_window(f, offset, amount))) return rc;
    if (const int rc = hand_over(f)) return rc;
    return real_methods(f)->xRead(f->real, data, amount, offset);
}

// Appends in order go to the buffer; anything else is handed over at once, after what the
// buffer holds, so that the file sees every write in the order SQLite made it.
int write_file(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    File* f = as_file(file);
    if (f->failed == SQLITE_OK && inside_window(f, offset, amount)) {
        std::memcpy(f->window + (offset - f->window_start), data, static_cast<std::size_t>(amount));
        f->window_changed = true;
        return SQLITE_OK;
    }
    if (overlaps_window(f, offset, amount)) {
        if (const int rc = write_window_back(f, true)) return rc;
    }
    if (!f->gathering || f->failed != SQLITE_OK) {
        if (const int rc = settled(f)) return rc;
        return real_methods(f)->xWrite(f->real, data, amount, offset);
    }
    const bool completes_commit = f->commit_gathered;
    const bool extends = f->length > 0 ? offset == f->start + f->length : offset == f->next;
    if (!extends || f->length + amount > kPiece) {
        if (const int rc = hand_over(f)) return rc;
        if (!extends || amount > kPiece) {
            const int rc = real_methods(f)->xWrite(f->real, data, amount, offset);
            f->next = offset + amount;
            return rc;
        }
    }
    if (f->length == 0) f->start = offset;
    std::memcpy(f->buffer + f->length, data, static_cast<std::size_t>(amount));
    f->length += amount;
    // A commit record is whole once its page follows its header: handed over here, it is in
    // the file before SQLite lets other connections see the commit, and a failure is the
    // commit's own.
    if (completes_commit) return settled(f);
    if (amount == kFrameHeader && is_commit_header(data)) f->commit_gathered = true;
    return SQLITE_OK;
}

int truncate_file(sqlite3_file* file, sqlite3_int64 size) {
    File* f = as_file(file);
    if (const int rc = settled(f)) return rc;
    f->window_length = 0;
    return real_methods(f)->xTruncate(f->real, size);
}

int sync_file(sqlite3_file* file, int flags) {
    File* f = as_file(file);
    if (const int rc = settled(f)) return rc;
    return real_methods(f)->xSync(f->real, flags);
}

int file_size(sqlite3_file* file, sqlite3_int64* size) {
    File* f = as_file(file);
    if (const int rc = settled(f)) return rc;
    return real_methods(f)->xFileSize(f->real, size);
}

int lock_file(sqlite3_file* file, int level) { return real_methods(as_file(file))->xLock(as_file(file)->real, level); }
int unlock_file(sqlite3_file* file, int level) {
    return real_methods(as_file(file))->xUnlock(as_file(file)->real, level);
}
int check_reserved_lock(sqlite3_file* file, int* out) {
    return real_methods(as_file(file))->xCheckReservedLock(as_file(file)->real, out);
}

int start_gathering(File* log) {
    if (!log->buffer) log->buffer = new (std::nothrow) char[kPiece];
    if (!log->buffer) return SQLITE_NOMEM;
    log->gathering = true;
    return SQLITE_OK;
}

int stop_gathering(File* log) {
    log->gathering = false;
    const int rc = settled(log);
    log->window_length = 0;
    log->failed = SQLITE_OK;
    return rc;
}

int control_file(sqlite3_file* file, int op, void* arg) {
    File* f = as_file(file);
    if (op == kGatherControl && !f->is_log) {
        f->want_gathering = *static_cast<int*>(arg) != 0;
        if (!f->log) return SQLITE_OK;
        return f->want_gathering ? start_gathering(f->log) : stop_gathering(f->log);
    }
    if (f->is_log) {
        if (const int rc = settled(f)) return rc;
    }
    return real_methods(f)->xFileControl(f->real, op, arg);
}

int sector_size(sqlite3_file* file) { return real_methods(as_file(file))->xSectorSize(as_file(file)->real); }
int device_characteristics(sqlite3_file* file) {
    return real_methods(as_file(file))->xDeviceCharacteristics(as_file(file)->real);
}

int shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return real_methods(as_file(file))->xShmMap(as_file(file)->real, page, size, extend, out);
}
int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return real_methods(as_file(file))->xShmLock(as_file(file)->real, offset, n, flags);
}
// SQLite publishes a commit to other connections between the two halves of a barrier: the
// log's gathered bytes must be in the file by then. They are already, unless a commit
// record was written in an unexpected shape; a failure here cannot be answered, so the log
// keeps it and fails every later call.
void shm_barrier(sqlite3_file* file) {
    File* f = as_file(file);
    if (File* log = f->log; log && log->failed == SQLITE_OK) log->failed = settled(log);
    real_methods(f)->xShmBarrier(f->real);
}
int shm_unmap(sqlite3_file* file, int remove) {
    return real_methods(as_file(file))->xShmUnmap(as_file(file)->real, remove);
}
int fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return real_methods(as_file(file))->xFetch(as_file(file)->real, offset, amount, out);
}
int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return real_methods(as_file(file))->xUnfetch(as_file(file)->real, offset, page);
}

constexpr sqlite3_io_methods methods_of_version(int version) {
    sqlite3_io_methods methods{};
    methods.iVersion = version;
    methods.xClose = close_file;
    methods.xRead = read_file;
    methods.xWrite = write_file;
    methods.xTruncate = truncate_file;
    methods.xSync = sync_file;
    methods.xFileSize = file_size;
    methods.xLock = lock_file;
    methods.xUnlock = unlock_file;
    methods.xCheckReservedLock = check_reserved_lock;
    methods.xFileControl = control_file;
    methods.xSectorSize = sector_size;
    methods.xDeviceCharacteristics = device_characteristics;
    if (version >= 2) {
        methods.xShmMap = shm_map;
        methods.xShmLock = shm_lock;
        methods.xShmBarrier = shm_barrier;
        methods.xShmUnmap = shm_unmap;
    }
    if (version >= 3) {
        methods.xFetch = fetch;
        methods.xUnfetch = unfetch;
    }
    return methods;
}

// The layer offers no more than the file under it, so that SQLite asks for nothing that
// file lacks.
const sqlite3_io_methods kMethods[] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* out, int flags, int* out_flags) {
    File* f = new (out) File{};
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(out) + kFileHead);
    f->real->pMethods = nullptr;
    const int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
    if (!f->real->pMethods) return rc != SQLITE_OK ? rc : SQLITE_CANTOPEN;
    const int version = std::clamp(f->real->pMethods->iVersion, 1, 3);
    f->base.pMethods = &kMethods[version - 1];
    if (rc != SQLITE_OK || !name) return rc;
    std::lock_guard lock(g_open_mutex);
    if (flags & SQLITE_OPEN_MAIN_DB) {
        f->name = name;
        open_databases()[name] = f;
    } else if (flags & SQLITE_OPEN_WAL) {
        f->is_log = true;
        const auto found = open_databases().find(sqlite3_filename_database(name));
        if (found != open_databases().end()) {
            f->database = found->second;
            found->second->log = f;
            if (found->second->want_gathering && start_gathering(f) != SQLITE_OK) f->database->want_gathering = false;
        }
    }
    return SQLITE_OK;
}

int delete_file(sqlite3_vfs*, const char* name, int sync_dir) { return g_real->xDelete(g_real, name, sync_dir); }
int access_file(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return g_real->xFullPathname(g_real, name, size, out);
}
void* dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void dl_error(sqlite3_vfs*, int size, char* out) { g_real->xDlError(g_real, size, out); }
void (*dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) { return g_real->xDlSym(g_real, handle, symbol); }
void dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int randomness(sqlite3_vfs*, int size, char* out) { return g_real->xRandomness(g_real, size, out); }
int sleep_for(sqlite3_vfs*, int microseconds) { return g_real->xSleep(g_real, microseconds); }
int current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int last_error(sqlite3_vfs*, int size, char* out) { return g_real->xGetLastError(g_real, size, out); }
int current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }
int set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
    return g_real->xSetSystemCall(g_real, name, call);
}
sqlite3_syscall_ptr get_system_call(sqlite3_vfs*, const char* name) { return g_real->xGetSystemCall(g_real, name); }
const char* next_system_call(sqlite3_vfs*, const char* name) { return g_real->xNextSystemCall(g_real, name); }

}  // namespace

void install_log_write_gathering() {
    static const bool installed = [] {
        sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
        if (!real || real->iVersion < 1) return false;
        g_real = real;
        g_layer = sqlite3_vfs{};
        g_layer.iVersion = std::min(real->iVersion, 3);
        g_layer.szOsFile = kFileHead + real->szOsFile;
        g_layer.mxPathname = real->mxPathname;
        g_layer.zName = "corvane-gathering";
        g_layer.xOpen = open_file;
        g_layer.xDelete = delete_file;
        g_layer.xAccess = access_file;
        g_layer.xFullPathname = full_pathname;
        g_layer.xDlOpen = real->xDlOpen ? dl_open : nullptr;
        g_layer.xDlError = real->xDlError ? dl_error : nullptr;
        g_layer.xDlSym = real->xDlSym ? dl_sym : nullptr;
        g_layer.xDlClose = real->xDlClose ? dl_close : nullptr;
        g_layer.xRandomness = randomness;
        g_layer.xSleep = sleep_for;
        g_layer.xCurrentTime = current_time;
        g_layer.xGetLastError = last_error;
        if (g_layer.iVersion >= 2) g_layer.xCurrentTimeInt64 = current_time_int64;
        if (g_layer.iVersion >= 3) {
            g_layer.xSetSystemCall = set_system_call;
            g_layer.xGetSystemCall = get_system_call;
            g_layer.xNextSystemCall = next_system_call;
        }
        return sqlite3_vfs_register(&g_layer, 1) == SQLITE_OK;
    }();
    (void)installed;
}

bool gather_log_writes(sqlite3* conn, bool on) {
    int value = on ? 1 : 0;
    const int rc = sqlite3_file_control(conn, "main", kGatherControl, &value);
    if (rc == SQLITE_NOTFOUND) return false;
    if (rc != SQLITE_OK) throw DbError(rc, std::string("failed to write the log: ") + sqlite3_errstr(rc));
    return true;
}

}  // namespace corvane::db
