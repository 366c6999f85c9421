// A runtime folder removed and made again by hand, empty, the service's user's and private,
// is the service's again at its next use; one made again otherwise (other modes, another
// owner, something in it) is refused for the writes into it alone, and /health names it
// while every other write goes on. The folders are held from the start: a folder swapped for
// a link while a snapshot or an attachment is written receives nothing, and a start on a
// folder of another user ends naming it.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "routes/backups/backup_server.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using corvane::testing::BackupServer;
using corvane::testing::ClientResponse;
using corvane::testing::Env;
using corvane::testing::SmallFileSystem;
using corvane::testing::TempDir;
using nlohmann::json;

constexpr uid_t kNobody = 65534;

// An attachment sent by content: its file goes below evidence/.
struct Attachments {
    explicit Attachments(BackupServer& server) : server_(server) {
        const std::string company = server.create_company("Folder Co");
        const ClientResponse book = server.call(
            "POST", "/v1/books", {{"company_id", company}, {"code", "FLD"}, {"name", "Folder"}, {"approval_level", "light"}});
        EXPECT_EQ(book.status, 201) << book.body;
        book_id_ = json::parse(book.body)["id"].get<std::string>();
    }
    ClientResponse send() { return server_.attach_receipt(book_id_); }

private:
    BackupServer& server_;
    std::string book_id_;
};

