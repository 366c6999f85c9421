#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <spdlog/cfg/env.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <thread>

#include "app/app.h"
#include "app/startup.h"
#include "routes/discovery/admin_console/leftover_sweep.h"
#include "routes/discovery/backups/backup_locations.h"
#include "routes/discovery/backups/backup_policy.h"
#include "error/api_error.h"
#include "state/app_state.h"
#include "state/derived_table_check.h"
#include "state/runtime_dirs.h"
#include "state/startup_error.h"

using namespace corvane;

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

int fail(const std::string& description) {
    std::cerr << "Error: " << description << std::endl;
    return 1;
}

}  // namespace

int main() {
    configure_allocator_for_serving();
    try {
        init_tracing();
    } catch (const std::exception& error) {
        std::cerr << "Unable to install global subscriber: " << error.what() << std::endl;
        std::abort();
    }
    std::shared_ptr<AppState> state;
    try {
        state = AppState::create();
        ensure_backup_dir_outside_evidence(state->db_path);
        // Before any request or the backup worker: nothing of ours is being written yet.
        sweep_leftovers(*state->connection(), state->db_path, LeftoverScope::startup);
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
