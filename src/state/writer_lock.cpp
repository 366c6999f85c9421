#include "state/writer_lock.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <time.h>

#include <algorithm>
#include <utility>

#include "diagnostics/hold_point.h"

namespace corvane {

namespace {

// The processor time the calling thread has had so far.
std::chrono::nanoseconds thread_processor_time() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

}  // namespace

void WriterLock::lock() {
    // Counted as a writer waiting: a member passes the lock on to it, and it commits the group.
    ++waiting_;
    write_.lock();
    --waiting_;
    settle_open();
}

bool WriterLock::try_lock() {
    if (!write_.try_lock()) return false;
    settle_open();
    return true;
}

bool WriterLock::try_lock_for(std::chrono::milliseconds wait) {
    // Not counted as a writer waiting: one that gives up after a member left the group open
    // for it would leave the group with nobody to commit it.
    const bool taken = write_.try_lock_for(wait);
    if (taken) settle_open();
    return taken;
}

void WriterLock::unlock() { write_.unlock(); }

void WriterLock::lock_to_join() {
    ++waiting_;
    write_.lock();
    --waiting_;
    turn_started_ = thread_processor_time();
}

std::shared_ptr<CommitGroup> WriterLock::join(const std::function<db::PooledConnection()>& checkout,
                                              std::function<void(db::Connection&)> after_failure) {
    // SQLite ended the group's transaction under an earlier writer (an I/O error, a full disk)
    // after its members' work: they fail, and nobody else's work goes into what is left.
    if (open_ && !open_->conn->in_transaction())
        settle_open(std::make_exception_ptr(
            db::DbError(SQLITE_ABORT, "the shared transaction was rolled back by a failure of another write")));
    if (!open_) {
        auto group = std::make_shared<CommitGroup>();
        group->conn = checkout();
        // IMMEDIATE, not DEFERRED: a deferred transaction that reads first and then writes
        // fails at once with SQLITE_BUSY_SNAPSHOT when a read route's last-use update has
        // committed in between. Writers are serialised by this lock anyway.
        group->transaction.emplace(*group->conn, db::Transaction::Mode::Immediate);
        group->after_failure = std::move(after_failure);
        group->log_start = group->conn.pool().transaction_start(*group->conn);
        open_ = std::move(group);
    }
    return open_;
}

void WriterLock::settle_open(std::exception_ptr failure, bool truncate_log) noexcept {
    if (!open_) return;
    std::shared_ptr<CommitGroup> group = std::exchange(open_, nullptr);
    bool committed = false;
    try {
        if (!failure && group->members > 0) {
            if (group->members > 1) hold_point("shared-commit");
            const auto started = std::chrono::steady_clock::now();
            group->transaction->commit();
            const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - started;
            commit_time_ = commit_time_.count() == 0 ? took : (commit_time_ * 3 + took) / 4;
            committed = true;
            if (group->members > 1) spdlog::debug("{} writes shared one commit", group->members);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // Rolls back whatever the commit did not keep.
    group->transaction.reset();
    if ((failure || truncate_log) && group->after_failure) {
        try {
            group->after_failure(*group->conn);
        } catch (...) {
            // Room the log could not give back is tried again when writes stop.
        }
    }
    // Back to the pool before any member answers: the connection is free for its next request.
    group->conn = db::PooledConnection();
    {
        std::lock_guard lock(state_);
        group->settled = true;
        group->failure = failure;
        if (committed) group->commit_number = ++commits_;
    }
    if (settled_observer_) try {
            settled_observer_(*group);
        } catch (...) {
        }
    settled_.notify_all();
}

std::chrono::nanoseconds WriterLock::open_bound() const {
    return std::max<std::chrono::nanoseconds>(kLeastOpenBound, commit_time_);
}

void WriterLock::pass_on() noexcept {
    if (open_) {
        const auto now = std::chrono::steady_clock::now();
        if (++open_->turns == 1) open_->first_hand_over = now;
        open_->work += thread_processor_time() - turn_started_;
        const bool brought_member = open_->members > open_->members_at_hand_over;
        open_->members_at_hand_over = open_->members;
        // Left open only for a writer that comes to join it. A turn that brought a member
        // saved it a sync; once members have waited longer than the bound, a turn that brought
        // nobody (refused work, a replay, a refused caller) is not waited for again. Work of
        // more than a commit's time is not made to wait for more.
        const std::chrono::nanoseconds bound = open_bound();
        bool wait_for_more = open_->members > 0 && writers_waiting() > 0 && open_->turns < kMaxGroupTurns &&
                             open_->work <= bound && (brought_member || now - open_->first_hand_over < bound);
        // Asked last: the count may write the group's pages to the log.
        if (wait_for_more && open_->conn.pool().reaches_copy_mark(*open_->conn, open_->log_start)) wait_for_more = false;
        if (!wait_for_more) settle_open();
    }
    write_.unlock();
}

std::exception_ptr WriterLock::wait_settled(const CommitGroup& group) {
    std::unique_lock lock(state_);
    settled_.wait(lock, [&] { return group.settled; });
    return group.failure;
}

}  // namespace corvane
