#pragma once

// Paths that a request or a setting gives are untrusted text. They are checked once here:
// text that cannot name a file is refused, the folder is opened, and what is about to be
// written is compared with the service's own stores by device and inode, never by text.
// Below the opened folder everything goes by its descriptor, so a link swapped in after
// the check leads nowhere.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error/api_error.h"
#include "state/file_descriptor.h"

namespace corvane {

// The longest path and the longest single name the file system takes.
inline constexpr std::size_t kMaxPathBytes = 4095;
inline constexpr std::size_t kMaxNameBytes = 255;

// Refuses text with a NUL or another control character (C0, DEL, C1), longer than
// kMaxPathBytes or holding a name longer than kMaxNameBytes: 400 "VALIDATION_FAILED" at
// `field`. The file calls stop at a NUL, so such text would reach another file than the
// one it names.
void ensure_path_text(std::string_view text, const std::string& field);
// The same for one name: no "/" either.
void ensure_file_name_text(std::string_view name, const std::string& field);

// Out of file descriptors (EMFILE, ENFILE): the service's own trouble, never the request's.
bool is_descriptor_shortage(int error);
// 503 "OUT_OF_FILE_DESCRIPTORS", saying so and what could not be done (`step`, e.g. "open
// backup_directory"); nothing was made. Releases the descriptor reserve for the clean-up.
ApiError descriptor_shortage(const std::string& step, int error);
// Throws descriptor_shortage when `error` is one.
void ensure_not_descriptor_shortage(int error, const std::string& step);

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    static FileIdentity of(const struct stat& status) { return {status.st_dev, status.st_ino}; }
    bool operator==(const FileIdentity&) const = default;
};

// Where a folder stands among the service's stores.
enum class FolderStanding {
    foreign,        // none of them: anything may be written there
    backup_folder,  // a backup folder itself: new files only, nothing there is replaced
    kept,           // a store, or inside one (a snapshot, the evidence, the data folder ...)
};

// The service's own files and folders, known by identity. One that does not exist yet is
// known by its name in its folder's identity: SQLite would take any file named like the
// database's log for its log, and the service would write into a folder named like its own.
class ServiceStores {
public:
    struct Places {
        std::filesystem::path database;
        // Refused with everything inside them.
        std::vector<std::filesystem::path> kept_folders;
        // New files may go into them; their entries (the snapshots) and all below are kept.
        std::vector<std::filesystem::path> backup_folders;
    };
    explicit ServiceStores(const Places& places);
    // A folder the service holds open, known by its descriptor rather than by what its path
    // leads to now (one moved while the service runs is still its own).
    void add_kept_folder(int folder_fd);
    void add_backup_folder(int folder_fd);
    // The live database and its side files alone: what no read may open.
    static ServiceStores of_database(const std::filesystem::path& database);

    // By the chain of ".." from the open folder, so that links and ".." in the text count
    // for nothing.
    FolderStanding standing_of(int folder_fd) const;
    // The live database or one of its side files (`status`, when the name exists), or the
    // name of a store in the open folder.
    bool is_kept_entry(int folder_fd, const struct stat* status, std::string_view name) const;
    // The live database or one of its side files, by device and inode.
    bool is_database_file(const struct stat& status) const;

private:
    struct KeptName {
        FileIdentity folder;
        std::string name;
    };
    void add_kept_folder(const std::filesystem::path& folder, std::vector<FileIdentity>& into);

    std::vector<FileIdentity> database_files_;
    std::vector<FileIdentity> kept_folders_;
    std::vector<FileIdentity> backup_folders_;
    std::vector<KeptName> kept_names_;
};

// A file the service is about to read that it did not write itself in this request: one a
// caller names, or one found walking a folder (a backup, a bundle, the evidence). Closing any
// descriptor of a file drops every POSIX lock the process holds on it, so opening and closing
// the live database's log, shared-memory index or any other file beside it would drop
// SQLite's locks, and another program would then take itself for the file's only user. So
// the file is looked at through an O_PATH descriptor first, which drops nothing when closed,
// and only a regular file that is none of the stores' database files (by device and inode,
// hard links included) is opened, through that same descriptor: what was looked at is what
// is read. Every read of such a file goes through here.
struct NamedFile {
    FileDescriptor file{-1};  // open for reading; invalid when not opened
    struct stat status {};    // of the file found, when `found`
    bool found = false;       // false with `error` set: nothing there, or no way to it
    bool live = false;        // the live database or one of its side files: not opened
    int error = 0;            // errno of the look or of the opening
};
// `name` relative to `folder_fd` (AT_FDCWD: a path as given); `flags` adds O_NOFOLLOW.
NamedFile open_named_file(int folder_fd, const std::filesystem::path& name, int flags, const ServiceStores& stores);
// The whole of a small file (a manifest, a state file) read through open_named_file; none
// when it cannot be read, is no regular file, is one of the stores' database files or is
// longer than `limit`. Out of descriptors is descriptor_shortage, never taken for no file.
std::optional<std::string> read_named_file(int folder_fd, const std::filesystem::path& name, int flags,
                                           const ServiceStores& stores, std::size_t limit);