// The folder at `path` replaced by a new one (made before the old goes, so it is another
// inode) that `shape` gives its modes, owner or content.
void replace_folder(const fs::path& path, const std::function<void(const fs::path&)>& shape) {
    const fs::path made = path.string() + ".new";
    ASSERT_EQ(::mkdir(made.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(made.c_str(), 0700), 0);
    shape(made);
    fs::remove_all(path);
    fs::rename(made, path);
}

TEST(RuntimeFolderMadeAgain, EmptyAndPrivateItTakesTheNextBackupAndTheNextAttachment) {
    BackupServer server;
    Attachments attachments(server);
    server.ok("POST", "/api/admin/backup", json::object());
    const fs::path backups = fs::path(server.root()) / "backups";
    // As a user does it: removed with all below it, and made again.
    fs::remove_all(backups);
    ASSERT_EQ(::mkdir(backups.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(backups.c_str(), 0700), 0);

    const json made = server.ok("POST", "/api/admin/backup", json::object());
    EXPECT_TRUE(fs::is_directory(backups / made["backup_name"].get<std::string>())) << made.dump();
    const ClientResponse attached = attachments.send();
    EXPECT_EQ(attached.status, 201) << attached.body;
    EXPECT_FALSE(server.health().contains("runtime_folder_problems"));
    // And again, the folder now the service's own.
    server.ok("POST", "/api/admin/backup", json::object());
}

struct Remade {
    const char* name;
    const char* folder;
    std::function<void(const fs::path&)> shape;
    bool needs_root;
};

void PrintTo(const Remade& remade, std::ostream* out) { *out << remade.name; }

class RuntimeFolderRemadeOtherwise : public ::testing::TestWithParam<Remade> {};

TEST_P(RuntimeFolderRemadeOtherwise, IsRefusedForItsOwnWritesOnlyAndNamedByHealth) {
    const Remade& remade = GetParam();
    if (remade.needs_root && ::geteuid() != 0) GTEST_SKIP() << "giving a folder another owner needs root";
    BackupServer server;
    Attachments attachments(server);
    const fs::path root = server.root();
    const fs::path folder = root / remade.folder;
    server.ok("POST", "/api/admin/backup", json::object());
    ASSERT_EQ(attachments.send().status, 201);
    replace_folder(folder, remade.shape);

    const ClientResponse backup = server.call("POST", "/api/admin/backup", json::object());
    const ClientResponse attached = attachments.send();
    const ClientResponse& own = std::string(remade.folder) == "backups" ? backup : attached;
    const ClientResponse& other = std::string(remade.folder) == "backups" ? attached : backup;
    EXPECT_EQ(own.status, 500) << own.body;
    EXPECT_NE(own.body.find("the runtime folder " + folder.string() + " is no longer the folder the service started with"),
              std::string::npos)
        << own.body;
    EXPECT_EQ(other.status, std::string(remade.folder) == "backups" ? 201 : 200) << other.body;
    // A backup into another folder never touches the runtime backup folder.
    const fs::path elsewhere = root / "elsewhere";
    const ClientResponse moved = server.call("POST", "/api/admin/backup", {{"backup_directory", elsewhere.string()}});
    EXPECT_EQ(moved.status, 200) << moved.body;

    const json answer = server.health();
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    ASSERT_TRUE(answer.contains("runtime_folder_problems")) << answer.dump();
    ASSERT_EQ(answer["runtime_folder_problems"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["runtime_folder_problems"][0]["folder"], remade.folder) << answer.dump();
    // Nothing of the service's went into the folder it refused.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        EXPECT_EQ(entry.path().filename(), "kept") << "written into the refused folder: " << entry.path();
}

INSTANTIATE_TEST_SUITE_P(
    Ways, RuntimeFolderRemadeOtherwise,
    ::testing::Values(
        Remade{"BackupsOpenToOthers", "backups", [](const fs::path& path) { ::chmod(path.c_str(), 0755); }, false},
        Remade{"BackupsHoldingAFile", "backups", [](const fs::path& path) { std::ofstream(path / "kept") << "mine"; },
               false},
        Remade{"BackupsOfAnotherOwner", "backups", [](const fs::path& path) { (void)::chown(path.c_str(), 65534, 65534); },
               true},
        Remade{"EvidenceOpenToOthers", "evidence", [](const fs::path& path) { ::chmod(path.c_str(), 0750); }, false}),
    [](const ::testing::TestParamInfo<Remade>& info) { return std::string(info.param.name); });

// The names in a folder and all below it, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.push_back(fs::relative(entry.path(), folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// What the issue of a folder made again on ext4 tried: the file system gives a folder removed
// and made again its old inode number back, so only what the folder is can tell it apart.
// Each shape is refused, nothing lands in it, /health names it; made again empty and
// private, it is taken, and the next shape is tried on the folder taken.
TEST(RuntimeFolderMadeAgainOnExt4, EachShapeIsJudgedByWhatItIsWhateverItsNumber) {
    SmallFileSystem disk(64);
    if (!disk.skip_reason().empty()) GTEST_SKIP() << disk.skip_reason();
    const fs::path runtime = fs::path(disk.mount_point()) / "rt";
    BackupServer server(Env{{"CORVANE_RUNTIME_DIR", runtime.string()}});
    const fs::path backups = runtime / "backups";
    server.ok("POST", "/api/admin/backup", json::object());
    const std::pair<const char*, std::function<void(const fs::path&)>> shapes[] = {
        {"another owner, open to all, a fifo in it",
         [](const fs::path& p) {
             (void)::chown(p.c_str(), kNobody, kNobody);
             ::chmod(p.c_str(), 0777);
             ::mkfifo((p / "pipe").c_str(), 0600);
         }},
        {"mode 0755", [](const fs::path& p) { ::chmod(p.c_str(), 0755); }},
        {"mode 0770", [](const fs::path& p) { ::chmod(p.c_str(), 0770); }},
        {"setgid", [](const fs::path& p) { ::chmod(p.c_str(), 02700); }},
        {"sticky", [](const fs::path& p) { ::chmod(p.c_str(), 01700); }},
        {"another owner", [](const fs::path& p) { (void)::chown(p.c_str(), kNobody, kNobody); }},
        {"a hidden file", [](const fs::path& p) { std::ofstream(p / ".kept") << "x"; }},
        {"a sub-folder", [](const fs::path& p) { ::mkdir((p / "kept").c_str(), 0700); }},
    };
    for (const auto& [what, shape] : shapes) {
        if (::geteuid() != 0 && std::string(what).find("owner") != std::string::npos) continue;
        fs::remove_all(backups);
        ASSERT_EQ(::mkdir(backups.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(backups.c_str(), 0700), 0);
        shape(backups);
        const std::vector<std::string> before = names_in(backups);

        const ClientResponse refused = server.call("POST", "/api/admin/backup", json::object());
        EXPECT_EQ(refused.status, 500) << what << ": " << refused.body;
        EXPECT_NE(refused.body.find("is no longer the folder the service started with"), std::string::npos)
            << what << ": " << refused.body;
        const json answer = server.health();
        ASSERT_TRUE(answer.contains("runtime_folder_problems")) << what << ": " << answer.dump();
        EXPECT_EQ(answer["runtime_folder_problems"][0]["folder"], "backups") << what;
        EXPECT_EQ(names_in(backups), before) << what << ": written into the refused folder";

        fs::remove_all(backups);
        ASSERT_EQ(::mkdir(backups.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(backups.c_str(), 0700), 0);
        const json taken = server.ok("POST", "/api/admin/backup", json::object());
        EXPECT_TRUE(fs::exists(backups / taken["backup_name"].get<std::string>() / "manifest.json")) << what;
        EXPECT_FALSE(server.health().contains("runtime_folder_problems")) << what;
    }
}

// Swaps `folder` for a link to `outside` and back, over and over, until stopped. Each swap
// trades the two names at once (RENAME_EXCHANGE), so the path always names one of them; the
// folder is in place again when it stops.
class FolderSwapper {
public:
    FolderSwapper(fs::path folder, const fs::path& outside)
        : folder_(std::move(folder)), link_(folder_.string() + ".swap") {
        fs::create_directory_symlink(outside, link_);
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested() && exchange()) {
                std::this_thread::yield();
                if (!exchange()) break;
            }
        });
    }
    ~FolderSwapper() {
        thread_.request_stop();
        thread_.join();
        EXPECT_EQ(failure_, 0) << "the swap failed: " << std::strerror(failure_);
        fs::remove(link_);
    }

private:
    bool exchange() {
        if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) return true;
        failure_ = errno;
        return false;
    }

    fs::path folder_;
    fs::path link_;
    int failure_ = 0;
    std::jthread thread_;
};

std::vector<std::string> partial_snapshots(const fs::path& backups) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(backups))
        if (entry.path().filename().string().starts_with(".corvane-partial-")) found.push_back(entry.path().filename());
    return found;
}

