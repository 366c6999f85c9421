// Closing any descriptor of a file drops every POSIX lock the process holds on it: a read of
// the live database's log, shared-memory index or any other file beside it would drop
// SQLite's locks, and the next outside reader would take itself for the only user of the
// files and bring the service down. Whether the service is named such a file (in any
// spelling) or finds one in a folder it walks (a backup folder, a snapshot, a bundle), it
// refuses it or lists it as unusable, and holds its locks as before: an outside reader then
// reads beside the writers, and every write lands.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "routes/backups/backup_server.h"

namespace {

namespace fs = std::filesystem;
using corvane::testing::BackupServer;
using corvane::testing::ClientResponse;
using nlohmann::json;

// A byte range the service holds a POSIX lock on.
struct HeldRange {
    unsigned long long first = 0, last = 0;
};

// The service's locks on `path`, read from the descriptors it holds on it: each lock is listed
// under the descriptor that took it, and one descriptor's list is read whole. (/proc/locks is
// read a page at a time, and skips lines when other processes let locks go meanwhile.)
std::vector<HeldRange> locks_on(int pid, const fs::path& path) {
    std::vector<HeldRange> held;
    const std::string process = "/proc/" + std::to_string(pid);
    for (const auto& entry : fs::directory_iterator(process + "/fd")) {
        std::error_code error;
        if (!fs::equivalent(entry.path(), path, error) || error) continue;
        std::ifstream in(process + "/fdinfo/" + entry.path().filename().string());
        std::string line;
        while (std::getline(in, line)) {
            // lock:  1: POSIX  ADVISORY  READ 1234 fe:00:5678 128 128
            std::istringstream fields(line);
            std::string tag, number, kind, advisory, mode, owner, file, start, end;
            fields >> tag >> number >> kind >> advisory >> mode >> owner >> file >> start >> end;
            if (tag != "lock:" || kind != "POSIX" || start.empty() || end.empty()) continue;
            held.push_back({std::stoull(start), end == "EOF" ? ~0ULL : std::stoull(end)});
        }
    }
    std::sort(held.begin(), held.end(), [](const HeldRange& a, const HeldRange& b) { return a.first < b.first; });
    return held;
}

// A lock every open connection holds for as long as it lives: closing any descriptor of the
// file drops it for good, where a transaction's own locks come back with the next transaction.
struct ConnectionLock {
    std::string name;
    fs::path file;
    unsigned long long first, last;
};

// SQLite's shared lock on a database file: the 510 bytes after its pending and reserved bytes.
constexpr unsigned long long kSharedFirst = 0x40000000 + 2;
constexpr unsigned long long kSharedSize = 510;

// Whether the service's locks cover every byte of `lock`; what it holds on the file otherwise.
::testing::AssertionResult holds(int pid, const ConnectionLock& lock) {
    const std::vector<HeldRange> held = locks_on(pid, lock.file);
    unsigned long long next = lock.first;  // the first byte not yet seen covered
    for (const HeldRange& range : held)
        if (range.first <= next && next <= range.last) {
            if (range.last >= lock.last) return ::testing::AssertionSuccess();
            next = range.last + 1;
        }
    ::testing::AssertionResult failure = ::testing::AssertionFailure();
    failure << "the service does not hold " << lock.name << "; its locks on " << lock.file << ":";
    for (const HeldRange& range : held) failure << " " << range.first << "-" << range.last;
    if (held.empty()) failure << " none";
    return failure;
}

// The descriptor number the service holds on `path`, as /proc/<pid>/fd shows it.
std::string service_descriptor_of(int pid, const fs::path& path) {
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        if (fs::equivalent(entry.path(), path, error) && !error) return entry.path().filename().string();
    }
    return "";
}

