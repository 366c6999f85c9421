#include "routes/native_v1/request_frame/token_use_queue.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "db/sqlite.h"
#include "state/app_state.h"

namespace corvane {

namespace {

// A queued use older than the stored one (a write's own record came in between) is kept out.
constexpr std::string_view kStoreNewerUseSql = R"(
    UPDATE api_tokens SET last_used_at = ?1
    WHERE token = ?2 AND (last_used_at IS NULL OR last_used_at < ?1))";

// Between rounds, so that a steady stream of reads costs a few commits a second, not one each.
constexpr std::chrono::milliseconds kRoundPause{100};
constexpr std::chrono::seconds kIdleBeforeClose{5};

using Uses = std::map<std::string, std::string>;  // token digest -> newest use
using UsesByFile = std::map<std::string, Uses>;

void keep_newest(Uses& into, const std::string& digest, const std::string& time) {
    std::string& latest = into[digest];
    if (latest < time) latest = time;
}

class TokenUseWriter {
public:
    void queue(const std::string& file, const std::string& digest, const std::string& time) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;  // the process is stopping: nothing it writes may follow the stop
        keep_newest(pending_[file], digest, time);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        wake_.notify_one();
    }

    std::optional<std::string> queued(const std::string& file, const std::string& digest) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::optional<std::string> newest;
        for (const UsesByFile* uses : {&pending_, &writing_}) {
            auto in_file = uses->find(file);
            if (in_file == uses->end()) continue;
            auto use = in_file->second.find(digest);
            if (use != in_file->second.end() && (!newest || *newest < use->second)) newest = use->second;
        }
        return newest;
    }

    bool flush() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (pending_.empty() && writing_.empty()) return true;
        // A round already under way may have started before the newest uses were noted.
        const std::uint64_t wanted = pending_.empty() ? rounds_started_ : rounds_started_ + 1;
        flush_requested_ = true;
        wake_.notify_one();
        round_done_.wait(lock, [&] { return rounds_done_ >= wanted; });
        return last_round_stored_all_;
    }

    // The last round runs here, on the exiting thread, before the logger is gone.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            wake_.notify_one();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    enum class Outcome { stored, retry, dropped };

    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        while (true) {
            if (pending_.empty() && !stopping_ &&
                !wake_.wait_for(lock, kIdleBeforeClose, [&] { return stopping_ || !pending_.empty(); })) {
                // Idle: hold no database open. A steady stream of reads keeps its connection, so
                // each round does not reopen the file and read its schema again.
                lock.unlock();
                connections_.clear();
                lock.lock();
                wake_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
            }
            if (pending_.empty()) return;
            writing_ = std::exchange(pending_, {});
            ++rounds_started_;
            flush_requested_ = false;
            const bool last_round = stopping_;
            lock.unlock();

            UsesByFile retry;
            bool stored_all = true;
            for (const auto& [file, uses] : writing_) {
                const Outcome outcome = store(file, uses, last_round);
                if (outcome != Outcome::stored) stored_all = false;
                if (outcome == Outcome::retry) retry.emplace(file, uses);
            }
            for (auto it = connections_.begin(); it != connections_.end();)
                it = writing_.contains(it->first) ? std::next(it) : connections_.erase(it);

            lock.lock();
            if (!stopping_)
                for (const auto& [file, uses] : retry)
                    for (const auto& [digest, time] : uses) keep_newest(pending_[file], digest, time);
            writing_.clear();
            ++rounds_done_;
            last_round_stored_all_ = stored_all;
            round_done_.notify_all();
            if (stopping_) continue;
            wake_.wait_for(lock, kRoundPause, [&] { return stopping_ || flush_requested_; });
        }
    }

    // One transaction per file. A database that stays locked through the busy timeout keeps
    // its uses for the next round; any other failure drops them, as the record is best effort.
    // The last round, at exit, waits only briefly for the lock.
    Outcome store(const std::string& file, const Uses& uses, bool last_round) {
        try {
            // Never into a file that replaced the service's database.
            if (watched_database_problem(file)) {
                connections_.erase(file);
                return Outcome::dropped;
            }
            auto& conn = connections_[file];
            if (!conn) {
                // Never creates a file: the database may have been removed since the read.
                conn = std::make_unique<db::Connection>(file, db::Connection::Open::existing);
                conn->exec(kConnectionInitSql);
            }
            if (last_round) conn->exec("PRAGMA busy_timeout = 200;");
            db::Transaction tx(*conn);
            auto& update = conn->cached(kStoreNewerUseSql);
            for (const auto& [digest, time] : uses) {
                update.bind_all(time, digest).run();
                update.reset();
            }
            tx.commit();
            return Outcome::stored;
        } catch (const db::DbError& e) {
            connections_.erase(file);
            spdlog::warn("could not record API token use: {}", e.what());
            return e.is_busy() ? Outcome::retry : Outcome::dropped;
        } catch (const std::exception& e) {
            // Nothing may end the writer thread, and with it the process.
            connections_.erase(file);
            spdlog::warn("could not record API token use: {}", e.what());
            return Outcome::dropped;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable round_done_;
    UsesByFile pending_;
    UsesByFile writing_;  // the round under way; filled and cleared under the mutex only
    std::uint64_t rounds_started_ = 0;
    std::uint64_t rounds_done_ = 0;
    bool last_round_stored_all_ = true;
    bool flush_requested_ = false;
    bool stopping_ = false;
    std::thread thread_;
    std::map<std::string, std::unique_ptr<db::Connection>> connections_;  // the writer thread's own
};

TokenUseWriter& writer() {
    // Never destroyed: the exit handler stops its thread while everything it uses still exists.
    static TokenUseWriter* const instance = [] {
        (void)spdlog::default_logger_raw();  // the logger must outlive the exit handler below
        auto* created = new TokenUseWriter();
        std::atexit([] { writer().stop(); });
        return created;
    }();
    return *instance;
}

}  // namespace

void queue_token_use(const std::string& db_file, const std::string& digest, const std::string& time) {
    writer().queue(db_file, digest, time);
}

std::optional<std::string> newest_token_use(const std::string& db_file, const std::string& digest,
                                            std::optional<std::string> stored) {
    auto queued = writer().queued(db_file, digest);
    if (queued && (!stored || *stored < *queued)) return queued;
    return stored;
}

bool flush_token_uses() { return writer().flush(); }

void stop_token_uses() { writer().stop(); }

}  // namespace corvane
