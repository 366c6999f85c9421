// Every route that takes a path from its request, driven with paths that would reach the
// service's own files: each is refused, and the live database, a snapshot and the
// diagnostics log keep every byte.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "support/api_client.h"
#include "support/book_setup.h"
#include "support/file_bytes.h"

namespace {

namespace fs = std::filesystem;
using namespace corvane::testing;
using nlohmann::json;

// The one snapshot folder of a backup folder that a fresh manual backup added.
fs::path new_snapshot(const fs::path& backups, const std::function<void()>& take) {
    // The listing from before is kept so that older snapshots in the shared folder are not taken
    // for the new one; the first entry missing from it is returned.
    std::vector<fs::path> before;
    for (const auto& entry : fs::directory_iterator(backups)) before.push_back(entry.path());
    take();
    for (const auto& entry : fs::directory_iterator(backups))
        if (std::find(before.begin(), before.end(), entry.path()) == before.end()) return entry.path();
    // Also reached when an ASSERT inside take fails, because that leaves only the lambda. The
    // empty path returned lets the caller go on with the failure already recorded.
    ADD_FAILURE() << "no snapshot was written";
    return {};
}

// Filled by position in the route table, so a new field belongs at the end, and a route that sets
// checkpoints has to spell out source as well.
struct PathRoute {
    const char* name;
    // The request with the path in place.
    std::function<ClientResponse(const std::string&)> send;
    // Sources are only read: a route may answer with its own refusal of what it finds there.
    bool source = false;
    // The route checkpoints the log into the database before it reads its request, so the
    // database file may change by the service's own hand.
    bool checkpoints = false;
};

// The header is 15 characters and a NUL, so its length of 16 is given; a plain literal would lose
// the last byte. rfind at position 0 compares the start only.
bool is_sqlite_file(const std::string& bytes) { return bytes.rfind(std::string("SQLite format 3\0", 16), 0) == 0; }

// An empty log, or one that still starts with SQLite's log header.
bool is_sqlite_log(const std::string& bytes) {
    // The two accepted starts differ in their last byte alone. An empty log is accepted because an
    // idle one gets truncated.
    return bytes.empty() || bytes.rfind("\x37\x7f\x06\x82", 0) == 0 || bytes.rfind("\x37\x7f\x06\x83", 0) == 0;
}

// Waits until neither file has changed for longer than the service waits before it
// truncates an idle log (five seconds): what changes them after that is a route.
void wait_until_settled(const fs::path& db, const fs::path& wal) {
    // Both contents are joined into one string, so a change in either file starts the quiet period
    // again. A change seen after 3 seconds, for example, puts the earliest return at about 8.5
    // seconds.
    std::string last = read_file_bytes(db) + read_file_bytes(wal);
    auto unchanged_since = std::chrono::steady_clock::now();
    // Counted from the start and not moved by later changes. When it passes, the function returns
    // without a failure, even if the files are still changing.
    const auto deadline = unchanged_since + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() - unchanged_since < std::chrono::milliseconds(5500) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::string now = read_file_bytes(db) + read_file_bytes(wal);
        if (now != last) {
            last = std::move(now);
            unchanged_since = std::chrono::steady_clock::now();
        }
    }
}

