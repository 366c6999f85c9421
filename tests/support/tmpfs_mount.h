#pragma once

// A small tmpfs mounted on a folder for as long as this lives, for a folder of the service's
// that fills up or vanishes under it; unmounted on every path out, an early ASSERT included,
// so that no mount outlives its test.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace corvane::testing {

class TmpfsMount {
public:
    // Makes the folder if need be; error() says why nothing could be mounted on it.
    TmpfsMount(const std::filesystem::path& folder, const std::string& size) : folder_(folder) {
        std::filesystem::create_directories(folder);
        if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("mode=0700,size=" + size).c_str()) == 0)
            mounted_ = true;
        else
            error_ = std::strerror(errno);
    }
    ~TmpfsMount() { unmount(); }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    // Empty when mounted.
    const std::string& error() const { return error_; }
    bool grow(const std::string& size) {
        return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT, ("mode=0700,size=" + size).c_str()) == 0;
    }
    // Detached at once, even while the service holds files in it; false (errno set) when it
    // was not mounted or would not go.
    bool unmount() {
        if (!mounted_) return false;
        if (::umount2(folder_.c_str(), MNT_DETACH) != 0) return false;
        mounted_ = false;
        return true;
    }

private:
    std::filesystem::path folder_;
    std::string error_;
    bool mounted_ = false;
};

}  // namespace corvane::testing
