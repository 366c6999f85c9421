#include "state/write_lane.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace corvane {

namespace {

struct Job {
    const std::function<void()>* work;
    std::exception_ptr error;
    // The lane signals under the mutex, so the waiter cannot end the job while it is touched.
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
};

}  // namespace

struct WriteLane::Impl {
    std::mutex mutex;
    std::condition_variable queued;
    std::deque<Job*> jobs;
    bool stopping = false;
    std::thread thread;  // started by the first write
    std::thread::id thread_id;

    void serve() {
        std::unique_lock lock(mutex);
        for (;;) {
            queued.wait(lock, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty()) return;
            Job* job = jobs.front();
            jobs.pop_front();
            lock.unlock();
            try {
                (*job->work)();
            } catch (...) {
                job->error = std::current_exception();
            }
            {
                std::lock_guard done(job->mutex);
                job->finished = true;
                job->finished_cv.notify_one();
            }
            lock.lock();
        }
    }
};

WriteLane::WriteLane() : impl_(std::make_shared<Impl>()) {}

WriteLane::~WriteLane() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->queued.notify_one();
    if (!impl_->thread.joinable()) return;
    // Ended by one of its own jobs (the last owner let go inside a write): the thread ends
    // by itself once that job returns, and must not wait for itself.
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        impl_->thread.detach();
        return;
    }
    impl_->thread.join();
}

void WriteLane::run(const std::function<void()>& work) {
    // Kept by the caller too: the job may end the lane.
    const std::shared_ptr<Impl> impl = impl_;
    Job job;
    job.work = &work;
    {
        std::lock_guard lock(impl->mutex);
        if (std::this_thread::get_id() == impl->thread_id) {
            // A write inside a write: queued, it would wait for itself.
            job.work = nullptr;
        } else {
            if (!impl->thread.joinable()) {
                impl->thread = std::thread([impl] { impl->serve(); });
                impl->thread_id = impl->thread.get_id();
            }
            impl->jobs.push_back(&job);
        }
    }
    if (!job.work) {
        work();
        return;
    }
    impl->queued.notify_one();
    std::unique_lock done(job.mutex);
    job.finished_cv.wait(done, [&] { return job.finished; });
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace corvane