TEST(FilePathsE2E, NoRouteReachesTheServiceOwnFiles) {
    const std::string book_id = create_posting_book(owner(), "PATHS", 2026);
    const fs::path root = shared_server().runtime_dir();
    const fs::path db = root / "data/corvane.db";
    const fs::path wal = db.native() + "-wal";
    // Taken before the contents are recorded further down, so the writes of this backup are not
    // put down to a route.
    const fs::path snapshot = new_snapshot(root / "backups", [] {
        const ClientResponse made = call_json("POST", "/api/admin/backup", owner(), json::object());
        ASSERT_EQ(made.status, 200) << made.body;
    });
    fs::create_directories(root / "logs");
    const fs::path log = root / "logs/error-diagnostics.jsonl";
    // An existing log is left as it is; otherwise one line is written, so that the later
    // comparison has bytes to lose. The temporary stream is closed at the end of the statement.
    if (!fs::exists(log)) std::ofstream(log) << "{\"earlier\":true}\n";
    const TempDir temp_user;
    const fs::path& user = temp_user.path();
    std::ofstream(user / "kept.txt") << "kept";
    fs::create_symlink(user / "kept.txt", user / "link.json");
    fs::create_directory_symlink(root / "data", user / "data-link");

    // The length is given because a plain "\0" would make an empty string.
    const std::string nul("\0", 1);
    // The first four hold a NUL, and a call that takes a C string would stop there: the database
    // path, a NUL and ".json" would open the live database. The rest lead to the live files
    // directly, through a linked folder or through "..", or name a file of the snapshot, the log
    // or a link of the user's.
    const std::vector<std::string> paths = {
        (user / "out.json").native() + nul,
        (user / "o").native() + nul + "ut.json",
        db.native() + nul + ".json",
        wal.native() + nul + "x",
        db.native(),
        wal.native(),
        (user / "data-link/corvane.db").native(),
        (user / "data-link/corvane.db-wal").native(),
        (root / "evidence/../data/corvane.db").native(),
        (root / "evidence/../data/corvane.db-wal").native(),
        (snapshot / "database.db").native(),
        (snapshot / "manifest.json").native(),
        log.native(),
        (user / "link.json").native(),
    };

    auto post = [](const char* target, json body) { return call_json("POST", target, owner(), body); };
    // The lambdas hold references to post and book_id, so the table must not outlive this test.
    // The values after a lambda are source and checkpoints: the manual backup is no source but
    // checkpoints, and the restore is both.
    const std::vector<PathRoute> routes = {
        {"export-view path", [&](const std::string& p) { return post("/api/admin/export-view", {{"path", p}}); }},
        {"export-view directory",
         [&](const std::string& p) { return post("/api/admin/export-view", {{"directory", p}}); }},
        {"export-book path",
         [&](const std::string& p) { return post("/api/admin/export-book", {{"book_id", book_id}, {"path", p}}); }},
        {"export-book directory",
         [&](const std::string& p) {
             return post("/api/admin/export-book", {{"book_id", book_id}, {"directory", p}});
         }},
        {"backup-settings", [&](const std::string& p) { return post("/api/admin/backup-settings", {{"backup_directory", p}}); }},
        {"backup", [&](const std::string& p) { return post("/api/admin/backup", {{"backup_directory", p}}); }, false,
         true},
        {"backup center",
         [&](const std::string& p) {
             std::string query;
             for (unsigned char c : p) {
                 // Each byte becomes a percent sign and two hex digits, "/" for example "%2F",
                 // which with the closing NUL fills the four bytes exactly. The byte is unsigned
                 // because a negative char would print as more digits. A NUL travels as "%00" and
                 // so reaches the route inside the query.
                 char escaped[4];
                 std::snprintf(escaped, sizeof escaped, "%%%02X", c);
                 query += escaped;
             }
             return call("GET", "/api/admin/backups?backup_directory=" + query, owner());
         }},
        {"backups:delete",
         [&](const std::string& p) {
             return post("/api/admin/backups:delete",
                         {{"confirm_delete", true}, {"backup_ids", {"bkp_0"}}, {"backup_directory", p}});
         }},
        {"cloud-sync", [&](const std::string& p) { return post("/api/admin/cloud-sync", {{"remote_directory", p}}); }},
        {"cleanup:preview",
         [&](const std::string& p) { return post("/api/admin/cleanup:preview", {{"backup_directory", p}}); }},
        {"cleanup migration folder",
         [&](const std::string& p) {
             return post("/api/admin/cleanup", {{"migration_backup_directory", p}, {"backup_days", 0}});
         }},
        {"cleanup-files",
         [&](const std::string& p) {
             // The same path goes into both lists, so one request tries it as a backup and as a
             // migration backup.
             return post("/api/admin/cleanup-files",
                         {{"confirm_delete", true}, {"backup_days", 0}, {"backup_files", {p}}, {"migration_backup_files", {p}}});
         }},
        {"restore", [&](const std::string& p) { return post("/api/admin/restore", {{"backup_path", p}}); }, true, true},
        {"restore:preview",
         [&](const std::string& p) { return post("/api/admin/restore:preview", {{"backup_path", p}}); }, true},
        {"import-book:preview",
         [&](const std::string& p) { return post("/api/admin/import-book:preview", {{"bundle_path", p}}); }, true},
        {"import-book",
         [&](const std::string& p) { return post("/api/admin/import-book", {{"bundle_path", p}}); }, true},
    };

    // The records below are the measure for each route, so the log must not be about to be
    // truncated by the service itself.
    wait_until_settled(db, wal);
    // These two are not const, unlike the snapshot and the log: a route that checkpoints replaces
    // them with the new state.
    std::string db_bytes = read_file_bytes(db);
    std::string wal_bytes = read_file_bytes(wal);
    const std::string snapshot_db = read_file_bytes(snapshot / "database.db");
    const std::string manifest = read_file_bytes(snapshot / "manifest.json");
    const std::string log_bytes = read_file_bytes(log);
    for (const PathRoute& route : routes) {
        for (const std::string& path : paths) {
            // A snapshot's database is what a restore is for.
            if (route.source && path == (snapshot / "database.db").native()) continue;
            const ClientResponse answer = route.send(path);
            // Some paths hold a NUL, which would spoil a printed message, so the label carries the
            // path in base64.
            const std::string label = std::string(route.name) + " " + corvane::crypto::base64_encode(path);
            const bool has_nul = path.find('\0') != std::string::npos;
            // A NUL is refused on every route, sources included; without one, a source is judged
            // by the looser rules of the other branch.
            if (has_nul || !route.source) {
                // A source that exists may be looked at: the restore preview of the live file is
                // a 200 that says it cannot be restored.
                if (answer.status == 200 && std::string(route.name) == "cleanup-files") {
                    // This route may answer 200 for a path it does not accept, and the proof is
                    // then that its list of deleted backups is empty. The continue skips the check
                    // for 400, which would fail.
                    EXPECT_TRUE(body_of(answer)["deleted"]["backup_files"].empty()) << label;
                    continue;
                }
                ASSERT_EQ(answer.status, 400) << label << ": " << answer.body;
                if (has_nul) {
                    // The text is checked too, as a 400 for some other reason would not show that
                    // the NUL was noticed.
                    EXPECT_NE(answer.body.find("NUL or control characters"), std::string::npos) << label;
                }
            } else {
                // Different refusals are fine for a source, but a 500 would mean that the file
                // found there was not handled.
                ASSERT_NE(answer.status, 500) << label << ": " << answer.body;
                // Looking at the live file is allowed; it is never offered for a restore.
                if (answer.status == 200) {
                    // Of the source routes only the preview may answer 200 for these paths; a
                    // restore or an import that succeeded would fail here.
                    EXPECT_EQ(std::string(route.name), "restore:preview") << label;
                    EXPECT_FALSE(body_of(answer)["restorable"].get<bool>()) << label;
                }
            }
        }
        if (route.checkpoints) {
            // A checkpoint changes the bytes, so the contents cannot be compared. Both files are
            // checked for their headers, which text written over them would destroy, and after a
            // new wait they become the measure for the routes that follow.
            EXPECT_TRUE(is_sqlite_file(read_file_bytes(db))) << route.name;
            EXPECT_TRUE(is_sqlite_log(read_file_bytes(wal))) << route.name;
            wait_until_settled(db, wal);
            db_bytes = read_file_bytes(db);
            wal_bytes = read_file_bytes(wal);
        } else {
            ASSERT_EQ(read_file_bytes(db), db_bytes) << route.name;
            // Only the recorded part is compared, because the service may append to its log
            // meanwhile. A log cut shorter gives a shorter substr and fails as well.
            ASSERT_EQ(read_file_bytes(wal).substr(0, wal_bytes.size()), wal_bytes) << route.name;
        }
        ASSERT_EQ(read_file_bytes(snapshot / "database.db"), snapshot_db) << route.name;
        ASSERT_EQ(read_file_bytes(snapshot / "manifest.json"), manifest) << route.name;
        ASSERT_EQ(read_file_bytes(log), log_bytes) << route.name;
        ASSERT_EQ(read_file_bytes(user / "kept.txt"), "kept") << route.name;
        // Writing by replacing the name would have left a regular file here, with kept.txt
        // untouched, so the check of its content alone would miss it.
        EXPECT_TRUE(fs::is_symlink(user / "link.json")) << route.name;
    }
    // Last of all the service must still be able to read a book from the database.
    EXPECT_EQ(call_json("GET", "/v1/books/" + book_id, owner()).status, 200);
}

