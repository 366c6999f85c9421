/*
 * Copies, removes, syncs, measures and narrows folder trees through open descriptors, so that each
 * step looks up one name in a folder already held open. The recursive walks share a pattern:
 * read_folder lists a folder, open_folder_at opens a subfolder without following a link, and the
 * path carried along serves the error text. A copy runs from copy_tree through copy_tree_at and
 * copy_folder to copy_file_at, and a failed one is removed again. The walks throw FolderWalkError,
 * while the small descriptor helpers report failure by their return value.
 */
#include "files/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <system_error>

namespace corvane {

namespace fs = std::filesystem;

// The base class is initialized first, so the message is built from step and path before they are
// moved into the members.
FolderWalkError::FolderWalkError(Kind kind, std::string step, fs::path path, int error)
    : std::runtime_error(step + " " + path.string()), kind_(kind), step_(std::move(step)), path_(std::move(path)),
      error_(error) {}

std::string FolderWalkError::describe() const {
    if (error_ == 0) return step_ + " " + path_.string();
    return step_ + " " + path_.string() + ": " + std::error_code(error_, std::generic_category()).message();
}

namespace {

// An error of 0 becomes EIO, because describe() takes 0 to mean that there is no system reason to
// print.
FolderWalkError io_error(std::string step, const fs::path& path, int error) {
    return FolderWalkError(FolderWalkError::Kind::io, std::move(step), path, error ? error : EIO);
}

FolderWalkError link_met(const fs::path& path) { return FolderWalkError(FolderWalkError::Kind::link, "link at", path, 0); }

FolderWalkError live_file_met(const fs::path& path) {
    return FolderWalkError(FolderWalkError::Kind::live, "file of the live database at", path, 0);
}

// Examines the name itself, not what it points to; a failed lookup also gives false.
bool is_link_at(int folder_fd, const char* name) {
    struct stat status {};
    return ::fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
}

// A new folder 0700 in an open one, opened; throws.
FileDescriptor make_folder_at(int parent_fd, const std::string& name, const fs::path& path) {
    // Fails with EEXIST when the name is taken, so a copy is never merged into an existing folder.
    if (::mkdirat(parent_fd, name.c_str(), kPrivateFolderMode) != 0)
        throw io_error("failed to create directory", path, errno);
    FileDescriptor folder(open_folder_at(parent_fd, name));
    // The umask can remove bits from the mode given to mkdirat; fchmod on the open folder sets it
    // exactly.
    if (!folder.valid() || ::fchmod(folder.get(), kPrivateFolderMode) != 0)
        throw io_error("failed to create directory", path, errno);
    return folder;
}

// Many small files cost mostly opens and creates, which overlap across threads; two, as the
// copy runs beside the database's and the service's readers need the processors too.
TreeTotals copy_files_at(int source_fd, int target_fd, const std::vector<std::string>& names, const fs::path& source,
                         const fs::path& target, LinkRule links, const ServiceStores& stores) {
    constexpr size_t kFilesPerThread = 64;
    // Rounds up to one thread per 64 files, at most two: 64 names give 1, 65 give (65 + 63) / 64 =
    // 2. No names give 0, and the calling thread then finds nothing to do. hardware_concurrency()
    // may return 0 when unknown, hence the lower bound of 1.
    const size_t threads = std::min<size_t>({2, std::max(1u, std::thread::hardware_concurrency()),
                                             (names.size() + kFilesPerThread - 1) / kFilesPerThread});
    std::atomic<size_t> next = 0;
    std::atomic<uint64_t> files = 0;
    std::atomic<uint64_t> bytes = 0;
    std::atomic<bool> failed = false;
    std::mutex failure_mutex;
    std::exception_ptr failure;
    auto work = [&] {
        // The shared counter hands each index to one worker. After a failure the others finish the
        // file in hand and take no more.
        for (size_t i = next++; i < names.size() && !failed; i = next++) {
            try {
                if (auto copied = copy_file_at(source_fd, names[i], target_fd, names[i], source / names[i], target / names[i],
                                               links, stores)) {
                    bytes += *copied;
                    ++files;
                }
            } catch (...) {
                // An exception leaving a thread would end the process, so it is caught here. The
                // first one is kept for the caller and later ones are dropped.
                std::lock_guard lock(failure_mutex);
                if (!failure) failure = std::current_exception();
                failed = true;
            }
        }
    };
    {
        // Leaving this block joins the threads, so the failure and the totals are read only after
        // the last worker has finished.
        std::vector<std::jthread> pool;
        // Counts from 1 because the calling thread is itself a worker.
        for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
        work();
    }
    if (failure) std::rethrow_exception(failure);
    return {files.load(), bytes.load()};
}

// Copies one folder level, files first, then recurses into its subfolders with the same totals.
// Pipes, sockets and devices are left out silently. It does not clean up after a failure;
// copy_tree_at removes the partial tree.
void copy_folder(int source_fd, int target_fd, const fs::path& source, const fs::path& target, LinkRule links,
                 const ServiceStores& stores, const WalkProbe& probe, TreeTotals& totals) {
    std::vector<std::string> files;
    std::vector<std::string> folders;
    for (const FolderEntry& entry : read_folder(source_fd, source)) {
        if (S_ISLNK(entry.status.st_mode)) {
            if (links == LinkRule::refuse) throw link_met(source / entry.name);
        } else if (S_ISDIR(entry.status.st_mode)) {
            folders.push_back(entry.name);
        } else if (S_ISREG(entry.status.st_mode)) {
            files.push_back(entry.name);
        }
    }
    const TreeTotals copied = copy_files_at(source_fd, target_fd, files, source, target, links, stores);
    totals.files += copied.files;
    totals.bytes += copied.bytes;
    for (const std::string& name : folders) {
        // Runs between the listing and the open, the window in which a folder can be swapped or
        // removed.
        if (probe) probe(source_fd, name);
        FileDescriptor inner(open_folder_at(source_fd, name));
        if (!inner.valid()) {
            // Saved before is_link_at, whose own system call may overwrite errno.
            const int error = errno;
            // A folder removed since the listing is treated as if it had never been listed.
            if (error == ENOENT) continue;
            if (error == ELOOP || error == ENOTDIR) {
                // Swapped since the listing: a link is refused or skipped, anything else skipped.
                if (links == LinkRule::refuse && is_link_at(source_fd, name.c_str())) throw link_met(source / name);
                continue;
            }
            throw io_error("failed to read directory", source / name, error);
        }
        // Both folders stay open during the recursion, so each level of depth holds two more
        // descriptors.
        FileDescriptor made = make_folder_at(target_fd, name, target / name);
        copy_folder(inner.get(), made.get(), source / name, target / name, links, stores, probe, totals);
    }
}

// Empties a folder but leaves it in place. It and remove_tree_at call each other, one round for
// each level.
void remove_below(int folder_fd, const fs::path& path) {
    for (const FolderEntry& entry : read_folder(folder_fd, path)) {
        // Unlinking is tried without looking at the type first. An entry already gone counts as
        // removed.
        if (::unlinkat(folder_fd, entry.name.c_str(), 0) == 0 || errno == ENOENT) continue;
        // EISDIR is what Linux answers for a folder and EPERM what POSIX names; other errors are
        // real failures.
        if (errno != EISDIR && errno != EPERM) throw io_error("failed to remove", path / entry.name, errno);
        remove_tree_at(folder_fd, entry.name, path / entry.name);
    }
}

}  // namespace

// Returns the bytes copied, or nullopt when there was nothing to copy and no error: the name is
// gone, is a link that the rule skips, or is not a regular file. Callers must keep nullopt apart
// from 0, which is an empty file that was copied.
std::optional<uint64_t> copy_file_at(int source_fd, const std::string& source_name, int target_fd,
                                     const std::string& target_name, const fs::path& source, const fs::path& target,
                                     LinkRule links, const ServiceStores& stores) {
    auto failure = [&](int error) { return io_error("failed to copy " + source.string() + " to", target, error); };
    const NamedFile named = open_named_file(source_fd, source_name, O_NOFOLLOW, stores);
    if (!named.found) {
        if (named.error == ENOENT) return std::nullopt;
        throw failure(named.error);
    }
    if (S_ISLNK(named.status.st_mode)) {
        if (links == LinkRule::refuse) throw link_met(source);
        return std::nullopt;
    }
    // A pipe or device swapped in for the file is never opened, so never waited on.
    if (!S_ISREG(named.status.st_mode)) return std::nullopt;
    if (named.live) throw live_file_met(source);
    // Comes after the checks of type and live database, so that those cases get their own outcome
    // instead of a plain copy failure.
    if (!named.file.valid()) throw failure(named.error);
    const FileDescriptor& in = named.file;
    // O_EXCL makes an existing target an error, so a file already there is never overwritten or
    // truncated.
    FileDescriptor out(::openat(target_fd, target_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                kPrivateFileMode));
    if (!out.valid() || ::fchmod(out.get(), kPrivateFileMode) != 0) throw failure(errno);
    const KernelCopy copied = copy_file_bytes(in.get(), out.get());
    if (copied.error) throw failure(copied.error);
    // Some file systems report a failed write only at close, so the result counts as part of the
    // copy.
    if (out.close() != 0) throw failure(errno);
    return copied.bytes;
}

// Opens a folder one path component at a time, because O_NOFOLLOW guards only the last component
// of a single open. From "a/./b" it opens a, then b; "a/../b" fails with EACCES at the "..". On
// success the caller owns the returned descriptor; on failure it is -1.
int open_folder_below(int root_fd, const fs::path& relative) {
    // Opens the root anew, so the caller's descriptor stays open and an empty relative path still
    // yields a separate one.
    FileDescriptor current(::openat(root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const fs::path& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            errno = EACCES;
            return -1;
        }
        FileDescriptor next(open_folder_at(current.get(), name));
        if (!next.valid()) return -1;
        current = std::move(next);
    }
    const int fd = current.get();
    // Gives up ownership, or the destructor would close the descriptor being returned.
    current.release();
    return fd;
}

// The flag concerns only the last component of the path; links in earlier components are followed
// either way.
FileDescriptor open_walk_root(const fs::path& path, bool follow_link) {
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow_link ? 0 : O_NOFOLLOW);
    FileDescriptor folder(::open(path.c_str(), flags));
    if (folder.valid()) return folder;
    const int error = errno;
    struct stat status {};
    // A refused link and a plain file can both fail with ENOTDIR, so lstat decides whether to
    // report a link or a read error.
    if (!follow_link && (error == ELOOP || error == ENOTDIR) && ::lstat(path.c_str(), &status) == 0 &&
        S_ISLNK(status.st_mode))
        throw link_met(path);
    throw io_error("failed to read directory", path, error);
}

