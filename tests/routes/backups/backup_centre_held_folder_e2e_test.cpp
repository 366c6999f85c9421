// The backup centre, the preview of a listed snapshot and the deletion read the runtime
// backups/ through the folder the service holds: with backups/ swapped after the start for a
// link to another installation's folder, they answer from the service's own snapshots, and the
// stranger's are neither listed, nor previewed, nor removed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "routes/backups/backup_server.h"
#include "support/temp_dir.h"

namespace corvane::backup_centre_held_folder_e2e_test {
namespace {

namespace fs = std::filesystem;
using corvane::testing::BackupServer;
using corvane::testing::ClientResponse;
using corvane::testing::Env;
using corvane::testing::TempDir;
using nlohmann::json;

Env on(const fs::path& runtime) { return Env{{"CORVANE_RUNTIME_DIR", runtime.string()}, {"CORVANE_EXPOSE_LOCAL_PATHS", "1"}}; }

// The listed manual snapshots, by name.
std::vector<json> default_listing(BackupServer& server) {
    const json center = server.ok("GET", "/api/admin/backups");
    std::vector<json> items;
    for (const json& item : center["local_backups"])
        if (item["kind"] == "manual_backup") items.push_back(item);
    std::sort(items.begin(), items.end(),
              [](const json& a, const json& b) { return a["backup_name"] < b["backup_name"]; });
    return items;
}

std::string name_of(const json& backup) { return fs::path(backup["backup_path"].get<std::string>()).filename().string(); }

TEST(BackupCentreHeldFolder, ASwappedInLinkToAnotherInstallationsSnapshotsIsNotReadListedOrRemoved) {
    TempDir dir;
    const fs::path runtime = dir.path() / "rt";
    const fs::path other_runtime = dir.path() / "other";
    BackupServer server(on(runtime));
    // One book here, none in the other installation: the preview tells whose snapshot it read.
    const std::string company = server.create_company("Held Co");
    const ClientResponse book = server.call(
        "POST", "/v1/books", {{"company_id", company}, {"code", "HLD"}, {"name", "Held"}, {"approval_level", "light"}});
    ASSERT_EQ(book.status, 201) << book.body;
    std::vector<std::string> own = {name_of(server.ok("POST", "/api/admin/backup", json::object())),
                                    name_of(server.ok("POST", "/api/admin/backup", json::object()))};
    std::sort(own.begin(), own.end());
    ASSERT_NE(own[0], own[1]);

    std::string stranger_name;
    std::string stranger_id;
    {
        BackupServer other(on(other_runtime));
        stranger_name = name_of(other.ok("POST", "/api/admin/backup", json::object()));
        const std::vector<json> listed = default_listing(other);
        ASSERT_EQ(listed.size(), 1u);
        stranger_id = listed[0]["backup_id"];
        other.server().stop();
    }

    const fs::path backups = runtime / "backups";
    const fs::path moved = runtime / "backups.moved";
    fs::rename(backups, moved);
    fs::create_directory_symlink(other_runtime / "backups", backups);

    // The listing: the service's own two, known by the paths they were listed by before.
    const std::vector<json> listed = default_listing(server);
    ASSERT_EQ(listed.size(), 2u) << json(listed).dump();
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(listed[i]["backup_name"], own[i]);
        EXPECT_EQ(listed[i]["backup_path"], (backups / own[i]).string());
        EXPECT_EQ(listed[i]["database_path"], (backups / own[i] / "database.db").string());
        EXPECT_EQ(listed[i]["book_count"], 1) << listed[i].dump();
        EXPECT_EQ(listed[i]["restorable"], true) << listed[i].dump();
        EXPECT_TRUE(listed[i]["validation_error"].is_null()) << listed[i].dump();
        EXPECT_NE(listed[i]["backup_id"], stranger_id);
    }

    // The preview of a listed id reads the snapshot held; the stranger's id is none of ours.
    const json preview = server.ok("POST", "/api/admin/restore:preview", {{"backup_id", listed[0]["backup_id"]}});
    EXPECT_EQ(preview["backup_path"], (backups / own[0]).string()) << preview.dump();
    EXPECT_EQ(preview["book_count"], 1) << preview.dump();
    EXPECT_EQ(preview["restorable"], true) << preview.dump();
    const ClientResponse stranger_preview = server.call("POST", "/api/admin/restore:preview", {{"backup_id", stranger_id}});
    EXPECT_EQ(stranger_preview.status, 404) << stranger_preview.body;
    EXPECT_NE(stranger_preview.body.find("BACKUP_NOT_FOUND"), std::string::npos) << stranger_preview.body;

    // The deletion: the stranger's is not ours to find; ours is kept while its folder's place
    // holds another folder, and the answer says why.
    const json deleted = server.ok("POST", "/api/admin/backups:delete",
                                   {{"confirm_delete", true}, {"backup_ids", {listed[0]["backup_id"], stranger_id}}});
    EXPECT_EQ(deleted["deleted_backup_ids"], json::array()) << deleted.dump();
    ASSERT_EQ(deleted["skipped"].size(), 2u) << deleted.dump();
    EXPECT_EQ(deleted["skipped"][0]["id"], listed[0]["backup_id"]);
    EXPECT_NE(deleted["skipped"][0]["reason"].get<std::string>().find(backups.string()), std::string::npos)
        << deleted.dump();
    EXPECT_EQ(deleted["skipped"][1], json({{"id", stranger_id}, {"reason", "backup no longer exists"}}));
    EXPECT_TRUE(fs::exists(moved / own[0] / "database.db"));
    EXPECT_TRUE(fs::exists(other_runtime / "backups" / stranger_name / "database.db"));

    // Put back, the same snapshot is deleted.
    fs::remove(backups);
    fs::rename(moved, backups);
    const std::vector<json> back = default_listing(server);
    ASSERT_EQ(back.size(), 2u) << json(back).dump();
    const json removed = server.ok("POST", "/api/admin/backups:delete",
                                   {{"confirm_delete", true}, {"backup_ids", {back[0]["backup_id"]}}});
    EXPECT_EQ(removed["deleted_backup_ids"], json::array({back[0]["backup_id"]})) << removed.dump();
    EXPECT_FALSE(fs::exists(backups / own[0]));
    EXPECT_TRUE(fs::exists(backups / own[1] / "database.db"));
}

}  // namespace
}  // namespace corvane::backup_centre_held_folder_e2e_test
