#include "routes/discovery/backups/backup_snapshot.h"

#include <atomic>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/discovery/backups/backup_locations.h"
#include "state/file_descriptor.h"
#include "state/timestamps.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

ApiError symlink_refused() {
    return ApiError::validation("backup_path", "INVALID_BACKUP",
                                "backup content contains symbolic links, which are not allowed");
}

std::string io_failure(const std::string& step, const fs::path& path, const std::error_code& error) {
    return step + " " + path.string() + ": " + system_error_text(error);
}

// Writes all of `size` bytes; false with errno set on failure.
bool write_fully(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Copies `length` bytes of `in` from its start (all of it when no length is given) to
// `out` through the kernel (copy_file_range, which the file system may turn into a shared
// extent), or read/write where it cannot. Reads at explicit offsets, so a descriptor
// shared between threads is not moved. `between` runs before each slice. Gives the bytes
// copied or the errno of the failure; a file shorter than `length` is EIO.
struct KernelCopy {
    uint64_t bytes = 0;
    int error = 0;
};

KernelCopy copy_file_bytes(int in, int out, std::optional<uint64_t> length = std::nullopt,
                           const std::function<void()>& between = {}) {
    constexpr uint64_t kSlice = uint64_t{1} << 30;
    KernelCopy copied;
    bool kernel = true;
    std::vector<char> buffer;
    loff_t offset = 0;
    while (!length || copied.bytes < *length) {
        if (between) between();
        const size_t want = static_cast<size_t>(length ? std::min(kSlice, *length - copied.bytes) : kSlice);
        ssize_t n = -1;
        if (kernel) {
            n = ::copy_file_range(in, &offset, out, nullptr, want, 0);
            if (n < 0 && copied.bytes == 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                kernel = false;
                continue;
            }
        } else {
            if (buffer.empty()) buffer.resize(size_t{1} << 20);
            n = ::pread(in, buffer.data(), std::min(want, buffer.size()), offset);
            if (n > 0 && !write_fully(out, buffer.data(), static_cast<size_t>(n))) n = -1;
            if (n > 0) offset += n;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            copied.error = errno ? errno : EIO;
            return copied;
        }
        if (n == 0) {
            if (length) copied.error = EIO;
            return copied;
        }
        copied.bytes += static_cast<uint64_t>(n);
    }
    return copied;
}

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

struct FileCopyJob {
    fs::path source;
    fs::path target;
};

// Walks the tree: makes every destination folder, refuses links and gathers the files.
// A folder entry that is no link lies in its canonical parent, so its canonical path is the
// parent's joined with its name and stays inside the root without a realpath per entry.
void gather_tree(const fs::path& source, const fs::path& destination, std::vector<FileCopyJob>& files) {
    std::error_code error;
    fs::create_directories(destination, error);
    if (error) throw ApiError::internal(io_failure("failed to create directory", destination, error));
    DIR* dir = ::opendir(source.c_str());
    if (!dir) throw ApiError::internal(io_failure("failed to read directory", source, errno_code(errno)));
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    std::vector<fs::path> folders;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno)
                throw ApiError::internal(io_failure("failed to inspect directory entry in", source, errno_code(errno)));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path path = source / name;
        unsigned char type = entry->d_type;
        if (type == DT_UNKNOWN) {
            struct stat status {};
            if (::fstatat(::dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                throw ApiError::internal(io_failure("failed to inspect source path", path, errno_code(errno)));
            type = S_ISLNK(status.st_mode)   ? DT_LNK
                   : S_ISDIR(status.st_mode) ? DT_DIR
                   : S_ISREG(status.st_mode) ? DT_REG
                                             : DT_UNKNOWN;
        }
        if (type == DT_LNK) throw symlink_refused();
        if (type == DT_DIR) folders.push_back(path);
        else if (type == DT_REG) files.push_back({path, destination / name});
    }
    guard.reset();
    for (const fs::path& folder : folders) gather_tree(folder, destination / folder.filename(), files);
}

// One file; the source is opened without following a link, in case one replaced it since
// the walk. Gives the bytes written.
uint64_t copy_one_file(const FileCopyJob& job) {
    auto failure = [&](int error) {
        return ApiError::internal("failed to copy " + job.source.string() + " to " + job.target.string() + ": " +
                                  system_error_text(errno_code(error)));
    };
    FileDescriptor in(::open(job.source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.get() < 0) {
        if (errno == ELOOP) throw symlink_refused();
        throw failure(errno);
    }
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) throw failure(errno);
    FileDescriptor out(::open(job.target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, status.st_mode & 07777));
    if (out.get() < 0) throw failure(errno);
    const KernelCopy copied = copy_file_bytes(in.get(), out.get());
    if (copied.error) throw failure(copied.error);
    if (out.close() != 0) throw failure(errno);
    return copied.bytes;
}

// Many small files cost mostly opens and creates, which overlap across threads; two, as
// the copy runs beside the database's and the service's readers need the processors too.
ContentStats copy_files(const std::vector<FileCopyJob>& files) {
    constexpr size_t kFilesPerThread = 64;
    const size_t threads = std::min<size_t>({2, std::max(1u, std::thread::hardware_concurrency()),
                                             (files.size() + kFilesPerThread - 1) / kFilesPerThread});
    std::atomic<size_t> next = 0;
    std::atomic<uint64_t> bytes = 0;
    std::atomic<bool> failed = false;
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        for (size_t i = next++; i < files.size() && !failed; i = next++) {
            try {
                bytes += copy_one_file(files[i]);
            } catch (...) {
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
    };
    {
        std::vector<std::jthread> pool;
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
    }
    if (failure) std::rethrow_exception(failure);
    return {files.size(), bytes.load()};
}

// Gives the files and bytes written.
ContentStats copy_directory_tree(const fs::path& source, const fs::path& destination) {
    std::error_code error;
    const fs::file_status status = fs::symlink_status(source, error);
    if (error) throw ApiError::internal(io_failure("failed to inspect source directory", source, error));
    if (fs::is_symlink(status)) throw symlink_refused();
    const fs::path root = fs::canonical(source, error);
    if (error) throw ApiError::internal(io_failure("failed to canonicalize source directory", source, error));
    std::vector<FileCopyJob> files;
    gather_tree(root, destination, files);
    return copy_files(files);
}

ContentStats walk_stats(const fs::path& folder) {
    ContentStats total;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    if (error) throw ApiError::internal(io_failure("failed to read directory", folder, error));
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error) throw ApiError::internal(io_failure("failed to inspect directory entry in", folder, error));
        const fs::file_status status = fs::symlink_status(it->path(), error);
        if (error) throw ApiError::internal(io_failure("failed to inspect", it->path(), error));
        if (fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            ContentStats inner = walk_stats(it->path());
            total.files += inner.files;
            total.bytes += inner.bytes;
        } else {
            const auto size = fs::is_regular_file(status) ? fs::file_size(it->path(), error) : 0;
            if (error) throw ApiError::internal(io_failure("failed to inspect", it->path(), error));
            total.files += 1;
            total.bytes += size;
        }
    }
    if (error) throw ApiError::internal(io_failure("failed to inspect directory entry in", folder, error));
    return total;
}

