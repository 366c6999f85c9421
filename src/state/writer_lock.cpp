#include "state/writer_lock.h"

#include <chrono>
#include <thread>

namespace corvane {

void WriterLock::lock() {
    // Longer than a usual write; a holder past it is a long one, not worth a busy core.
    constexpr auto kAwake = std::chrono::milliseconds(20);
    std::lock_guard in_line(queue_);
    if (held_.try_lock()) return;
    const auto until = std::chrono::steady_clock::now() + kAwake;
    do {
        std::this_thread::yield();
        if (held_.try_lock()) return;
    } while (std::chrono::steady_clock::now() < until);
    held_.lock();
}

}  // namespace corvane
