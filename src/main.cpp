#include <pthread.h>
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <new>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <thread>

#include "app/app.h"
#include "app/large_blocks.h"
#include "app/startup.h"
#include "diagnostics/hold_point.h"
#include "routes/admin_console/leftover_sweep.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/backup_policy.h"
#include "routes/native_v1/request_frame/token_use_queue.h"
#include "error/api_error.h"
#include "files/descriptor_reserve.h"
#include "state/app_state.h"
#include "state/clean_stop.h"
#include "state/derived_table_check.h"
#include "state/runtime_dirs.h"
#include "state/startup_error.h"

using namespace corvane;

// The allocator is jemalloc, and these its settings, read at the process's start. One arena:
// a large write's memory, once freed, is there for the next one whatever thread serves it,
// instead of being faulted in afresh. Freed pages go back to the system after about five
// seconds unused, from jemalloc's own thread, so resident memory falls back after a large
// request without handing pages back while a next one needs them. Blocks of 2 MiB and more
// from malloc (SQLite's, when no mapping of their own is had) go back as soon as they are
// freed: kept, they raised a large write's peak.
extern "C" {
const char* malloc_conf =
    "narenas:1,background_thread:true,dirty_decay_ms:5000,muzzy_decay_ms:0,oversize_threshold:2097152";
}

// Large blocks go to their own huge-page mappings (app/large_blocks.h), SQLite's as well; the
// rest to malloc.
void* operator new(std::size_t bytes) {
    if (bytes >= large_blocks::kHugePageBytes)
        if (void* block = large_blocks::allocate(bytes)) return block;
    if (void* block = std::malloc(bytes == 0 ? 1 : bytes)) return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    if (!large_blocks::release(block)) std::free(block);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

void init_tracing() {
    auto logger = spdlog::stdout_color_mt("corvane");
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    // SPDLOG_LEVEL overrides; directives that do not parse leave "info".
    spdlog::cfg::load_env_levels();
}

void start_backup_worker(std::shared_ptr<AppState> state) {
    std::thread worker([state] {
        while (true) {
            try {
                (void)run_backup_policy_cycle(*state);
            } catch (const ApiError& error) {
                spdlog::warn("backup policy worker failed: {}", error.message());
            } catch (const std::exception& error) {
                spdlog::warn("backup policy worker failed: {}", error.what());
            }
            std::this_thread::sleep_for(std::chrono::seconds(60));
        }
    });
    worker.detach();
}

sigset_t stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    return signals;
}

// The state a stop records its trust in, once there is one.
struct StopSlot {
    std::mutex mutex;
    std::shared_ptr<AppState> state;
};

// With the writer lock held to the end, so that no write of ours follows: the record of the
// stop, then the write-ahead log copied into the database file. A write still running after
// a few seconds leaves no record, and the next start checks the kept tables.
void stop_cleanly(AppState& state) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!state.writer_lock.try_lock()) {
        if (std::chrono::steady_clock::now() > deadline) {
            spdlog::warn("a write was still running at the stop: the kept tables are checked at the next start");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The uses of API tokens noted by reads are written on a connection of their own, outside
    // the writer lock: stored now, not after the record, which any later write voids.
    // A path that names another file now gets nothing of ours: its log stays where it is,
    // for the next start to replay or, on proof that it is another file's, set aside.
    if (auto problem = state.database_problem()) {
        spdlog::warn("stopped without writing the database file: {}", *problem);
        return;
    }
    stop_token_uses();
    bool recorded = false;
    try {
        db::Connection conn(state.db_path, db::Connection::Open::existing);
        conn.exec(kConnectionInitSql);
        recorded = record_clean_stop(conn);
        if (recorded) {
            spdlog::info("stopped cleanly: the next start trusts the kept tables unless something else writes the file");
            hold_point("clean-stop-committed");
        } else {
            spdlog::info("stopped before the kept tables were checked: the next start checks them");
        }
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    } catch (const std::exception& error) {
        // Once committed, the record stands in the log, which the next start reads first.
        if (recorded)
            spdlog::warn("the write-ahead log was not copied into the database file at the stop: {}", error.what());
        else
            spdlog::warn("the stop could not be recorded, the next start checks the kept tables: {}", error.what());
    }
}

// SIGTERM and SIGINT are blocked in every thread (threads inherit the mask, so this runs
// first) and awaited by one, which ends the process after a clean stop.
void wait_for_stop_signal(StopSlot& slot) {
    const sigset_t signals = stop_signals();
    // An ignored signal is never pending, and a parent's ignoring is inherited.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread waiter([&slot, signals] {
        int received = 0;
        sigwait(&signals, &received);
        std::shared_ptr<AppState> state;
        {
            std::lock_guard lock(slot.mutex);
            state = slot.state;
        }
        if (state) stop_cleanly(*state);
        std::fflush(stdout);
        std::_Exit(0);
    });
    waiter.detach();
}

int fail(const std::string& description) {
    std::cerr << "Error: " << description << std::endl;
    return 1;
}

}  // namespace

int main() {
    // Before SQLite starts: the setting is refused afterwards.
    sqlite3_config(SQLITE_CONFIG_MALLOC, &large_blocks::sqlite_methods());
    static StopSlot stop_slot;
    wait_for_stop_signal(stop_slot);
    try {
        init_tracing();
    } catch (const std::exception& error) {
        std::cerr << "Unable to install global subscriber: " << error.what() << std::endl;
        std::abort();
    }
    std::shared_ptr<AppState> state;
    try {
        state = AppState::create();
        {
            std::lock_guard lock(stop_slot.mutex);
            stop_slot.state = state;
        }
        ensure_backup_dir_outside_evidence(state->db_path);
        // Before any request or the backup worker: nothing of ours is being written yet. An
        // interrupted restore finished there takes the evidence folder it put in place.
        sweep_leftovers(*state->connection(), *state, LeftoverScope::startup);
        keep_descriptor_reserve();
    } catch (const StartupError& error) {
        return fail(error.description());
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    try {
        start_derived_table_check(state);
        start_backup_worker(state);
    } catch (const std::exception&) {
        std::cerr << "failed to spawn thread" << std::endl;
        std::abort();
    }
    // After a start that was not clean, the check of the kept tables takes a second or two
    // on a book of a few hundred thousand lines, where the first reports would read every
    // line meanwhile: the service listens once it passed, or after three seconds.
    try {
        wait_for_derived_table_trust(*state->connection(), std::chrono::seconds(3));
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    HttpServer server(build_app(state), state.get(), connection_limits_from_env());
    try {
        auto address = resolve_bind_address(env_text("CORVANE_BIND_ADDR"), env_text("CORVANE_PORT"));
        auto local = server.bind(address);
        spdlog::info("corvane-core listening on {}", local);
        std::fflush(stdout);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    try {
        server.run();
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    return 0;
}
