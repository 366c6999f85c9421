// Out of file descriptors, the service answers for its own trouble: 503 saying so, never a
// 400 about sound input, and nothing half made is left behind. The served process's limit is
// lowered (prlimit) to what it holds open plus a few, for each few in turn, while the request
// arrives on a connection it has already accepted.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "routes/backups/backup_server.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using corvane::testing::BackupServer;
using corvane::testing::Env;
using corvane::testing::TempDir;
using nlohmann::json;

// One connection kept open: the server has accepted it once the first answer came.
class KeptConnection {
public:
    // Close-on-exec keeps this descriptor out of programs the test process starts. The connect
    // result is checked with EXPECT because ASSERT cannot return from a constructor.
    explicit KeptConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    }
    ~KeptConnection() { ::close(fd_); }

    // The status and the body of one exchange.
    std::pair<int, std::string> send(const std::string& method, const std::string& target, const std::string& token,
                                     const std::string& key, const std::string& body) {
        // No Connection header is sent: HTTP/1.1 keeps the connection open by default, and the
        // second exchange depends on that. An empty token, key or body leaves out its headers.
        std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
        if (!key.empty()) request += "Idempotency-Key: " + key + "\r\n";
        if (!body.empty())
            request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        request += "\r\n" + body;
        // A write may take only part of the request, so the rest is sent in further rounds.
        // Failures are reported as status 0, which no check in the test accepts.
        for (size_t sent = 0; sent < request.size();) {
            const ssize_t wrote = ::write(fd_, request.data() + sent, request.size() - sent);
            if (wrote <= 0) return {0, "write failed"};
            sent += static_cast<size_t>(wrote);
        }
        std::string got;
        size_t head_end = std::string::npos;
        size_t length = 0;
        char buffer[8192];
        while (true) {
            // The head is searched for until its closing blank line has arrived, then its length
            // is read once. Without a Content-Length header, in this spelling, the body counts as
            // empty.
            if (head_end == std::string::npos && (head_end = got.find("\r\n\r\n")) != std::string::npos) {
                const std::string head = got.substr(0, head_end);
                const size_t at = head.find("Content-Length: ");
                // 16 is the length of "Content-Length: ", and stoul stops at the carriage return
                // after the digits.
                length = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
            }
            // Tested before each read, because the server leaves the connection open and another
            // read after the full answer would block. With the head ending at 100 and a length of
            // 20, 124 bytes complete it.
            if (head_end != std::string::npos && got.size() >= head_end + 4 + length) break;
            const ssize_t read = ::read(fd_, buffer, sizeof buffer);
            if (read <= 0) return {0, "connection closed: " + got};
            got.append(buffer, static_cast<size_t>(read));
        }
        // In "HTTP/1.1 503 ..." the status takes the three characters from position 9.
        return {std::stoi(got.substr(9, 3)), got.substr(head_end + 4, length)};
    }

private:
    int fd_;
};

// The limit that leaves the process `spare` descriptors to open: new ones take the lowest
// free numbers, and none at or above the limit.
rlim_t limit_leaving(int pid, int spare) {
    std::set<int> open;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.insert(std::stoi(entry.path().filename().string()));
    int limit = 0;
    // With 0, 1, 2 and 4 open and two to spare, the loop counts 3 and 5 as free and returns 6. A
    // spare of 0 returns 0: nothing new can be opened, while descriptors already open keep
    // working.
    for (int free = 0; free < spare; ++limit)
        if (!open.contains(limit)) ++free;
    return static_cast<rlim_t>(limit);
}

void set_soft_limit(int pid, rlim_t limit) {
    rlimit current{};
    // The current pair is read first so that only the soft limit changes. Lowering the hard one as
    // well would stop an ordinary user from raising it again. A failed ASSERT leaves this helper
    // only, not the calling test.
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &current), 0) << std::strerror(errno);
    current.rlim_cur = limit;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &current, nullptr), 0) << std::strerror(errno);
}

// Hidden work files and partial snapshots: what a request cut short must not leave.
std::vector<std::string> leftovers(const std::vector<fs::path>& folders) {
    std::vector<std::string> found;
    for (const fs::path& folder : folders) {
        // Some watched folders may not exist yet, and iterating over one would throw. Only direct
        // entries are looked at, which is why the list of folders names each level.
        if (!fs::exists(folder)) continue;
        for (const auto& entry : fs::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(".corvane-") || name.starts_with("corvane-book-bundle-"))
                found.push_back(entry.path().string());
        }
    }
    return found;
}

