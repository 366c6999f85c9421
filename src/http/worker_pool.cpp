/*
 * Hands each task straight to a sleeping worker's own slot, or queues it when none is idle.
 * Workers drain the queue before listing themselves idle, so tasks queue only while the idle list
 * is empty. One mutex guards queue, idle list, slots and stop flag.
 */
#include "http/worker_pool.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <utility>

namespace corvane {

WorkerPool::WorkerPool(unsigned threads) {
    // Zero becomes one; with no worker, queued tasks would never run.
    threads = std::max(1u, threads);
    for (unsigned i = 0; i < threads; ++i) workers_.push_back(std::make_unique<Worker>());
    for (auto& worker : workers_) threads_.emplace_back([this, self = worker.get()] { serve(*self); });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    for (auto& worker : workers_) worker->wake.notify_one();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(Task task) {
    std::unique_lock lock(mutex_);
    if (idle_.empty()) {
        queued_.push_back(std::move(task));
        return;
    }
    Worker* worker = idle_.back();
    // Unlisted under the lock, so a second submit cannot overwrite this slot before the worker
    // wakes.
    idle_.pop_back();
    worker->task = std::move(task);
    lock.unlock();
    worker->wake.notify_one();
}

std::size_t WorkerPool::idle_workers() {
    std::lock_guard lock(mutex_);
    return idle_.size();
}

void WorkerPool::serve(Worker& self) {
    while (true) {
        Task task;
        {
            std::unique_lock lock(mutex_);
            // Checked before the stop flag, so stopping still drains the queue.
            if (!queued_.empty()) {
                task = std::move(queued_.front());
                queued_.pop_front();
            } else {
                if (stopping_) return;
                idle_.push_back(&self);
                self.wake.wait(lock, [&] { return static_cast<bool>(self.task) || stopping_; });
                if (!self.task) return;  // stopping, and still listed as idle: nobody hands it more
                task = std::move(self.task);
                // A moved-from std::function has an unspecified value; left non-empty, it would
                // end the next wait without a new task.
                self.task = nullptr;
            }
        }
        try {
            task();
        } catch (const std::exception& error) {
            spdlog::error("connection task failed: {}", error.what());
        } catch (...) {
            spdlog::error("connection task failed");
        }
    }
}

}  // namespace corvane