// Returns a raw descriptor, or -1 with errno set. Callers check both ELOOP and ENOTDIR, as a link
// may give either when these flags are combined.
int open_folder_at(int folder_fd, const std::string& name) {
    return ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Lists a folder in full before returning, with each entry's own status, not that of a link's
// target. Opening "." gives the listing its own read position, which a dup would share, so the
// same folder can be listed again from the start.
std::vector<FolderEntry> read_folder(int folder_fd, const fs::path& path) {
    // fdopendir takes the descriptor it is given: a duplicate keeps the caller's open.
    const int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) throw io_error("failed to read directory", path, errno);
    DIR* dir = ::fdopendir(listing_fd);
    if (!dir) {
        const int error = errno;
        ::close(listing_fd);
        throw io_error("failed to read directory", path, error);
    }
    // From here the stream, and the descriptor it now owns, is closed on every way out, throws
    // included.
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    std::vector<FolderEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared beforehand,
        // tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno) throw io_error("failed to inspect directory entry in", path, errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry listed;
        listed.name = entry->d_name;
        if (::fstatat(folder_fd, entry->d_name, &listed.status, AT_SYMLINK_NOFOLLOW) != 0) {
            // The entry was removed after readdir returned it, so it is left out.
            if (errno == ENOENT) continue;
            throw io_error("failed to inspect source path", path / listed.name, errno);
        }
        entries.push_back(std::move(listed));
    }
    return entries;
}

