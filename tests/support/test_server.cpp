/*
 * Starts the service binary as a child process and talks HTTP to it over plain loopback sockets.
 * spawn() forks and execs with an environment built from scratch, and both output streams go to a
 * log file. The TestServer constructor polls that log for the listening line, which is how it
 * learns the port. Requests go from request() through exchange() to raw() and back through
 * parse_response(), and are then logged if an exchange log is asked for. run_binary() shares
 * spawn() and the base environment but waits for the process to end instead of for a port.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::testing {

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The child gets just the variables in `env`, none of the test's own, because execve() replaces
// the environment. The caller owns the returned pid and has to reap it. A failed exec shows up
// later as exit code 127, not as an exception here.
int spawn(const std::map<std::string, std::string>& env, const std::string& log_path) {
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<std::string> storage;
        for (auto& [k, v] : env) storage.push_back(k + "=" + v);
        std::vector<char*> envp;
        // The pointers are taken after `storage` has its final size; taking them while it still
        // grows would leave them dangling after a reallocation.
        for (auto& s : storage) envp.push_back(s.data());
        envp.push_back(nullptr);
        char* argv[] = {const_cast<char*>(CORVANE_BINARY_PATH), nullptr};
        execve(CORVANE_BINARY_PATH, argv, envp.data());
        // Leaves without unwinding or running exit handlers, which belong to the parent's copy of
        // the test.
        _exit(127);
    }
    return pid;
}

std::map<std::string, std::string> base_env(const std::string& runtime_dir, const TempDir& temp) {
    std::map<std::string, std::string> env;
    env["HOME"] = runtime_dir;
    env["PATH"] = "/usr/bin:/bin";
    env["TMPDIR"] = temp.string();
    env["CORVANE_RUNTIME_DIR"] = runtime_dir;
    // Port 0 leaves the choice of a free port to the system, so servers of parallel tests don't
    // collide; the real number is read back from the log.
    env["CORVANE_PORT"] = "0";
    return env;
}

}  // namespace

std::string ClientResponse::header(const std::string& name) const {
    for (auto& [k, v] : headers)
        if (lower(k) == lower(name)) return v;
    return "";
}

bool ClientResponse::has_header(const std::string& name) const {
    for (auto& [k, v] : headers)
        if (lower(k) == lower(name)) return true;
    return false;
}

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) {
    // runtime_dir_ is already set here, since its member initializer runs before this body.
    log_path_ = runtime_dir_ + "/server.log";
    auto env = base_env(runtime_dir_, temp_);
    if (options.with_token) {
        token_ = "test-bootstrap-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
        env["CORVANE_BOOTSTRAP_TOKEN"] = token_;
    }
    // Applied last, so a caller's value wins over a default of the same name.
    for (auto& [k, v] : options.env) env[k] = v;
    pid_ = spawn(env, log_path_);
    std::regex listening("listening on 127\\.0\\.0\\.1:(\\d+)");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::smatch m;
        // The log is reread whole on each round, so a line caught half written is simply matched
        // 20 ms later.
        std::string out = read_file(log_path_);
        if (std::regex_search(out, m, listening)) {
            port_ = std::stoi(m[1]);
            return;
        }
        int status;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is reaped by now, and its pid may be reused, so it must not be signalled
            // again.
            pid_ = -1;
            throw std::runtime_error("server exited during start-up: " + out);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Killed and reaped before its folders go with this half-made server.
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    throw std::runtime_error("server did not start: " + read_file(log_path_));
}

TestServer::~TestServer() {
    // pid_ is -1 once stop() has reaped the process, and kill(-1) would signal every process the
    // user may signal.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

TestServer& shared_server() {
    static TestServer instance;
    return instance;
}

std::string TestServer::output() const { return read_file(log_path_); }

int TestServer::stop() {
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // With WNOHANG, waitpid() gives 0 while the child still runs and its pid once it has ended and
    // been reaped.
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // A clean exit with 0 gives 0; an end by SIGTERM (15) gives 143 and by SIGKILL (9) gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string TestServer::raw(const std::string& bytes, int idle_ms) const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("connect failed");
    }
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;  // the server may refuse before reading everything
        sent += static_cast<size_t>(n);
    }
    std::string out;
    char buf[65536];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        // The idle time starts again with each chunk received, so it bounds a silence and not the
        // whole answer. A negative value blocks until data comes or the peer closes.
        int ready = poll(&p, 1, idle_ms);
        if (ready <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

ClientResponse parse_response(const std::string& raw) {
    ClientResponse response;
    auto head_end = raw.find("\r\n\r\n");
    // Without a complete head the response stays at status 0, with no headers and no body.
    if (head_end == std::string::npos) return response;
    std::istringstream head(raw.substr(0, head_end));
    std::string line;
    std::getline(head, line);
    // In "HTTP/1.1 200 OK" the code sits at offsets 9 to 11, hence the least length of 12.
    if (line.size() >= 12) response.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string value = line.substr(colon + 1);
        // For a value of blanks alone the search gives npos, and the erase then empties the
        // string.
        value.erase(0, value.find_first_not_of(' '));
        response.headers.emplace_back(line.substr(0, colon), value);
    }
    response.body = raw.substr(head_end + 4);
    return response;
}

namespace {

// A count and not a flag, so that nested UnloggedExchanges keep the log paused until the outermost
// one goes.
std::atomic<int>& exchange_log_pauses() {
    static std::atomic<int> pauses = 0;
    return pauses;
}

bool exchange_log_paused() { return exchange_log_pauses() > 0; }

}  // namespace

UnloggedExchanges::UnloggedExchanges() { ++exchange_log_pauses(); }
UnloggedExchanges::~UnloggedExchanges() { --exchange_log_pauses(); }

namespace {

// With CORVANE_EXCHANGE_LOG set, every request of the test and its answer go to one JSON line
// of a file named after the test, for the contract's live check. A rerun of the test starts
// its file afresh.
void log_exchange(const std::string& method, const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                  const ClientResponse& response) {
    // Read once, at the first exchange of the process; changing the variable later has no effect.
    static const char* dir = std::getenv("CORVANE_EXCHANGE_LOG");
    if (!dir || !*dir) return;
    static std::mutex mutex;
    static std::string path;
    nlohmann::json line = {{"method", method},
                           {"path", target},
                           {"status", response.status},
                           {"content_type", response.header("Content-Type")},
                           {"body", response.body}};
    for (const auto& [name, value] : headers)
        if (lower(name) == "content-type" && value.starts_with("application/json") && !body.empty())
            line["request"] = body;
    // Checked before the file is named or truncated, so a paused exchange leaves nothing on disk.
    if (exchange_log_paused()) return;
    std::lock_guard lock(mutex);
    // The name is settled at the first logged exchange and kept for the process; later lines are
    // appended to the same file.
    if (path.empty()) {
        // CTest runs one test per process and names it in the filter, also for the requests
        // a suite makes before its first test starts.
        std::string name = GTEST_FLAG_GET(filter);
        if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info(); test && name == "*")
            name = std::string(test->test_suite_name()) + "." + test->name();
        else if (name == "*")
            name = "process-" + std::to_string(getpid());
        // Keeps the name a single path component: a filter "Suite.Case/0" becomes "Suite.Case_0".
        for (auto& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-') c = '_';
        std::filesystem::create_directories(dir);
        path = std::string(dir) + "/" + name + ".jsonl";
        std::ofstream(path, std::ios::trunc);
    }
    // Bytes that are not valid UTF-8 are replaced instead of making dump() throw, so a binary body
    // can be logged.
    std::ofstream(path, std::ios::app) << line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
}

}  // namespace

ClientResponse TestServer::request(const std::string& method, const std::string& target,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body) const {
    ClientResponse response = exchange(method, target, headers, body);
    log_exchange(method, target, headers, body, response);
    return response;
}

ClientResponse TestServer::exchange(const std::string& method, const std::string& target,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::string& body) const {
    // "Connection: close" is what ends the read below: raw() is called without an idle limit and
    // returns when the server closes.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    bool has_length = false;
    for (auto& [k, v] : headers) {
        req += k + ": " + v + "\r\n";
        if (lower(k) == "content-length") has_length = true;
    }
    // A caller that sends its own Content-Length, even a false one, keeps it.
    if (!body.empty() && !has_length) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    // Waits for the answer, however long a loaded disk holds a backup's or a restore's sync
    // up: the server closes the connection once it has answered, and a service that never
    // answers is caught by the test's own timeout.
    return parse_response(raw(req, -1));
}

// Exit codes follow stop(): the code itself, or 128 plus the signal. A run past `timeout_ms` is
// killed and gives -1 with the output so far, which sets it apart from a kill asked for by
// `kill_once_logged` (137).
ProcessResult run_binary(const std::map<std::string, std::string>& extra, int timeout_ms,
                         const std::string& kill_once_logged) {
    const TempDir runtime;
    const TempDir temp;
    const std::string dir = runtime.string();
    auto env = base_env(dir, temp);
    for (auto& [k, v] : extra) env[k] = v;
    std::string log = dir + "/out.log";
    int pid = spawn(env, log);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    while (true) {
        // Looked at before the log, so a process that ended by itself reports its own status even
        // if its output holds the awaited text.
        if (waitpid(pid, &status, WNOHANG) == pid) break;
        if (!kill_once_logged.empty() && read_file(log).find(kill_once_logged) != std::string::npos) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return {-1, read_file(log)};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The output is read here, before the two folders go at the end of the function.
    ProcessResult result{WIFEXITED(status)     ? WEXITSTATUS(status)
                         : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                               : -1,
                         read_file(log)};
    return result;
}

}  // namespace corvane::testing
