#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvane::testing {

// A fresh folder (0700) below `parent`, named after `pattern` with its XXXXXX filled in.
inline std::filesystem::path fresh_folder(const std::filesystem::path& parent, const std::string& pattern) {
    std::string name = (parent / pattern).string();
    if (::mkdtemp(name.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp " + name);
    return name;
}

// A fresh folder under the temp folder (TMPDIR, else /tmp), removed with everything in it when
// this goes. Tests make their temporary folders with it or scratch_folder() alone: a folder
// held only by its path outlives the test that forgot it. Neither copied nor moved, so exactly
// one owner removes it.
class TempDir {
public:
    TempDir() : path_(fresh_folder(std::filesystem::temp_directory_path(), "corvane-test-XXXXXX")) {}
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // A forked child that unwinds must not take its parent's folder with it.
        if (::getpid() != owner_) return;
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& path() const { return path_; }
    std::string string() const { return path_.string(); }

private:
    std::filesystem::path path_;
    pid_t owner_ = ::getpid();
};

// A fresh folder below one TempDir that lives until the process ends: for a helper that hands
// a folder or file back to its caller, and for a suite's files, which then need no removing.
inline std::filesystem::path scratch_folder() {
    static const TempDir scratch;
    return fresh_folder(scratch.path(), "XXXXXX");
}

}  // namespace corvane::testing