TreeTotals copy_tree(const fs::path& source, const fs::path& destination, LinkRule links, const ServiceStores& stores,
                     const WalkProbe& probe) {
    // A source that is itself a link is refused here, whatever the link rule says about entries
    // inside the tree.
    FileDescriptor source_fd = open_walk_root(source, false);
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    FileDescriptor parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent_fd.valid()) throw io_error("failed to create directory", destination, errno);
    return copy_tree_at(source_fd.get(), source, parent_fd.get(), destination.filename().string(), destination, links,
                        stores, probe);
}

TreeTotals copy_tree_at(int source_fd, const fs::path& source, int parent_fd, const std::string& name,
                        const fs::path& destination, LinkRule links, const ServiceStores& stores, const WalkProbe& probe) {
    // Stands outside the try block: when the destination already exists this throws, and the
    // clean-up below must not delete a folder that this call did not make.
    FileDescriptor target_fd = make_folder_at(parent_fd, name, destination);
    TreeTotals totals;
    try {
        copy_folder(source_fd, target_fd.get(), source, destination, links, stores, probe, totals);
    } catch (...) {
        // A copy is whole or absent: what was copied before the failure goes with it.
        target_fd.close();
        // A failure of the clean-up is swallowed so that the caller sees the error that stopped
        // the copy.
        try {
            remove_tree_at(parent_fd, name, destination);
        } catch (...) {
        }
        throw;
    }
    return totals;
}