// What the sqlite3 shell reads, as a user's own client: read and write, the last to close.
std::string outside_count(const fs::path& db) {
    const std::string command = "sqlite3 '" + db.string() + "' 'SELECT COUNT(*) FROM companies;' 2>&1";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

void expect_refused(const ClientResponse& r, const std::string& code, const std::string& message) {
    EXPECT_EQ(r.status, 400) << r.body;
    if (r.status != 400) return;
    const json error = json::parse(r.body)["error"];
    EXPECT_EQ(error["code"], code) << r.body;
    EXPECT_EQ(error["message"], message) << r.body;
}

constexpr const char* kLiveRefused = "the live database cannot be restored onto itself";
constexpr const char* kLiveContent = "backup content holds a file of the live database, which is never read as a backup";

// The inventory item of `name` in the default backup folder.
json listed(BackupServer& server, const std::string& name) {
    const json center = server.ok("GET", "/api/admin/backups");
    for (const json& item : center["local_backups"])
        if (item["backup_name"] == name) return item;
    ADD_FAILURE() << name << " is not listed: " << center.dump();
    return json::object();
}

TEST(LiveFiles, NoReadOpensTheLiveFilesAndAnOutsideReaderReadsBesideTheWriters) {
    BackupServer server;
    server.create_company("Before");
    const fs::path root = server.root();
    const fs::path data = root / "data";
    const fs::path db = server.db_path();
    const fs::path shm = db.string() + "-shm";
    const int pid = server.server().pid();

    // A snapshot of the service's own to copy from, and the links a user might leave.
    const json made = server.ok("POST", "/api/admin/backup", json::object());
    const fs::path snapshot = root / "backups" / made["backup_name"].get<std::string>();
    fs::create_symlink(shm, root / "backups" / "shm-link");
    fs::create_hard_link(shm, root / "backups" / "shm-hard");
    fs::create_symlink(shm, root / "shm-link");
    const fs::path manifest_linked = root / "backups" / "corvane-backup-manifest-linked";
    fs::copy(snapshot, manifest_linked, fs::copy_options::recursive);
    fs::remove(manifest_linked / "manifest.json");
    fs::create_hard_link(shm, manifest_linked / "manifest.json");
    const fs::path evidence_linked = root / "evidence-linked-snapshot";
    fs::copy(snapshot, evidence_linked, fs::copy_options::recursive);
    fs::create_directories(evidence_linked / "evidence" / "book");
    fs::create_hard_link(shm, evidence_linked / "evidence" / "book" / "scan.pdf");
    const fs::path bundle = root / "bundle-folder";
    fs::create_directories(bundle / "evidence");
    std::ofstream(bundle / "bundle.json") << "{}";
    fs::create_hard_link(shm, bundle / "evidence" / "scan.pdf");
    const fs::path settings = root / "backup-settings" / "state.json";
    fs::create_directories(settings.parent_path());
    fs::create_hard_link(shm, settings);

    const std::string shm_fd = service_descriptor_of(pid, shm);
    ASSERT_FALSE(shm_fd.empty()) << "the service holds no descriptor of " << shm;
    // The read lock on the index's DMS byte and the shared lock on the database file (kept from
    // one transaction to the next in WAL mode). The write lock and the read marks (bytes 120 to
    // 127 of the index) belong to transactions and come and go with the service's own work.
    const std::vector<ConnectionLock> connection_locks = {
        {"the index's DMS lock", shm, 128, 128},
        {"the database's shared lock", db, kSharedFirst, kSharedFirst + kSharedSize - 1},
    };
    for (const ConnectionLock& lock : connection_locks) ASSERT_TRUE(holds(pid, lock));

    auto preview = [&](const fs::path& path) {
        return server.call("POST", "/api/admin/restore:preview", {{"backup_path", path.string()}}, "-");
    };
    auto id_of = [&](const std::string& name) { return listed(server, name)["backup_id"].get<std::string>(); };
    struct Way {
        std::string name;
        std::function<void()> run;
    };
    std::vector<Way> ways;
    const std::vector<std::pair<std::string, fs::path>> spellings = {
        {"the index", shm},
        {"through ./", data / "." / "corvane.db-shm"},
        {"through //", fs::path(data.string() + "//corvane.db-shm")},
        {"through a symbolic link", root / "shm-link"},
        {"through a hard link", root / "backups" / "shm-hard"},
        {"through /proc/self/fd", fs::path("/proc/self/fd/" + shm_fd)},
        {"the log", db.string() + "-wal"},
        {"the owner record", db.string() + "-owner"},
        {"the reserve", db.string() + "-reserve"},
    };
    for (const auto& [name, path] : spellings)
        ways.push_back({"preview of " + name, [&, path] { expect_refused(preview(path), "INVALID_BACKUP", kLiveRefused); }});
    ways.push_back({"preview of the database itself", [&] {
                        const ClientResponse r = preview(db);
                        ASSERT_EQ(r.status, 200) << r.body;
                        EXPECT_EQ(json::parse(r.body)["restorable"], false) << r.body;
                        EXPECT_EQ(json::parse(r.body)["book_count"], 0) << r.body;
                    }});
    for (const char* name : {"shm-link", "shm-hard"})
        ways.push_back({std::string("inventory listing ") + name, [&, name] {
                            const json item = listed(server, name);
                            EXPECT_EQ(item["restorable"], false) << item.dump();
                            EXPECT_EQ(item["validation_error"], kLiveRefused) << item.dump();
                        }});
    ways.push_back({"inventory listing a snapshot whose manifest is linked", [&] {
                        const json item = listed(server, manifest_linked.filename().string());
                        EXPECT_EQ(item["restorable"], false) << item.dump();
                        EXPECT_EQ(item["validation_error"], kLiveContent) << item.dump();
                    }});
    ways.push_back({"preview of that snapshot",
                    [&] { expect_refused(preview(manifest_linked), "INVALID_BACKUP", kLiveContent); }});
    ways.push_back({"restore of that snapshot", [&] {
                        expect_refused(server.call("POST", "/api/admin/restore", {{"backup_path", manifest_linked.string()}}),
                                       "INVALID_BACKUP", kLiveContent);
                    }});
    ways.push_back({"preview by the id of the hard link", [&] {
                        expect_refused(server.call("POST", "/api/admin/restore:preview",
                                                   {{"backup_id", id_of("shm-hard")}}, "-"),
                                       "INVALID_BACKUP", kLiveRefused);
                    }});
    ways.push_back({"restore by the id of the symbolic link", [&] {
                        expect_refused(server.call("POST", "/api/admin/restore", {{"backup_id", id_of("shm-link")}}),
                                       "INVALID_BACKUP", kLiveRefused);
                    }});
    ways.push_back({"import of a bundle folder whose evidence is linked", [&] {
                        expect_refused(server.call("POST", "/api/admin/import-book", {{"bundle_path", bundle.string()}}),
                                       "INVALID_BUNDLE", "the live database cannot be imported as a book bundle");
                    }});
    ways.push_back({"preview of a snapshot whose evidence is linked", [&] {
                        const ClientResponse r = preview(evidence_linked);
                        ASSERT_EQ(r.status, 200) << r.body;
                        EXPECT_EQ(json::parse(r.body)["restorable"], false) << r.body;
                        EXPECT_EQ(json::parse(r.body)["validation_error"], kLiveContent) << r.body;
                    }});
    ways.push_back({"restore of a snapshot whose evidence is linked", [&] {
                        expect_refused(server.call("POST", "/api/admin/restore", {{"backup_path", evidence_linked.string()}}),
                                       "INVALID_BACKUP", kLiveContent);
                    }});
    ways.push_back({"backup settings written over a state file linked to the index", [&] {
                        server.ok("POST", "/api/admin/backup-settings", {{"retain_automatic_backups", 7}});
                        EXPECT_EQ(server.ok("GET", "/api/admin/backup-settings", json())["retain_automatic_backups"], 7);
                    }});

    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        way.run();
        for (const ConnectionLock& lock : connection_locks)
            EXPECT_TRUE(holds(pid, lock));
    }

    // An outside reader beside writers: with the locks dropped, it would take itself for the
    // files' only user, and the service would die or find its files damaged.
    constexpr int kWrites = 120;
    std::atomic<int> landed = 0;
    std::atomic<bool> writing = true;
    std::thread writer([&] {
        for (int i = 0; i < kWrites; ++i)
            if (server.call("POST", "/v1/companies", {{"name", "During " + std::to_string(i)}}).status == 201) ++landed;
        writing = false;
    });
    int reads = 0;
    while (writing || reads < 3) {
        const std::string count = outside_count(db);
        EXPECT_FALSE(count.empty() || count.find_first_not_of("0123456789") != std::string::npos) << count;
        ++reads;
    }
    writer.join();
    EXPECT_EQ(landed.load(), kWrites);
    EXPECT_EQ(server.server().request("GET", "/health").status, 200) << server.server().output();
    EXPECT_EQ(outside_count(db), std::to_string(kWrites + 1));
}

}  // namespace
