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

bool WriterLock::take(const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock lock(queue_mutex_);
    if (!held_ && queue_.empty()) {
        held_ = true;
        return true;
    }
    Asker me;
    queue_.push_back(&me);
    if (!deadline) {
        me.turn.wait(lock, [&] { return me.given; });
    } else if (!me.turn.wait_until(lock, *deadline, [&] { return me.given; })) {
        queue_.erase(std::find(queue_.begin(), queue_.end(), &me));
        return false;
    }
    return true;
}

void WriterLock::give_up_turn() noexcept {
    std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) {
        held_ = false;
        return;
    }
    // Handed over, never let go: nobody who asked later takes it in between.
    Asker* next = queue_.front();
    queue_.pop_front();
    next->given = true;
    next->turn.notify_one();
}

void WriterLock::lock() {
    // Counted as a writer waiting: a member passes the lock on to it, and it commits the group.
    ++waiting_;
    take(nullptr);
    --waiting_;
    settle_open();
}

bool WriterLock::try_lock() {
    {
        std::lock_guard lock(queue_mutex_);
        if (held_ || !queue_.empty()) return false;
        held_ = true;
    }
    settle_open();
    return true;
}

bool WriterLock::try_lock_for(std::chrono::milliseconds wait) {
    // Not counted as a writer waiting: one that gives up after a member left the group open
    // for it would leave the group with nobody to commit it.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    const bool taken = take(&deadline);
    if (taken) settle_open();
    return taken;
}

void WriterLock::unlock() { give_up_turn(); }

void WriterLock::lock_to_join() {
    ++waiting_;
    take(nullptr);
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

std::chrono::nanoseconds WriterLock::group_work_bound() const { return open_bound() * kGroupWorkCommits; }

void WriterLock::pass_on() noexcept {
    if (open_) {
        const auto now = std::chrono::steady_clock::now();
        if (++open_->turns == 1) open_->first_hand_over = now;
        const std::chrono::nanoseconds turn_work = thread_processor_time() - turn_started_;
        open_->work += turn_work;
        const bool brought_member = open_->members > open_->members_at_hand_over;
        open_->members_at_hand_over = open_->members;
        // Left open only for a writer that comes to join it. A turn that brought a member
        // saved it a sync; once members have waited longer than the bound, a turn that brought
        // nobody (refused work, a replay, a refused caller) is not waited for again. A turn of
        // more than a commit's time of work is not made to wait for more, nor are turns whose
        // work together passes a few commits' time: a small write's turn is a fraction of a
        // commit, and a bound of one commit would cut its group short long before its turns do.
        const std::chrono::nanoseconds bound = open_bound();
        bool wait_for_more = open_->members > 0 && writers_waiting() > 0 && open_->turns < kMaxGroupTurns &&
                             turn_work <= bound && open_->work <= group_work_bound() &&
                             (brought_member || now - open_->first_hand_over < bound);
        // Asked last: the count may write the group's pages to the log.
        if (wait_for_more && open_->conn.pool().reaches_copy_mark(*open_->conn, open_->log_start)) wait_for_more = false;
        if (!wait_for_more) settle_open();
    }
    give_up_turn();
}

std::exception_ptr WriterLock::wait_settled(const CommitGroup& group) {
    std::unique_lock lock(state_);
    settled_.wait(lock, [&] { return group.settled; });
    return group.failure;
}

}  // namespace corvane
