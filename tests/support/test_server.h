#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace corvane::testing {

struct ClientResponse {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // First header of that name, case-insensitive; "" when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// The real corvane_core binary on a free loopback port with its own temporary runtime folder,
// and a temp folder of its own as TMPDIR, so that what the service writes there (a view export
// named no folder) goes with the test's.
class TestServer {
public:
    struct Options {
        std::map<std::string, std::string> env;  // added to / overriding the defaults
        bool with_token = true;
    };
    TestServer();
    explicit TestServer(Options options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    int pid() const { return pid_; }
    const std::string& runtime_dir() const { return runtime_dir_; }
    // The process's TMPDIR.
    const std::filesystem::path& temp_dir() const { return temp_.path(); }
    const std::string& bootstrap_token() const { return token_; }
    std::string output() const;  // everything the process wrote so far
    // Sends SIGTERM and waits for the process to end (SIGKILL after 30 s); its exit code,
    // or 128 plus the signal that ended it.
    int stop();

    // One request on a new connection.
    ClientResponse request(const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {},
                           const std::string& body = "") const;
    // Raw bytes on a new connection; returns what the server sent until it closed or went idle
    // for `idle_ms` (never, when negative).
    std::string raw(const std::string& bytes, int idle_ms = 500) const;

private:
    ClientResponse exchange(const std::string& method, const std::string& target,
                            const std::vector<std::pair<std::string, std::string>>& headers,
                            const std::string& body) const;
    // Removed after the destructor has killed and reaped the process, which may write until then.
    TempDir runtime_;
    TempDir temp_;
    int pid_ = -1;
    int port_ = 0;
    std::string runtime_dir_ = runtime_.string();
    std::string log_path_;
    std::string token_;
};

// While one lives, requests are not logged for the contract's live check: for answers that
// show what a test wrote into the database behind the service's back, not what it stores.
class UnloggedExchanges {
public:
    UnloggedExchanges();
    ~UnloggedExchanges();
    UnloggedExchanges(const UnloggedExchanges&) = delete;
    UnloggedExchanges& operator=(const UnloggedExchanges&) = delete;
};

// One server shared by the tests of a process (CTest runs each test in its own process).
TestServer& shared_server();
inline TestServer& server() { return shared_server(); }

// Runs the binary to completion with the given environment; returns exit status and output.
// With `kill_once_logged`, the process is killed with SIGKILL as soon as its output holds
// that text (exit status 128 + SIGKILL), for a kill inside a window of the start.
struct ProcessResult {
    int exit_code;
    std::string output;
};
ProcessResult run_binary(const std::map<std::string, std::string>& env, int timeout_ms = 15000,
                         const std::string& kill_once_logged = "");

ClientResponse parse_response(const std::string& raw);

}  // namespace corvane::testing
