#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace corvane {

// Threads that run the server's handlers. A task goes to the worker that went idle last: a
// client that sends one request after another is then served by one thread, whose caches
// still hold what the last request used and which the system still finds on its core. Waking
// the longest-idle worker instead, as a shared condition variable does, moves every request
// to a cold thread; that cost about a fifth of a one-client write's rate.
class WorkerPool {
public:
    using Task = std::function<void()>;

    explicit WorkerPool(unsigned threads);
    // Runs what is still queued, then stops the threads.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Runs `task` on a worker, queued while every worker is busy. A task that throws is
    // logged; its worker goes back to serving.
    void submit(Task task);
    // Workers waiting for a task now.
    std::size_t idle_workers();

private:
    struct Worker {
        std::condition_variable wake;
        Task task;
    };
    void serve(Worker& self);

    std::mutex mutex_;
    std::deque<Task> queued_;
    std::vector<Worker*> idle_;  // back() went idle last
    std::vector<std::unique_ptr<Worker>> workers_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace corvane
