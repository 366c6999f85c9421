// The files of backups seen from outside: what the service removes is only its own, walks
// never follow a link swapped in, what it writes is private, and a crash leaves nothing of
// a snapshot or an import behind once the service has started again.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "crypto/crypto.h"
#include "routes/backups/backup_server.h"
#include "support/file_bytes.h"

namespace corvane::backup_files_e2e_test {

using nlohmann::json;
using testing::BackupServer;
using testing::ClientResponse;
using testing::Env;
using testing::expect_private_tree;
using testing::kill_inside;
namespace fs = std::filesystem;

// The marker in files that do not belong to the service. Finding it somewhere shows that a file
// was copied there, and counting the files that hold it shows that none was removed.
const std::string kForeign = "FOREIGN-BYTES-7f3a";

using testing::write_file_bytes;
using testing::read_file_bytes;

// Uses lstat so that a link counts as itself, even when its target is gone. fs::exists would
// follow it and report a surviving link with a lost target as missing.
bool present(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// Every regular file below `root` (links not followed) that holds `needle`.
std::vector<fs::path> files_holding(const fs::path& root, const std::string& needle) {
    // The iterator throws on a missing folder, so that case is answered first with an empty list.
    // The link test is needed because is_regular_file looks at a link's target. Named pipes are
    // left out before the read, which would otherwise block on them.
    std::vector<fs::path> found;
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_symlink() && entry.is_regular_file() &&
            read_file_bytes(entry.path()).find(needle) != std::string::npos)
            found.push_back(entry.path());
    return found;
}

// Shaped names, one per kind.
std::string snapshot_shaped(int n) { return testing::shaped_snapshot_name("0123456789abcdef"[n % 16]); }
// The number picks one hex digit: 3 gives '3' and 13 gives 'd'. Numbers 16 apart give the same
// name, so within one folder the numbers must stay below 16 and differ. The planted kinds use up
// to 12, which leaves 13 for a genuine copy.
std::string migration_shaped(int n) { return testing::shaped_migration_copy_name("0123456789abcdef"[n % 16]); }

std::string manifest_naming(const std::string& name) {
    return json{{"backup_name", name}, {"format", "corvane-backup-bundle"}}.dump();
}

// The seventeen kinds of entry that are not ours, planted in `folder`; `outside` holds what
// links and hard links point at. Gives the planted paths.
std::vector<fs::path> plant_foreign_kinds(const fs::path& folder, const fs::path& outside, bool migration_folder) {
    // In the migration folder the entries get names of that folder's own shape. Otherwise they
    // would be passed over for their names alone and the other rules would not be tried.
    auto shaped = [&](int n) { return migration_folder ? migration_shaped(n) : snapshot_shaped(n); };
    // Exactly four files below `outside` get the marker: secret.db, folder/inner.txt,
    // manifest.json and the database of `real`. The deletion test counts on that number. secret.db
    // starts with the SQLite header, so a link to it cannot be turned down for its bytes.
    write_file_bytes(outside / "secret.db", "SQLite format 3" + std::string(1, '\0') + kForeign);
    write_file_bytes(outside / "folder" / "inner.txt", kForeign);
    write_file_bytes(outside / "manifest.json", kForeign);
    // A folder with a proper snapshot name and a manifest that agrees with it. A link to it
    // planted under the same name differs from a snapshot only in being a link.
    const fs::path real = outside / snapshot_shaped(0);
    write_file_bytes(real / "manifest.json", manifest_naming(real.filename().string()));
    write_file_bytes(real / "database.db", kForeign);

    struct Kind {
        std::string name;
        std::function<void(const fs::path&)> plant;
    };
    // The lambdas get the full path of the entry and create it themselves, parents included, since
    // some kinds are files, some folders, some links and one a named pipe. The pipe is there
    // because opening one for reading waits for a writer, so code that opens entries before
    // looking at their type would hang.
    const std::vector<Kind> kinds = {
        {"plain-folder", [](const fs::path& p) { write_file_bytes(p / "notes.txt", kForeign); }},
        {"photo-library", [](const fs::path& p) {
             write_file_bytes(p / "manifest.json", R"({"format":"photo-library"})");
             write_file_bytes(p / "database.db", kForeign);
         }},
        {shaped(1), [](const fs::path& p) { write_file_bytes(p / "database.db", kForeign); }},
        {"only-database", [](const fs::path& p) { write_file_bytes(p / "database.db", kForeign); }},
        {"invoice.pdf", [](const fs::path& p) { write_file_bytes(p, kForeign); }},
        {shaped(2), [&](const fs::path& p) { fs::create_hard_link(outside / "secret.db", p); }},
        {shaped(3), [&](const fs::path& p) { fs::create_symlink(outside / "secret.db", p); }},
        {shaped(4), [&](const fs::path& p) { fs::create_directory_symlink(outside / "folder", p); }},
        {real.filename().string(), [&](const fs::path& p) { fs::create_directory_symlink(real, p); }},
        {shaped(5), [&](const fs::path& p) {
             fs::create_directories(p);
             fs::create_symlink(outside / "manifest.json", p / "manifest.json");
         }},
        {shaped(6), [&](const fs::path& p) {
             // This manifest names the very folder it is planted in, so its text would pass. Only
             // the fact that it is reached through a link disqualifies it; the next kind does the
             // same with a hard link.
             write_file_bytes(outside / "named-6.json", manifest_naming(p.filename().string()));
             fs::create_directories(p);
             fs::create_symlink(outside / "named-6.json", p / "manifest.json");
         }},
        {shaped(7), [&](const fs::path& p) {
             write_file_bytes(outside / "named-7.json", manifest_naming(p.filename().string()));
             fs::create_directories(p);
             fs::create_hard_link(outside / "named-7.json", p / "manifest.json");
         }},
        {shaped(8), [](const fs::path& p) { write_file_bytes(p / "manifest.json", R"({"format":"corvane-backup-bundle"})"); }},
        {shaped(9), [&](const fs::path& p) {
             // The manifest is well formed but names the folder of `real`, not the one it lies in,
             // as happens when a manifest is copied to another folder.
             fs::create_directories(p);
             fs::copy_file(real / "manifest.json", p / "manifest.json");
         }},
        {shaped(10), [](const fs::path& p) { fs::create_directories(p / "manifest.json"); }},
        {shaped(11), [](const fs::path& p) { write_file_bytes(p / "manifest.json", "not json " + kForeign); }},
        {shaped(12), [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
    };
    std::vector<fs::path> planted;
    for (const Kind& kind : kinds) {
        const fs::path path = folder / kind.name;
        kind.plant(path);
        planted.push_back(path);
    }
    EXPECT_EQ(planted.size(), 17u);
    return planted;
}

// Compares full paths, so the server must run with local paths exposed. The result is empty when
// the path is not listed, which the tests check before they use the id.
std::string inventory_id_of(const json& center, const fs::path& path) {
    for (const json& item : center["local_backups"])
        if (item["backup_path"] == path.string()) return item["backup_id"];
    return "";
}

TEST(BackupFiles, DeletionAndFileCleanupRemoveOnlyTheServicesOwnBackups) {
    const testing::TempDir temp_outside;
    const fs::path& outside = temp_outside.path();
    const testing::TempDir temp_manual;
    const fs::path& manual = temp_manual.path();
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    const fs::path root = server.root();
    const fs::path backups = root / "backups";
    const fs::path migrations = root / "migration-backups";
    fs::create_directories(migrations);

    // Our own: a snapshot in each backup folder and a migration copy.
    auto make_own = [&] {
        const fs::path in_default =
            server.ok("POST", "/api/admin/backup", {{"backup_directory", backups.string()}})["backup_path"].get<std::string>();
        const fs::path in_manual =
            server.ok("POST", "/api/admin/backup", {{"backup_directory", manual.string()}})["backup_path"].get<std::string>();
        // The copy is taken from a snapshot's database, so it is a real SQLite file, under the one
        // number that the planted kinds leave free. The name is the same in each round, so the
        // earlier copy must be gone before this runs again: copy_file fails on an existing file.
        const fs::path copy = migrations / migration_shaped(13);
        fs::copy_file(in_default / "database.db", copy);
        return std::vector<fs::path>{in_default, in_manual, copy};
    };
    std::vector<fs::path> own = make_own();
    // Saved as the configured folder so that the listing, asked for without a directory, covers
    // the manual snapshot as well. Without it the assertion that each of our own is listed would
    // fail.
    server.ok("POST", "/api/admin/backup-settings", {{"backup_directory", manual.string()}});

    std::vector<fs::path> planted;
    for (const auto& [folder, migration] : {std::pair{backups, false}, {manual, false}, {migrations, true}}) {
        // Each folder gets link targets of its own. With shared ones the second round would try to
        // create the same snapshot and hard link sources over those that the first round's links
        // still use.
        const fs::path targets = outside / folder.filename();
        for (const fs::path& path : plant_foreign_kinds(folder, targets, migration)) planted.push_back(path);
    }

    const json center = server.ok("GET", "/api/admin/backups");
    // Every listed id is sent, those of foreign folders included, so it is the deletion itself
    // that has to tell them apart. As many must go as there are entries of our own, and each
    // skipped one must give the ownership reason.
    json ids = json::array();
    for (const json& item : center["local_backups"]) ids.push_back(item["backup_id"]);
    for (const fs::path& path : own) ASSERT_FALSE(inventory_id_of(center, path).empty()) << path;
    const json deleted = server.ok("POST", "/api/admin/backups:delete", {{"confirm_delete", true}, {"backup_ids", ids}});
    EXPECT_EQ(deleted["deleted_backup_ids"].size(), own.size()) << deleted.dump(1);
    for (const json& skipped : deleted["skipped"]) EXPECT_EQ(skipped["reason"], "not a corvane backup bundle") << skipped;
    for (const fs::path& path : own) EXPECT_FALSE(present(path)) << path;
    for (const fs::path& path : planted) EXPECT_TRUE(present(path)) << "removed: " << path;

    // The file cleanup, every entry of each folder requested at a limit of 0 days.
    own = make_own();
    for (const auto& [folder, key] : {std::pair{backups, "backup_files"}, {manual, "backup_files"},
                                      {migrations, "migration_backup_files"}}) {
        SCOPED_TRACE(folder.string());
        json requested = json::array();
        for (const auto& entry : fs::directory_iterator(folder)) requested.push_back(entry.path().string());
        // Limits of 0 days take age out of the question, so whatever is kept is kept for what it
        // is. Each of the three folders holds one entry of our own at this point, hence the one
        // deletion per round.
        json body = {{"confirm_delete", true}, {"backup_retention_days", 0}, {"migration_backup_retention_days", 0},
                     {key, requested}};
        if (folder != migrations) body["backup_directory"] = folder.string();
        const json answer = server.ok("POST", "/api/admin/cleanup-files", body);
        EXPECT_EQ(answer["deleted"][key].size(), 1u) << answer.dump(1);
        for (const json& skipped : answer["skipped"][key])
            EXPECT_EQ(skipped["reason"], "path is not currently eligible for deletion") << skipped;
    }
    for (const fs::path& path : own) EXPECT_FALSE(present(path)) << path;
    for (const fs::path& path : planted) EXPECT_TRUE(present(path)) << "removed: " << path;
    // Nothing a link or hard link reached was touched.
    EXPECT_EQ(files_holding(outside, kForeign).size(), 3u * 4u);
}

// Swaps `folder` and `other` (a link) in one step, over and over, until stopped.
class FolderFlipper {
public:
    // RENAME_EXCHANGE swaps two existing names atomically, so a reader finds either the folder or
    // the link at the path and never a gap. The thread is started in the constructor's body, when
    // the other members it uses are already initialised.
    FolderFlipper(fs::path folder, fs::path other) : folder_(std::move(folder)), other_(std::move(other)) {
        thread_ = std::thread([this] {
            while (!stop_) {
                ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, other_.c_str(), RENAME_EXCHANGE);
                ++flips_;
            }
        });
    }
    // The loop is told to stop and then joined before the members go, because the thread reads the
    // paths and counters of this object. Destroying a std::thread that is still joinable would
    // also end the program.
    ~FolderFlipper() {
        stop_ = true;
        thread_.join();
    }
    uint64_t flips() const { return flips_; }

private:
    fs::path folder_, other_;
    std::atomic<bool> stop_ = false;
    std::atomic<uint64_t> flips_ = 0;
    std::thread thread_;
};

TEST(BackupFiles, SnapshotsNeverCopyAFileThroughAnEvidenceFolderSwappedForALink) {
    const testing::TempDir temp_outside;
    const fs::path& outside = temp_outside.path();
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    const fs::path root = server.root();
    write_file_bytes(outside / "foreign" / "secret.pdf", kForeign);
    const fs::path book = root / "evidence" / "0b1c2d3e-0000-4000-8000-000000000001";
    // Twenty files make each walk of the folder longer, which gives a swap more chances to fall
    // between finding a file and opening it.
    for (int i = 0; i < 20; ++i) write_file_bytes(book / "scans" / ("page-" + std::to_string(i) + ".pdf"), "own scan");
    // The link waits outside the evidence folder; each flip puts it in the folder's place.
    fs::create_directory_symlink(outside / "foreign", outside / "swap");

    int made = 0, refused = 0;
    {
        // The flipper lives in a block of its own, so its thread has been joined before the
        // folders are searched and counted below.
        FolderFlipper flipper(book / "scans", outside / "swap");
        for (int i = 0; i < 40; ++i) {
            const ClientResponse r = server.call("POST", "/api/admin/backup");
            // Both outcomes are acceptable, since it depends on timing whether a swap is noticed.
            // What may not happen is another error, or a success with foreign bytes in it.
            // Together the two counters must come to the 40 requests.
            if (r.status == 200) ++made;
            else {
                EXPECT_EQ(r.status, 400) << r.body;
                EXPECT_EQ(json::parse(r.body)["error"]["code"], "INVALID_BACKUP") << r.body;
                ++refused;
            }
        }
        EXPECT_GT(flipper.flips(), 0u);
    }
    EXPECT_EQ(made + refused, 40);
    EXPECT_TRUE(files_holding(root / "backups", kForeign).empty());
    // A refused snapshot leaves nothing, not even under its hidden name.
    size_t folders = 0;
    for (const auto& entry : fs::directory_iterator(root / "backups")) {
        EXPECT_NE(entry.path().filename().string().rfind(".corvane-partial-", 0), 0u) << entry.path();
        ++folders;
    }
    EXPECT_EQ(folders, static_cast<size_t>(made));
}

// A company, a book and one attachment with its evidence file; the book's id.
std::string book_with_evidence(BackupServer& server, const std::string& code) {
    // The checks here are EXPECT because an ASSERT cannot be used in a function that returns a
    // value. A failure is therefore recorded and the function carries on.
    const std::string company = server.create_company("Private Files " + code);
    const ClientResponse book =
        server.call("POST", "/v1/books", {{"company_id", company}, {"code", code}, {"name", "Private " + code}});
    EXPECT_EQ(book.status, 201) << book.body;
    const std::string book_id = json::parse(book.body)["id"];
    const std::string bytes = "scanned receipt of " + code;
    // The content and the hash are made from the same bytes, so the upload describes itself
    // correctly and the stored file is known to the book. That is what the import test later
    // counts as one attachment file.
    const ClientResponse attachment =
        server.call("POST", "/v1/books/" + book_id + "/attachments",
                    {{"content_base64", crypto::base64_encode(bytes)}, {"sha256", crypto::sha256_hex(bytes)},
                     {"name", "Receipt.PDF"}});
    EXPECT_EQ(attachment.status, 201) << attachment.body;
    return book_id;
}

TEST(BackupFiles, SnapshotsCloudCopiesAndImportsArePrivateUnderAnOpenUmask) {
    const testing::TempDir temp_remote;
    const fs::path& remote = temp_remote.path();
    const testing::TempDir temp_bundles;
    const fs::path& bundles = temp_bundles.path();
    // The server process inherits the mask in force when it starts. With 022 a file created with
    // the usual 0666 would end up as 0644, readable by everybody, so private results must come
    // from the service's own modes. The mask belongs to the whole process and is put back right
    // after the start.
    const mode_t saved = ::umask(022);
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    ::umask(saved);
    const fs::path root = server.root();
    const std::string book_id = book_with_evidence(server, "PRIV");
    // A file that no book refers to, written by the test with ordinary permissions. The snapshot
    // copies the evidence folder as it is, and its copy has to be private whatever the mode of the
    // source.
    write_file_bytes(root / "evidence" / "loose" / "note.txt", "a note");

    const json snapshot = server.ok("POST", "/api/admin/backup");
    expect_private_tree(snapshot["backup_path"].get<std::string>());

    server.ok("POST", "/api/admin/cloud-sync", {{"enabled", true}, {"remote_directory", remote.string()}});
    const json synced = server.ok("POST", "/api/admin/cloud-sync:run");
    expect_private_tree(synced["record"]["remote_path"].get<std::string>());

    server.ok("POST", "/api/admin/export-book", {{"book_id", book_id}, {"path", (bundles / "priv.zip").string()}});
    const ClientResponse imported = server.call("POST", "/api/admin/import-book", {{"bundle_path", (bundles / "priv.zip").string()}});
    ASSERT_EQ(imported.status, 201) << imported.body;
    const json result = json::parse(imported.body);
    EXPECT_EQ(result["evidence"]["imported_attachment_files"], 1);
    expect_private_tree(root / "evidence" / result["book"]["id"].get<std::string>());
    // Staging went with the requests.
    EXPECT_TRUE(!fs::exists(root / "staging") || fs::is_empty(root / "staging"));
}

// A missing folder gives an empty list, so "empty" in the checks also covers a folder that was
// never made. Names starting with a dot are included, which the checks for partial and removing
// names need.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (fs::exists(folder))
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(BackupFiles, AServiceKilledInsideASnapshotOrAnImportLeavesNothingOnceStartedAgain) {
    const testing::TempDir temp_runtime;
    const fs::path& runtime = temp_runtime.path();
    const testing::TempDir temp_bundles;
    const fs::path& bundles = temp_bundles.path();
    std::string book_id;
    // The first function prepares the data, the second sends the request during which the service
    // is killed. That request uses call and leaves the answer unchecked, since none can be
    // expected from a killed process.
    kill_inside(
        runtime, "snapshot-before-manifest",
        [&](BackupServer& server) {
            book_id = book_with_evidence(server, "CRASH");
            server.ok("POST", "/api/admin/export-book",
                      {{"book_id", book_id}, {"path", (bundles / "crash.zip").string()}});
        },
        [](BackupServer& server) { server.call("POST", "/api/admin/backup"); });
    // Shows that the kill really came in the middle, with one folder still under its partial name.
    // Without this the empty folder found after the restart would prove nothing.
    ASSERT_EQ(names_in(runtime / "backups").size(), 1u);
    EXPECT_EQ(names_in(runtime / "backups")[0].rfind(".corvane-partial-corvane-backup-", 0), 0u);

    std::set<std::string> evidence_before;
    kill_inside(
        runtime, "import-evidence-staged",
        [&](BackupServer&) {
            // Taken after the service has started and before the import is sent, so the set holds
            // the evidence folders that belong to the books. The killed import then adds exactly
            // one, and the restart has to bring back this same set.
            for (const std::string& name : names_in(runtime / "evidence")) evidence_before.insert(name);
        },
        [&](BackupServer& server) {
            server.call("POST", "/api/admin/import-book", {{"bundle_path", (bundles / "crash.zip").string()}});
        });
    EXPECT_FALSE(names_in(runtime / "staging").empty());
    EXPECT_EQ(names_in(runtime / "evidence").size(), evidence_before.size() + 1);

    BackupServer again(Env{{"CORVANE_RUNTIME_DIR", runtime.string()}, {"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    EXPECT_TRUE(names_in(runtime / "backups").empty());
    EXPECT_TRUE(names_in(runtime / "staging").empty());
    const std::vector<std::string> evidence = names_in(runtime / "evidence");
    EXPECT_EQ(std::set<std::string>(evidence.begin(), evidence.end()), evidence_before);
    // The books are as they were: the import never committed, and the service serves on.
    EXPECT_EQ(again.ok("GET", "/api/admin/backups")["local_backups"].size(), 0u);
    // The one book is that of the preparation. An import that had committed would show a second
    // one.
    const json listed = again.ok("GET", "/v1/books");
    EXPECT_EQ(listed["items"].size(), 1u) << listed.dump();
}

// A snapshot folder as an earlier version of the service wrote it: the copy of one of ours
// under `name`, its manifest without the folder's name.
fs::path earlier_format_snapshot(const fs::path& own, const fs::path& folder, const std::string& name) {
    // The copy takes everything along, evidence included, and only the manifest is replaced: the
    // same content without `backup_name`. The manifest is read from `own`, so that folder must
    // still exist when this is called.
    const fs::path copy = folder / name;
    fs::copy(own, copy, fs::copy_options::recursive);
    json manifest = json::parse(read_file_bytes(own / "manifest.json"));
    manifest.erase("backup_name");
    fs::remove(copy / "manifest.json");
    write_file_bytes(copy / "manifest.json", manifest.dump(2));
    return copy;
}

// Snapshots whose manifest names no folder are the service's own when their shape is
// sound: listed, removed by the cleanup and by deletion; any other shape never is.
TEST(BackupFiles, SnapshotsOfTheEarlierManifestFormatAreOwnWhenTheirShapeIsSound) {
    const testing::TempDir temp_outside;
    const fs::path& outside = temp_outside.path();
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
    const fs::path root = server.root();
    const fs::path backups = root / "backups";
    book_with_evidence(server, "EARLY");
    const fs::path own = server.ok("POST", "/api/admin/backup")["backup_path"].get<std::string>();
    // Several shapes below replace or add to the evidence folder, so the snapshot must really have
    // one; the attachment made before it provides for that.
    ASSERT_TRUE(fs::is_directory(own / "evidence"));
    write_file_bytes(outside / "target.txt", kForeign);
    // The cleanup takes `own` away; the copies come from a copy of it.
    fs::copy(own, outside / "template", fs::copy_options::recursive);

    // Each call takes the next number, so each copy gets a name of its own: 1 to 8 for the foreign
    // shapes, 9 for the one that is cleaned up and 10 for the one deleted by id. More than 16
    // copies would start to repeat names.
    int tag = 0;
    const auto earlier = [&] { return earlier_format_snapshot(outside / "template", backups, snapshot_shaped(++tag)); };
    const struct {
        const char* shape;
        std::function<void(const fs::path&)> spoil;
    } foreign_shapes[] = {
        {"an extra file", [](const fs::path& p) { write_file_bytes(p / "notes.txt", kForeign); }},
        {"a link in its evidence",
         [&](const fs::path& p) { fs::create_symlink(outside / "target.txt", p / "evidence" / "scan.pdf"); }},
        {"its evidence a link",
         [&](const fs::path& p) {
             fs::remove_all(p / "evidence");
             fs::create_directory_symlink(outside, p / "evidence");
         }},
        {"its database a link",
         [&](const fs::path& p) {
             // The genuine database is moved outside and linked back under its name, so its bytes
             // would still pass. Only the link makes the folder foreign.
             fs::rename(p / "database.db", outside / ("database-" + p.filename().string()));
             fs::create_symlink(outside / ("database-" + p.filename().string()), p / "database.db");
         }},
        {"a hard-linked database",
         [&](const fs::path& p) { fs::create_hard_link(p / "database.db", outside / ("hard-" + p.filename().string())); }},
        {"a database that is no SQLite file",
         [](const fs::path& p) {
             fs::remove(p / "database.db");
             write_file_bytes(p / "database.db", kForeign);
         }},
        {"no database", [](const fs::path& p) { fs::remove(p / "database.db"); }},
        {"a manifest naming another folder",
         [&](const fs::path& p) {
             // The name is that of a real snapshot, just not of this folder. A manifest without a
             // name may be accepted for its shape, but one with a name has to match.
             fs::remove(p / "manifest.json");
             write_file_bytes(p / "manifest.json", manifest_naming(own.filename().string()));
         }},
    };
    std::vector<fs::path> foreign;
    for (const auto& shape : foreign_shapes) {
        foreign.push_back(earlier());
        shape.spoil(foreign.back());
    }

    const fs::path cleaned = earlier();
    const json preview = server.ok("POST", "/api/admin/cleanup:preview", {{"backup_retention_days", 0}});
    // Compared as sets, since the order of the listing is not at issue. The new format and the
    // earlier one must both be found, and none of the eight spoiled shapes.
    const std::set<std::string> own_ones{own.string(), cleaned.string()};
    EXPECT_EQ(preview["eligible"]["backup_files"]["paths"].get<std::set<std::string>>(), own_ones) << preview.dump(1);
    // Everything in the folder is requested, spoiled shapes included, so the answer depends on the
    // check at removal and not on what the preview offered.
    json requested = json::array();
    for (const auto& entry : fs::directory_iterator(backups)) requested.push_back(entry.path().string());
    const json answer = server.ok("POST", "/api/admin/cleanup-files",
                                  {{"confirm_delete", true}, {"backup_retention_days", 0}, {"backup_files", requested}});
    EXPECT_EQ(answer["deleted"]["backup_files"].get<std::set<std::string>>(), own_ones) << answer.dump(1);
    EXPECT_FALSE(present(cleaned));

    // Made only now because the cleanup above removes every sound snapshot. It is then the only
    // one of our own in the folder, so exactly one id may come back as deleted.
    const fs::path deleted = earlier();
    const json center = server.ok("GET", "/api/admin/backups");
    json ids = json::array();
    for (const json& item : center["local_backups"]) ids.push_back(item["backup_id"]);
    ASSERT_FALSE(inventory_id_of(center, deleted).empty()) << center.dump(1);
    const json removed = server.ok("POST", "/api/admin/backups:delete", {{"confirm_delete", true}, {"backup_ids", ids}});
    EXPECT_EQ(removed["deleted_backup_ids"], json::array({inventory_id_of(center, deleted)})) << removed.dump(1);
    EXPECT_FALSE(present(deleted));

    for (size_t i = 0; i < foreign.size(); ++i)
        EXPECT_TRUE(present(foreign[i] / "manifest.json")) << "removed: " << foreign_shapes[i].shape;
    // Only target.txt holds the marker outside, and it must still be there: two of the spoiled
    // shapes link to it or to its folder, and neither removal may have gone through them.
    EXPECT_EQ(files_holding(outside, kForeign).size(), 1u);
}

// The prefix goes in front of the snapshot's full name when a removal starts. The rest of the name
// still tells what the folder was once its contents are partly gone.
constexpr const char* kRemoving = ".corvane-removing-";

std::set<std::string> removing_names(const fs::path& folder) {
    std::set<std::string> names;
    for (const std::string& name : names_in(folder))
        if (name.rfind(kRemoving, 0) == 0) names.insert(name);
    return names;
}

// What an interrupted removal left, as if it had come further than the rename: the snapshot
// under its removing name, its manifest and database gone. Gives its name.
std::string as_cut_short(const fs::path& folder, const std::string& removing) {
    // Without manifest and database the folder can no longer be recognised by its contents, so
    // whoever finishes the removal has to go by the name. This is the harder state to recover from
    // than the one right after the rename.
    fs::remove(folder / removing / "manifest.json");
    fs::remove(folder / removing / "database.db");
    return removing;
}

// Removing names that are not ours: a folder whose rest is no snapshot name, and a file.
std::set<std::string> plant_foreign_removing_names(const fs::path& folder) {
    write_file_bytes(folder / (std::string(kRemoving) + "notes") / "keep.txt", kForeign);
    // Here the rest is a proper snapshot name and only the type is wrong, a file where a folder
    // belongs. The entry above is the reverse: a folder, but with a rest that is no snapshot name.
    write_file_bytes(folder / (kRemoving + snapshot_shaped(12)), kForeign);
    return {std::string(kRemoving) + "notes", kRemoving + snapshot_shaped(12)};
}

// A snapshot removal killed after its rename (by backups:delete, or by the file clean-up) is
// finished by the next start; one that a start has not met is finished by the next clean-up.
// Removing names that are not the service's stay.
TEST(BackupFiles, ASnapshotRemovalKilledHalfWayIsFinishedByTheNextStartOrCleanup) {
    using Remove = std::function<void(BackupServer&, const fs::path& backups, const fs::path& snapshot)>;
    // Each entry pairs a label for the failure trace with the request that starts the removal.
    // Both run through the same steps below, because the two routes must leave the same state when
    // killed.
    const std::pair<const char*, Remove> removals[] = {
        {"backups:delete",
         [](BackupServer& server, const fs::path&, const fs::path& snapshot) {
             const std::string id = inventory_id_of(server.ok("GET", "/api/admin/backups"), snapshot);
             server.call("POST", "/api/admin/backups:delete", {{"confirm_delete", true}, {"backup_ids", {id}}});
         }},
        {"cleanup-files",
         [](BackupServer& server, const fs::path& backups, const fs::path& snapshot) {
             server.call("POST", "/api/admin/cleanup-files",
                         {{"confirm_delete", true}, {"backup_retention_days", 0},
                          {"backup_directory", backups.string()}, {"backup_files", {snapshot.string()}}});
         }},
    };
    for (const auto& [what, remove] : removals) {
        SCOPED_TRACE(what);
        const testing::TempDir temp_runtime;
        const fs::path& runtime = temp_runtime.path();
        const fs::path backups = runtime / "backups";
        fs::path snapshot;
        kill_inside(
            runtime, "snapshot-removal-renamed",
            [&](BackupServer& server) {
                // Stored in the outer variable because the second function, and the checks after
                // the kill, need the same path.
                snapshot = server.ok("POST", "/api/admin/backup")["backup_path"].get<std::string>();
            },
            [&](BackupServer& server) { remove(server, backups, snapshot); });
        const std::string left = kRemoving + snapshot.filename().string();
        // Exactly one renamed folder proves that the kill came after the rename. Only then is it
        // cut down further and the foreign names planted, so that the next start meets all three
        // together.
        ASSERT_EQ(removing_names(backups), std::set<std::string>{left});
        as_cut_short(backups, left);
        const std::set<std::string> foreign = plant_foreign_removing_names(backups);

        BackupServer again(Env{{"CORVANE_RUNTIME_DIR", runtime.string()}, {"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
        EXPECT_EQ(removing_names(backups), foreign);
        EXPECT_FALSE(present(snapshot));
        EXPECT_EQ(again.ok("GET", "/api/admin/backups")["local_backups"].size(), 0u);

        // The test renames this snapshot itself while the service is running, so no start has seen
        // it. The clean-up request names only one of the foreign entries; the half-removed
        // snapshot must be finished without being asked for, and the foreign entry must stay
        // although it was.
        const fs::path other = again.ok("POST", "/api/admin/backup")["backup_path"].get<std::string>();
        fs::rename(other, backups / (kRemoving + other.filename().string()));
        as_cut_short(backups, kRemoving + other.filename().string());
        const ClientResponse cleaned =
            again.call("POST", "/api/admin/cleanup-files",
                       {{"confirm_delete", true}, {"backup_directory", backups.string()},
                        {"backup_files", {(backups / *foreign.rbegin()).string()}}});
        EXPECT_EQ(cleaned.status, 200) << cleaned.body;
        EXPECT_EQ(removing_names(backups), foreign);
        // The two files are the ones planted under the foreign names. Counting their contents
        // shows that they were not emptied while their names stayed.
        EXPECT_EQ(files_holding(backups, kForeign).size(), 2u);
    }
}

// The worker's pruning at start, killed after it renamed the oldest automatic snapshot, is
// finished by the next start.
TEST(BackupFiles, APruningKilledHalfWayIsFinishedByTheNextStart) {
    const testing::TempDir temp_runtime;
    const fs::path& runtime = temp_runtime.path();
    const fs::path backups = runtime / "backups";
    const std::string oldest = "corvane-auto-backup-2026-01-01T00-00-00.000Z-" + std::string(32, 'a');
    {
        BackupServer server(Env{{"CORVANE_RUNTIME_DIR", runtime.string()}, {"CORVANE_EXPOSE_LOCAL_PATHS", "1"}});
        // A manual snapshot serves as the source for the old automatic one, which is its copy
        // under an automatic name with an early date. The source is removed afterwards, so only
        // the old one is left for the next start.
        const fs::path made = server.ok("POST", "/api/admin/backup")["backup_path"].get<std::string>();
        // As an earlier version wrote its automatic snapshots: a manifest naming no folder.
        fs::copy(made, backups / oldest, fs::copy_options::recursive);
        json manifest = json::parse(read_file_bytes(made / "manifest.json"));
        manifest.erase("backup_name");
        fs::remove(backups / oldest / "manifest.json");
        write_file_bytes(backups / oldest / "manifest.json", manifest.dump(2));
        fs::remove_all(made);
        // Midnight has already come at whatever hour the test runs, so the schedule does not
        // depend on the time of day. Keeping a single automatic snapshot is what makes the old one
        // surplus. The settings are saved before the stop, for the next start to act on.
        server.ok("POST", "/api/admin/backup-settings",
                  {{"automatic_backups", "daily"}, {"run_at", "00:00"}, {"retain_automatic_backups", 1}});
        server.server().stop();
    }
    {
        // The worker runs at start, before any request: held there, it is killed there.
        testing::TestServer held(testing::TestServer::Options{
            {{"CORVANE_RUNTIME_DIR", runtime.string()}, {"CORVANE_HOLD_AT", "snapshot-removal-renamed"}}, true});
        // The output is polled until the service says that it is holding. The loop also ends after
        // 60 seconds, so the assertion below is needed to tell a hold that was reached from a wait
        // that ran out.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (held.output().find("holding at snapshot-removal-renamed") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_NE(held.output().find("holding at snapshot-removal-renamed"), std::string::npos) << held.output();
        // SIGKILL cannot be caught, so no handler or destructor of the service gets to finish the
        // removal on the way out.
        ASSERT_EQ(::kill(held.pid(), SIGKILL), 0);
    }
    ASSERT_EQ(removing_names(backups), std::set<std::string>{kRemoving + oldest});
    as_cut_short(backups, kRemoving + oldest);

    BackupServer again(Env{{"CORVANE_RUNTIME_DIR", runtime.string()}});
    // The checks look for particular names and not for an empty folder, because the daily schedule
    // is still saved and an automatic snapshot may rightly be there.
    EXPECT_EQ(removing_names(backups), std::set<std::string>{});
    EXPECT_FALSE(present(backups / oldest));
}

}  // namespace corvane::backup_files_e2e_test
