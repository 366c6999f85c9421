// Backups seen from outside: the real binary on a runtime folder of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <memory>
#include <regex>
#include <thread>

#include "db/sqlite.h"
#include "routes/backups/backup_server.h"
#include "support/test_server.h"

using corvane::testing::BackupServer;
using corvane::testing::ClientResponse;
using corvane::testing::Env;
using corvane::testing::TestServer;
using corvane::testing::sqlite_shell;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Gives a pointer into `center`, so the listing must outlive it and must not be a temporary. The
// result is null when the id is not listed, which callers check before they dereference it.
const json* find_backup(const json& center, const std::string& id) {
    for (const json& item : center["local_backups"])
        if (item["backup_id"] == id) return &item;
    return nullptr;
}

TEST(BackupRoutes, ManualSnapshotIsListedHoldsTheLastWriteAndCanBeDeleted) {
    // With local paths exposed the answers carry real paths instead of "[hidden]", and the test
    // needs them to open the snapshot folder itself.
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "true"}});
    // Two evidence files at different depths, of 10 and 20 bytes, account for the count of 2 and
    // the 30 bytes expected from the snapshot, and show that subfolders are walked.
    fs::create_directories(server.root() + "/evidence/2026/03");
    std::ofstream(server.root() + "/evidence/2026/03/a.pdf") << std::string(10, 'a');
    std::ofstream(server.root() + "/evidence/b.pdf") << std::string(20, 'b');
    const std::string company = server.create_company("Snapshot Holdings");

    const json created = server.ok("POST", "/api/admin/backup");
    EXPECT_EQ(created["ok"], true);
    EXPECT_EQ(created["kind"], "manual_backup");
    EXPECT_TRUE(std::regex_match(created["backup_id"].get<std::string>(), std::regex("bkp_[0-9a-f]{24}")));
    EXPECT_EQ(created["attachment_file_count"], 2);
    EXPECT_EQ(created["attachment_file_bytes"], 30);
    const fs::path folder = created["backup_path"].get<std::string>();
    EXPECT_EQ(folder.parent_path(), fs::path(server.root()) / "backups");
    EXPECT_TRUE(fs::is_regular_file(folder / "database.db"));
    EXPECT_TRUE(fs::is_regular_file(folder / "manifest.json"));
    // The journal mode "delete" means that the copy stands alone: a database left in WAL mode
    // would get -wal and -shm files beside it as soon as someone opened it.
    EXPECT_EQ(sqlite_shell((folder / "database.db").string(), "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(sqlite_shell((folder / "database.db").string(), "SELECT name FROM companies WHERE id = '" + company + "'"),
              "Snapshot Holdings");

    const json center = server.ok("GET", "/api/admin/backups");
    const json* item = find_backup(center, created["backup_id"]);
    ASSERT_NE(item, nullptr) << center.dump();
    EXPECT_EQ((*item)["kind"], "manual_backup");
    EXPECT_EQ((*item)["storage_scope"], "manual_backup_directory");
    EXPECT_EQ((*item)["bytes"], created["bytes"]);
    EXPECT_EQ((*item)["attachment_file_count"], 2);
    // No book was created here, so the number itself says little. The check still matters because
    // get<int> throws on null, so a count must really have been read from the copy.
    EXPECT_GE((*item)["book_count"].get<int>(), 0);
    EXPECT_EQ((*item)["restorable"], true);
    EXPECT_EQ((*item)["validation_error"], nullptr);
    // Neither the listing nor the shell left anything beside the copy.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 3);
    EXPECT_EQ(center["cloud_sync"]["provider"], "remote-folder");
    EXPECT_EQ(center["backup_settings"]["automatic_backups"], "off");

    // The id is sent with a space on each side and comes back without them, so ids are trimmed
    // before they are looked up. An unknown id does not fail the request: it is reported among the
    // skipped while the other one is deleted.
    const json deleted = server.ok("POST", "/api/admin/backups:delete",
                                   json{{"confirm_delete", true},
                                        {"backup_ids", {" " + created["backup_id"].get<std::string>() + " ", "bkp_gone"}}});
    EXPECT_EQ(deleted["deleted_backup_ids"], json::array({created["backup_id"]}));
    EXPECT_EQ(deleted["skipped"], json::parse(R"([{"id":"bkp_gone","reason":"backup no longer exists"}])"));
    EXPECT_FALSE(fs::exists(folder));
}