uint64_t copy_file_private(const fs::path& source, const fs::path& destination, const ServiceStores& stores) {
    const fs::path source_folder = source.has_parent_path() ? source.parent_path() : fs::path(".");
    const fs::path target_folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    // The two folders may be reached through a link, but the source file itself may not be one, as
    // LinkRule::refuse is passed below.
    FileDescriptor from = open_walk_root(source_folder, true);
    FileDescriptor to = open_walk_root(target_folder, true);
    const auto copied = copy_file_at(from.get(), source.filename().string(), to.get(), destination.filename().string(),
                                     source, destination, LinkRule::refuse, stores);
    // Same open as the copy: the name is no longer a regular file.
    if (!copied) throw io_error("failed to copy " + source.string() + " to", destination, EINVAL);
    return *copied;
}

// Removes a file, a link or a whole folder by its name in an open folder. The unlink comes first,
// so a link goes as itself and its target is left alone.
void remove_tree_at(int folder_fd, const std::string& name, const fs::path& path) {
    if (::unlinkat(folder_fd, name.c_str(), 0) == 0) return;
    // A missing name is an error here, whereas remove_below passes over entries that are already
    // gone.
    if (errno == ENOENT) throw io_error("failed to remove", path, ENOENT);
    if (errno != EISDIR && errno != EPERM) throw io_error("failed to remove", path, errno);
    FileDescriptor inner(open_folder_at(folder_fd, name));
    if (!inner.valid()) {
        const int error = errno;
        // No longer a folder: whatever is there now goes as itself.
        if ((error == ELOOP || error == ENOTDIR) && ::unlinkat(folder_fd, name.c_str(), 0) == 0) return;
        throw io_error("failed to remove", path, error);
    }
    remove_below(inner.get(), path);
    inner.close();
    // Fails if something was added to the folder after it was listed, as only an empty folder can
    // be removed.
    if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0) throw io_error("failed to remove", path, errno);
}

void remove_tree(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    FileDescriptor folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) throw io_error("failed to remove", path, errno);
    remove_tree_at(folder.get(), path.filename().string(), path);
}

// For clean-up paths, where a failure to remove must not replace the error being handled.
void remove_tree_quietly(const fs::path& path) noexcept {
    try {
        remove_tree(path);
    } catch (...) {
    }
}

// Works from the bottom up: the contents of a folder are synced before the folder itself. Links
// and special files are not opened; their names are covered by the sync of the folder holding
// them.
void sync_tree(int folder_fd, const fs::path& path) {
    for (const FolderEntry& entry : read_folder(folder_fd, path)) {
        const fs::path below = path / entry.name;
        if (S_ISDIR(entry.status.st_mode)) {
            const FileDescriptor folder(open_folder_at(folder_fd, entry.name));
            if (!folder.valid()) throw io_error("failed to sync", below, errno);
            sync_tree(folder.get(), below);
        } else if (S_ISREG(entry.status.st_mode)) {
            const FileDescriptor file(::openat(folder_fd, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
            if (!file.valid() || ::fsync(file.get()) != 0) throw io_error("failed to sync", below, errno);
        }
    }
    if (::fsync(folder_fd) != 0) throw io_error("failed to sync", path, errno);
}

// Counts everything except folders and links as a file, but takes sizes from regular files only. A
// folder with a 10-byte file, a pipe and a link gives 2 files and 10 bytes.
TreeTotals tree_totals(int folder_fd, const fs::path& path) {
    TreeTotals totals;
    for (const FolderEntry& entry : read_folder(folder_fd, path)) {
        if (S_ISLNK(entry.status.st_mode)) continue;
        if (!S_ISDIR(entry.status.st_mode)) {
            totals.files += 1;
            totals.bytes += S_ISREG(entry.status.st_mode) ? static_cast<uint64_t>(entry.status.st_size) : 0;
            continue;
        }
        FileDescriptor inner(open_folder_at(folder_fd, entry.name));
        if (!inner.valid()) {
            // The folder vanished or was replaced since the listing, so it adds nothing.
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
            throw io_error("failed to read directory", path / entry.name, errno);
        }
        const TreeTotals below = tree_totals(inner.get(), path / entry.name);
        totals.files += below.files;
        totals.bytes += below.bytes;
    }
    return totals;
}

// Stops at the first match. Files are judged by their status, not by their name, and links are not
// followed.
bool tree_holds_database_file(int folder_fd, const fs::path& path, const ServiceStores& stores) {
    for (const FolderEntry& entry : read_folder(folder_fd, path)) {
        if (S_ISREG(entry.status.st_mode) && stores.is_database_file(entry.status)) return true;
        if (!S_ISDIR(entry.status.st_mode)) continue;
        FileDescriptor inner(open_folder_at(folder_fd, entry.name));
        if (!inner.valid()) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
            throw io_error("failed to read directory", path / entry.name, errno);
        }
        if (tree_holds_database_file(inner.get(), path / entry.name, stores)) return true;
    }
    return false;
}

void narrow_tree_modes(int folder_fd, const fs::path& path) {
    for (const FolderEntry& entry : read_folder(folder_fd, path)) {
        // 077 covers the group and other bits: 0640 leaves 040 and is narrowed, 0600 leaves 0 and
        // is passed over. A folder goes on even at 0700, since entries below it may still be open
        // to others.
        if ((entry.status.st_mode & 077) == 0 && !S_ISDIR(entry.status.st_mode)) continue;
        if (S_ISREG(entry.status.st_mode)) {
            // By name in its folder; a link swapped in meanwhile is refused, not followed.
            if (::fchmodat(folder_fd, entry.name.c_str(), kPrivateFileMode, AT_SYMLINK_NOFOLLOW) != 0 &&
                errno != ENOENT)
                throw io_error("failed to narrow", path / entry.name, errno);
            continue;
        }
        if (!S_ISDIR(entry.status.st_mode)) continue;
        FileDescriptor inner(open_folder_at(folder_fd, entry.name));
        if (!inner.valid()) {
            if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) continue;
            throw io_error("failed to read directory", path / entry.name, errno);
        }
        // The folder is narrowed before its contents, through the descriptor already open, so a
        // swapped name cannot redirect the change.
        if ((entry.status.st_mode & 077) != 0 && ::fchmod(inner.get(), kPrivateFolderMode) != 0)
            throw io_error("failed to narrow", path / entry.name, errno);
        narrow_tree_modes(inner.get(), path / entry.name);
    }
}

