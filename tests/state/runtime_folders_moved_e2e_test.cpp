// What the owner does with the runtime folders on purpose keeps working, and what a stranger
// or a kill leaves is never taken: a folder moved away while the service runs is not taken
// as removed (its place refuses writes and /health names it; backups still read the folder
// held), one moved and linked back before a start is used through the link by every
// operation, every folder below the root is held and judged at start, and the start's sweep
// finishes what a kill left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "routes/backups/backup_server.h"
#include "support/temp_dir.h"

namespace corvane::runtime_folders_moved_e2e_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::BackupServer;
using corvane::testing::ClientResponse;
using corvane::testing::Env;
using corvane::testing::TempDir;
using nlohmann::json;

constexpr uid_t kNobody = 65534;

// A book whose attachments are sent by content: their files go below evidence/.
struct Book {
    explicit Book(BackupServer& server, const std::string& code = "MOV") : server_(server) {
        const std::string company = server.create_company("Moved Co " + code);
        const ClientResponse book = server.call(
            "POST", "/v1/books", {{"company_id", company}, {"code", code}, {"name", "Moved"}, {"approval_level", "light"}});
        EXPECT_EQ(book.status, 201) << book.body;
        id = json::parse(book.body)["id"].get<std::string>();
    }
    ClientResponse attach() { return server_.attach_receipt(id); }
    std::string attached() {
        const ClientResponse r = attach();
        EXPECT_EQ(r.status, 201) << r.body;
        return json::parse(r.body).value("id", "");
    }
    json exported(const fs::path& archive) {
        return server_.ok("POST", "/api/admin/export-book", {{"book_id", id}, {"path", archive.string()}});
    }

    std::string id;

private:
    BackupServer& server_;
};

std::vector<std::string> problem_folders(BackupServer& server) {
    std::vector<std::string> folders;
    const json answer = server.health();
    if (answer.contains("runtime_folder_problems"))
        for (const json& problem : answer["runtime_folder_problems"]) folders.push_back(problem["folder"]);
    return folders;
}

size_t files_below(const fs::path& folder) {
    size_t count = 0;
    if (!fs::exists(folder)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) ++count;
    return count;
}

size_t zip_entries_below(const fs::path& archive, const std::string& prefix) {
    const std::string command = "unzip -Z1 '" + archive.string() + "' 2>/dev/null";
    size_t count = 0;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char line[1024];
        while (fgets(line, sizeof line, pipe))
            if (std::string(line).rfind(prefix, 0) == 0 && std::string(line).back() != '/' &&
                std::string(line) != prefix + "\n")
                ++count;
        pclose(pipe);
    }
    return count;
}

Env on(const fs::path& runtime) { return Env{{"CORVANE_RUNTIME_DIR", runtime.string()}, {"CORVANE_EXPOSE_LOCAL_PATHS", "1"}}; }

// A book with two attachments on `runtime`, the service stopped, and `folders` moved into
// `bigdisk` by their owner and linked back; gives the book's id.
std::string book_of_two_moved_and_linked(const fs::path& runtime, const fs::path& bigdisk,
                                         const std::vector<std::string>& folders) {
    std::string book_id;
    {
        BackupServer first(on(runtime));
        Book book(first);
        book_id = book.id;
        book.attached();
        book.attached();
        first.server().stop();
    }
    fs::create_directory(bigdisk);
    for (const std::string& name : folders) {
        fs::rename(runtime / name, bigdisk / name);
        fs::create_directory_symlink(bigdisk / name, runtime / name);
    }
    return book_id;
}