TEST(BackupRoutes, DeletionLeavesAnotherProgramsFolderInARequestedDirectory) {
    const corvane::testing::TempDir temp_mine;
    const fs::path& mine = temp_mine.path();
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    // The foreign folder has both file names of a snapshot, so it is listed and gets an id, as the
    // assertion on `foreign_id` requires. Being listed is therefore not enough for deletion, and
    // the request names it beside a genuine snapshot to show that one is skipped and the other
    // still removed.
    const fs::path foreign = mine / "photos-archive";
    fs::create_directories(foreign);
    std::ofstream(foreign / "manifest.json") << R"({"format":"photo-library"})";
    std::ofstream(foreign / "database.db") << "not ours";

    const json made = server.ok("POST", "/api/admin/backup", json{{"backup_directory", mine.string()}});
    const json center = server.ok("GET", "/api/admin/backups?backup_directory=" + mine.string());
    std::string foreign_id;
    for (const json& item : center["local_backups"])
        if (item["backup_name"] == "photos-archive") foreign_id = item["backup_id"];
    ASSERT_FALSE(foreign_id.empty()) << center.dump();

    const json deleted = server.ok("POST", "/api/admin/backups:delete",
                                   json{{"confirm_delete", true},
                                        {"backup_ids", {foreign_id, made["backup_id"]}},
                                        {"backup_directory", mine.string()}});
    EXPECT_EQ(deleted["deleted_backup_ids"], json::array({made["backup_id"]}));
    ASSERT_EQ(deleted["skipped"].size(), 1u);
    EXPECT_EQ(deleted["skipped"][0]["id"], foreign_id);
    EXPECT_TRUE(fs::exists(foreign / "database.db"));
}

TEST(BackupRoutes, RefusalsComeWithTheirCodes) {
    BackupServer server;
    // The row with the key "-" expects the refusal for a missing Idempotency-Key. The other POST
    // rows use "fresh" to get past that check and reach the one about their body. Several values
    // lie just beyond a rule: 91 is one above the limit of 90, "7" is a number sent as text, and
    // "3:00" lacks the leading zero.
    struct Case {
        std::string method, target;
        json body;
        std::string key;
        int status;
        std::string code, message;
    } cases[] = {
        {"POST", "/api/admin/backup", nullptr, "-", 400, "VALIDATION_FAILED", "Idempotency-Key header is required"},
        {"POST", "/api/admin/backup", json{{"backup_directory", server.root() + "/evidence/x"}}, "fresh", 400,
         "VALIDATION_FAILED", "backup_directory must stay outside the local managed evidence folder"},
        {"POST", "/api/admin/backups:delete", json{{"backup_ids", {"bkp_x"}}}, "fresh", 400, "VALIDATION_FAILED",
         "confirm_delete must be true before deleting backups"},
        {"POST", "/api/admin/backups:delete", json{{"confirm_delete", true}, {"backup_ids", {"ok", " "}}}, "fresh", 400,
         "VALIDATION_FAILED", "backup_ids must be an array of non-empty strings"},
        {"POST", "/api/admin/backups:delete", json{{"confirm_delete", true}}, "fresh", 400, "VALIDATION_FAILED",
         "at least one backup id is required"},
        {"POST", "/api/admin/backup-settings", json{{"retain_automatic_backups", 91}}, "fresh", 400,
         "VALIDATION_FAILED", "retain_automatic_backups must be between 1 and 90"},
        {"POST", "/api/admin/backup-settings", json{{"retain_automatic_backups", "7"}}, "fresh", 400,
         "VALIDATION_FAILED", "retain_automatic_backups must be a positive integer"},
        {"POST", "/api/admin/backup-settings", json{{"run_at", "3:00"}}, "fresh", 400, "VALIDATION_FAILED",
         "run_at must use HH:MM 24-hour format"},
        {"POST", "/api/admin/backup-settings", json{{"backup_directory", 5}}, "fresh", 400, "VALIDATION_FAILED",
         "backup_directory must be a string or null"},
        {"GET", "/api/admin/backups?backup_directory=", nullptr, "", 400, "VALIDATION_FAILED", "path cannot be empty"},
    };
    for (const Case& c : cases) {
        ClientResponse r = server.call(c.method, c.target, c.body, c.key);
        // An ASSERT, since the lines below read the error object, which an answer with another
        // status may not have.
        ASSERT_EQ(r.status, c.status) << c.target << " " << c.body.dump() << ": " << r.body;
        const json error = json::parse(r.body)["error"];
        EXPECT_EQ(error["code"], c.code) << r.body;
        EXPECT_EQ(error["message"], c.message) << r.body;
    }
}

