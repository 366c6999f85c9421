// The folders a request, the backup settings or CORVANE_BACKUP_DIR name for a snapshot are
// the user's: opened once for each operation and never held between them, their own mode and
// owner left as they are, and a link swapped in after the check sends nothing into the
// service's own folders.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "routes/backups/backup_server.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using nlohmann::json;

constexpr uid_t kNobody = 65534;

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Everything below a folder, by relative path: what a swapped link could have let in.
std::set<std::string> tree_of(const fs::path& folder) {
    std::set<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        found.insert(fs::relative(entry.path(), folder).string());
    return found;
}

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// The snapshot an answer names is whole where the answer says, private, and lies in `folder`.
void expect_snapshot_in(const json& answer, const fs::path& folder, const std::string& what) {
    const fs::path snapshot = answer["backup_path"].get<std::string>();
    EXPECT_EQ(snapshot.parent_path(), folder) << what << ": " << answer.dump();
    EXPECT_EQ(answer["backup_directory"], folder.string()) << what;
    EXPECT_TRUE(fs::is_regular_file(snapshot / "manifest.json")) << what << ": " << snapshot;
    EXPECT_TRUE(fs::is_regular_file(snapshot / "database.db")) << what;
    EXPECT_EQ(mode_of(snapshot), 0700u) << what;
    EXPECT_EQ(mode_of(snapshot / "manifest.json"), 0600u) << what;
}