size_t entries_in(const fs::path& folder) {
    // Throws when the folder does not exist, so callers check for that first.
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(DescriptorShortage, IsAnsweredAsTheServicesOwnTroubleAndLeavesNothingHalfMade) {
    TempDir dir;
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    const fs::path root = server.root();
    const std::string company = server.create_company("Limit Co");
    const auto book = server.call("POST", "/v1/books", {{"company_id", company}, {"code", "LIM"}, {"name", "Limit"}});
    ASSERT_EQ(book.status, 201) << book.body;
    const std::string book_id = json::parse(book.body)["id"];
    for (int i = 0; i < 3; ++i) {
        const auto attached = server.attach_receipt(book_id);
        ASSERT_EQ(attached.status, 201) << attached.body;
    }
    // Snapshot and bundle are made while descriptors are plentiful; the two previews below need
    // them as input.
    const fs::path snapshot = server.ok("POST", "/api/admin/backup", json::object())["backup_path"].get<std::string>();
    const fs::path bundle = server.ok("POST", "/api/admin/export-book", {{"book_id", book_id}})["export_path"].get<std::string>();
    const fs::path exports = dir.path() / "exports";
    const fs::path named = dir.path() / "named";
    ASSERT_TRUE(fs::create_directory(exports));
    ASSERT_TRUE(fs::create_directory(named));
    const fs::path backups = root / "backups";
    const std::vector<fs::path> watched = {backups, exports, named, root / "staging", root / "evidence", root / "data",
                                           dir.path()};

    struct Operation {
        const char* what;
        const char* target;
        json body;
        int success;
        // Where what it makes goes; counted when it fails.
        fs::path made_in;
    };
    // The expected folder differs per operation, since a request may name its own target or fall
    // back to the backup folder. The previews are held to the same rule: when refused, they may
    // add nothing either.
    const std::vector<Operation> operations = {
        {"export to a folder", "/api/admin/export-book", {{"book_id", book_id}, {"directory", exports.string()}}, 200, exports},
        {"export to the backup folder", "/api/admin/export-book", {{"book_id", book_id}}, 200, backups},
        {"backup", "/api/admin/backup", json::object(), 200, backups},
        {"backup to a named folder", "/api/admin/backup", {{"backup_directory", named.string()}}, 200, named},
        {"snapshot preview", "/api/admin/restore:preview", {{"backup_path", snapshot.string()}}, 200, backups},
        {"bundle preview", "/api/admin/import-book:preview", {{"bundle_path", bundle.string()}}, 200, root / "staging"},
    };
    // Counts up over all operations, so each request has a fresh idempotency key and cannot be
    // answered from an earlier one.
    int key = 0;
    for (const Operation& operation : operations) {
        bool refused = false;
        bool served = false;
        // Starting at 0 and adding one each time moves the point of failure further into the
        // operation. If 0 to 6 are refused and 7 succeeds, eight rounds run and seven different
        // breaking points have been checked. 40 only bounds the search.
        for (int spare = 0; spare <= 40 && !(served && refused); ++spare) {
            // Counted anew in each round, because a successful one may add an entry. A folder that
            // does not exist counts as 0, so a refused request that creates it must leave it
            // empty.
            const size_t before = fs::exists(operation.made_in) ? entries_in(operation.made_in) : 0;
            KeptConnection connection(server.server().port());
            // This exchange has to finish before the limit is computed: accepting the connection
            // takes a descriptor, which must be among those counted as open.
            ASSERT_EQ(connection.send("GET", "/health", "", "", "").first, 200);
            const int pid = server.server().pid();
            set_soft_limit(pid, limit_leaving(pid, spare));
            const auto [status, body] = connection.send("POST", operation.target, server.token(),
                                                        "limit-" + std::to_string(++key), operation.body.dump());
            // Raised again before anything is asserted, so that an early exit does not leave the
            // server short, and so that it can accept the connection of the next round.
            set_soft_limit(pid, 4096);
            const std::string what = std::string(operation.what) + " with " + std::to_string(spare) + " spare: " + body;
            // Any other status ends the test, including the 0 that stands for a broken connection.
            ASSERT_TRUE(status == operation.success || status == 503) << what;
            // Checked after successes too: a request that was served must also have cleared away
            // its work files.
            EXPECT_EQ(leftovers(watched), std::vector<std::string>{}) << what;
            if (status == 503) {
                refused = true;
                EXPECT_EQ(json::parse(body)["error"]["code"], "OUT_OF_FILE_DESCRIPTORS") << what;
                EXPECT_NE(body.find("run out of file descriptors"), std::string::npos) << what;
                if (fs::exists(operation.made_in)) {
                    EXPECT_EQ(entries_in(operation.made_in), before) << what;
                }
            } else {
                served = true;
            }
        }
        // Both outcomes must have occurred. Without a refusal the checks above would have proved
        // nothing, and without a success the refusals could have had another cause.
        EXPECT_TRUE(refused) << operation.what << " was never short of descriptors";
        EXPECT_TRUE(served) << operation.what << " never had enough descriptors";
    }
    // And the service goes on as before.
    EXPECT_EQ(server.call("POST", "/api/admin/backup", json::object()).status, 200);
}

}  // namespace
