// A runtime folder removed and made again by hand, empty, the service's user's and private,
// is the service's again at its next use; one made again otherwise (other modes, another
// owner, something in it) is refused for the writes into it alone, and /health names it
// while every other write goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "routes/backups/backup_server.h"

namespace {

namespace fs = std::filesystem;
using corvane::testing::BackupServer;
using corvane::testing::ClientResponse;
using nlohmann::json;

// An attachment sent by content: its file goes below evidence/.
struct Attachments {
    explicit Attachments(BackupServer& server) : server_(server) {
        const std::string company = server.create_company("Folder Co");
        const ClientResponse book = server.call(
            "POST", "/v1/books", {{"company_id", company}, {"code", "FLD"}, {"name", "Folder"}, {"approval_level", "light"}});
        EXPECT_EQ(book.status, 201) << book.body;
        route_ = "/v1/books/" + json::parse(book.body)["id"].get<std::string>() + "/attachments";
    }
    ClientResponse send() {
        // SHA-256 of "receipt".
        return server_.call("POST", route_,
                            {{"name", "receipt.txt"},
                             {"content_base64", "cmVjZWlwdA=="},
                             {"sha256", "6f32860910ca0fb2a20c7fda143666b09dbf8db5238195c90a586fb542ff0cad"}});
    }

private:
    BackupServer& server_;
    std::string route_;
};

json health(BackupServer& server) {
    const ClientResponse r = server.server().request("GET", "/health");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
}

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
    EXPECT_FALSE(health(server).contains("runtime_folder_problems"));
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

    const json answer = health(server);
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

}  // namespace
