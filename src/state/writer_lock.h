#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "db/pool.h"

// The right to write, and the commits concurrent writes share.
//
// A commit costs a full sync of the log, which is most of a small write's time; writes that
// queue behind it share the next one. The write frame's writers take the lock to join: the
// first opens a transaction on a pooled connection (the group) and runs its work in it, each
// later one runs its work in a savepoint of it, and each passes the lock on. A writer that
// passes it on while nobody waits for it commits the group: one sync for all its members.
// Those that arrive during that sync wait for the lock and form the next group. A member is
// answered only once its group is settled: committed and synced, or failed for every member.
// A member whose work fails rolls back to its savepoint alone, so nothing of it is kept, not
// even its idempotency record; a first member's failure rolls back and settles the group,
// which holds nothing else.
//
// Writers may never stop coming, and most of them may add nothing (refused work, replays,
// refused callers): so the group also commits at the hand-over that ends its
// kMaxGroupTurns-th turn through the lock, whatever each turn did, and at the first
// hand-over of a turn that brought no member once its members have waited longer than
// open_bound(). Writes may be large: so it also commits at the hand-over of a turn whose work
// passes open_bound(), at the one after which the work of its turns passes
// group_work_bound() (a few commits' time: a small write's turn is a fraction of one
// commit), and at the one after which it would leave the log at the pool's copy mark
// (db::Pool::reaches_copy_mark). Work is the processor time of each
// turn from the taking of the lock to its hand-over: not the time writers waited for the
// lock, nor the time a busy machine kept a turn from a processor, which would cut groups of
// small writes short just when the machine can least spare a sync. A group is one
// transaction, which sits in the log whole before it can be copied: so the log passes the
// mark by one write's pages at most, and a write larger than the mark commits with nothing
// after it.
// A member's answer then waits for its own turn, the rest of its group's work (a bounded
// number of turns, and a few commits' time of work and one turn's more) and one sync, and
// the database's write lock is held no longer. Short turns that each bring a member are not
// cut by the time since the first: each saves its writer a sync. A group that holds no member
// is not kept open at all.
//
// Turns are given in the order they were asked for, each handed to the next asker: a write
// never waits for the turn of one that came after it. A write that runs alone (a large one)
// commits the open group before its own work, so the writes before it are not held by it.
//
// Every other holder (backups, restore, maintenance, the kept tables' checks, the stop)
// takes it as a plain lock and holds it with no group open: an open group is committed
// first, its members answered as if their last member had committed it. So no one but the
// members sees, commits or rolls back another write's work.

namespace corvane {

// One shared transaction. Its connection and transaction are used only by the lock's holder;
// `settled` and `failure` are read under the lock's state mutex (WriterLock::wait_settled).
struct CommitGroup {
    db::PooledConnection conn;
    std::optional<db::Transaction> transaction;
    // Members whose work is released into the transaction, and their (scope, key) pairs: a
    // repeated key of an unsettled group is answered only once the group is.
    std::size_t members = 0;
    std::set<std::string> keys;
    // Turns through the lock ended while the group was open, its members' and everyone else's,
    // and its members when the last of them ended.
    std::size_t turns = 0;
    std::size_t members_at_hand_over = 0;
    // The end of its first turn: from then on, a member waits for its answer.
    std::chrono::steady_clock::time_point first_hand_over;
    // The processor time its turns took, each from the taking of the lock to its hand-over.
    std::chrono::nanoseconds work{0};
    // Where its transaction began, for the pool's count of the pages it adds to the log.
    db::TransactionStart log_start;
    // Run on the connection after a failed or refused commit, before it goes back: a full
    // disk's log gives its room back before the next write needs it.
    std::function<void(db::Connection&)> after_failure;

