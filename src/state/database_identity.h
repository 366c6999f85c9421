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
#include "state/file_descriptor.h"

// The service's own files, known by identity and by content. The database is the file the
// pool opened (device and inode), still linked at its path, and holding only what the service
// or another SQLite program put there (the runtime folders are held in runtime_folders.h).
//
// In WAL mode the main file is written only by checkpoints, and a checkpoint copies pages of
// the log into it, whoever runs it. So the file is judged by what it holds, never by its
// modification time or size (a `touch`, another program's checkpoint, complete or cut short):
// a few pages known to the service (page 1 and a sample of the pages its last own write put
// there) must each hold what the service knew, or a page of the current log. A log started
// over by another program since leaves nothing to judge by and is taken as it is. A file
// that holds anything else was copied over: writes are refused, and nothing is set aside or
// removed for it. The file layer here sees every write of the process into the file: the
// judgment runs before the first page of each own write and after its sync (a checkpoint's
// copy: once it is over). A look while an own write is under way decides nothing, and a
// page it cannot explain is read again before it counts.
//
// The record beside the database ("<db>-owner", written by the service, 0600) keeps what a
// start needs to decide whether the log left beside the file is the file's. One line:
//   corvane-db-owner 2 <log mark> <page size> <SHA-256 of page 1>
// the mark (checkpoint sequence and salts, 24 hex digits) of the log the service last started
// and what page 1 of the file held then. A start sets the log aside only on proof that it was
// written for another file: its mark is the one recorded (the service's log), and page 1 of
// the file beside it is neither what the record says nor a page of that log (the file was
// copied over, or removed). Anything else, a missing or older record included, replays it.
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
    // The file at `db_path` as the pool opened it. Installs the file layer. Throws StartupError.
    static std::shared_ptr<DatabaseIdentity> watch(const std::string& db_path);
    ~DatabaseIdentity();
    DatabaseIdentity(const DatabaseIdentity&) = delete;
    DatabaseIdentity& operator=(const DatabaseIdentity&) = delete;

    // Absent while the path names the file the service opened and what it holds is explained;
    // else what happened. Once found, it stays.
    std::optional<std::string> problem();
    // ApiError::internal with the problem and what to do about it.
    void ensure_ours();
    // After a commit into the file: ApiError::internal as ensure_ours only when the file at the
    // path is proven not to hold it (removed, another file, written over). A look that could
    // not be made refuses the writes after it as any problem does, but the commit stands.
    void ensure_holds_commit();
    // SQLite found the file damaged or not a database.
    void note_damaged(const std::string& what);
    // After the start's first connections: the file and its log as they are now are the ones
    // the record names.
    void take_as_opened();

    const FileIdentity& identity() const { return identity_; }
    const std::string& path() const { return path_; }

    // Called by the file layer. False when the file is no longer the service's.
    bool writes_refused() const { return foreign_.load(std::memory_order_acquire); }
    bool begin_own_write();
    // `written`: the pages the write put there (number, hash of the bytes).
    void end_own_write(const std::vector<std::pair<std::uint32_t, std::size_t>>& written);
    // Before the service's log starts over with this header (32 bytes); false refuses it.
    bool before_own_log_start(const unsigned char* header);
    void note_own_log_emptied();

    // A log's mark: its checkpoint sequence and salts, new each time it starts over.
    struct LogMark {
        bool present = false;
        unsigned char bytes[12]{};
        bool operator==(const LogMark& other) const;
    };

private:
    DatabaseIdentity(std::string db_path, const FileStamp& stamp, int file_fd);
    // What a look found wrong. Not `proven` when the look itself failed (the file could not be
    // inspected or read): it need not hold anything else than what the service put there.
    struct Finding {
        std::string reason;
        bool proven = true;
    };
    // With mutex_ held: the file explained as above, or what is wrong. With `written`, the
    // pages of an own write are checked too and kept known afterwards.
    std::optional<Finding> judge_locked(const std::vector<std::pair<std::uint32_t, std::size_t>>* written);
    void turn_foreign(const Finding& finding);
    void write_record_locked() noexcept;

    std::string path_;
    std::string record_path_;
    FileIdentity identity_;
    // The file itself, kept open for the life of the watch: closing a descriptor of the file
    // drops the locks SQLite holds on it.
    int file_fd_ = -1;

    std::mutex mutex_;
    FileStamp stamp_;
    LogMark log_;
    std::uint32_t page_size_ = 0;
    // Page number and the hash of what the service knows it holds.
    std::vector<std::pair<std::uint32_t, std::size_t>> known_;
    std::string record_page_one_;
    // Own writes of the process into the file under way (begun, not yet synced).
    int own_writes_ = 0;
    std::atomic<bool> foreign_{false};
    std::string reason_;
    bool proven_ = false;
};

// The problem of the database the service opened as `db_path` (the setting's text names the
// watch; the file is judged by identity); absent when none is watched under that name.
std::optional<std::string> watched_database_problem(const std::string& db_path);

// Before anything opens the database at start: a log proven written for another file than
// the one beside it (see above) is renamed aside with the shared-memory index, never deleted,
// and the log names it and says how to put it back. Any other log is left to be replayed.
void set_aside_foreign_log(const std::string& db_path);

}  // namespace corvane
