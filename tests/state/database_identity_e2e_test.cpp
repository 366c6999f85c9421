// The database and the runtime folders are the service's by identity and content: a file
// removed, moved over or copied over while the service runs is not written (no 201), /health
// says 503 and the log says what to do; the next start sets the service's log aside, kept and
// named, instead of replaying it into the user's file. What users and their tools do to a
// folder of files (a `touch`, another SQLite program's checkpoint cut short, the folder copied
// after a crash) refuses nothing and loses nothing. A runtime folder whose file system was
// unmounted under the service gets no evidence file and no snapshot; one removed is made again.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/api_client.h"
#include "support/failing_writes.h"
#include "support/file_bytes.h"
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
    if (replacement.user_file_stays) {
        EXPECT_EQ(column(db_path_, "SELECT text FROM user_notes"), std::vector<std::string>{"mine"});
    }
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

// An owner enrolled and a new book: its attachments route, and the registration of
// `<runtime>/imports/receipt.txt` there.
std::pair<std::string, json> receipt_book(Service& service, const std::string& runtime) {
    service.enrol_owner();
    const std::string company = json::parse(service.call("POST", "/v1/companies", {{"name", "Folder Co"}}).body)["id"];
    const ClientResponse book = service.call(
        "POST", "/v1/books", {{"company_id", company}, {"code", "FLD"}, {"name", "Folder"}, {"approval_level", "light"}});
    EXPECT_EQ(book.status, 201) << book.body;
    return {"/v1/books/" + json::parse(book.body)["id"].get<std::string>() + "/attachments",
            {{"name", "receipt.txt"},
             {"uri", runtime + "/imports/receipt.txt"},
             // SHA-256 of "receipt".
             {"sha256", "6f32860910ca0fb2a20c7fda143666b09dbf8db5238195c90a586fb542ff0cad"}}};
}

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
        const auto [attachments, attachment] = receipt_book(service, runtime);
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

// ---- the log beside the books is the books' ----------------------------------------------

// A book with two accounts on a service of its own; entries made and posted as a client does.
class Ledger {
public:
    explicit Ledger(Service& service) : service_(service) {
        service_.enrol_owner();
        const std::string company = created("/v1/companies", {{"name", "Ledger Co"}})["id"];
        base_ = "/v1/books/" + created("/v1/books", {{"company_id", company},
                                                      {"code", "LOG"},
                                                      {"name", "Log"},
                                                      {"approval_level", "light"}})["id"]
                                   .get<std::string>();
        created(base_ + "/policies", {{"effective_from", "2026-01-01"},
                                      {"functional_currency", "USD"},
                                      {"presentation_currency", "USD"},
                                      {"scale", 2}});
        created(base_ + "/fiscal-years", {{"start_date", "2026-01-01"}, {"end_date", "2026-12-31"}});
        cash_ = created(base_ + "/accounts", {{"code", "1000"}, {"name", "Cash"}, {"type", "asset"},
                                              {"normal_balance", "debit"}, {"report_category", "current_asset"}})["id"];
        sales_ = created(base_ + "/accounts", {{"code", "4000"}, {"name", "Sales"}, {"type", "revenue"},
                                               {"normal_balance", "credit"}, {"report_category", "revenue"}})["id"];
    }

    // Creates and posts one entry; its id when the post was acknowledged, the status of the
    // answer that was not otherwise.
    std::pair<std::string, int> post(int n) const {
        const json entry = {{"transaction_date", "2026-03-01"},
                            {"posting_date", "2026-03-01"},
                            {"source_ref", "log:" + std::to_string(n)},
                            {"source_type", "manual"},
                            {"description", "entry " + std::to_string(n)},
                            {"lines", {{{"account_id", cash_}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                                        {"debit_source", "12.50"}},
                                       {{"account_id", sales_}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                                        {"credit_source", "12.50"}}}}};
        const ClientResponse draft = service_.call("POST", base_ + "/entries", entry);
        if (draft.status != 201) return {"", draft.status};
        const std::string id = json::parse(draft.body)["id"];
        const ClientResponse posted = service_.call("POST", base_ + "/entries/" + id + ":post", json::object());
        if (posted.status != 200) return {"", posted.status};
        return {id, posted.status};
    }

private:
    json created(const std::string& target, const json& body) const {
        const ClientResponse made = service_.call("POST", target, body);
        EXPECT_EQ(made.status, 201) << target << ": " << made.body;
        return json::parse(made.body);
    }
    Service& service_;
    std::string base_, cash_, sales_;
};