    bool settled = false;
    // Set for a group that did not commit: what every member not yet answered fails with.
    std::exception_ptr failure;
    // The lock's count of commits once this group committed; 0 when it did not.
    std::uint64_t commit_number = 0;
};

class WriterLock {
public:
    // A group commits at the end of this many turns through the lock, whoever waits: an early
    // member's answer does not wait on an endless stream of later writers, whatever they do.
    static constexpr std::size_t kMaxGroupTurns = 32;
    // The least open_bound() is; more when a sync takes longer.
    static constexpr std::chrono::milliseconds kLeastOpenBound{5};
    // The work of a group's turns, in open_bound()s, past which it commits: about sixteen
    // small writes' turns, each some 1.5 ms of processor time beside a commit of 5 to 10 ms.
    static constexpr int kGroupWorkCommits = 8;

    WriterLock() = default;
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;

    // The plain lock: held, no group is open.
    void lock();
    bool try_lock();
    // As lock(), but gives up after `wait`: for work that can be put off. Not counted among
    // the writers waiting, so members commit their group rather than leave it open for it.
    bool try_lock_for(std::chrono::milliseconds wait);
    void unlock();

    // The write frame's side. Takes the lock to join the open group, if any.
    void lock_to_join();
    // Under the lock: the open group, opened with `checkout`'s connection when none is. An open
    // group whose transaction SQLite already rolled back is settled as failed first.
    // Throws what the checkout or BEGIN throws; no group is open then.
    std::shared_ptr<CommitGroup> join(const std::function<db::PooledConnection()>& checkout,
                                      std::function<void(db::Connection&)> after_failure);
    // Under the lock: commits the open group (rolls it back when it has no member, or with
    // `failure`, which its members then fail with) and wakes its members. With `truncate_log`
    // the group's after_failure runs even when the commit succeeded. None open: nothing.
    void settle_open(std::exception_ptr failure = nullptr, bool truncate_log = false) noexcept;
    // Ends a turn and releases the lock, committing the open group first unless another writer
    // waits to join and the group has turns left, a turn whose work was within open_bound(),
    // work left within group_work_bound() and room in the log before the copy mark (and, after
    // a turn that brought no member, time).
    void pass_on() noexcept;
    // Under the lock: how long a group waits for turns that bring no member, and the most
    // work one turn does and still leaves its group open: the larger of kLeastOpenBound and
    // the time the last commits took.
    std::chrono::nanoseconds open_bound() const;
    // Under the lock: the most work a group's turns do before it commits (one turn's more at
    // most), kGroupWorkCommits open_bound()s.
    std::chrono::nanoseconds group_work_bound() const;
    // Groups committed so far, and, for tests, what sees each group settle (under the lock).
    std::uint64_t commits() const { return commits_.load(); }
    void observe_settled(std::function<void(const CommitGroup&)> observer) { settled_observer_ = std::move(observer); }
    // Writers asking for the lock now, to join or to hold it (not try_lock_for's).
    std::size_t writers_waiting() const { return waiting_.load(); }
    // Outside the lock: until `group` is settled; its failure, or none.
    std::exception_ptr wait_settled(const CommitGroup& group);

private:
    // One who asked for the lock and waits to be handed it.
    struct Asker {
        std::condition_variable turn;
        bool given = false;
    };
    // Waits for the lock (until `deadline` when given); false when the deadline came first.
    bool take(const std::chrono::steady_clock::time_point* deadline);
    // Hands the lock to the first who asked for it, or lets it go when nobody waits.
    void give_up_turn() noexcept;

    std::mutex queue_mutex_;
    std::deque<Asker*> queue_;  // under queue_mutex_, in the order they asked
    bool held_ = false;         // under queue_mutex_
    // Writers between asking for the lock and getting it.
    std::atomic<std::size_t> waiting_{0};
    std::shared_ptr<CommitGroup> open_;  // the holder's only
    // The holder's only: its thread's processor time when it took the lock to join.
    std::chrono::nanoseconds turn_started_{0};
    // The holder's only: what recent commits took, smoothed.
    std::chrono::nanoseconds commit_time_{0};
    std::atomic<std::uint64_t> commits_{0};
    std::function<void(const CommitGroup&)> settled_observer_;
    std::mutex state_;
    std::condition_variable settled_;
};

}  // namespace corvane
