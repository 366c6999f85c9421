// The start as an ordinary user: a folder above the runtime root that may be passed through
// but not listed (0711, not the user's) is no obstacle, and a start that failed on a
// read-only database leaves nothing that stops the next one once the database's mode is back.
// Run as "nobody" in a child, since root passes every permission check.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/test_server.h"

namespace corvane {
namespace startup_access_e2e_test {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNoGroup = 65534;

struct Start {
    bool served = false;
    std::string output;
};

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `work` in a child as nobody; its exit status (125 when the user could not be taken).
int as_nobody(const std::function<int()>& work) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
        ::_exit(work());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// `binary` started as nobody with `env`; served once its output holds `ready` (then it is
// stopped).
Start start_as_nobody(const std::string& binary, const std::map<std::string, std::string>& env,
                      const std::string& log, const std::string& ready = "listening on") {
    std::vector<std::string> texts;
    for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);
    // Not the last start's output, before this one has written any.
    std::filesystem::remove(log);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNoGroup) != 0 || ::setuid(kNobody) != 0) ::_exit(125);
        char* argv[] = {const_cast<char*>(binary.c_str()), nullptr};
        ::execve(binary.c_str(), argv, envp.data());
        ::_exit(127);
    }
    Start start;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (read_all(log).find(ready) != std::string::npos) {
            start.served = true;
            break;
        }
        if (::waitpid(pid, nullptr, WNOHANG) == pid) {
            start.output = read_all(log);
            return start;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A clean stop: the log is copied into the database and emptied.
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    start.output = read_all(log);
    return start;
}

class StartAsUser : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "running as another user needs root";
        // Ours (root's), passable but not listable by anyone else: the folder of the issue.
        ::chmod(top_.c_str(), 0711);
        root_ = top_ + "/runtime";
        fs::create_directory(root_);
        ASSERT_EQ(::chown(root_.c_str(), kNobody, kNoGroup), 0);
        ::chmod(root_.c_str(), 0700);
        log_ = top_ + "/out.log";
        // The build's binary may lie below a folder nobody cannot pass (a clone in a private
        // home folder): a copy of it in the test's folder is started instead.
        binary_ = top_ + "/corvane_core";
        fs::copy_file(CORVANE_BINARY_PATH, binary_);
        ::chmod(binary_.c_str(), 0755);
        if (as_nobody([&] { return ::access(binary_.c_str(), X_OK) == 0 ? 0 : 1; }) != 0)
            GTEST_SKIP() << "nobody cannot reach " << binary_
                         << ": the temporary folder lies below a private one; set TMPDIR to a folder every user can pass";
        env_ = {{"HOME", root_},
                {"PATH", "/usr/bin:/bin"},
                {"CORVANE_RUNTIME_DIR", root_},
                {"CORVANE_PORT", "0"},
                {"CORVANE_BOOTSTRAP_TOKEN", "access-bootstrap"}};
    }
    const testing::TempDir temp_;
    const std::string top_ = temp_.string();
    std::string binary_;
    std::string root_;
    std::string log_;
    std::map<std::string, std::string> env_;
};

TEST_F(StartAsUser, AFolderAboveTheRootThatCannotBeListedDoesNotStopTheStart) {
    const Start start = start_as_nobody(binary_, env_, log_);
    EXPECT_TRUE(start.served) << start.output;
    EXPECT_TRUE(fs::exists(root_ + "/data/corvane.db"));
}

TEST_F(StartAsUser, AStartAfterAFailedReadOnlyStartServesOnceTheModeIsBack) {
    // Stopped once the kept tables are trusted: the next start has the stop's record to take away.
    const Start first = start_as_nobody(binary_, env_, log_, "digests recorded");
    ASSERT_TRUE(first.served) << first.output;
    const std::string db = root_ + "/data/corvane.db";
    // The index is made anew by the next start, with the database's mode.
    for (const char* side : {"-wal", "-shm"}) fs::remove(db + side);
    ASSERT_EQ(::chmod(db.c_str(), 0400), 0);
    const Start read_only = start_as_nobody(binary_, env_, log_);
    ASSERT_FALSE(read_only.served) << "a read-only database served after " << first.output << read_only.output;
    struct stat index {};
    ASSERT_EQ(::stat((db + "-shm").c_str(), &index), 0) << read_only.output;
    ASSERT_EQ(index.st_mode & 0777, 0400u) << "the read-only start made its index with the database's mode";

    ASSERT_EQ(::chmod(db.c_str(), 0600), 0);
    const Start again = start_as_nobody(binary_, env_, log_);
    EXPECT_TRUE(again.served) << again.output;
    for (const char* side : {"-wal", "-shm"}) {
        struct stat status {};
        if (::stat((db + side).c_str(), &status) == 0) {
            EXPECT_EQ(status.st_mode & 0777, 0600u) << side;
        }
    }
}

}  // namespace startup_access_e2e_test
}  // namespace corvane