bool refused_for_its_folder(const ClientResponse& r) {
    return r.status == 500 && r.body.find("failed to check the runtime folder") != std::string::npos;
}

// Backups while backups/ keeps trading places with a link to a folder outside: each is
// refused before it writes anything, or written whole into the folder held. Nothing reaches
// the outside folder, and no partial snapshot is left.
TEST(RuntimeFolderSwapped, BackupsLandOnlyInTheFolderHeldAndLeaveNoPartialFolder) {
    TempDir outside_dir;
    const fs::path outside = outside_dir.path() / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    BackupServer server;
    Attachments attachments(server);
    ASSERT_EQ(attachments.send().status, 201);
    const fs::path backups = fs::path(server.root()) / "backups";
    std::vector<std::string> written;
    {
        FolderSwapper swapper(backups, outside);
        for (int i = 0; i < 40; ++i) {
            const ClientResponse r = server.call("POST", "/api/admin/backup", json::object());
            if (r.status == 200)
                written.push_back(json::parse(r.body)["backup_name"].get<std::string>());
            else
                EXPECT_TRUE(refused_for_its_folder(r)) << r.status << " " << r.body;
        }
    }
    EXPECT_TRUE(fs::is_empty(outside)) << "the outside folder received something";
    EXPECT_EQ(partial_snapshots(backups), std::vector<std::string>{});
    for (const std::string& name : written) {
        EXPECT_TRUE(fs::is_regular_file(backups / name / "manifest.json")) << name;
        EXPECT_TRUE(fs::is_regular_file(backups / name / "database.db")) << name;
    }
    // Back in place, the folder held is the service's as before.
    EXPECT_EQ(server.call("POST", "/api/admin/backup", json::object()).status, 200);
    EXPECT_FALSE(server.health().contains("runtime_folder_problems"));
}

