// Cloud sync seen from outside: its settings, and runs that copy snapshots into a
// temporary folder standing in for the one a cloud-drive client watches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "routes/backups/backup_server.h"

namespace corvane::cloud_sync_e2e_test {

using nlohmann::json;
using testing::BackupServer;
using testing::ClientResponse;
using testing::Env;
namespace fs = std::filesystem;

json error_of(const ClientResponse& r) { return json::parse(r.body)["error"]; }

// Adds up the bytes of the regular files at every depth; folders themselves count for nothing. A
// missing folder makes the iterator throw, which fails the calling test.
uint64_t bytes_under(const fs::path& folder) {
    uint64_t total = 0;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) total += entry.file_size();
    return total;
}

// The steps share one server and build on each other: each POST changes only what the later ones
// start from, and no folder is saved until the last POST, which the refusals in between depend on.
TEST(CloudSync, SettingsAreNormalisedCheckedAgainstTheLocalFoldersAndSaved) {
    const corvane::testing::TempDir temp_remote;
    const fs::path& remote = temp_remote.path();
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "on"}});
    // The whole object is compared, so a field added to or dropped from the cloud sync status
    // fails here as well as a changed default.
    const json defaults = server.ok("GET", "/api/admin/backups")["cloud_sync"];
    EXPECT_EQ(defaults, json::parse(R"({"configured":false,"enabled":false,"history":[],"history_count":0,
        "last_status":null,"last_synced_at":null,"provider":"remote-folder","provider_label":"Remote archive",
        "remote_directory":null})"));

    // The spaces and capitals must be gone from the stored provider, and with no label sent the
    // label follows the provider.
    const json saved = server.ok("POST", "/api/admin/cloud-sync", {{"provider", " Google-Drive "}});
    EXPECT_EQ(saved["provider"], "google-drive");
    EXPECT_EQ(saved["provider_label"], "Google Drive");
    EXPECT_TRUE(fs::is_regular_file(fs::path(server.root()) / "cloud-sync" / "state.json"));
    // Here enabled is the text "true", not a JSON boolean, and it must leave sync off without an
    // error. Read as true it would be refused, since no remote folder is saved yet.
    const json labelled = server.ok("POST", "/api/admin/cloud-sync", {{"provider_label", " Team drive "}, {"enabled", "true"}});
    EXPECT_EQ(labelled["provider_label"], "Team drive");
    EXPECT_EQ(labelled["enabled"], false);
    // Sending a provider without a label replaces the custom "Team drive" label, even though the
    // provider itself is unchanged.
    EXPECT_EQ(server.ok("POST", "/api/admin/cloud-sync", {{"provider", "google-drive"}})["provider_label"], "Google Drive");

    // The folder cases cover both directions: a remote folder inside a local one, and one that
    // contains it, as the parent of the server root does. The data/sync case lies under the
    // runtime root too, yet the message names the database directory, so that check has to win.
    struct Refusal {
        json body;
        std::string field, message;
    } refusals[] = {
        {{{"provider", "gdrive"}}, "provider",
         "provider must be one of remote-folder, google-drive, icloud-drive, dropbox, onedrive"},
        {{{"enabled", true}}, "remote_directory", "remote_directory is required when cloud sync is enabled"},
        {{{"enabled", true}, {"remote_directory", "[hidden]"}}, "remote_directory",
         "remote_directory is required when cloud sync is enabled"},
        {{{"remote_directory", server.root() + "/backups"}}, "remote_directory",
         "remote_directory must be outside the local runtime root"},
        {{{"remote_directory", server.root() + "/data/sync"}}, "remote_directory",
         "remote_directory must be outside the local database directory"},
        {{{"remote_directory", fs::path(server.root()).parent_path().string()}}, "remote_directory",
         "remote_directory must be outside the local database directory"},
    };
    for (const Refusal& r : refusals) {
        const ClientResponse answer = server.call("POST", "/api/admin/cloud-sync", r.body);
        EXPECT_EQ(answer.status, 400) << r.body << ": " << answer.body;
        EXPECT_EQ(error_of(answer)["message"], r.message) << r.body;
        EXPECT_EQ(error_of(answer)["details"][0]["field_path"], r.field) << r.body;
    }

    // The spaces around the folder must be trimmed, as the comparison with the plain path below
    // shows.
    const json enabled = server.ok("POST", "/api/admin/cloud-sync",
                                   {{"provider", "dropbox"}, {"enabled", true}, {"remote_directory", " " + remote.string() + " "}});
    EXPECT_EQ(enabled["configured"], true);
    EXPECT_EQ(enabled["enabled"], true);
    EXPECT_EQ(enabled["provider_label"], "Dropbox");
    EXPECT_EQ(enabled["remote_directory"], remote.string());
    // A separate read must give the same object as the answer to the POST, so the settings were
    // kept and not merely echoed.
    EXPECT_EQ(server.ok("GET", "/api/admin/backups")["cloud_sync"], enabled);
}