// Five attachments, then evidence/ moved away while the service runs: the folder held still
// exists, so it is not taken as removed and nothing makes an empty one in its place. An upload
// is refused naming the folder, /health names it, and a backup and an export hold all five
// files, read through the folder held. Put back, it is used again. A file truly gone is then
// named by both answers.
TEST(RuntimeFolderMovedAway, IsNotTakenAsRemovedAndNoAnswerLeavesItsFilesOut) {
    TempDir dir;
    const fs::path runtime = dir.path() / "rt";
    BackupServer server(on(runtime));
    Book book(server);
    std::vector<std::string> ids;
    for (int i = 0; i < 5; ++i) ids.push_back(book.attached());
    const fs::path evidence = runtime / "evidence";
    const fs::path moved = runtime / "evidence.moved";
    fs::rename(evidence, moved);

    const ClientResponse refused = book.attach();
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_NE(refused.body.find("the runtime folder " + evidence.string() + " was moved away while the service runs"),
              std::string::npos)
        << refused.body;
    EXPECT_EQ(refused.body.find("remove it"), std::string::npos) << refused.body;
    EXPECT_FALSE(fs::exists(evidence)) << "an empty evidence folder was made in the moved one's place";
    EXPECT_EQ(problem_folders(server), std::vector<std::string>{"evidence"});

    const json backup = server.ok("POST", "/api/admin/backup", json::object());
    EXPECT_EQ(backup["attachment_file_count"], 5) << backup.dump();
    EXPECT_FALSE(backup.contains("warnings")) << backup.dump();
    EXPECT_EQ(files_below(fs::path(backup["backup_path"].get<std::string>()) / "evidence"), 5u);
    const json exported = book.exported(dir.path() / "moved.zip");
    EXPECT_EQ(exported["attachment_file_count"], 5) << exported.dump();
    EXPECT_FALSE(exported.contains("warnings")) << exported.dump();
    EXPECT_EQ(zip_entries_below(dir.path() / "moved.zip", "evidence/"), 5u);

    fs::rename(moved, evidence);
    EXPECT_EQ(book.attach().status, 201);
    EXPECT_EQ(problem_folders(server), std::vector<std::string>{});

    // One file truly gone: each answer names it, and holds the other five.
    fs::remove(evidence / book.id / ids[2]);
    for (const auto& entry : fs::directory_iterator(evidence / book.id))
        if (entry.path().filename().string().rfind(ids[2], 0) == 0) fs::remove(entry.path());
    const json partial = server.ok("POST", "/api/admin/backup", json::object());
    EXPECT_EQ(partial["attachment_file_count"], 5) << partial.dump();
    ASSERT_TRUE(partial.contains("warnings")) << partial.dump();
    ASSERT_EQ(partial["warnings"].size(), 1u) << partial.dump();
    EXPECT_NE(partial["warnings"][0].get<std::string>().find(ids[2]), std::string::npos) << partial.dump();
    const json partial_export = book.exported(dir.path() / "partial.zip");
    EXPECT_EQ(partial_export["attachment_file_count"], 5) << partial_export.dump();
    ASSERT_TRUE(partial_export.contains("warnings")) << partial_export.dump();
    ASSERT_EQ(partial_export["warnings"].size(), 1u) << partial_export.dump();
    EXPECT_NE(partial_export["warnings"][0].get<std::string>().find(ids[2]), std::string::npos);
}

