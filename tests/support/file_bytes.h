#pragma once

// Whole files for tests that plant files in folders and read them back.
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

}  // namespace corvane::testing
