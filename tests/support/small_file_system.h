#pragma once

// A small ext4 file system of the test's own on a loop device, for what a full disk or a
// power cut does to the service. Where none can be mounted (no root, no loop device) the
// reason is given and the test skips. Unmounted, its loop device detached and its image
// removed at the end, whatever happened.

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace corvane::testing {

class SmallFileSystem {
public:
    explicit SmallFileSystem(int mebibytes)
        : image_(folder_.string() + "/disk.img"), mount_point_(folder_.string() + "/mnt") {
        if (::geteuid() != 0) {
            skip_reason_ = "mounting a small file system needs root";
            return;
        }
        std::filesystem::create_directory(mount_point_);
        if (!run("truncate -s " + std::to_string(mebibytes) + "M " + image_) ||
            !run("mkfs.ext4 -q -F -m 0 " + image_)) {
            skip_reason_ = "mkfs.ext4 could not make an image";
            return;
        }
        if (!mount()) skip_reason_ = "no loop device could be mounted here";
    }

    ~SmallFileSystem() {
        if (mounted_ && !run("umount " + mount_point_)) run("umount -l " + mount_point_);
        // A loop device left attached by a mount that failed half-way.
        run("losetup -j " + image_ + " -O NAME -n | xargs -r -n1 losetup -d");
    }

    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    // Empty when the file system is mounted.
    const std::string& skip_reason() const { return skip_reason_; }
    const std::string& mount_point() const { return mount_point_; }

    // The power goes: EXT4_IOC_SHUTDOWN without flushing the journal, so whatever was not
    // synced is lost, and every later write or sync fails.
    bool cut_power() const {
        constexpr unsigned long kShutdown = _IOR('X', 125, std::uint32_t);
        constexpr std::uint32_t kNoLogFlush = 2;
        const int fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return false;
        std::uint32_t flags = kNoLogFlush;
        const bool cut = ::ioctl(fd, kShutdown, &flags) == 0;
        ::close(fd);
        return cut;
    }

    // Unmounts, repairs with e2fsck -fy and mounts again; what failed in `problem`.
    bool check_and_remount(std::string& problem) {
        if (mounted_ && !retried("umount " + mount_point_)) {
            problem = "umount failed";
            return false;
        }
        mounted_ = false;
        // 0: clean, 1: errors corrected; anything higher leaves the file system unusable.
        const int checked = std::system(("e2fsck -fy " + image_ + " >/dev/null 2>&1").c_str());
        if (!WIFEXITED(checked) || WEXITSTATUS(checked) > 1) {
            problem = "e2fsck -fy exited with " + std::to_string(WEXITSTATUS(checked));
            return false;
        }
        if (!mount()) {
            problem = "the repaired image did not mount";
            return false;
        }
        return true;
    }

    // Something else takes all the room but `leave` bytes, in a file at the top that stays
    // until removed; its path.
    std::string fill(std::uint64_t leave = 0) const {
        const std::string path = mount_point_ + "/filler";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return path;
        const std::string block(1 << 20, 'x');
        const std::uint64_t free = free_bytes();
        // A full disk: written until it refuses even a small block.
        std::uint64_t to_write = leave == 0 ? UINT64_MAX : free > leave ? free - leave : 0;
        for (std::size_t size = block.size(); to_write > 0 && size >= 512;) {
            const ssize_t written = ::write(fd, block.data(), std::min<std::uint64_t>(size, to_write));
            if (written > 0) {
                to_write -= static_cast<std::uint64_t>(written);
            } else {
                size /= 2;  // no room for this much, perhaps for less
            }
        }
        ::fsync(fd);
        ::close(fd);
        return path;
    }

    std::uint64_t free_bytes() const {
        struct statvfs status {};
        if (::statvfs(mount_point_.c_str(), &status) != 0) return 0;
        return std::uint64_t{status.f_bavail} * status.f_frsize;
    }

private:
    static bool run(const std::string& command) {
        return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
    }
    // A loop device another test is attaching, or a process just killed whose files the
    // kernel has not let go of yet, fails a mount or an unmount for a moment: try again.
    static bool retried(const std::string& command) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (run(command)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }
    bool mount() { return mounted_ = retried("mount -o loop " + image_ + " " + mount_point_); }

    TempDir folder_;  // removed last, once nothing is mounted in it
    std::string image_;
    std::string mount_point_;
    std::string skip_reason_;
    bool mounted_ = false;
};

}  // namespace corvane::testing
