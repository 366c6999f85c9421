/*
 * Puts two file layers over SQLite's default one, so that a test can make a chosen write or sync
 * return an I/O error. One layer is picked by name, the other becomes the default that later
 * layers build on. Opening a file decides whether it is counted; its writes and syncs then ask a
 * shared counter whether to fail, and other calls pass straight to the base layer. The counters
 * and settings are global to the program, so both layers and all threads share one schedule. A
 * test arms it with fail_at and disarms it with stop_failing.
 */
#include "support/failing_writes.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "db/sqlite.h"

namespace corvane::testing::failing_writes {

namespace {

// Calls are numbered across all counted files together, not per file: with one write to each of
// three files, the third file's write is number 3.
std::atomic<int> write_calls{0};
std::atomic<int> sync_calls{0};
std::atomic<int> failing_write{0};
std::atomic<int> failing_sync{0};
std::atomic<bool> transient{false};
std::atomic<bool> any_failed{false};
// Guards window alone; the numbers and flags are atomics.
std::mutex window_mutex;
std::function<bool()> window;  // empty: every call counts
// FailingWritesByDefault objects alive: files opened meanwhile without naming a layer count.
std::atomic<int> by_default{0};

// Null until install has run; every wrapper below calls through it.
sqlite3_vfs* base = nullptr;

// The predicate runs with the mutex held, so it must not call fail_at or stop_failing, which lock
// the same mutex.
bool inside_window() {
    std::lock_guard lock(window_mutex);
    return !window || window();
}

// Counts the call; true when it is to fail.
bool fails(std::atomic<int>& calls, const std::atomic<int>& failing) {
    // Calls made while disarmed or outside the window get no number, so "the third write" means
    // the third one inside the window.
    if (failing.load() == 0 || !inside_window()) return false;
    const int call = ++calls;
    // Read again because stop_failing may have run on another thread since the first check. With 3
    // here, calls 1 and 2 pass and call 3 fails; call 4 passes when transient and fails otherwise.
    const int from = failing.load();
    if (from == 0 || call < from || (transient && call > from)) return false;
    any_failed = true;
    return true;
}

// SQLite hands back a sqlite3_file pointer that is cast to File, so file must stay the first
// member.
struct File {
    sqlite3_file file;
    sqlite3_file* real;  // the base layer's file, right after this one
    bool counted;        // its writes and syncs are counted and may fail
};

sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }
bool counted(sqlite3_file* file) { return reinterpret_cast<File*>(file)->counted; }
const sqlite3_io_methods& methods(sqlite3_file* file) { return *real(file)->pMethods; }

int file_close(sqlite3_file* f) { return methods(f).xClose(real(f)); }
int file_read(sqlite3_file* f, void* out, int amount, sqlite3_int64 offset) {
    return methods(f).xRead(real(f), out, amount, offset);
}
int file_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
    // The counted check comes first, so other files do not advance the number. A failing write
    // returns before the base layer is called, so none of its data reaches the file.
    if (counted(f) && fails(write_calls, failing_write)) return SQLITE_IOERR_WRITE;
    return methods(f).xWrite(real(f), data, amount, offset);
}
int file_truncate(sqlite3_file* f, sqlite3_int64 size) { return methods(f).xTruncate(real(f), size); }
int file_sync(sqlite3_file* f, int flags) {
    if (counted(f) && fails(sync_calls, failing_sync)) return SQLITE_IOERR_FSYNC;
    return methods(f).xSync(real(f), flags);
}
int file_size(sqlite3_file* f, sqlite3_int64* size) { return methods(f).xFileSize(real(f), size); }
int file_lock(sqlite3_file* f, int level) { return methods(f).xLock(real(f), level); }
int file_unlock(sqlite3_file* f, int level) { return methods(f).xUnlock(real(f), level); }
int file_check_reserved(sqlite3_file* f, int* out) { return methods(f).xCheckReservedLock(real(f), out); }
int file_control(sqlite3_file* f, int op, void* arg) { return methods(f).xFileControl(real(f), op, arg); }
int file_sector_size(sqlite3_file* f) { return methods(f).xSectorSize(real(f)); }
int file_device(sqlite3_file* f) { return methods(f).xDeviceCharacteristics(real(f)); }
int file_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    return methods(f).xShmMap(real(f), region, size, extend, out);
}
int file_shm_lock(sqlite3_file* f, int offset, int n, int flags) { return methods(f).xShmLock(real(f), offset, n, flags); }
void file_shm_barrier(sqlite3_file* f) { methods(f).xShmBarrier(real(f)); }
int file_shm_unmap(sqlite3_file* f, int remove) { return methods(f).xShmUnmap(real(f), remove); }
int file_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
    return methods(f).xFetch(real(f), offset, amount, out);
}
int file_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) { return methods(f).xUnfetch(real(f), offset, page); }

// The initialisers are positional and must keep SQLite's member order. Version 3 is the one that
// includes the shared memory calls and the fetch pair.
const sqlite3_io_methods kMethods = {3,
                                     file_close,
                                     file_read,
                                     file_write,
                                     file_truncate,
                                     file_sync,
                                     file_size,
                                     file_lock,
                                     file_unlock,
                                     file_check_reserved,
                                     file_control,
                                     file_sector_size,
                                     file_device,
                                     file_shm_map,
                                     file_shm_lock,
                                     file_shm_barrier,
                                     file_shm_unmap,
                                     file_fetch,
                                     file_unfetch};