// Writers posting entries until stopped: what was acknowledged, and when each answer that was
// not came.
struct Writers {
    Writers(const Ledger& ledger, int count) {
        for (int w = 0; w < count; ++w)
            threads.emplace_back([this, &ledger, w] {
                for (int n = w * 100000; !stop.load(); ++n) {
                    const auto started = std::chrono::steady_clock::now();
                    std::string id, refusal;
                    try {
                        const auto [posted_id, status] = ledger.post(n);
                        id = posted_id;
                        refusal = std::to_string(status);
                    } catch (const std::exception& e) {
                        // A writer that passed its stop check just before a kill finds the port closed.
                        refusal = e.what();
                    }
                    std::lock_guard lock(mutex);
                    if (!id.empty()) acknowledged.push_back({id, started});
                    else refused.push_back({refusal, started});
                }
            });
    }
    ~Writers() { join(); }
    void join() {
        stop = true;
        for (std::thread& thread : threads)
            if (thread.joinable()) thread.join();
    }
    std::vector<std::string> acknowledged_ids() {
        std::lock_guard lock(mutex);
        std::vector<std::string> ids;
        for (const auto& [id, at] : acknowledged) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> acknowledged, refused;
    std::vector<std::thread> threads;
};

// The ids of the posted entries the file holds, read with a plain client, and its integrity.
std::vector<std::string> posted_entries(const std::string& db_path) {
    return column(db_path, "SELECT id FROM journal_entries WHERE status = 'posted' ORDER BY id");
}

bool contains_all(const std::vector<std::string>& held, const std::vector<std::string>& wanted) {
    return std::includes(held.begin(), held.end(), wanted.begin(), wanted.end());
}

void run_for(std::chrono::milliseconds how_long) { std::this_thread::sleep_for(how_long); }

// The service killed, then started again on `db_path`: every acknowledged entry is there,
// posted, the file sound and no log set aside.
void expect_every_entry_after_a_start(const std::string& db_path, const std::vector<std::string>& acknowledged) {
    Service again({{"CORVANE_DB_PATH", db_path}});
    EXPECT_EQ(again.health(), 200) << again.log();
    EXPECT_TRUE(set_aside_logs(fs::path(db_path).parent_path().string()).empty()) << again.log();
    EXPECT_EQ(again.stop(), 0);
    EXPECT_EQ(column(db_path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    const std::vector<std::string> posted = posted_entries(db_path);
    EXPECT_TRUE(contains_all(posted, acknowledged)) << posted.size() << " posted of " << acknowledged.size()
                                                    << " acknowledged";
}

// `touch` and `chmod` on the live file under 8 writers: nothing refused, nothing lost.
TEST(TheBooksLog, TouchAndAttributeChangesUnderWritersRefuseNothingAndLoseNothing) {
    const testing::TempDir temp;
    const std::string db_path = temp.string() + "/books.db";
    std::vector<std::string> acknowledged;
    {
        Service service({{"CORVANE_DB_PATH", db_path}});
        Ledger ledger(service);
        Writers writers(ledger, 8);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_EQ(::utimensat(AT_FDCWD, db_path.c_str(), nullptr, 0), 0);
            ASSERT_EQ(::chmod(db_path.c_str(), 0600), 0);
            run_for(std::chrono::milliseconds(20));
        }
        writers.join();
        EXPECT_TRUE(writers.refused.empty()) << writers.refused.size() << " refused, the first " << writers.refused[0].first
                                             << "\n" << service.log();
        EXPECT_EQ(service.health(), 200);
        acknowledged = writers.acknowledged_ids();
        ASSERT_FALSE(acknowledged.empty());
        // Killed with the last entries in the log, touched once more.
        ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);
        service.stop();
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, db_path.c_str(), nullptr, 0), 0);
    expect_every_entry_after_a_start(db_path, acknowledged);
}

