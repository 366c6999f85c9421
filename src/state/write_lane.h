#pragma once

#include <functional>
#include <memory>

namespace corvane {

// One thread that runs the service's writes one after another. The writes are serialised
// anyway; run on whichever server thread took the request, each found SQLite's pages and
// the connection's memory in another core's cache and waited for the writer lock to be
// handed over from another thread. On one thread the next write starts as soon as the
// last one ends and finds its data warm.
class WriteLane {
public:
    WriteLane();
    // Runs what is queued, then ends the thread.
    ~WriteLane();
    WriteLane(const WriteLane&) = delete;
    WriteLane& operator=(const WriteLane&) = delete;

    // Runs `job` on the lane's thread after those queued before it, waits for it and
    // rethrows what it threw. On the lane's own thread it runs in place.
    void run(const std::function<void()>& job);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;  // shared with the thread, which may outlive the lane (see the destructor)
};

}  // namespace corvane