// evidence/ and backups/ moved to a bigger disk by their owner and linked back before a
// start: backups (manual and automatic), a restore, an export and an import all read and
// write through the links, and nothing lands in the runtime root itself. A link made after
// the start is still refused for writes.
TEST(RuntimeFolderLinkedBeforeTheStart, EveryOperationReadsAndWritesThroughIt) {
    TempDir dir;
    const fs::path runtime = dir.path() / "rt";
    const fs::path bigdisk = dir.path() / "bigdisk";
    const std::string book_id = book_of_two_moved_and_linked(runtime, bigdisk, {"evidence", "backups"});

    BackupServer server(on(runtime));
    const ClientResponse attached = server.attach_receipt(book_id);
    ASSERT_EQ(attached.status, 201) << attached.body;
    EXPECT_EQ(files_below(bigdisk / "evidence" / book_id), 3u);

    const json backup = server.ok("POST", "/api/admin/backup", json::object());
    EXPECT_EQ(backup["attachment_file_count"], 3) << backup.dump();
    EXPECT_TRUE(fs::is_directory(bigdisk / "backups" / backup["backup_name"].get<std::string>()));

    const fs::path archive = bigdisk / "book.zip";
    const json exported =
        server.ok("POST", "/api/admin/export-book", {{"book_id", book_id}, {"path", archive.string()}});
    EXPECT_EQ(exported["attachment_file_count"], 3) << exported.dump();
    const ClientResponse imported =
        server.call("POST", "/api/admin/import-book", {{"bundle_path", archive.string()}, {"target_code", "MOV-IMP"}});
    ASSERT_EQ(imported.status, 201) << imported.body;
    const std::string imported_id = json::parse(imported.body)["book"]["id"].get<std::string>();
    EXPECT_EQ(files_below(bigdisk / "evidence" / imported_id), 3u);

    const ClientResponse restored =
        server.call("POST", "/api/admin/restore", {{"backup_id", backup["backup_id"]}});
    ASSERT_EQ(restored.status, 200) << restored.body;
    EXPECT_TRUE(fs::is_symlink(runtime / "evidence"));
    EXPECT_EQ(files_below(bigdisk / "evidence" / book_id), 3u);
    const json after = server.ok("POST", "/api/admin/backup", json::object());
    EXPECT_EQ(after["attachment_file_count"], 3) << after.dump();
    EXPECT_FALSE(after.contains("warnings")) << after.dump();

    // Automatic: the worker's snapshot at the next start goes through the link too.
    server.ok("POST", "/api/admin/backup-settings",
              {{"automatic_backups", "daily"}, {"run_at", "00:00"}, {"retain_automatic_backups", 5}});
    server.server().stop();
    BackupServer again(on(runtime));
    json settings;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
        settings = again.ok("GET", "/api/admin/backup-settings");
        if (!settings["last_automatic_backup_status"].is_null()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(settings["last_automatic_backup_status"], "success") << settings.dump();
    ASSERT_TRUE(settings["last_automatic_backup_name"].is_string()) << settings.dump();
    EXPECT_TRUE(fs::is_directory(bigdisk / "backups" / settings["last_automatic_backup_name"].get<std::string>()));
    EXPECT_EQ(problem_folders(again), std::vector<std::string>{});

    // A link put in place after the start is refused for writes, as before.
    const fs::path elsewhere = dir.path() / "elsewhere";
    fs::create_directory(elsewhere);
    fs::remove(runtime / "backups");
    fs::create_directory_symlink(elsewhere, runtime / "backups");
    const ClientResponse refused = again.call("POST", "/api/admin/backup", json::object());
    EXPECT_EQ(refused.status, 500) << refused.body;
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

// A restore killed inside the swap of a linked evidence folder: the next start finishes the
// swap beside the folder the link leads to, and the link leads to the restored evidence.
TEST(RuntimeFolderLinkedBeforeTheStart, ARestoreKilledInsideItsSwapIsFinishedThroughTheLink) {
    TempDir dir;
    const fs::path runtime = dir.path() / "rt";
    const fs::path bigdisk = dir.path() / "bigdisk";
    const std::string book_id = book_of_two_moved_and_linked(runtime, bigdisk, {"evidence"});
    std::string backup_id;
    corvane::testing::kill_inside(
        runtime, "restore-evidence-swapping",
        [&](BackupServer& server) {
            backup_id = server.ok("POST", "/api/admin/backup", json::object())["backup_id"].get<std::string>();
            const ClientResponse later = server.attach_receipt(book_id, "later.txt");
            ASSERT_EQ(later.status, 201) << later.body;
        },
        [&](BackupServer& server) { server.call("POST", "/api/admin/restore", {{"backup_id", backup_id}}); });

    BackupServer server(on(runtime));
    EXPECT_TRUE(fs::is_symlink(runtime / "evidence"));
    EXPECT_EQ(files_below(bigdisk / "evidence" / book_id), 2u);
    for (const auto& entry : fs::directory_iterator(bigdisk))
        EXPECT_EQ(entry.path().filename().string().rfind(".corvane-evidence-", 0), std::string::npos) << entry.path();
    const json backup = server.ok("POST", "/api/admin/backup", json::object());
    EXPECT_EQ(backup["attachment_file_count"], 2) << backup.dump();
    EXPECT_FALSE(backup.contains("warnings")) << backup.dump();
    EXPECT_EQ(problem_folders(server), std::vector<std::string>{});
}

// staging/, backup-settings/, cloud-sync/ and logs/ are held as every runtime folder is: a
// link to another user's folder ends the start naming it; one put in place after the start
// refuses the writes into it and is named by /health, and that user's folder receives nothing.
TEST(RuntimeFolderBelowTheRoot, EveryFolderTheServiceWritesIsHeldAndJudged) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder another owner needs root";
    struct Case {
        const char* folder;
        std::function<ClientResponse(BackupServer&, Book&, const fs::path&)> write;
    };
    const Case cases[] = {
        {"staging",
         [](BackupServer& server, Book& book, const fs::path& dir) {
             return server.call("POST", "/api/admin/export-book",
                                {{"book_id", book.id}, {"path", (dir / "staged.zip").string()}});
         }},
        {"backup-settings",
         [](BackupServer& server, Book&, const fs::path&) {
             return server.call("POST", "/api/admin/backup-settings", {{"automatic_backups", "daily"}});
         }},
        {"cloud-sync",
         [](BackupServer& server, Book&, const fs::path& dir) {
             return server.call("POST", "/api/admin/cloud-sync",
                                {{"enabled", true}, {"remote_directory", (dir / "remote").string()}});
         }},
        {"logs",
         [](BackupServer& server, Book& book, const fs::path& dir) {
             // A 500 writes a diagnostics line: the moved evidence folder answers one.
             const fs::path runtime = dir / "rt";
             fs::rename(runtime / "evidence", runtime / "evidence.aside");
             ClientResponse r = book.attach();
             fs::rename(runtime / "evidence.aside", runtime / "evidence");
             (void)server;
             return r;
         }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const fs::path runtime = dir.path() / "rt";
        const fs::path foreign = dir.path() / "foreign";
        ASSERT_EQ(::mkdir(foreign.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
        ASSERT_EQ(::chown(foreign.c_str(), kNobody, kNobody), 0);
        {
            BackupServer first(on(runtime));
            first.server().stop();
        }
        fs::remove_all(runtime / c.folder);
        fs::create_directory_symlink(foreign, runtime / c.folder);
        Env env = on(runtime);
        env["CORVANE_BOOTSTRAP_TOKEN"] = "start-refusal-token";
        const auto result = corvane::testing::run_binary(env);
        EXPECT_EQ(result.exit_code, 1) << c.folder << ": " << result.output;
        EXPECT_NE(result.output.find("the runtime folder " + (runtime / c.folder).string() +
                                     " is a symbolic link to a folder another user owns (uid 65534)"),
                  std::string::npos)
            << c.folder << ": " << result.output;

        // After the start: refused for its writes, named, and the stranger's folder untouched.
        fs::remove(runtime / c.folder);
        BackupServer server(on(runtime));
        Book book(server, std::string("B") + std::to_string(&c - cases));
        book.attached();
        server.ok("POST", "/api/admin/backup-settings", {{"automatic_backups", "off"}});
        server.call("POST", "/api/admin/export-book", {{"book_id", book.id}, {"path", (dir.path() / "first.zip").string()}});
        if (fs::exists(runtime / c.folder)) fs::remove_all(runtime / c.folder);
        fs::create_directory_symlink(foreign, runtime / c.folder);
        const ClientResponse written = c.write(server, book, dir.path());
        if (std::string(c.folder) != "logs") {
            EXPECT_EQ(written.status, 500) << c.folder << ": " << written.body;
            EXPECT_NE(written.body.find("the runtime folder " + (runtime / c.folder).string()), std::string::npos)
                << c.folder << ": " << written.body;
        }
        const std::vector<std::string> named = problem_folders(server);
        EXPECT_NE(std::find(named.begin(), named.end(), c.folder), named.end()) << c.folder;
        EXPECT_TRUE(fs::is_empty(foreign)) << c.folder << ": written into another user's folder";
    }
}

// A kill inside an attachment's open commit leaves its file with no row: the next start sets
// it aside, kept and named, out of the book's folder. A kill while an export writes its
// archive under its temporary name in the backup folder leaves a ".part": the next start
// removes it. Nothing the answers named is touched.
TEST(StartSweep, FinishesWhatAKillLeftInTheServicesOwnFolders) {
    TempDir dir;
    const fs::path runtime = dir.path() / "rt";
    std::string book_id;
    std::string kept;
    {
        BackupServer first(on(runtime));
        Book book(first);
        book_id = book.id;
        kept = book.attached();
        first.server().stop();
    }
    corvane::testing::kill_inside(
        runtime, "attachment-row-written", [](BackupServer&) {},
        [&](BackupServer& server) {
            server.attach_receipt(book_id, "killed.txt");
        });
    ASSERT_EQ(files_below(runtime / "evidence" / book_id), 2u) << "the killed upload left no file";
    corvane::testing::kill_inside(
        runtime, "export-part-written", [](BackupServer&) {},
        [&](BackupServer& server) { server.call("POST", "/api/admin/export-book", {{"book_id", book_id}}); });
    auto parts = [&] {
        size_t count = 0;
        for (const auto& entry : fs::directory_iterator(runtime / "backups"))
            if (entry.path().extension() == ".part") ++count;
        return count;
    };
    ASSERT_EQ(parts(), 1u) << "the killed export left no .part";

    BackupServer server(on(runtime));
    EXPECT_EQ(parts(), 0u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(runtime / "evidence" / book_id))
        left.push_back(entry.path().filename().string());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(kept, 0), 0u) << left[0];
    EXPECT_EQ(files_below(runtime / "evidence" / ".corvane-set-aside" / book_id), 1u);
    // The books and their answers are as before: the backup holds the registered file, no warning.
    const json backup = server.ok("POST", "/api/admin/backup", json::object());
    EXPECT_FALSE(backup.contains("warnings")) << backup.dump();
}

}  // namespace
}  // namespace corvane::runtime_folders_moved_e2e_test