// Another SQLite program (the sqlite3 shell) copying the service's log into the live file,
// cut short inside the copy by Ctrl-C (the shell interrupts its statement) or by SIGKILL.
class OtherProgramsCheckpoint : public ::testing::TestWithParam<int> {};

// Forked: opens the file as another program would and checkpoints it, cut by `signal` after
// two pages went into the file. False when the log had too little left to copy for that: the
// service's own copy, which runs beside the writes, had just taken all of it or all but a page,
// or was copying it at that moment.
bool checkpoint_cut_short(const std::string& db_path, int signal) {
    constexpr int kTooLittleToCopy = 4;
    const pid_t child = ::fork();
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return true;
    }
    if (child == 0) {
        static sqlite3* db = nullptr;
        testing::failing_writes::install();
        if (sqlite3_open_v2(("file:" + db_path + "?vfs=failing-writes").c_str(), &db,
                            SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI, nullptr) != SQLITE_OK)
            ::_exit(2);
        std::signal(SIGINT, [](int) { sqlite3_interrupt(db); });
        // Reads the file first, as the shell does, and so finds its log.
        if (sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) != SQLITE_OK) ::_exit(2);
        int writes = 0;
        testing::failing_writes::fail_at(1 << 30, 0, testing::failing_writes::Lasting::transient, [&] {
            if (++writes == 3) ::raise(signal);
            return false;
        });
        int in_log = -1, copied = -1;
        const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &in_log, &copied);
        if (writes < 3 && (rc == SQLITE_OK || rc == SQLITE_BUSY)) ::_exit(kTooLittleToCopy);
        ::_exit(writes >= 3 && rc == SQLITE_INTERRUPT ? 0 : 3);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kTooLittleToCopy) return false;
    const std::string ended = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                                  : "exit " + std::to_string(WEXITSTATUS(status));
    if (signal == SIGKILL)
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the checkpoint was not cut: " << ended;
    else
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the checkpoint was not cut inside its copy: " << ended;
    return true;
}

TEST_P(OtherProgramsCheckpoint, CutShortRefusesNothingAndTheNextStartOpensEveryEntry) {
    const testing::TempDir temp;
    const std::string db_path = temp.string() + "/books.db";
    std::vector<std::string> acknowledged;
    {
        Service service({{"CORVANE_DB_PATH", db_path}});
        Ledger ledger(service);
        for (int n = 0; n < 30; ++n) {
            const auto [id, status] = ledger.post(n);
            ASSERT_FALSE(id.empty()) << status;
            acknowledged.push_back(id);
        }
        // Within the few seconds before the service empties its idle log itself. An entry more
        // gives the other program pages to copy when the service's own copy left it too few.
        for (int n = 100; !checkpoint_cut_short(db_path, GetParam()); ++n) {
            ASSERT_LT(n, 110) << "the log never had pages left to copy";
            const auto [id, status] = ledger.post(n);
            ASSERT_FALSE(id.empty()) << status;
            acknowledged.push_back(id);
        }
        EXPECT_EQ(service.health(), 200) << service.log();
        for (int n = 30; n < 40; ++n) {
            const auto [id, status] = ledger.post(n);
            EXPECT_FALSE(id.empty()) << status << "\n" << service.log();
            if (!id.empty()) acknowledged.push_back(id);
        }
        ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);
        service.stop();
    }
    std::sort(acknowledged.begin(), acknowledged.end());
    expect_every_entry_after_a_start(db_path, acknowledged);
}

INSTANTIATE_TEST_SUITE_P(Each, OtherProgramsCheckpoint, ::testing::Values(SIGINT, SIGKILL),
                         [](const auto& info) { return info.param == SIGINT ? "CtrlC" : "Kill"; });

// The folder of a service killed under 8 writers copied elsewhere (a new disk, a file-level
// backup restored), with and without another reader holding a snapshot at the kill, and the
// service started on the copy.
class FolderCopiedAfterAKill : public ::testing::TestWithParam<bool> {};