TEST(BackupRoutes, SettingsAreSavedNormalisedAndShown) {
    BackupServer server;
    const json defaults = server.ok("GET", "/api/admin/backup-settings");
    EXPECT_EQ(defaults["automatic_backups"], "off");
    EXPECT_EQ(defaults["run_at"], "03:00");
    EXPECT_EQ(defaults["retain_automatic_backups"], 14);
    EXPECT_EQ(defaults["next_automatic_backup_at"], nullptr);
    EXPECT_EQ(defaults["effective_backup_directory"], "[hidden]");

    // The mode is trimmed and put in lower case. The weekday sent with a daily schedule is not
    // taken up: "Friday" goes in and "sunday" stays. Only the weekly request below stores it, as
    // "friday".
    const json daily = server.ok("POST", "/api/admin/backup-settings",
                                 json{{"automatic_backups", " DAILY "}, {"run_weekday", "Friday"}, {"run_at", "04:30"},
                                      {"retain_automatic_backups", 3}});
    EXPECT_EQ(daily["automatic_backups"], "daily");
    EXPECT_EQ(daily["run_weekday"], "sunday");
    EXPECT_EQ(daily["retain_automatic_backups"], 3);
    EXPECT_TRUE(daily["next_automatic_backup_at"].is_string());
    const json weekly = server.ok("POST", "/api/admin/backup-settings",
                                  json{{"automatic_backups", "weekly"}, {"run_weekday", "Friday"}});
    EXPECT_EQ(weekly["run_weekday"], "friday");
    // The weekly request did not mention the time, so 04:30 must survive from the daily one: a
    // field left out keeps its saved value instead of falling back to 03:00. The next line
    // compares whole objects, so next_automatic_backup_at has to be the same in both answers as
    // well.
    EXPECT_EQ(weekly["run_at"], "04:30");
    EXPECT_EQ(server.ok("GET", "/api/admin/backup-settings"), weekly);
}

TEST(BackupRoutes, SnapshotHoldsAWriteThatAPinnedReaderHasNotSeen) {
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "yes"}});
    server.create_company("Before The Reader");
    // A reader pinned on the log as it stood before the next write keeps those frames from
    // being checkpointed into the main file.
    corvane::db::Connection reader(server.db_path());
    // A plain BEGIN is deferred in SQLite and pins nothing until the first read. The SELECT on the
    // next line is what fixes the reader's view, so it must run before the second company is
    // created.
    reader.exec("BEGIN");
    ASSERT_TRUE(reader.query_int64("SELECT COUNT(*) FROM companies").has_value());
    const std::string company = server.create_company("After The Reader");

    // The snapshot is taken while the reader is still open, so the second company is only in the
    // log. A copy of the main file alone would lack it; committing the reader earlier would let a
    // checkpoint move the row and the test would show nothing.
    const json created = server.ok("POST", "/api/admin/backup");
    reader.exec("COMMIT");
    const std::string copy = created["database_path"];
    EXPECT_EQ(sqlite_shell(copy, "SELECT name FROM companies WHERE id = '" + company + "'"), "After The Reader");
    EXPECT_EQ(sqlite_shell(copy, "PRAGMA integrity_check"), "ok");
}