// Page by page through SQLite's online backup, inside one read transaction of `source`:
// it needs no checkpoint, so it holds every committed write whatever the log holds.
void copy_database_online(db::Connection& source, const fs::path& target) {
    try {
        db::copy_database_into(source, target.string());
    } catch (const db::DbError& e) {
        throw ApiError::internal("failed to copy database into backup bundle " + target.string() + ": " + e.what());
    }
}

// The connection's busy timeout, zero while this lives: the snapshot takes the quick
// path only when nobody is in the way and otherwise copies through the backup interface.
class NoBusyWait {
public:
    explicit NoBusyWait(db::Connection& conn)
        : conn_(conn), saved_(static_cast<int>(conn.query_int64("PRAGMA busy_timeout").value_or(0))) {
        sqlite3_busy_timeout(conn_.raw(), 0);
    }
    ~NoBusyWait() { sqlite3_busy_timeout(conn_.raw(), saved_); }
    NoBusyWait(const NoBusyWait&) = delete;
    NoBusyWait& operator=(const NoBusyWait&) = delete;

private:
    db::Connection& conn_;
    int saved_;
};

// Length of a file, 0 when there is none.
std::optional<uint64_t> file_length(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) return static_cast<uint64_t>(status.st_size);
    if (errno == ENOENT) return 0;
    return std::nullopt;
}

// A read-only descriptor of the live file, kept for the life of the process: closing any
// descriptor of a file drops every POSIX lock the process holds on it, SQLite's included,
// and another process could then take itself for the file's last user and delete the log
// under the live connections. Kept per file, so the inode stays the one it names. -1 when
// the file cannot be opened.
int kept_live_file_descriptor(const char* path) {
    static std::mutex mutex;
    static std::map<std::pair<dev_t, ino_t>, int> kept;
    struct stat status {};
    if (::stat(path, &status) != 0) return -1;
    std::lock_guard lock(mutex);
    const std::pair<dev_t, ino_t> key{status.st_dev, status.st_ino};
    if (auto it = kept.find(key); it != kept.end()) return it->second;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    struct stat opened {};
    // A file replaced between the two looks is left open and not used.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != status.st_dev || opened.st_ino != status.st_ino) return -1;
    kept.emplace(key, fd);
    return fd;
}