TEST_P(FolderCopiedAfterAKill, KeepsEveryAcknowledgedEntryPostedAndTheFileSound) {
    const testing::TempDir temp;
    const std::string from = temp.string() + "/old-disk", to = temp.string() + "/new-disk";
    fs::create_directory(from);
    const std::string db_path = from + "/books.db";
    std::vector<std::string> acknowledged;
    {
        Service service({{"CORVANE_DB_PATH", db_path}});
        Ledger ledger(service);
        sqlite3* reader = nullptr;
        if (GetParam()) {
            ASSERT_EQ(sqlite3_open_v2(db_path.c_str(), &reader, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
            // The service's connections hold the file's locks for moments (a checkpoint): a reader
            // waits for them, as any reader does.
            sqlite3_busy_timeout(reader, 5000);
            ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT count(*) FROM journal_entries;", nullptr, nullptr, nullptr),
                      SQLITE_OK);
        }
        {
            Writers writers(ledger, 8);
            run_for(std::chrono::milliseconds(2500));
            ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);
            writers.join();
            acknowledged = writers.acknowledged_ids();
        }
        service.stop();
        fs::copy(from, to, fs::copy_options::recursive);
        sqlite3_close(reader);
    }
    ASSERT_FALSE(acknowledged.empty());
    expect_every_entry_after_a_start(to + "/books.db", acknowledged);
}

