#pragma once

// What an answer or a rename declares done is on the disk before it is declared: the
// file's bytes, then the folder entry that names it. A file synced alone keeps its bytes,
// but its new name waits for the file system's next journal commit, which a power cut
// skips; a folder synced alone names a file whose bytes may never have been written.
#include <filesystem>

namespace corvane {

// Syncs the open file, then the open folder that holds its name. False with errno set.
bool sync_file_and_folder(int file_fd, int folder_fd);
// The same, with the folder opened from the file's path.
bool sync_file_and_folder(int file_fd, const std::filesystem::path& file_path);
// The same for a file by its path, opened without following a link.
bool sync_file_and_folder(const std::filesystem::path& file_path);
// Syncs a folder after a file or folder was created, renamed or removed in it.
bool sync_folder(const std::filesystem::path& folder);
bool sync_folder(int folder_fd);

}  // namespace corvane
