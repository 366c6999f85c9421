// The database and the runtime folders are the service's by identity: a file removed,
// moved over or copied over while the service runs is not written (no 201), /health says
// 503 and the log says what to do; the next start sets the service's log aside instead of
// replaying it into the user's file. A runtime folder whose file system was unmounted under
// the service gets no evidence file and no snapshot.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/api_client.h"
#include "support/test_server.h"
#include "support/tmpfs_mount.h"

namespace corvane {
namespace database_identity_e2e_test {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ClientResponse;
using testing::TestServer;

constexpr const char* kBootstrap = "identity-bootstrap";

class Service {
public:
    explicit Service(std::map<std::string, std::string> env) {
        env["CORVANE_BOOTSTRAP_TOKEN"] = kBootstrap;
        server_ = std::make_unique<TestServer>(TestServer::Options{std::move(env)});
    }

    ClientResponse call(const std::string& method, const std::string& target, const json& body = nullptr,
                        const std::string& token = "") const {
        return testing::call_server(*server_, method, target, token.empty() ? token_ : token, body);
    }

    void enrol_owner() {
        const ClientResponse token = call("POST", "/api/settings/tokens",
                                          {{"label", "owner"}, {"principal_id", "identity"}, {"preset", "owner"}},
                                          kBootstrap);
        ASSERT_EQ(token.status, 201) << token.body;
        token_ = json::parse(token.body)["secret"];
    }

    int health() const { return server_->request("GET", "/health").status; }
    std::string log() const { return server_->output(); }
    int stop() { return server_->stop(); }
    int pid() const { return server_->pid(); }

private:
    std::unique_ptr<TestServer> server_;
    std::string token_;
};

// The rows of `sql`'s first column, read with a plain client; empty when the file does not
// open as a database.
std::vector<std::string> column(const std::string& db_path, const std::string& sql) {
    sqlite3* db = nullptr;
    std::vector<std::string> values;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK)
            while (sqlite3_step(stmt) == SQLITE_ROW)
                values.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
        sqlite3_finalize(stmt);
    }
    sqlite3_close(db);
    return values;
}

// A database of the user's own: one table, one row, in rollback mode as a copy would be.
void make_user_database(const std::string& path) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE user_notes(text TEXT); INSERT INTO user_notes VALUES('mine');", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
}

std::vector<std::string> set_aside_logs(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(".set-aside-") != std::string::npos)
            names.push_back(entry.path().filename().string());
    return names;
}

struct Replacement {
    const char* name;
    std::function<void(const std::string& db_path, const std::string& user_db)> apply;
    bool user_file_stays;
};

void PrintTo(const Replacement& replacement, std::ostream* out) { *out << replacement.name; }

class DatabaseReplaced : public ::testing::TestWithParam<Replacement> {
protected:
    void SetUp() override {
        db_path_ = dir_ + "/books.db";
    }
    const testing::TempDir temp_;
    const std::string dir_ = temp_.string();
    std::string db_path_;
    bool log_had_frames_ = false;
};