INSTANTIATE_TEST_SUITE_P(Each, FolderCopiedAfterAKill, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithAReaderHoldingASnapshot" : "Alone"; });

// The bytes of a snapshot of the live file, as a backup tool would take it.
std::string snapshot_of(const std::string& db_path, const std::string& into) {
    sqlite3* source = nullptr;
    sqlite3* target = nullptr;
    EXPECT_EQ(sqlite3_open_v2(db_path.c_str(), &source, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_open(into.c_str(), &target), SQLITE_OK);
    sqlite3_backup* backup = sqlite3_backup_init(target, "main", source, "main");
    EXPECT_NE(backup, nullptr);
    if (backup) {
        sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
    }
    sqlite3_exec(target, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr);
    sqlite3_close(target);
    sqlite3_close(source);
    return testing::read_file_bytes(into);
}

void copy_bytes_over(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A snapshot copied over the live file at a random moment under 8 writers: no write is
// acknowledged once the copy is in, and /health says 503.
TEST(TheBooksLog, ASnapshotCopiedOverTheFileUnderWritersIsNoticedAndNoWriteFollows) {
    std::mt19937 random(std::random_device{}());
    for (int round = 0; round < 4; ++round) {
        const testing::TempDir temp;
        const std::string db_path = temp.string() + "/books.db";
        Service service({{"CORVANE_DB_PATH", db_path}});
        Ledger ledger(service);
        for (int n = 0; n < 20; ++n) ASSERT_FALSE(ledger.post(n).first.empty());
        const std::string snapshot = snapshot_of(db_path, temp.string() + "/snapshot.db");
        Writers writers(ledger, 8);
        run_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(300, 2500)(random)));
        copy_bytes_over(db_path, snapshot);
        const auto copied = std::chrono::steady_clock::now();
        run_for(std::chrono::milliseconds(500));
        writers.join();
        for (const auto& [id, at] : writers.acknowledged)
            EXPECT_LT(at, copied) << "round " << round << ": entry " << id << " acknowledged after the copy";
        EXPECT_EQ(service.health(), 503) << "round " << round;
        service.stop();
    }
}

// A snapshot copied over the file of a service killed with entries in its log, before the
// next start: the log is set aside, kept and named, and the copy opens sound as it is.
TEST(TheBooksLog, ASnapshotCopiedOverTheFileAfterAKillOpensSoundWithTheLogSetAsideAndNamed) {
    const testing::TempDir temp;
    const std::string dir = temp.string();
    const std::string db_path = dir + "/books.db";
    std::string snapshot;
    {
        Service service({{"CORVANE_DB_PATH", db_path}});
        Ledger ledger(service);
        for (int n = 0; n < 5; ++n) ASSERT_FALSE(ledger.post(n).first.empty());
        snapshot = snapshot_of(db_path, dir + "/snapshot.db");
        for (int n = 5; n < 40; ++n) ASSERT_FALSE(ledger.post(n).first.empty());
        ASSERT_EQ(::kill(service.pid(), SIGKILL), 0);
        service.stop();
    }
    std::error_code ec;
    ASSERT_GT(fs::file_size(db_path + "-wal", ec), 32u) << "nothing was left in the log";
    copy_bytes_over(db_path, snapshot);
    Service again({{"CORVANE_DB_PATH", db_path}});
    EXPECT_EQ(again.health(), 200) << again.log();
    const std::vector<std::string> aside = set_aside_logs(dir);
    ASSERT_FALSE(aside.empty()) << again.log();
    for (const std::string& name : aside)
        if (name.find("-wal.set-aside-") != std::string::npos) {
            EXPECT_NE(again.log().find(name), std::string::npos) << again.log();
        }
    EXPECT_NE(again.log().find("rename"), std::string::npos) << again.log();
    EXPECT_EQ(again.stop(), 0);
    EXPECT_EQ(column(db_path, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(posted_entries(db_path).size(), 5u);
}

// `rm -r evidence` and `rm -r backups` while the service runs: the folders are made again
// at the next registration and snapshot.
TEST(RuntimeFolderRemoved, TheNextRegistrationAndSnapshotMakeItAgain) {
    const testing::TempDir temp;
    const std::string dir = temp.string();
    const std::string db_path = dir + "/books.db";
    const std::string runtime = dir + "/books.runtime";
    for (const char* folder : {"", "/backups", "/evidence", "/imports"}) fs::create_directory(runtime + folder);
    std::ofstream(runtime + "/imports/receipt.txt") << "receipt";
    Service service({{"CORVANE_DB_PATH", db_path}});
    const auto [attachments, attachment] = receipt_book(service, runtime);
    ASSERT_EQ(service.call("POST", attachments, attachment).status, 201);
    ASSERT_EQ(service.call("POST", "/api/admin/backup", json::object()).status, 200);

    fs::remove_all(runtime + "/evidence");
    fs::remove_all(runtime + "/backups");
    const ClientResponse attached = service.call("POST", attachments, attachment);
    EXPECT_EQ(attached.status, 201) << attached.body;
    const ClientResponse snapshot = service.call("POST", "/api/admin/backup", json::object());
    EXPECT_EQ(snapshot.status, 200) << snapshot.body;
    for (const char* folder : {"/evidence", "/backups"}) {
        struct stat status {};
        ASSERT_EQ(::stat((runtime + folder).c_str(), &status), 0) << folder;
        EXPECT_EQ(status.st_mode & 0777, 0700u) << folder;
        EXPECT_FALSE(fs::is_empty(runtime + folder)) << folder;
    }
    EXPECT_EQ(service.stop(), 0);
}

// A file whose pages do not read (damaged on the disk, or half of another file) is not
// reported healthy once a read has met the damage.
TEST(TheBooksLog, AFileThatReadsAsDamagedAnswersHealthWith503) {
    const testing::TempDir temp;
    const std::string db_path = temp.string() + "/books.db";
    {
        Service service({{"CORVANE_DB_PATH", db_path}});
        service.enrol_owner();
        for (int n = 0; n < 50; ++n)
            ASSERT_EQ(service.call("POST", "/v1/companies", {{"name", "Damaged Co " + std::to_string(n)}}).status, 201);
        ASSERT_EQ(service.stop(), 0);
    }
    const int page_size = std::stoi(column(db_path, "PRAGMA page_size").at(0));
    const int root = std::stoi(column(db_path, "SELECT rootpage FROM sqlite_master WHERE name = 'companies'").at(0));
    {
        std::fstream file(db_path, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(root - 1) * page_size);
        const std::string garbage(static_cast<size_t>(page_size), '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    Service again({{"CORVANE_DB_PATH", db_path}});
    again.enrol_owner();
    const ClientResponse listed = again.call("GET", "/v1/companies");
    EXPECT_EQ(listed.status, 500) << listed.body;
    EXPECT_EQ(again.health(), 503) << again.log();
    again.stop();
}

}  // namespace database_identity_e2e_test
}  // namespace corvane
