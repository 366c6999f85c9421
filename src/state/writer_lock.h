#pragma once

#include <mutex>

namespace corvane {

// Holding it is the right to write; it guards no data. A writer that finds it taken
// queues: the first in line waits awake, polling, and the others sleep behind it. A
// release then hands the lock to a running thread instead of one that must first be
// woken and scheduled, which under load took about a tenth of a short write. When the
// holder keeps it long (a backup), the one in line goes to sleep on it too.
// Every writer goes through lock(), so the queue is the same for all of them.
class WriterLock {
public:
    void lock();
    bool try_lock() { return held_.try_lock(); }
    void unlock() { held_.unlock(); }

private:
    std::mutex queue_;  // held by the writer in line, taken before held_, never the other way
    std::mutex held_;
};

}  // namespace corvane