// Begins `read` on an emptied log; false, with no read, when no try found one. Writers that keep no writer lock (the
// record of token uses, other programs) may commit between the checkpoint and the read;
// a few more tries, a little apart, find a gap long before the online copy would end.
bool pin_emptied_log(db::Connection& source, const char* log, std::optional<db::Transaction>& read) {
    constexpr int kTries = 20;
    for (int attempt = 1; attempt <= kTries; ++attempt) {
        {
            NoBusyWait no_wait(source);
            auto checkpoint = source.prepare("PRAGMA wal_checkpoint(TRUNCATE);");
            while (checkpoint.step()) {
            }
        }
        read.emplace(source, db::Transaction::Mode::Deferred);
        source.query_int64("SELECT COUNT(*) FROM sqlite_schema");
        if (file_length(log) == uint64_t{0}) return true;
        read.reset();
        if (attempt < kTries) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The main file copied byte for byte while a read transaction pins it. A read begun while
// the log is empty reads the main file alone, and until it ends SQLite lets no checkpoint
// (ours, the pool's, another process's) write into that file: writers only append to the
// log. So the file is then exactly the last committed state, and the kernel copies it.
// False, with nothing left at `target`, when the log is not empty inside the read or
// anything fails.
bool copy_database_file(db::Connection& source, const fs::path& target, const std::function<void()>& while_pinned) {
    const char* live = sqlite3_db_filename(source.raw(), "main");
    if (!live || !*live || source.in_transaction()) return false;
    bool made = false;
    auto discard = [&] {
        std::error_code ignored;
        if (made) fs::remove(target, ignored);
        return false;
    };
    const char* log = sqlite3_filename_wal(live);
    if (!log) return false;
    try {
        std::optional<db::Transaction> read;
        if (!pin_emptied_log(source, log, read)) return false;

        // The kept descriptor must name the file this connection reads: same size, same header.
        sqlite3_file* file = nullptr;
        if (sqlite3_file_control(source.raw(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file ||
            !file->pMethods)
            return false;
        sqlite3_int64 size = 0;
        if (file->pMethods->xFileSize(file, &size) != SQLITE_OK || size < 100) return false;
        const int in = kept_live_file_descriptor(live);
        struct stat status {};
        if (in < 0 || ::fstat(in, &status) != 0 || status.st_size != size) return false;
        char header[100];
        char kept_header[100];
        if (file->pMethods->xRead(file, header, sizeof header, 0) != SQLITE_OK ||
            ::pread(in, kept_header, sizeof kept_header, 0) != static_cast<ssize_t>(sizeof kept_header) ||
            std::memcmp(header, kept_header, sizeof header) != 0)
            return false;

        FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!out.valid()) return false;
        made = true;
        if (copy_file_bytes(in, out.get(), static_cast<uint64_t>(size), while_pinned).error) return discard();
        // Bytes 18 and 19 say the file is written through a log; the copy is used alone.
        const unsigned char rollback[2] = {1, 1};
        if (::pwrite(out.get(), rollback, sizeof rollback, 18) != static_cast<ssize_t>(sizeof rollback))
            return discard();
        if (out.close() != 0) return discard();
        read->commit();
        return true;
    } catch (const db::DbError&) {
        return discard();
    }
}

}  // namespace

std::string backup_clock_now() {
    try {
        return now_rfc3339();
    } catch (const ClockError& e) {
        throw ApiError::internal(e.what());
    }
}

void checkpoint_before_snapshot(db::Connection& conn) {
    try {
        auto checkpoint = conn.prepare("PRAGMA wal_checkpoint(TRUNCATE);");
        while (checkpoint.step()) {
        }
    } catch (const db::DbError& e) {
        throw ApiError::internal(std::string("failed to checkpoint database: ") + e.what());
    }
}

ContentStats directory_content_stats(const fs::path& path) {
    std::error_code error;
    fs::file_status status = fs::status(path, error);
    if (error || !fs::exists(status)) return {};
    if (!fs::is_directory(status)) {
        const auto size = fs::file_size(path, error);
        if (error) throw ApiError::internal(io_failure("failed to inspect", path, error));
        return {1, size};
    }
    return walk_stats(path);
}

void copy_directory_recursive(const fs::path& source, const fs::path& destination) {
    copy_directory_tree(source, destination);
}

DatabaseCopyMethod copy_live_database(db::Connection& source, const fs::path& target,
                                      const std::function<void()>& while_pinned) {
    if (copy_database_file(source, target, while_pinned)) return DatabaseCopyMethod::file;
    copy_database_online(source, target);
    return DatabaseCopyMethod::online_backup;
}

BackupSnapshot create_backup_bundle(db::Connection& source, const fs::path& evidence_dir, const fs::path& backup_dir,
                                    const std::string& prefix, const std::function<void()>& while_pinned) {
    std::string stamp = backup_clock_now();
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    std::string uuid = crypto::uuid_v4();
    std::erase(uuid, '-');
    BackupSnapshot snapshot;
    snapshot.folder = backup_dir / (prefix + "-" + stamp + "-" + uuid);
    std::error_code error;
    fs::create_directories(snapshot.folder, error);
    if (error) throw ApiError::internal(io_failure("failed to create backup bundle directory", snapshot.folder, error));

    snapshot.database_copy = snapshot.folder / "database.db";
    using Clock = std::chrono::steady_clock;
    const auto started = Clock::now();
    // The evidence is copied beside the database: one mostly waits on the disk, the other
    // on creating files. The future's destructor waits for it whatever happens here.
    std::future<ContentStats> evidence;
    double evidence_seconds = 0;
    if (fs::exists(evidence_dir, error)) {
        snapshot.evidence_copy = snapshot.folder / "evidence";
        evidence = std::async(std::launch::async, [&, target = *snapshot.evidence_copy] {
            // Counted as written: the copy's own files and sizes, without walking it again.
            const ContentStats stats = copy_directory_tree(evidence_dir, target);
            evidence_seconds = std::chrono::duration<double>(Clock::now() - started).count();
            return stats;
        });
    }
    const DatabaseCopyMethod method = copy_live_database(source, snapshot.database_copy, while_pinned);
    const double database_seconds = std::chrono::duration<double>(Clock::now() - started).count();
    if (evidence.valid()) {
        const ContentStats stats = evidence.get();
        snapshot.attachment_file_count = stats.files;
        snapshot.attachment_file_bytes = stats.bytes;
    }
    spdlog::info("snapshot {}: database {:.2f} s ({}), evidence {:.2f} s ({} files) beside it",
                 backup_name(snapshot.folder), database_seconds,
                 method == DatabaseCopyMethod::file ? "file copy" : "online backup", evidence_seconds,
                 snapshot.attachment_file_count);

    ordered_json manifest;
    manifest["attachment_file_bytes"] = snapshot.attachment_file_bytes;
    manifest["attachment_file_count"] = snapshot.attachment_file_count;
    manifest["created_at"] = backup_clock_now();
    manifest["database_file"] = "database.db";
    manifest["evidence_directory"] = snapshot.evidence_copy ? ordered_json("evidence") : ordered_json(nullptr);
    manifest["format"] = "corvane-backup-bundle";
    const fs::path manifest_path = snapshot.folder / "manifest.json";
    std::ofstream out(manifest_path, std::ios::binary | std::ios::trunc);
    out << manifest.dump(2);
    out.flush();
    if (!out)
        throw ApiError::internal(io_failure("failed to write backup manifest", manifest_path,
                                            std::error_code(errno, std::generic_category())));
    return snapshot;
}

void create_backup_directory(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw ApiError::internal(io_failure("failed to create backup directory", folder, error));
}

fs::path create_guard_backup(db::Connection& source, const fs::path& db_path, const std::function<void()>& while_pinned) {
    const fs::path folder = backup_directory(db_path);
    create_backup_directory(folder);
    const BackupSnapshot snapshot =
        create_backup_bundle(source, evidence_directory(db_path), folder, "corvane-restore-guard", while_pinned);
    // On the disk before the restore it guards commits: else a crash could keep the restored
    // books and lose the copy of those they replaced.
    for (const fs::path& written : {snapshot.database_copy, snapshot.folder / "manifest.json", snapshot.folder, folder}) {
        FileDescriptor file(::open(written.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid() || ::fsync(file.get()) != 0)
            throw ApiError::internal(io_failure("failed to write the guard snapshot to disk", written,
                                                std::error_code(errno, std::generic_category())));
    }
    return snapshot.folder;
}

json build_backup_created_response(const BackupSnapshot& snapshot, const fs::path& db_path, const fs::path& backup_dir,
                                   const std::string& kind) {
    const ContentStats stats = directory_content_stats(snapshot.folder);
    return {
        {"attachment_file_bytes", snapshot.attachment_file_bytes},
        {"attachment_file_count", snapshot.attachment_file_count},
        {"backup_directory", visible_path(backup_dir)},
        {"backup_id", backup_inventory_id(snapshot.folder)},
        {"backup_name", backup_name(snapshot.folder)},
        {"backup_path", visible_path(snapshot.folder)},
        {"bytes", stats.bytes},
        {"created_at", backup_clock_now()},
        {"database_path", visible_path(snapshot.database_copy)},
        {"db_path", visible_path(db_path)},
        {"evidence_path", snapshot.evidence_copy ? json(visible_path(*snapshot.evidence_copy)) : json(nullptr)},
        {"format", "corvane-backup-bundle"},
        {"kind", kind},
        {"ok", true},
    };
}

}  // namespace corvane