TEST(FilePathsE2E, NamesThatCannotBeFilesAreRefusedAtTheirField) {
    const std::string book_id = create_posting_book(owner(), "NAMES", 2026);
    // 300 bytes are over the 255 allowed for one name, while the whole path stays far below the
    // limit for paths.
    const std::string long_name(300, 'x');
    const TempDir temp;
    const fs::path& folder = temp.path();
    struct Case {
        const char* target;
        json body;
        const char* field;
    };
    // The last entry names a regular file that is written after the table but before the first
    // request. The entry with 5000 letters breaks the limits for a name and for a path at once,
    // and just the field is compared, not the message.
    const Case cases[] = {
        {"/api/admin/export-view", {{"directory", (folder / long_name).native()}}, "directory"},
        {"/api/admin/export-view", {{"directory", folder.native()}, {"file_stem", long_name}}, "file_stem"},
        {"/api/admin/export-view", {{"directory", std::string("a\0b", 3)}}, "directory"},
        {"/api/admin/export-book", {{"book_id", book_id}, {"directory", (folder / long_name).native()}}, "directory"},
        {"/api/admin/export-book", {{"book_id", book_id}, {"directory", std::string("a\0b", 3)}}, "directory"},
        {"/api/admin/backup-settings", {{"backup_directory", "/" + std::string(5000, 'x')}}, "backup_directory"},
        {"/api/admin/backup-settings", {{"backup_directory", (folder / "file").native()}}, "backup_directory"},
    };
    std::ofstream(folder / "file") << "a regular file";
    for (const Case& c : cases) {
        const ClientResponse answer = call_json("POST", c.target, owner(), c.body);
        ASSERT_EQ(answer.status, 400) << c.target << " " << answer.body;
        EXPECT_EQ(body_of(answer)["error"]["code"], "VALIDATION_FAILED") << answer.body;
        // Each body has one bad value, so the first detail has to name its field; file_stem is
        // blamed even though a valid directory stands beside it.
        EXPECT_EQ(body_of(answer)["error"]["details"][0]["field_path"], c.field) << answer.body;
    }
    // Cut at its NUL, the directory sent above would be the relative folder "a".
    EXPECT_FALSE(fs::exists("a"));
    const ClientResponse settings = call("GET", "/api/admin/backup-settings", owner());
    ASSERT_EQ(settings.status, 200) << settings.body;
    // Both refused settings must have left nothing saved, so the folder is still unset.
    EXPECT_TRUE(body_of(settings)["manual_backup_directory"].is_null());
}