TEST(BackupRoutes, SnapshotIsAPointInTimeWhileAnotherProgramWritesAndLeavesTheLiveFileWhole) {
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    server.create_company("Before The Writer");
    // Held by a pointer so that the connection can be closed in the middle of the test, before the
    // checks on the live file at the end.
    auto writer = std::make_unique<corvane::db::Connection>(server.db_path());
    // Every commit tries a checkpoint, none of which may reach the file being copied.
    writer->exec("PRAGMA busy_timeout = 5000; PRAGMA wal_autocheckpoint = 1;"
                "CREATE TABLE probe_rows (id INTEGER PRIMARY KEY, payload BLOB);"
                "CREATE TABLE probe_total (n INTEGER NOT NULL); INSERT INTO probe_total VALUES (0);");
    // The row and the counter change in one transaction, so at every committed state the number of
    // rows equals `n`. A copy that mixed pages of two moments would break that equality. BEGIN
    // IMMEDIATE takes the write lock at the start, where the busy timeout can wait for it.
    auto commit_row = [&] {
        writer->exec("BEGIN IMMEDIATE; INSERT INTO probe_rows (payload) VALUES (randomblob(20000));"
                    "UPDATE probe_total SET n = n + 1; COMMIT;");
    };
    // 200 rows of 20000 bytes give about 4 MB before the snapshot starts, so copying takes long
    // enough for the writer to commit in between. They also set the lower bound for the rows found
    // in the copy.
    for (int i = 0; i < 200; ++i) commit_row();
    std::atomic<bool> done = false;
    // A plain integer is enough: only the writing thread changes it once started, and the test
    // reads it after the join. The connection follows the same rule and is used by one thread at a
    // time.
    int64_t committed = 200;
    std::thread writing([&] {
        while (!done) {
            commit_row();
            ++committed;
        }
    });
    const json created = server.ok("POST", "/api/admin/backup");
    done = true;
    writing.join();

    const std::string copy = created["database_path"];
    EXPECT_EQ(sqlite_shell(copy, "PRAGMA integrity_check"), "ok");
    const int64_t rows = std::stoll(sqlite_shell(copy, "SELECT COUNT(*) FROM probe_rows"));
    // The counter and the rows must agree inside the copy. The bounds below then place the
    // snapshot in time: it holds at least the 200 rows from before the request and no more than
    // were committed by the end.
    EXPECT_EQ(sqlite_shell(copy, "SELECT n FROM probe_total"), std::to_string(rows));
    EXPECT_GE(rows, 200);
    EXPECT_LE(rows, committed);
    // The service kept its hold on the live file: the other program, closing, is not its
    // last user and leaves the log, so the service's next write is seen from outside.
    writer.reset();
    const std::string company = server.create_company("After The Snapshot");
    EXPECT_EQ(sqlite_shell(server.db_path(), "SELECT name FROM companies WHERE id = '" + company + "'"),
              "After The Snapshot");
    EXPECT_EQ(sqlite_shell(server.db_path(), "SELECT COUNT(*) FROM probe_rows"), std::to_string(committed));
}

TEST(BackupStartup, RefusesABackupFolderInsideTheEvidenceFolder) {
    const corvane::testing::TempDir temp_root;
    const std::string root = temp_root.string();
    auto result = corvane::testing::run_binary({{"CORVANE_RUNTIME_DIR", root},
                                                {"CORVANE_BACKUP_DIR", root + "/evidence/backups"},
                                                {"CORVANE_BOOTSTRAP_TOKEN", "startup-refusal-token-0123456789"}});
    // The refusal has to end the process, not just be logged, so the exit code and the message are
    // both checked.
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.output.find("inside the managed evidence folder"), std::string::npos) << result.output;
}

}  // namespace