int open_file(bool counts, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    File* wrapped = reinterpret_cast<File*>(file);
    // SQLite allocates szOsFile bytes for each file, which made_layer sizes to hold this struct
    // and the base layer's file behind it.
    wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
    wrapped->counted = counts;
    const int rc = base->xOpen(base, name, wrapped->real, flags, out_flags);
    // SQLite calls xClose on a file whose pMethods is set, even after a failed open, so null keeps
    // it from forwarding to a base file without methods.
    file->pMethods = rc == SQLITE_OK && wrapped->real->pMethods != nullptr ? &kMethods : nullptr;
    return rc;
}
// Named in a "file:" URI: always counted.
int named_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    return open_file(true, name, file, flags, out_flags);
}
// The default layer, beneath the service's own: counted while a FailingWritesByDefault lives.
int default_open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    return open_file(by_default.load() > 0, name, file, flags, out_flags);
}
int file_remove(sqlite3_vfs*, const char* name, int sync_dir) { return base->xDelete(base, name, sync_dir); }
int file_access(sqlite3_vfs*, const char* name, int flags, int* out) { return base->xAccess(base, name, flags, out); }
int file_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return base->xFullPathname(base, name, size, out);
}
int file_randomness(sqlite3_vfs*, int size, char* out) { return base->xRandomness(base, size, out); }
int file_sleep(sqlite3_vfs*, int micros) { return base->xSleep(base, micros); }
int file_current_time(sqlite3_vfs*, double* out) { return base->xCurrentTime(base, out); }
int file_last_error(sqlite3_vfs*, int size, char* out) { return base->xGetLastError(base, size, out); }
int file_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return base->xCurrentTimeInt64(base, out); }

// The name is kept as a pointer, not copied, so it must live as long as the layer; the callers
// pass literals.
sqlite3_vfs made_layer(const char* name, decltype(sqlite3_vfs::xOpen) open) {
    sqlite3_vfs made{};
    made.iVersion = 2;
    made.szOsFile = static_cast<int>(sizeof(File)) + base->szOsFile;
    made.mxPathname = base->mxPathname;
    made.zName = name;
    made.xOpen = open;
    made.xDelete = file_remove;
    made.xAccess = file_access;
    made.xFullPathname = file_full_pathname;
    made.xRandomness = file_randomness;
    made.xSleep = file_sleep;
    made.xCurrentTime = file_current_time;
    made.xGetLastError = file_last_error;
    made.xCurrentTimeInt64 = file_current_time_int64;
    return made;
}

// SQLite keeps pointers to registered layers, so these need static storage.
sqlite3_vfs named_layer;
sqlite3_vfs default_layer;

// The layer sits beneath the service's own file layer for the whole program, so that its
// faults come from below it, as a disk's do, whichever test installs what first: it is
// installed before the first test, and a FailingWritesByDefault changes no registration.
class BeneathTheServicesLayer : public ::testing::Environment {
public:
    void SetUp() override { install(); }
};
// Runs during static initialisation, ahead of the test run; googletest takes ownership of the
// object.
[[maybe_unused]] ::testing::Environment* const kBeneathTheServicesLayer =
    ::testing::AddGlobalTestEnvironment(new BeneathTheServicesLayer);

}  // namespace

void install() {
    // The static makes registration happen once, even with several threads calling. A failed
    // result code is kept and throws on each later call, while an exception inside the lambda
    // leaves the next call to try again.
    static const int registered = [] {
        // SQLite is configured by the service's first connection, before anything asks it
        // for its default layer.
        db::Connection configures(":memory:");
        // Must be looked up before default_layer is registered as the default, or the layer would
        // find itself and forward to itself without end.
        base = sqlite3_vfs_find(nullptr);
        if (std::string_view(base->zName) == "corvane-owned")
            throw std::runtime_error("the failing-writes file layer must be installed before the service's own");
        named_layer = made_layer("failing-writes", named_open);
        default_layer = made_layer("failing-writes-by-default", default_open);
        const int rc = sqlite3_vfs_register(&named_layer, 0);
        return rc == SQLITE_OK ? sqlite3_vfs_register(&default_layer, 1) : rc;
    }();
    if (registered != SQLITE_OK) throw std::runtime_error("the failing-writes file layer could not be registered");
}

void fail_at(int nth_write, int nth_sync, Lasting lasting) { fail_at(nth_write, nth_sync, lasting, {}); }

// A number of 0 leaves that kind of call alone: fail_at(3, 0, Lasting::transient) fails just the
// third write and no sync. An empty inside counts every call.
void fail_at(int nth_write, int nth_sync, Lasting lasting, std::function<bool()> inside) {
    stop_failing();
    {
        std::lock_guard lock(window_mutex);
        window = std::move(inside);
    }
    write_calls = 0;
    sync_calls = 0;
    any_failed = false;
    transient = lasting == Lasting::transient;
    // Set last, since a nonzero number is what arms the failures: the counters, window and
    // duration must be in place by then.
    failing_write = nth_write;
    failing_sync = nth_sync;
}

// Leaves any_failed as it is, so failed_any still answers for the finished run until the next
// fail_at clears it.
void stop_failing() {
    failing_write = 0;
    failing_sync = 0;
    // The window's captures may not outlive the test that set it.
    std::lock_guard lock(window_mutex);
    window = nullptr;
}

bool failed_any() { return any_failed; }

// Files already open keep the choice made when they were opened, so the object must exist before
// the connection under test opens.
FailingWritesByDefault::FailingWritesByDefault() {
    install();
    ++by_default;
}

FailingWritesByDefault::~FailingWritesByDefault() {
    // With nested objects the last one to go disarms, and this also ends failures armed for files
    // of the named layer.
    if (--by_default == 0) stop_failing();
}

}  // namespace corvane::testing::failing_writes
