/*
 * Wraps fsync so that a file's bytes reach the disk before the folder entry naming it; the path
 * overloads open what they need and end in the same helper.
 */
#include "files/durable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "state/file_descriptor.h"

namespace corvane {

namespace fs = std::filesystem;

namespace {

bool sync_descriptor(int fd) {
    // A signal can interrupt fsync; that is no disk failure, so it is tried again.
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

fs::path folder_of(const fs::path& file_path) {
    // A bare name such as "a.db" has no parent path, so its folder is the current one.
    return file_path.has_parent_path() ? file_path.parent_path() : fs::path(".");
}

}  // namespace

// When the file fails, the folder is not synced.
bool sync_file_and_folder(int file_fd, int folder_fd) { return sync_descriptor(file_fd) && sync_descriptor(folder_fd); }

bool sync_folder(int folder_fd) { return sync_descriptor(folder_fd); }

bool sync_file_and_folder(int file_fd, const fs::path& file_path) {
    return sync_descriptor(file_fd) && sync_folder(folder_of(file_path));
}

bool sync_file_and_folder(const fs::path& file_path) {
    const FileDescriptor file(::open(file_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return file.valid() && sync_file_and_folder(file.get(), file_path);
}

bool sync_folder(const fs::path& folder) {
    const FileDescriptor open_folder(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return open_folder.valid() && sync_descriptor(open_folder.get());
}

}  // namespace corvane
