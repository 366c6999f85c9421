#pragma once

// What the file tests read and write around the service: whole files and their modes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace corvane::testing {

// Writes `bytes` at `path`, its folders made first.
inline void write_file_bytes(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// The bytes of a file; "" when it cannot be read.
inline std::string read_file_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The permission bits of the path itself, a link not followed.
inline mode_t file_mode(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Every file below `root` is 0600 and every folder 0700, `root` included.
inline void expect_private_tree(const std::filesystem::path& root) {
    SCOPED_TRACE(root.string());
    ASSERT_TRUE(std::filesystem::is_directory(root));
    struct stat status {};
    ASSERT_EQ(::lstat(root.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        if (S_ISDIR(status.st_mode)) {
            EXPECT_EQ(status.st_mode & 07777, 0700u) << entry.path();
        } else {
            EXPECT_TRUE(S_ISREG(status.st_mode)) << entry.path();
            EXPECT_EQ(status.st_mode & 07777, 0600u) << entry.path();
            ++files;
        }
    }
    EXPECT_GT(files, 0u);
}

}  // namespace corvane::testing