// Creates a new file and returns its descriptor, which the caller must close, or -1 with errno
// set. An existing name is refused, and fchmod makes the mode independent of the umask.
int create_private_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd >= 0 && ::fchmod(fd, kPrivateFileMode) != 0) {
        // close may change errno, so the reason for the failure is kept across it.
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// write may take only part of the data: if 60 of 100 bytes are taken, the next round offers the
// remaining 40.
bool write_fully(int fd, const char* bytes, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) continue;
        // A result of 0 also counts as failure, since retrying without progress could loop for
        // ever.
        if (written <= 0) return false;
        bytes += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

// Copies from the start of the input whatever its file position, and writes at the output's
// current position. Without a length it runs to the end of the input; with one, an input that ends
// early is reported as EIO. On an error, bytes holds the count from the rounds that completed.
KernelCopy copy_file_bytes(int in, int out, std::optional<uint64_t> length, const std::function<void()>& between) {
    // One round asks for at most 1 GiB, so that between() gets its turn during a long copy. A
    // length of 2.5 GiB takes at least three rounds.
    constexpr uint64_t kSlice = uint64_t{1} << 30;
    KernelCopy copied;
    bool kernel = true;
    std::vector<char> buffer;
    loff_t offset = 0;
    while (!length || copied.bytes < *length) {
        // Also runs again before a round repeated after a signal or after the switch to the
        // buffer, so it may be called more often than data is copied.
        if (between) between();
        const size_t want = static_cast<size_t>(length ? std::min(kSlice, *length - copied.bytes) : kSlice);
        ssize_t n = -1;
        if (kernel) {
            n = ::copy_file_range(in, &offset, out, nullptr, want, 0);
            // These errors mean that the kernel cannot copy between these two files. The switch to
            // reading and writing is made only while nothing has been copied; later, the same
            // errors end the copy.
            if (n < 0 && copied.bytes == 0 &&
                (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                kernel = false;
                continue;
            }
        } else {
            // The 1 MiB buffer is allocated only once the kernel copy has been ruled out, then
            // reused.
            if (buffer.empty()) buffer.resize(size_t{1} << 20);
            n = ::pread(in, buffer.data(), std::min(want, buffer.size()), offset);
            if (n > 0 && !write_fully(out, buffer.data(), static_cast<size_t>(n))) n = -1;
            // pread leaves the offset alone, while copy_file_range advances it itself.
            if (n > 0) offset += n;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // A write that returned 0 may have left errno at 0, which would read as success.
            copied.error = errno ? errno : EIO;
            return copied;
        }
        // End of the input: the normal finish without a length, a shortfall with one.
        if (n == 0) {
            if (length) copied.error = EIO;
            return copied;
        }
        copied.bytes += static_cast<uint64_t>(n);
    }
    return copied;
}

}  // namespace corvane
