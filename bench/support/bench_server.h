#pragma once

// The real corvane_core binary started for a benchmark, on a free port with its own
// temporary runtime folder. Header-only: every benchmark is its own executable.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite.h"
#include "state/app_state.h"

namespace corvane::bench {

struct Server {
    pid_t pid = -1;
    int port = 0;
    std::string dir;
    std::string binary = CORVANE_BINARY_PATH;  // another build, to compare against
    std::vector<std::string> env;              // more of the process's environment, NAME=value
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A server whose folder is already set (see restart_server) starts again on its files.
inline bool start_server(Server& server, const std::string& token = "bench-token",
                         std::chrono::seconds timeout = std::chrono::seconds(30)) {
    if (server.dir.empty()) {
        std::string templ = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
        if (!mkdtemp(templ.data())) return false;
        server.dir = templ;
    }
    std::string log = server.dir + "/server.log";
    // A restart must not read the previous process's "listening" line.
    std::error_code removed;
    std::filesystem::remove(log, removed);
    std::fflush(stdout);  // the child must not inherit unwritten output
    server.pid = fork();
    if (server.pid == 0) {
        FILE* out = std::freopen(log.c_str(), "w", stdout);
        (void)out;
        dup2(STDOUT_FILENO, STDERR_FILENO);
        std::string runtime = "CORVANE_RUNTIME_DIR=" + server.dir, home = "HOME=" + server.dir;
        std::string bootstrap = "CORVANE_BOOTSTRAP_TOKEN=" + token;
        std::vector<char*> envp = {runtime.data(), home.data(), const_cast<char*>("CORVANE_PORT=0"), bootstrap.data()};
        for (std::string& more : server.env) envp.push_back(more.data());
        envp.push_back(nullptr);
        char* argv[] = {server.binary.data(), nullptr};
        execve(server.binary.c_str(), argv, envp.data());
        _exit(127);
    }
    std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)");
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        std::string out = read_file(log);
        if (std::regex_search(out, m, listening)) {
            server.port = std::stoi(m[1]);
            return true;
        }
        if (waitpid(server.pid, nullptr, WNOHANG) == server.pid) {
            std::fprintf(stderr, "server exited during start-up:\n%s\n", out.c_str());
            server.pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A database file of its own beside the server's, with the service's schema and connection
// settings: the raw SQLite side of a comparison.
inline std::unique_ptr<db::Connection> open_raw_database(const Server& server, const std::string& bootstrap) {
    ::setenv("CORVANE_BOOTSTRAP_TOKEN", bootstrap.c_str(), 1);
    ::setenv("CORVANE_RUNTIME_DIR", (server.dir + "/raw-runtime").c_str(), 1);
    const std::string path = server.dir + "/raw.db";
    AppState::create_at_path(path);
    auto conn = std::make_unique<db::Connection>(path);
    conn->exec(kConnectionInitSql);
    return conn;
}

// Stops the process and starts it again on the same runtime folder, so the next request
// is the first one a fresh process serves.
inline bool restart_server(Server& server, const std::string& token = "bench-token",
                           std::chrono::seconds timeout = std::chrono::seconds(30)) {
    if (server.pid > 0) {
        kill(server.pid, SIGTERM);
        waitpid(server.pid, nullptr, 0);
        server.pid = -1;
    }
    return start_server(server, token, timeout);
}

// Seconds from now until the service logs the outcome of its check of the kept tables (at
// most `limit` seconds); readers of a kept table use it only once that check passed.
inline double wait_for_kept_table_check(const Server& server, double limit = 120) {
    const auto start = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
    while (elapsed() < limit) {
        if (read_file(server.dir + "/server.log").find("kept tables") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return elapsed();
}

// The rows every raw book of a benchmark needs: company "c", book "b" and its USD policy
// "p" from 2024 (scale 2, exclusive tax).
inline void insert_raw_book(db::Connection& conn) {
    conn.exec(R"(
        INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c', 'Bench Co', 't', 't');
        INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
        VALUES ('b', 'c', 'BENCH', 'Bench', 'active', 't', 't');
        INSERT INTO book_policies (id, book_id, effective_from, accounting_basis, functional_currency,
            presentation_currency, scale, rounding_mode, fiscal_year_start_month, year_close_mode, tax_mode, created_at)
        VALUES ('p', 'b', '2024-01-01', 'accrual', 'USD', 'USD', 2, 'half_away_from_zero', 1, 'manual', 'exclusive', 't');)");
}

// Waits until the check of the kept tables that follows a start has logged its result, so
// that reads timed afterwards take the paths that rely on the kept tables; the logged line,
// or nothing when it did not come within `timeout`.
inline std::string wait_for_kept_table_check(const Server& server, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string log = read_file(server.dir + "/server.log");
        const std::size_t at = log.find("kept tables ");
        if (at != std::string::npos && log.find('\n', at) != std::string::npos)
            return log.substr(at, log.find('\n', at) - at);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

inline void stop_server(Server& server) {
    if (server.pid > 0) {
        kill(server.pid, SIGKILL);
        waitpid(server.pid, nullptr, 0);
    }
    std::error_code ec;
    if (!server.dir.empty()) std::filesystem::remove_all(server.dir, ec);
}

// Starts the binary; when it does not start, says so and removes what it left.
inline bool start_server_or_report(Server& server, const std::string& token) {
    if (start_server(server, token)) return true;
    std::puts("the binary did not start");
    stop_server(server);
    return false;
}

}  // namespace corvane::bench
