#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/pool.h"
#include "files/path_resolver.h"

// The service's own files, known by identity. The database is the file the pool opened
// (device and inode), still linked at its path and written by nobody but the service; the
// runtime folders are the ones it started with. A path that names something else since
// (the file removed, another moved or copied over it, the folder's file system unmounted)
// is noticed and never written again.
//
// What the service writes into the database file itself goes through one place: in WAL mode
// SQLite writes the main file only when it copies the log into it (a checkpoint), and every
// connection of the process opens its files through the file layer here, which sees those
// writes. So the file's size and modification time are known after each of them, and a
// change the service did not make shows in them. Another SQLite program may copy the log
// into the file too; its copy moves the log's shared index, which a copy over the file does
// not, so only a change with the index unmoved counts as the file replaced in place.
//
// The record beside the database ("<db>-owner", written by the service, 0600, synced) keeps
// this across a stop, for the one decision a start must make before SQLite reads anything: a
// log ("-wal") left beside the file is replayed into it, so it must belong to it. One line:
//   corvane-db-owner 1 <device> <inode> <size> <mtime s> <mtime ns> <state>
// written at each start ("open") and when the service finds the file replaced in place or
// damaged ("foreign"). A start sets the log aside when the file at the path is another file
// than the record names (moved over, or removed and the log left), or the record says
// "foreign". A file merely changed since is not judged: the log beside it may be the one of
// the program that changed it. No record (a file from an older build) judges nothing.

namespace corvane {

// The record's name beside the database: its path followed by this; written under the name
// followed by ".part" first.
inline constexpr const char* kDatabaseRecordSuffix = "-owner";
inline constexpr const char* kDatabaseRecordPartSuffix = "-owner.part";
// The service's own files beside the database, each its path followed by one of these.
inline constexpr const char* kDatabaseSideSuffixes[] = {
    "-wal", "-shm", "-journal", db::kCheckpointReserveSuffix, kDatabaseRecordSuffix, kDatabaseRecordPartSuffix};

struct FileStamp {
    FileIdentity identity;
    off_t size = 0;
    struct timespec modified {};
    static FileStamp of(const struct stat& status) {
        return {FileIdentity::of(status), status.st_size, status.st_mtim};
    }
    bool same_content(const FileStamp& other) const {
        return size == other.size && modified.tv_sec == other.modified.tv_sec &&
               modified.tv_nsec == other.modified.tv_nsec;
    }
};

class DatabaseIdentity {
public:
    // The file at `db_path` as the pool opened it; records it. Installs the file layer.
    // Throws StartupError.
    static std::shared_ptr<DatabaseIdentity> watch(const std::string& db_path);
    ~DatabaseIdentity();
    DatabaseIdentity(const DatabaseIdentity&) = delete;
    DatabaseIdentity& operator=(const DatabaseIdentity&) = delete;

    // Absent while the path names the file the service opened and nobody else wrote it;
    // else what happened. Once found, it stays.
    std::optional<std::string> problem();
    // ApiError::internal with the problem and what to do about it.
    void ensure_ours();
    // SQLite found the file damaged or not a database: another file was copied into it.
    void note_damaged(const std::string& what);

    const FileIdentity& identity() const { return identity_; }
    const std::string& path() const { return path_; }
    // Called by the file layer around the service's own writes of the file.
    bool writes_refused() const { return foreign_.load(std::memory_order_acquire); }
    void begin_own_write();
    void end_own_write();
    // The service's log started over with these salts (8 bytes, as in its header).
    void note_own_log_start(const unsigned char* salts);

private:
    DatabaseIdentity(std::string db_path, const FileStamp& stamp);
    void turn_foreign(const std::string& reason);
    void write_record(const char* state) noexcept;
    // Where the log's copying into the file stood, from its shared index.
    struct CopyMark {
        bool known = false;
        std::uint32_t salt1 = 0, salt2 = 0, copied = 0;
        bool same_as(const CopyMark& other) const {
            return known == other.known && salt1 == other.salt1 && salt2 == other.salt2 && copied == other.copied;
        }
        // A copy into the file ran between `before` and this.
        bool copied_since(const CopyMark& before) const {
            if (!known || !before.known) return false;
            // A log starts over only once all of it was copied; the service's own start-overs
            // move `before` with them.
            const bool same_log = salt1 == before.salt1 && salt2 == before.salt2;
            return !same_log || copied > before.copied;
        }
    };
    CopyMark copy_mark();
    // Another process holds the log's checkpoint lock: its copy into the file is under way.
    bool copy_elsewhere_under_way() const;

    std::string path_;
    std::string record_path_;
    FileIdentity identity_;

    std::mutex mutex_;
    FileStamp stamp_;
    CopyMark mark_;
    int index_fd_ = -1;
    int writers_ = 0;
    // Moves at the start and the end of each own write, and when a look takes a change, so
    // a look that overlaps either does not take it for a stranger's.
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> foreign_{false};
    std::string reason_;
};

// The problem of the database the service opened as `db_path` (the setting's text names the
// watch; the file is judged by identity); absent when none is watched under that name.
std::optional<std::string> watched_database_problem(const std::string& db_path);

// The problem of the runtime folders the service started with for `db_path`, for writers
// that know only the path (the diagnostics log); absent when none were taken for it.
std::optional<std::string> started_folders_problem(const std::string& db_path);

// Before anything opens the database at start: a log left beside a file it does not belong
// to (the record names another file, none is there, or the file was found replaced or
// changed by another program) is renamed aside with the shared-memory index, never deleted,
// and the log says so.
void set_aside_foreign_log(const std::string& db_path);

// The runtime folders the service started with, by identity.
class RuntimeFolders {
public:
    // The companion root of `db_path` and those of its folders that exist.
    static std::shared_ptr<RuntimeFolders> of(const std::string& db_path);
    // Takes them anew after the service itself put one in place (a restore's evidence).
    void take_again();
    // What happened, when one of them is no longer the folder it was (moved, replaced, its
    // file system unmounted).
    std::optional<std::string> problem() const;
    // ApiError::internal with the problem.
    void ensure_ours() const;

private:
    explicit RuntimeFolders(std::string db_path) : db_path_(std::move(db_path)) {}
    std::string db_path_;
    mutable std::mutex mutex_;
    std::vector<std::pair<std::filesystem::path, FileIdentity>> folders_;
};

}  // namespace corvane
