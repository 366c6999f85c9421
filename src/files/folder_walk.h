#pragma once

// The one walk below a folder the service has checked. Every folder under it is opened
// relative to its parent's descriptor with O_DIRECTORY | O_NOFOLLOW and every file relative
// to its folder with O_NOFOLLOW, so a link swapped in between the listing and the opening
// leads nowhere. Copies, removals and size counts of trees are built on it; what they create
// is private: files 0600 and folders 0700, set explicitly rather than left to the umask.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "files/path_resolver.h"
#include "state/file_descriptor.h"

namespace corvane {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateFolderMode = 0700;

// A failure of a walk: `step` is the caller-facing text ("failed to read directory"),
// `path` the path it concerns and `error` the errno. A link met where links are refused is
// `link` with no errno, and a file of the live database met where a file is to be read is
// `live` (never opened).
class FolderWalkError : public std::runtime_error {
public:
    enum class Kind { io, link, live };
    FolderWalkError(Kind kind, std::string step, std::filesystem::path path, int error);
    Kind kind() const { return kind_; }
    const std::string& step() const { return step_; }
    const std::filesystem::path& path() const { return path_; }
    int error() const { return error_; }
    // "{step} {path}: {system text}".
    std::string describe() const;

private:
    Kind kind_;
    std::string step_;
    std::filesystem::path path_;
    int error_;
};

enum class LinkRule { skip, refuse };

// One entry of a folder as lstat saw it.
struct FolderEntry {
    std::string name;
    struct stat status {};
};

// The root of a walk, a folder the caller has checked; a link there is followed only with
// `follow_link`. Throws FolderWalkError: `link` for a refused link, else "failed to read
// directory".
FileDescriptor open_walk_root(const std::filesystem::path& path, bool follow_link);
// A folder below an open one, never through a link; -1 with errno (ELOOP or ENOTDIR for a
// name that is no longer a folder).
int open_folder_at(int folder_fd, const std::string& name);
// The entries of an open folder ("." and ".." left out), each by lstat relative to it. An
// entry that vanished since the listing is left out. Throws FolderWalkError.
std::vector<FolderEntry> read_folder(int folder_fd, const std::filesystem::path& path);

// The folder `relative` below an open one, each component opened without following a link
// ("" and "." pass, ".." is refused); -1 with errno.
int open_folder_below(int root_fd, const std::filesystem::path& relative);

// One regular file of an open folder into a new file 0600 of another, neither through a
// link, the source read through open_named_file: one of the stores' database files is the
// `live` FolderWalkError, never opened. None when the name is no longer a regular file, or is
// a link that `links` skips. Throws FolderWalkError ("failed to copy {source} to {target}").
std::optional<uint64_t> copy_file_at(int source_fd, const std::string& source_name, int target_fd,
                                     const std::string& target_name, const std::filesystem::path& source,
                                     const std::filesystem::path& target, LinkRule links,
                                     const ServiceStores& stores);

// Called before each folder below the root is opened; tests swap folders for links there.
using WalkProbe = std::function<void(int folder_fd, const std::string& name)>;

struct TreeTotals {
    uint64_t files = 0;
    uint64_t bytes = 0;
};

// Copies the folders and regular files below `source` into `destination`, which must not
// exist yet and is made 0700; each file is made 0600. Links are skipped or refused by
// `links`; devices, sockets and pipes are skipped. Files are copied by up to two threads.
// The root itself is never followed when it is a link. A failed copy removes what it made.
// Gives the files and bytes written. A file of the live database anywhere below is the `live`
// FolderWalkError, as in copy_file_at.
TreeTotals copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination, LinkRule links,
                     const ServiceStores& stores, const WalkProbe& probe = {});
// The same from an open folder `source_fd` into a new folder `name` of the open folder
// `parent_fd`; `source` and `destination` name them in messages only.
TreeTotals copy_tree_at(int source_fd, const std::filesystem::path& source, int parent_fd, const std::string& name,
                        const std::filesystem::path& destination, LinkRule links, const ServiceStores& stores,
                        const WalkProbe& probe = {});
// Copies one regular file, opened without following a link, to a new file 0600 (replacing
// none). Gives the bytes written; throws FolderWalkError ("failed to copy {source} to ...").
uint64_t copy_file_private(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const ServiceStores& stores);

// Removes `name` in the open folder and everything below it. A link is removed as a link,
// never followed; a folder swapped for a link or file meanwhile is removed as that. Throws
// FolderWalkError whose errno is ENOENT when there was nothing to remove.
void remove_tree_at(int folder_fd, const std::string& name, const std::filesystem::path& path);
// The same for a path whose parent folder is trusted.
void remove_tree(const std::filesystem::path& path);
// remove_tree that reports nothing, for clean-up on paths already failing.
void remove_tree_quietly(const std::filesystem::path& path) noexcept;

// Flushes every regular file and folder below an open folder, and the folder itself, to the
// disk; links are neither followed nor synced. Throws FolderWalkError ("failed to sync").
void sync_tree(int folder_fd, const std::filesystem::path& path);

// Files below an open folder and their sizes; links are neither followed nor counted.
TreeTotals tree_totals(int folder_fd, const std::filesystem::path& path);

// Whether a regular file below an open folder is one of the stores' database files (a hard
// link to one), by lstat alone: nothing is opened. Links are neither followed nor judged.
bool tree_holds_database_file(int folder_fd, const std::filesystem::path& path, const ServiceStores& stores);

// Narrows every regular file below an open folder to 0600 and every folder to 0700 where
// group or others may use it; links are neither followed nor changed, other entries are
// left alone. Throws FolderWalkError ("failed to narrow").
void narrow_tree_modes(int folder_fd, const std::filesystem::path& path);

// Opens (creating) a file 0600 for writing relative to nothing: O_EXCL, O_NOFOLLOW.
int create_private_file(const std::filesystem::path& path);
// Writes all of `size` bytes; false with errno set on failure.
bool write_fully(int fd, const char* bytes, size_t size);

// Copies `length` bytes of `in` from its start (all of it when no length is given) to `out`
// through the kernel (copy_file_range), or read/write where it cannot, at explicit offsets so
// a shared descriptor is not moved. `between` runs before each slice. Gives the bytes copied
// and the errno of a failure; a file shorter than `length` is EIO.
struct KernelCopy {
    uint64_t bytes = 0;
    int error = 0;
};
KernelCopy copy_file_bytes(int in, int out, std::optional<uint64_t> length = std::nullopt,
                           const std::function<void()>& between = {});

}  // namespace corvane