TEST_P(DatabaseReplaced, WritesAreRefusedHealthSays503AndTheNextStartKeepsTheLogOutOfTheUsersFile) {
    const Replacement& replacement = GetParam();
    {
        Service service({{"CORVANE_DB_PATH", db_path_}});
        service.enrol_owner();
        ASSERT_EQ(service.call("POST", "/v1/companies", {{"name", "Before Co"}}).status, 201);
        ASSERT_EQ(service.health(), 200);
        // In the log when the file is replaced, whatever checkpoint ran before.
        ASSERT_EQ(service.call("POST", "/v1/companies", {{"name", "Before Co Too"}}).status, 201);

        const std::string user_db = dir_ + "/user.db";
        make_user_database(user_db);
        replacement.apply(db_path_, user_db);
        // A checkpoint that emptied the log just before leaves nothing to set aside.
        std::error_code ec;
        log_had_frames_ = fs::file_size(db_path_ + "-wal", ec) > 32 && !ec;

        for (int i = 0; i < 5; ++i) {
            const ClientResponse write = service.call("POST", "/v1/companies", {{"name", "After Co " + std::to_string(i)}});
            EXPECT_EQ(write.status, 500) << write.body << service.log();
            EXPECT_NE(write.body.find("put the database file back or restore it"), std::string::npos) << write.body;
        }
        EXPECT_EQ(service.health(), 503);
        EXPECT_NE(service.log().find("the service writes nothing more into it"), std::string::npos) << service.log();
        EXPECT_EQ(service.stop(), 0);
    }
    // The next start serves the file at the path as it stands, without the service's log.
    Service again({{"CORVANE_DB_PATH", db_path_}});
    EXPECT_EQ(again.health(), 200);
    if (log_had_frames_) {
        EXPECT_FALSE(set_aside_logs(dir_).empty()) << again.log();
        EXPECT_NE(again.log().find("kept and not replayed. To replay it into this file all the same, stop the service "
                                   "and rename"),
                  std::string::npos)
            << again.log();
    }
    EXPECT_EQ(again.stop(), 0);
    EXPECT_EQ(column(db_path_, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(column(db_path_, "SELECT name FROM companies WHERE name LIKE 'After Co%' OR name LIKE 'Before Co%'").empty());
    if (replacement.user_file_stays)
        EXPECT_EQ(column(db_path_, "SELECT text FROM user_notes"), std::vector<std::string>{"mine"});
}

void copy_in_place(const std::string& db_path, const std::string& user_db) {
    std::ifstream in(user_db, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream out(db_path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Each, DatabaseReplaced,
    ::testing::Values(Replacement{"Removed", [](const std::string& db, const std::string&) { fs::remove(db); }, false},
                      Replacement{"MovedOver", [](const std::string& db, const std::string& user) { fs::rename(user, db); },
                                  true},
                      Replacement{"CopiedOver", copy_in_place, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- the service killed inside its own write of the file -------------------------------

// Killed between the idle truncation's copy of the log into the file and its sync: the next
// start takes the file as the service's own (no log set aside, /health 200), the file is
// sound and every acknowledged write is in it.
TEST(DatabaseFileLayerKill, AKillInsideAnOwnWriteOfTheFileLosesNothingAcknowledged) {
    const testing::TempDir temp;
    const std::string dir = temp.string();
    const std::string db_path = dir + "/books.db";
    std::vector<std::string> acknowledged;
    {
        // Made first: a new database's first pages go into the file itself.
        Service made({{"CORVANE_DB_PATH", db_path}});
        ASSERT_EQ(made.stop(), 0);
    }
    {
        Service service({{"CORVANE_DB_PATH", db_path}, {"CORVANE_HOLD_AT", "database-own-write-sync"}});
        service.enrol_owner();
        for (int i = 0; i < 5; ++i) {
            const std::string name = "Kept Co " + std::to_string(i);
            const ClientResponse made = service.call("POST", "/v1/companies", {{"name", name}});
            if (made.status == 201) acknowledged.push_back(name);
        }
        ASSERT_FALSE(acknowledged.empty()) << service.log();
        // The maintenance thread truncates the idle log after a few seconds of no commits.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (service.log().find("holding at database-own-write-sync") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_NE(service.log().find("holding at database-own-write-sync"), std::string::npos) << service.log();
        ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);
    }
    {
        Service again({{"CORVANE_DB_PATH", db_path}});
        EXPECT_EQ(again.health(), 200) << again.log();
        EXPECT_TRUE(set_aside_logs(dir).empty()) << again.log();
        again.enrol_owner();
        EXPECT_EQ(again.call("POST", "/v1/companies", {{"name", "After Co"}}).status, 201) << again.log();
        EXPECT_EQ(again.stop(), 0);
    }
    EXPECT_EQ(column(db_path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<std::string> kept = column(db_path, "SELECT name FROM companies WHERE name LIKE 'Kept Co%' ORDER BY name");
    EXPECT_EQ(kept, acknowledged);
}

// ---- a runtime folder unmounted under the service ---------------------------------------

TEST(RuntimeFolderUnmounted, NoEvidenceFileAndNoSnapshotGoIntoTheBareMountPoint) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    const testing::TempDir temp;
    const std::string dir = temp.string();
    const std::string db_path = dir + "/books.db";
    const std::string runtime = dir + "/books.runtime";
    testing::TmpfsMount mount(runtime, "16m");
    if (!mount.error().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << mount.error();
    for (const char* folder : {"backups", "evidence", "imports"}) fs::create_directory(runtime + "/" + folder);
    std::ofstream(runtime + "/imports/receipt.txt") << "receipt";
    {
        Service service({{"CORVANE_DB_PATH", db_path}});
        service.enrol_owner();
        const std::string company = json::parse(service.call("POST", "/v1/companies", {{"name", "Mount Co"}}).body)["id"];
        const ClientResponse book = service.call(
            "POST", "/v1/books", {{"company_id", company}, {"code", "MNT"}, {"name", "Mount"}, {"approval_level", "light"}});
        ASSERT_EQ(book.status, 201) << book.body;
        const std::string attachments = "/v1/books/" + json::parse(book.body)["id"].get<std::string>() + "/attachments";
        const json attachment = {
            {"name", "receipt.txt"},
            {"uri", runtime + "/imports/receipt.txt"},
            // SHA-256 of "receipt".
            {"sha256", "6f32860910ca0fb2a20c7fda143666b09dbf8db5238195c90a586fb542ff0cad"}};
        const ClientResponse attached = service.call("POST", attachments, attachment);
        ASSERT_EQ(attached.status, 201) << attached.body;

        ASSERT_TRUE(mount.unmount()) << std::strerror(errno);
        const ClientResponse refused = service.call("POST", attachments, attachment);
        EXPECT_EQ(refused.status, 500) << refused.body;
        EXPECT_NE(refused.body.find("no longer the folder the service started with"), std::string::npos) << refused.body;
        const ClientResponse snapshot = service.call("POST", "/api/admin/backup", json::object());
        EXPECT_EQ(snapshot.status, 500) << snapshot.body;
        for (const auto& entry : fs::recursive_directory_iterator(runtime)) ADD_FAILURE() << "written into the bare mount point: " << entry.path();
        service.stop();
    }
}

}  // namespace database_identity_e2e_test
}  // namespace corvane