// One history runs through the whole test: the refused first run adds nothing, the fresh run makes
// it 1, the replay leaves it there, the named run makes it 2, the failed copy 3, and the unknown
// id leaves it at 3. A step added in between shifts the later counts.
TEST(CloudSync, RunsCopySnapshotsIntoTheRemoteFolderAndRecordEachRun) {
    const corvane::testing::TempDir temp;
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "true"}});
    server.create_company("Synced Co");
    // Neither of these two folders is created here, so the first run has to make them.
    const fs::path remote = temp.path() / "Dropbox" / "books";

    const ClientResponse off = server.call("POST", "/api/admin/cloud-sync:run");
    EXPECT_EQ(off.status, 400) << off.body;
    EXPECT_EQ(error_of(off)["message"], "cloud sync must be enabled before running a sync");
    EXPECT_EQ(error_of(off)["details"][0]["field_path"], "enabled");
    server.ok("POST", "/api/admin/cloud-sync", {{"enabled", true}, {"remote_directory", remote.string()}});

    // Without a body: a fresh manual snapshot, copied under its own name.
    const ClientResponse first = server.call("POST", "/api/admin/cloud-sync:run", nullptr, "sync-once");
    ASSERT_EQ(first.status, 200) << first.body;
    const json fresh = json::parse(first.body);
    EXPECT_EQ(fresh["created_backup"], true);
    EXPECT_EQ(fresh["backup"]["kind"], "manual_backup");
    const fs::path snapshot = fresh["backup"]["backup_path"].get<std::string>();
    EXPECT_EQ(snapshot.parent_path(), fs::path(server.root()) / "backups");
    EXPECT_EQ(fresh["backup_id"], fresh["backup"]["backup_id"]);
    const fs::path copy = remote / snapshot.filename();
    EXPECT_TRUE(fs::is_regular_file(copy / "database.db"));
    EXPECT_EQ(fresh["record"]["status"], "success");
    EXPECT_EQ(fresh["record"]["remote_path"], copy.string());
    // The recorded size is checked against the files that arrived in the remote folder, not
    // against the local snapshot.
    EXPECT_EQ(fresh["record"]["bytes"], bytes_under(copy));
    EXPECT_EQ(fresh["record"]["backup_kind"], "manual_backup");
    EXPECT_EQ(fresh["synced_at"], fresh["record"]["completed_at"]);
    EXPECT_EQ(fresh["cloud_sync"]["history_count"], 1);
    EXPECT_EQ(fresh["cloud_sync"]["last_synced_at"], fresh["synced_at"]);

    // The same key and body: the stored answer, no snapshot, no copy, no record.
    const ClientResponse replay = server.call("POST", "/api/admin/cloud-sync:run", nullptr, "sync-once");
    EXPECT_EQ(replay.body, first.body);
    // Counts the direct entries of the remote folder; a replay that ran again would leave two.
    EXPECT_EQ(std::distance(fs::directory_iterator(remote), fs::directory_iterator()), 1);

    // Naming the snapshot copies it again, under a new name beside the first copy.
    const json named = server.ok("POST", "/api/admin/cloud-sync:run", {{"backup_id", fresh["backup_id"]}});
    EXPECT_EQ(named["created_backup"], false);
    EXPECT_EQ(named["backup"], nullptr);
    const std::string second_name = fs::path(named["record"]["remote_path"].get<std::string>()).filename().string();
    EXPECT_TRUE(std::regex_match(second_name, std::regex(snapshot.filename().string() + "-copy-[0-9a-f]{32}")))
        << second_name;
    EXPECT_EQ(named["cloud_sync"]["history_count"], 2);
    // Still the one snapshot of the first run: naming a snapshot must not take another.
    EXPECT_EQ(std::distance(fs::directory_iterator(fs::path(server.root()) / "backups"), fs::directory_iterator()), 1);

    // A snapshot holding a link fails in the copy, after its failed run is recorded.
    const fs::path linked = fs::path(server.root()) / "backups" / "corvane-backup-linked";
    fs::copy(snapshot, linked, fs::copy_options::recursive);
    fs::create_directories(linked / "evidence");
    // Despite its name, the link points at a file inside the same snapshot, so even a link that
    // stays within it is refused.
    fs::create_symlink(linked / "database.db", linked / "evidence" / "outside.txt");
    std::string linked_id;
    // The json(...) copy matters: indexing the temporary answer gives a reference into it, and the
    // temporary could be gone before the loop body runs. The copy lives as long as the loop.
    for (const json& item : json(server.ok("GET", "/api/admin/backups")["local_backups"]))
        if (item["backup_name"] == "corvane-backup-linked") linked_id = item["backup_id"];
    ASSERT_FALSE(linked_id.empty()) << server.ok("GET", "/api/admin/backups")["local_backups"].dump();
    const ClientResponse refused = server.call("POST", "/api/admin/cloud-sync:run", {{"backup_id", linked_id}});
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(error_of(refused)["code"], "INVALID_BACKUP");
    const json status = server.ok("GET", "/api/admin/backups")["cloud_sync"];
    EXPECT_EQ(status["history_count"], 3);
    EXPECT_EQ(status["last_status"], "failed");
    // The newest run comes first in the history, so entry 0 is the failed one.
    EXPECT_EQ(status["history"][0]["bytes"], 0);
    EXPECT_EQ(status["history"][0]["remote_path"], nullptr);
    EXPECT_EQ(status["history"][0]["message"], "backup content contains symbolic links, which are not allowed");
    // A failed run changes last_status but not last_synced_at, which stays at the last successful
    // run.
    EXPECT_EQ(status["last_synced_at"], named["synced_at"]);

    // An unknown id is refused before a run is recorded, unlike the failed copy above.
    const ClientResponse unknown = server.call("POST", "/api/admin/cloud-sync:run", {{"backup_id", "bkp_unknown"}});
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(server.ok("GET", "/api/admin/backups")["cloud_sync"]["history_count"], 3);
}

}  // namespace corvane::cloud_sync_e2e_test
