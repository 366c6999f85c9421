#include "files/descriptor_reserve.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

namespace corvane {

namespace {

// Enough for removing a snapshot's or a bundle's tree, three folders deep, two descriptors
// a folder; few, for a process run with a low limit.
constexpr std::size_t kReserved = 8;

struct Reserve {
    std::mutex mutex;
    // Read before each request: the lock is taken only when something is missing.
    std::atomic<bool> whole{false};
    std::array<int, kReserved> fds{};
    Reserve() { fds.fill(-1); }
};

Reserve& reserve() {
    static Reserve* kept = new Reserve();
    return *kept;
}

}  // namespace

void keep_descriptor_reserve() {
    Reserve& kept = reserve();
    if (kept.whole.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(kept.mutex);
    bool whole = true;
    for (int& fd : kept.fds) {
        if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        whole = whole && fd >= 0;
    }
    kept.whole.store(whole, std::memory_order_relaxed);
}

void release_descriptor_reserve() {
    Reserve& kept = reserve();
    std::lock_guard lock(kept.mutex);
    kept.whole.store(false, std::memory_order_relaxed);
    for (int& fd : kept.fds) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

}  // namespace corvane