void wait_for_holds(BackupServer& server, const std::string& point, size_t count) {
    const std::string text = "holding at " + point;
    auto holds = [&] {
        size_t found = 0;
        const std::string output = server.server().output();
        for (size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1)) ++found;
        return found;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (holds() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(holds(), count) << server.server().output();
}

// The named folder is swapped for a link into each of the service's own folders while the
// snapshot waits between its check and its first write: the snapshot goes into the folder that
// was checked, its answer names where it lies, the service's folder receives nothing, and the
// next request through the link is refused before anything is copied.
TEST(NamedBackupFolder, ALinkSwappedInAfterItsCheckSendsTheSnapshotNowhereElse) {
    TempDir dir;
    const fs::path release = dir.path() / "release";
    BackupServer server(Env{{"CORVANE_HOLD_AT", "backup-folder-opened"},
                            {"CORVANE_HOLD_RELEASE", release.string()},
                            {"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    const fs::path root = server.root();
    // A snapshot of the service's own: its inside is one of its folders too.
    std::ofstream(release) << "go";
    const json own = server.ok("POST", "/api/admin/backup", json::object());
    fs::remove(release);
    const fs::path named = dir.path() / "named";
    const fs::path checked = dir.path() / "checked";
    const std::vector<fs::path> stores = {root / "data", root / "evidence", root / "imports",
                                          root / "migration-backups", own["backup_path"].get<std::string>()};
    size_t holds = 1;
    for (const fs::path& store : stores) {
        ASSERT_TRUE(fs::create_directory(named)) << store;
        const std::set<std::string> before = tree_of(store);
        auto answer = std::async(std::launch::async, [&] {
            return server.call("POST", "/api/admin/backup", json{{"backup_directory", named.string()}});
        });
        wait_for_holds(server, "backup-folder-opened", ++holds);
        fs::rename(named, checked);
        fs::create_directory_symlink(store, named);
        std::ofstream(release) << "go";
        const ClientResponse made = answer.get();
        fs::remove(release);

        ASSERT_EQ(made.status, 200) << store << ": " << made.body;
        expect_snapshot_in(json::parse(made.body), checked, store.string());
        EXPECT_EQ(tree_of(store), before) << store << " received something";

        const ClientResponse refused =
            server.call("POST", "/api/admin/backup", json{{"backup_directory", named.string()}});
        EXPECT_EQ(refused.status, 400) << store << ": " << refused.body;
        EXPECT_EQ(tree_of(store), before) << store << " received something";

        fs::remove(named);
        fs::remove_all(checked);
    }
}

// Between requests the named folder is traded with a link into data/ (RENAME_EXCHANGE, so
// the name always stands for one of them): each answer is a whole snapshot in the real folder
// or a refusal, and data/ never receives one; the same for the cloud copy's remote folder.
TEST(NamedBackupFolder, EachAnswerHoldsWhileTheNameIsSwappedBetweenRequests) {
    TempDir dir;
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    const fs::path data = fs::path(server.root()) / "data";
    const std::set<std::string> data_before = names_in(data);
    const fs::path named = dir.path() / "named";
    const fs::path remote = dir.path() / "remote";
    ASSERT_TRUE(fs::create_directory(named));
    ASSERT_TRUE(fs::create_directory(remote));
    const fs::path named_link = dir.path() / "named.swap";
    const fs::path remote_link = dir.path() / "remote.swap";
    fs::create_directory_symlink(data, named_link);
    fs::create_directory_symlink(data, remote_link);
    server.ok("POST", "/api/admin/cloud-sync", json{{"enabled", true}, {"remote_directory", remote.string()}});
    auto swap = [](const fs::path& a, const fs::path& b) {
        ASSERT_EQ(::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE), 0) << std::strerror(errno);
    };

    for (int round = 0; round < 12; ++round) {
        const bool linked = round % 2 == 1;
        const ClientResponse backup =
            server.call("POST", "/api/admin/backup", json{{"backup_directory", named.string()}});
        const ClientResponse run = server.call("POST", "/api/admin/cloud-sync:run", json::object());
        if (linked) {
            EXPECT_EQ(backup.status, 400) << "round " << round << ": " << backup.body;
            EXPECT_EQ(run.status, 400) << "round " << round << ": " << run.body;
        } else {
            ASSERT_EQ(backup.status, 200) << "round " << round << ": " << backup.body;
            expect_snapshot_in(json::parse(backup.body), named, "round " + std::to_string(round));
            ASSERT_EQ(run.status, 200) << "round " << round << ": " << run.body;
            const fs::path copy = json::parse(run.body)["record"]["remote_path"].get<std::string>();
            EXPECT_EQ(copy.parent_path(), remote) << run.body;
            EXPECT_TRUE(fs::is_regular_file(copy / "manifest.json")) << copy;
            EXPECT_EQ(mode_of(copy), 0700u);
        }
        EXPECT_EQ(names_in(data), data_before) << "round " << round << ": data/ received something";
        swap(named, named_link);
        swap(remote, remote_link);
    }
}

// CORVANE_BACKUP_DIR naming a team folder of another user (group-shared, 2770) or one of the
// user's own with mode 2770: the service starts, takes its snapshots and exports there, and
// the folder keeps its owner and mode; /health names nothing.
TEST(ConfiguredBackupFolder, AFolderOfAnotherOwnerOrGroupSharedIsUsedAndKeepsItsMode) {
    struct Case {
        const char* what;
        uid_t owner;
    };
    for (const Case& c : {Case{"another user's team folder", kNobody}, Case{"the user's own, group-shared", ::geteuid()}}) {
        TempDir dir;
        const fs::path team = dir.path() / "team";
        ASSERT_EQ(::mkdir(team.c_str(), 0700), 0);
        ASSERT_EQ(::chown(team.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(::chmod(team.c_str(), 02770), 0);
        BackupServer server(Env{{"CORVANE_BACKUP_DIR", team.string()}, {"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});

        const json made = server.ok("POST", "/api/admin/backup", json::object());
        expect_snapshot_in(made, team, c.what);
        const std::string company = server.create_company("Team Co");
        const ClientResponse book =
            server.call("POST", "/v1/books", {{"company_id", company}, {"code", "TM"}, {"name", "Team"}});
        ASSERT_EQ(book.status, 201) << book.body;
        const json exported =
            server.ok("POST", "/api/admin/export-book", {{"book_id", json::parse(book.body)["id"]}});
        const fs::path bundle = exported["export_path"].get<std::string>();
        EXPECT_EQ(bundle.parent_path(), team) << c.what;
        EXPECT_EQ(mode_of(bundle), 0600u) << c.what;

        struct stat status {};
        ASSERT_EQ(::stat(team.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 02770u) << c.what << ": the folder's mode was changed";
        EXPECT_EQ(status.st_uid, c.owner) << c.what;
        const ClientResponse health = server.server().request("GET", "/health");
        EXPECT_EQ(health.status, 200) << health.body;
        EXPECT_FALSE(json::parse(health.body).contains("runtime_folder_problems")) << c.what << ": " << health.body;
    }
}

// CORVANE_BACKUP_DIR on a drive: between two backups the drive is unmounted (nothing of the
// service keeps it busy) and mounted again, and the next backup lands on the drive.
TEST(ConfiguredBackupFolder, ADriveHoldingItIsEjectedBetweenBackupsAndTakesTheNextOne) {
    SmallFileSystem drive(64);
    if (!drive.skip_reason().empty()) GTEST_SKIP() << drive.skip_reason();
    const fs::path folder = fs::path(drive.mount_point()) / "backups";
    ASSERT_TRUE(fs::create_directory(folder));
    BackupServer server(Env{{"CORVANE_BACKUP_DIR", folder.string()}, {"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    const json first = server.ok("POST", "/api/admin/backup", json::object());
    expect_snapshot_in(first, folder, "before the eject");

    std::string problem;
    ASSERT_TRUE(drive.check_and_remount(problem)) << problem;

    const json second = server.ok("POST", "/api/admin/backup", json::object());
    expect_snapshot_in(second, folder, "after the drive came back");
    struct stat on_drive {}, snapshot {};
    ASSERT_EQ(::stat(drive.mount_point().c_str(), &on_drive), 0);
    ASSERT_EQ(::stat(second["backup_path"].get<std::string>().c_str(), &snapshot), 0);
    EXPECT_EQ(snapshot.st_dev, on_drive.st_dev) << "the snapshot is not on the drive";
    EXPECT_TRUE(fs::is_regular_file(first["backup_path"].get<std::string>() + "/manifest.json"));
    const ClientResponse health = server.server().request("GET", "/health");
    EXPECT_FALSE(json::parse(health.body).contains("runtime_folder_problems")) << health.body;
    ASSERT_EQ(server.server().stop(), 0);
}

}  // namespace