// Attachments and backups while evidence/ trades places with a link: an attachment is
// refused or its file written into the folder held; a backup reads that folder, never the
// link's, and copies every file registered before it.
TEST(RuntimeFolderSwapped, EvidenceFilesLandOnlyInTheFolderHeld) {
    TempDir outside_dir;
    const fs::path outside = outside_dir.path() / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    std::ofstream(outside / "planted.txt") << "not the service's";
    BackupServer server;
    Attachments attachments(server);
    const fs::path evidence = fs::path(server.root()) / "evidence";
    std::vector<std::string> uris;
    {
        FolderSwapper swapper(evidence, outside);
        for (int i = 0; i < 30; ++i) {
            const ClientResponse attached = attachments.send();
            if (attached.status == 201)
                uris.push_back(json::parse(attached.body)["uri"].get<std::string>());
            else
                EXPECT_TRUE(refused_for_its_folder(attached)) << attached.status << " " << attached.body;
            const ClientResponse backup = server.call("POST", "/api/admin/backup", json::object());
            ASSERT_EQ(backup.status, 200) << backup.body;
            EXPECT_EQ(json::parse(backup.body)["attachment_file_count"], uris.size()) << backup.body;
        }
    }
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"planted.txt"}) << "the outside folder received something";
    for (const std::string& uri : uris) {
        const fs::path file = uri.substr(std::string("file://").size());
        EXPECT_EQ(file.parent_path().parent_path(), evidence) << uri;
        EXPECT_TRUE(fs::is_regular_file(file)) << uri;
    }
    EXPECT_EQ(attachments.send().status, 201);
}