// What the service makes is its own under the usual umask, and what it finds open to
// others at start-up is narrowed: the runtime folders, the live database and its side
// files, and the exports with the folders made for them.
TEST(FilePathsE2E, RuntimeFilesAndExportsArePrivate) {
    // Set before the server starts and put back after the inner block has destroyed it, so that
    // whatever it makes falls under 022.
    const mode_t before = ::umask(022);
    const TempDir temp_root;
    const fs::path& root = temp_root.path();
    // These two folders exist beforehand and get loose modes, which tests the narrowing. The other
    // runtime folders checked at the end are not made here, which tests their creation.
    fs::create_directories(root / "data");
    fs::create_directories(root / "evidence");
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "data").c_str(), 0755);
    ::chmod((root / "evidence").c_str(), 0777);
    // An empty file counts as a new database; left by another program, open to all.
    write_file_bytes(root / "data/corvane.db", "");
    ::chmod((root / "data/corvane.db").c_str(), 0644);
    {
        const TempDir temp_exports;
        const fs::path& exports = temp_exports.path();
        // Declared after the exports folder and so destroyed before it: the server is gone when
        // its targets are removed.
        TestServer server(TestServer::Options{{{"CORVANE_RUNTIME_DIR", root.native()}}, true});
        // The bootstrap token is used once, to make an owner token; the requests after that carry
        // the secret from this answer.
        const ClientResponse created = server.request(
            "POST", "/api/settings/tokens",
            {{"Authorization", "Bearer " + server.bootstrap_token()}, {"Content-Type", "application/json"},
             {"Idempotency-Key", "modes-token"}},
            json{{"label", "owner"}, {"principal_id", "modes-owner"}, {"preset", "owner"}}.dump());
        ASSERT_EQ(created.status, 201) << created.body;
        const std::string token = body_of(created)["secret"];
        auto post = [&](const std::string& target, const json& body) {
            return server.request("POST", target,
                                  {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"},
                                   {"Idempotency-Key", target + body.dump()}},
                                  body.dump());
        };
        const ClientResponse company = post("/v1/companies", {{"name", "Modes Co"}});
        ASSERT_EQ(company.status, 201) << company.body;
        // Needs the id from the company's answer, and the book export below needs the id of this
        // book in turn.
        const ClientResponse book = post("/v1/books", {{"company_id", body_of(company)["id"]}, {"code", "MODES"},
                                                       {"name", "Modes"}, {"approval_level", "light"}});
        ASSERT_EQ(book.status, 201) << book.body;
        // The folder "made" does not exist yet, and neither does "also" below, so the routes have
        // to make them, and their modes are checked along with those of the files.
        const ClientResponse view =
            post("/api/admin/export-view", {{"path", (exports / "made/view.json").native()}, {"payload", {{"x", 1}}}});
        ASSERT_EQ(view.status, 200) << view.body;
        const ClientResponse archive =
            post("/api/admin/export-book", {{"book_id", body_of(book)["id"]}, {"path", (exports / "also/book.zip").native()}});
        ASSERT_EQ(archive.status, 200) << archive.body;
        for (const char* folder : {"made", "also"}) EXPECT_EQ(file_mode(exports / folder), 0700u) << folder;
        for (const char* file : {"made/view.json", "also/book.zip"}) EXPECT_EQ(file_mode(exports / file), 0600u) << file;

        // The empty name stands for the root itself. It is passed without joining, since root / ""
        // would add a slash at the end.
        for (const char* folder : {"", "data", "backups", "evidence", "imports", "migration-backups"})
            EXPECT_EQ(file_mode(*folder ? root / folder : root), 0700u) << folder;
        // The side files may be absent at this moment, so each file is checked only if it is
        // there.
        for (const char* file : {"corvane.db", "corvane.db-wal", "corvane.db-shm"})
            if (fs::exists(root / "data" / file)) {
                EXPECT_EQ(file_mode(root / "data" / file), 0600u) << file;
            }
        // The loop above would pass without a word if the database were missing, so its presence
        // is asked for separately.
        EXPECT_TRUE(fs::exists(root / "data/corvane.db"));
    }
    ::umask(before);
}

}  // namespace