// The folder of a file about to be written, open, and the file's name in it.
struct WriteTarget {
    FileDescriptor folder;
    std::string name;
    // The path as given, for answers and messages.
    std::filesystem::path path;
};

// Opens the folder of `path`, creating the missing ones (mode 0700) only where none of the
// stores would receive them, and checks the file: refused at `field` with 400
// "VALIDATION_FAILED" when its folder is or lies in a store, when it is the live database
// or one of its side files, when it is a link or anything but a regular file, or when it
// exists in a backup folder. A folder that cannot be created or opened is the internal
// error "{creation_failure} {folder}: {cause}".
WriteTarget open_write_target(const std::filesystem::path& path, const ServiceStores& stores, const std::string& field,
                              const std::string& creation_failure);

// What a folder setting may be besides a folder outside the stores.
struct FolderRules {
    bool may_be_backup_folder = false;
    // Checked when a setting is saved. A folder in use may be missing for a while (a drive
    // not plugged in), and creating it then reports its own failure.
    bool must_be_creatable = true;
};

// A folder the service is to fill later (a backup or cloud folder setting): it is a folder,
// or it is missing below a folder (one the service may create in, when the rules say so);
// and neither it nor that folder is a store or lies in one. 400 "VALIDATION_FAILED" at
// `field`. Nothing is created.
void ensure_usable_folder(const std::filesystem::path& folder, const ServiceStores& stores, const std::string& field,
                          FolderRules rules);

// A folder a request or a setting names, opened once for one operation: the text checked as
// ensure_path_text, each name opened from "/" (or the working folder) following links, with
// `make` the missing ones made 0700 where none of the stores would receive them, and the
// folder reached refused at `field` (400 "VALIDATION_FAILED") when it is, by device and inode,
// a store or inside one (a backup folder itself only without `rules.may_be_backup_folder`).
// Everything made, read or renamed below it afterwards goes through the descriptor given, so
// a link swapped in after this check sends nothing elsewhere. Its own mode is left as it is.
// Invalid with errno ENOENT when it is missing and not `make`; an existing name that cannot
// be opened is refused ("{field} cannot be opened: ..."), a folder that cannot be made is
// the internal error "{creation_failure} {folder}: {cause}", and running out of descriptors
// is descriptor_shortage.
FileDescriptor open_named_folder(const std::filesystem::path& folder, const ServiceStores& stores,
                                 const std::string& field, FolderRules rules, bool make,
                                 const std::string& creation_failure);

// Creates the missing folders of `folder` with mode 0700 (set explicitly, whatever the
// umask); the ones that exist are left as they are. Returns false with errno set.
bool create_private_folders(const std::filesystem::path& folder);
// Narrows a file or folder that group or others may use to 0600 / 0700; a link is left
// alone, and the file is never opened (safe on a database SQLite holds open). Returns
// false with errno set when it exists and cannot be changed.
bool tighten_private_mode(const std::filesystem::path& path);

// A new file beside the target, created 0600 relative to the target's open folder, that
// takes the target's name on commit() by one rename, so a failure never leaves a partial
// file at the target nor destroys what was there. Removed unless committed. Failures are
// internal errors: `create_failure` or `write_failure`, the target, ": " and the cause.
class ReplacementFile {
public:
    ReplacementFile(const WriteTarget& target, std::string create_failure, std::string write_failure);
    ~ReplacementFile();
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;

    std::FILE* stream() { return stream_; }
    // Flushes the file to disk and renames it onto the target.
    void commit();

private:
    const WriteTarget& target_;
    std::string temporary_;
    std::string create_failure_;
    std::string write_failure_;
    std::FILE* stream_ = nullptr;
    bool committed_ = false;
};

}  // namespace corvane