// A snapshot under way when backups/ is swapped for a link: held inside its window, it is
// finished in the folder held; one that fails there removes its partial folder from the
// folder held before it answers.
TEST(RuntimeFolderSwapped, ASnapshotInsideItsWindowFinishesOrGoesInTheFolderHeld) {
    TempDir dir;
    const fs::path outside = dir.path() / "outside";
    ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
    const fs::path release = dir.path() / "release";
    for (const bool fail : {false, true}) {
        fs::remove(release);
        BackupServer server(Env{{"CORVANE_HOLD_AT", "snapshot-before-manifest"},
                                {"CORVANE_HOLD_RELEASE", release.string()}});
        const fs::path backups = fs::path(server.root()) / "backups";
        const fs::path away = backups.string() + ".away";
        auto answer = std::async(std::launch::async,
                                 [&] { return server.call("POST", "/api/admin/backup", json::object()); });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (server.server().output().find("holding at snapshot-before-manifest") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_NE(server.server().output().find("holding at snapshot-before-manifest"), std::string::npos);

        // Moved away, a link to the outside folder in its place.
        fs::rename(backups, away);
        fs::create_directory_symlink(outside, backups);
        const std::vector<std::string> partial = partial_snapshots(away);
        ASSERT_EQ(partial.size(), 1u);
        // A manifest already there makes the snapshot's own fail.
        if (fail) std::ofstream(away / partial[0] / "manifest.json") << "{}";
        std::ofstream(release) << "go";
        const ClientResponse r = answer.get();

        EXPECT_TRUE(fs::is_empty(outside)) << "the outside folder received something";
        EXPECT_EQ(partial_snapshots(away), std::vector<std::string>{}) << "a partial folder was left";
        if (fail) {
            EXPECT_EQ(r.status, 500) << r.body;
            EXPECT_NE(r.body.find("failed to write backup manifest"), std::string::npos) << r.body;
        } else {
            ASSERT_EQ(r.status, 200) << r.body;
            EXPECT_TRUE(fs::is_regular_file(away / json::parse(r.body)["backup_name"].get<std::string>() /
                                            "manifest.json"))
                << r.body;
        }
        fs::remove(backups);
        fs::rename(away, backups);
    }
}

// Moved into a folder open to all and linked back into place, backups/ is no longer the
// folder held where it stands: refused and named, and the moved folder receives nothing.
TEST(RuntimeFolderMovedAndLinkedBack, IsRefusedForItsWritesAndNamedByHealth) {
    TempDir dir;
    const fs::path open = dir.path() / "open";
    ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    BackupServer server;
    const json first = server.ok("POST", "/api/admin/backup", json::object());
    const fs::path backups = fs::path(server.root()) / "backups";
    fs::rename(backups, open / "backups");
    fs::create_directory_symlink(open / "backups", backups);

    const ClientResponse refused = server.call("POST", "/api/admin/backup", json::object());
    EXPECT_TRUE(refused_for_its_folder(refused)) << refused.status << " " << refused.body;
    const json answer = server.health();
    ASSERT_TRUE(answer.contains("runtime_folder_problems")) << answer.dump();
    EXPECT_EQ(answer["runtime_folder_problems"][0]["folder"], "backups");
    const std::string name = first["backup_name"].get<std::string>();
    EXPECT_EQ(names_in(open / "backups"),
              (std::vector<std::string>{name, name + "/database.db", name + "/evidence", name + "/manifest.json"}));
}

// A start on a runtime folder of another user, or through a link to one, ends naming the
// folder and what is wrong, and makes nothing in it; the service's own folder open to all
// is narrowed and served.
TEST(RuntimeFolderAtStart, OneOfAnotherUserEndsTheStartNamingIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder another owner needs root";
    TempDir dir;
    const fs::path root = dir.path() / "rt";
    const fs::path foreign = dir.path() / "foreign";
    auto foreign_folder = [](const fs::path& path, mode_t mode) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        fs::path named;
        const char* reason;
        Env env;
    };
    const Case cases[] = {
        {"the root, nobody's and open to all", [&] { foreign_folder(root, 0777); }, root,
         "is owned by another user (uid 65534)", {}},
        {"the root, nobody's and private", [&] { foreign_folder(root, 0700); }, root,
         "is owned by another user (uid 65534)", {}},
        {"the root, a link to nobody's folder",
         [&] {
             foreign_folder(foreign, 0777);
             fs::create_directory_symlink(foreign, root);
         },
         root, "is a symbolic link to a folder another user owns (uid 65534)", {}},
        {"data, nobody's",
         [&] {
             ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
             foreign_folder(root / "data", 0777);
         },
         root / "data", "is owned by another user (uid 65534)", {}},
        {"data, a link to nobody's folder",
         [&] {
             ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
             foreign_folder(foreign, 0700);
             fs::create_directory_symlink(foreign, root / "data");
         },
         root / "data", "is a symbolic link to a folder another user owns (uid 65534)", {}},
    };
    for (const Case& c : cases) {
        c.make();
        Env env = c.env;
        env["CORVANE_RUNTIME_DIR"] = root.string();
        env["CORVANE_BOOTSTRAP_TOKEN"] = "start-refusal-token";
        const auto result = corvane::testing::run_binary(env);
        EXPECT_EQ(result.exit_code, 1) << c.what << ": " << result.output;
        EXPECT_NE(result.output.find("Error: the runtime folder " + c.named.string() + " " + c.reason), std::string::npos)
            << c.what << ": " << result.output;
        EXPECT_FALSE(fs::exists(c.named / "corvane.db")) << c.what;
        EXPECT_FALSE(fs::exists(c.named / "data")) << c.what;
        EXPECT_FALSE(fs::exists(foreign / "corvane.db")) << c.what;
        fs::remove_all(root);
        fs::remove_all(foreign);
    }

    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
    {
        BackupServer server(Env{{"CORVANE_RUNTIME_DIR", root.string()}});
        EXPECT_EQ(fs::status(root).permissions(), fs::perms::owner_all);
        server.ok("POST", "/api/admin/backup", json::object());
    }
}

}  // namespace
