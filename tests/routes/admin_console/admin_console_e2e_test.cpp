// The administration console seen from outside: the real binary on a runtime folder of its
// own per test, with files and rows aged behind its back where a test needs old ones.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/backups/backup_server.h"
#include "support/test_server.h"

using corvane::testing::ClientResponse;
using corvane::testing::TestServer;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

using ConsoleEnv = std::map<std::string, std::string>;
// Written into created_at columns to make rows older than the retention limits the cleanup applies
// by default. It is UTC text with milliseconds and a trailing Z, the same shape as the other
// timestamps here, and it is spliced into SQL as a quoted literal.
constexpr const char* kLongAgo = "2020-01-02T03:04:05.000Z";

// One running service together with an owner token for it. The public helpers take two routes:
// `call`, and `ok` and `created` built on it, go through HTTP as a client would, while `sql` and
// `count` open the database file directly, so a test can change or inspect rows the service is
// using.
class ConsoleServer {
public:
    // The service has to be running before the body executes, because the owner token is obtained
    // by a request to it. `server_` is declared first among the members and is therefore fully
    // constructed by then.
    explicit ConsoleServer(ConsoleEnv env = {}) : server_(TestServer::Options{std::move(env), true}) {
        token_ = make_token("owner", "console-owner");
    }

    // Authenticates with the bootstrap token, since this is also how the constructor gets `token_`
    // in the first place. The idempotency key is derived from the principal, so give each token on
    // the same server its own principal: a repeated one would reuse the key.
    std::string make_token(const std::string& preset, const std::string& principal) {
        ClientResponse created = server_.request(
            "POST", "/api/settings/tokens",
            {{"Authorization", "Bearer " + server_.bootstrap_token()}, {"Content-Type", "application/json"},
             {"Idempotency-Key", "token-" + principal}},
            json{{"label", principal}, {"principal_id", principal}, {"preset", preset}}.dump());
        // gtest's ASSERT macros return void and cannot be used in a function that returns a value.
        // A wrong status is therefore recorded and the function carries on; a body that is not
        // JSON then makes `json::parse` throw, which also fails the test.
        EXPECT_EQ(created.status, 201) << created.body;
        return json::parse(created.body).value("secret", "");
    }

    // Every method but GET carries an Idempotency-Key: a fresh one unless `key` is given.
    ClientResponse call(const std::string& method, const std::string& target, const json& body = nullptr,
                        const std::string& key = "", const std::string& token = "") {
        // An empty `token` stands for the owner token, so tests name a token only when they act as
        // somebody else.
        std::vector<std::pair<std::string, std::string>> headers = {
            {"Authorization", "Bearer " + (token.empty() ? token_ : token)}};
        // A null `body` means no payload and no Content-Type at all, whereas `json::object()`
        // sends the two characters {}. The maintenance test depends on the two being different
        // requests on the wire.
        if (!body.is_null()) headers.emplace_back("Content-Type", "application/json");
        // Generated keys run k-1, k-2 and so on. Because an empty `key` asks for a generated one,
        // a test that wants a blank header has to pass spaces. GET requests ignore `key`.
        if (method != "GET") headers.emplace_back("Idempotency-Key", key.empty() ? "k-" + std::to_string(++keys_) : key);
        return server_.request(method, target, headers, body.is_null() ? "" : body.dump());
    }

    // For routes that answer exactly 200. A 201 counts as a failure here, so creation goes through
    // `created` instead.
    json ok(const std::string& method, const std::string& target, const json& body = nullptr) {
        ClientResponse r = call(method, target, body);
        EXPECT_EQ(r.status, 200) << method << " " << target << ": " << r.body;
        return json::parse(r.body);
    }

    // For routes that answer 201 with an id. If the answer has no id the result is an empty
    // string, and the requests built from it fail later, so look at the first reported failure.
    std::string created(const std::string& target, const json& body) {
        ClientResponse r = call("POST", target, body);
        EXPECT_EQ(r.status, 201) << target << ": " << r.body;
        return json::parse(r.body).value("id", "");
    }

    // Runs SQL on the running service's file through a plain connection.
    void sql(const std::string& statements) const {
        // Each call opens its own connection and closes it on return, so no lock outlives the
        // call.
        corvane::db::Connection conn(db_path(), corvane::db::Connection::Open::existing);
        // The service may be writing at this moment. SQLite then waits up to 5000 ms for the lock
        // instead of returning busy at once.
        conn.exec("PRAGMA busy_timeout = 5000;");
        conn.exec(statements);
    }
    // Runs a query for a single integer on a connection of its own. A query that yields no value
    // gives -1, a number no COUNT(*) can return, so a missing result cannot pass for zero rows.
    int64_t count(const std::string& query) const {
        corvane::db::Connection conn(db_path(), corvane::db::Connection::Open::existing);
        return conn.query_int64(query).value_or(-1);
    }

    fs::path root() const { return server_.runtime_dir(); }
    std::string db_path() const { return (root() / "data" / "corvane.db").string(); }
    std::string output() const { return server_.output(); }

private:
    TestServer server_;
    std::string token_;
    // Unique only within one server, which is enough because each server has its own database and
    // so its own replay rows.
    int keys_ = 0;
};

// A book with a policy, the periods of 2024, cash and equity.
struct ConsoleBook {
    // `base` is the route prefix /v1/books/ followed by the book's id; `cash` and `equity` are
    // account ids.
    std::string base, cash, equity;

    // Built from parent to child: the company's id goes into the book, and the book's id into
    // `base`, which the later calls need. The ids of the policy and the fiscal year are dropped
    // because no test refers to them.
    explicit ConsoleBook(ConsoleServer& server) {
        const std::string company = server.created("/v1/companies", {{"name", "Console Co"}});
        base = "/v1/books/" + server.created("/v1/books", {{"company_id", company},
                                                           {"code", "CONSOLE"},
                                                           {"name", "Console"},
                                                           {"approval_level", "light"}});
        server.created(base + "/policies", {{"effective_from", "2024-01-01"},
                                            {"functional_currency", "USD"},
                                            {"presentation_currency", "USD"}});
        server.created(base + "/fiscal-years", {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});
        cash = server.created(base + "/accounts", {{"name", "Cash"}, {"type", "asset"}, {"normal_balance", "debit"},
                                                   {"report_category", "cash"}});
        equity = server.created(base + "/accounts", {{"name", "Equity"}, {"type", "equity"},
                                                     {"normal_balance", "credit"}, {"report_category", "equity"}});
    }

    // A balanced two-line entry: the same amount is debited to cash and credited to equity. The
    // rate of 1 on USD lines matches the book's functional currency, so functional amounts equal
    // source amounts. The date, 2024-02-01, falls inside the fiscal year the constructor opened.
    json entry(const std::string& amount) const {
        // `side` is the JSON key itself, so a line carries either debit_source or credit_source
        // and the other key is absent.
        auto line = [](const std::string& account, const char* side, const std::string& value) {
            return json{{"account_id", account}, {"source_currency", "USD"}, {"exchange_rate", "1"}, {side, value}};
        };
        // The inner braces of "lines" hold two objects rather than key and value pairs, so
        // nlohmann json builds an array from them, while the outer braces become an object.
        return {{"transaction_date", "2024-02-01"}, {"posting_date", "2024-02-01"}, {"source_ref", "manual:console"},
                {"source_type", "manual"}, {"description", "Capital"},
                {"lines", {line(cash, "debit_source", amount), line(equity, "credit_source", amount)}}};
    }
};

// Moves the modification time of this one path back; for a folder, what lies inside keeps its own
// times. Call it after the last write, since creating a file in a folder renews the folder's time.
// With days = 100 the time goes back 2400 hours.
void age(const fs::path& path, int days) {
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days));
}

// Creates missing parent folders and replaces an existing file. The stream is a temporary that
// closes at the end of the statement, so the bytes are on file before the next line runs.
void write_file(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}


// A folder made outside the service that passes for one of its snapshots: its manifest
// names the folder and its database copy starts as a SQLite file does.
void make_snapshot_lookalike(const fs::path& folder) {
    // The name in the manifest is taken from the folder's last path component, so the two agree
    // whatever folder is passed.
    write_file(folder / "manifest.json",
               json{{"backup_name", folder.filename().string()}, {"format", "corvane-backup-bundle"}}.dump());
    // The zero byte is appended separately because a `std::string` built from a literal stops at
    // the first zero. Only the 16-byte header is right; opening the file as a database would not
    // work.
    write_file(folder / "database.db", std::string("SQLite format 3") + '\0' + "not a database");
}

// Adds to `*files` without resetting it, so the caller starts the counter at zero. The iterator
// does not descend into linked folders by default. The comma keeps both additions under the `if`.
uint64_t tree_bytes(const fs::path& root, uint64_t* files) {
    uint64_t bytes = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file()) bytes += entry.file_size(), ++*files;
    return bytes;
}

// Waits until the check after the start has trusted the kept tables.
void wait_for_kept_table_check(const ConsoleServer& server) {
    // Polls the service's output every 20 ms for at most 20 seconds. When the time runs out it
    // returns without a failure of its own, and the assertions after the call report the problem.
    // The steady clock keeps the limit independent of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server.output().find("kept tables") == std::string::npos && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Checks the full shape of a rejected request: status, error code, exact message and the field
// named by the first detail. Further details are not looked at.
void expect_validation(const ClientResponse& r, const std::string& field, const std::string& message) {
    EXPECT_EQ(r.status, 400) << r.body;
    const json error = json::parse(r.body)["error"];
    EXPECT_EQ(error["code"], "VALIDATION_FAILED") << r.body;
    EXPECT_EQ(error["message"], message) << r.body;
    EXPECT_EQ(error["details"][0]["field_path"], field) << r.body;
}

TEST(AdminConsoleSettings, ShowSchemaAndPathsOnlyWhenExposed) {
    // Each of these keys must also stand in `expected_paths` below. That object is const, and the
    // const operator[] of nlohmann json requires the key to exist.
    const char* path_keys[] = {"backup_directory", "data_directory", "db_path", "evidence_directory",
                               "migration_backup_directory", "runtime_root"};
    for (bool exposed : {false, true}) {
        SCOPED_TRACE(exposed ? "exposed" : "hidden");
        // The padded upper-case value shows that the flag is read without regard to case or
        // surrounding blanks. Other tests switch it on with 1, yes and on.
        ConsoleServer server(exposed ? ConsoleEnv{{"CORVANE_EXPOSE_LOCAL_PATHS", " TRUE "}} : ConsoleEnv{});
        // Plants a migration row that carries a backup path, so there is something to hide or
        // show, and a NULL note, which must come back as JSON null. REPLACE copes with a row for
        // version 22 being there already.
        server.sql("INSERT OR REPLACE INTO schema_migrations (version, name, from_version, applied_at, backup_path, "
                   "notes) VALUES (22, 'report-export-languages', 21, '2026-01-01T00:00:00.000Z', '/old/copy.db', "
                   "NULL)");
        const json settings = server.ok("GET", "/api/settings");
        // The 22 here, the target version and the planted row belong together. When the schema
        // gets another version, all of them have to move, or the planted row is no longer the
        // latest migration.
        EXPECT_EQ(settings["schema_version"], 22);
        EXPECT_EQ(settings["target_schema_version"], 22);
        EXPECT_EQ(settings["service"], "corvane-core");
        EXPECT_EQ(settings["write_mode"], "single-writer-lock");
        EXPECT_EQ(settings["sqlite_maintenance"],
                  json::parse(R"({"journal_size_limit_bytes":16777216,"wal_autocheckpoint_pages":1000})"));
        EXPECT_EQ(settings["search_index"]["indexed_resources"].size(), 17u);
        // The settings name the environment variable that holds the bootstrap token, not the
        // token.
        EXPECT_EQ(settings["authentication"]["bootstrap_token_env"], "CORVANE_BOOTSTRAP_TOKEN");
        const json& migration = settings["latest_schema_migration"];
        EXPECT_EQ(migration["version"], 22);
        EXPECT_EQ(migration["from_version"], 21);
        EXPECT_EQ(migration["notes"], nullptr);
        EXPECT_EQ(migration["backup_path"], exposed ? "/old/copy.db" : "[hidden]");
        const fs::path root = server.root();
        // Derived from the server's own runtime folder, which differs on each pass of the loop.
        // Only the exposed pass compares against these values.
        const json expected_paths = {{"backup_directory", (root / "backups").string()},
                                     {"data_directory", (root / "data").string()},
                                     {"db_path", server.db_path()},
                                     {"evidence_directory", (root / "evidence").string()},
                                     {"migration_backup_directory", (root / "migration-backups").string()},
                                     {"runtime_root", root.string()}};
        // The placeholder is wrapped in `json` so that both branches of the conditional have the
        // same type.
        for (const char* key : path_keys) EXPECT_EQ(settings[key], exposed ? expected_paths[key] : json("[hidden]")) << key;
        EXPECT_EQ(settings["backup_settings"]["effective_backup_directory"],
                  exposed ? json((root / "backups").string()) : json("[hidden]"));
    }
}

TEST(AdminConsoleSettings, AdminReadsRefuseATokenWithoutTheAdminScope) {
    ConsoleServer server;
    const std::string bookkeeper = server.make_token("bookkeeper", "console-bookkeeper");
    for (const char* target : {"/api/settings", "/api/admin/storage", "/api/retention"}) {
        ClientResponse r = server.call("GET", target, nullptr, "", bookkeeper);
        // A missing scope is answered with 400, not 403; the FORBIDDEN code in the body is what
        // tells it apart from a validation failure.
        EXPECT_EQ(r.status, 400) << target;
        EXPECT_EQ(json::parse(r.body)["error"]["code"], "FORBIDDEN") << r.body;
    }
}

TEST(AdminConsoleStorage, CountsTheDatabaseEvidenceAndBackupFolders) {
    // Declared before the server and so destroyed after it: the folder the link points to exists
    // for as long as the service runs.
    const corvane::testing::TempDir temp_elsewhere;
    const fs::path& elsewhere = temp_elsewhere.path();
    ConsoleServer server;
    // 10 bytes in a subfolder and 20 bytes at the top give the 30 bytes and 2 files expected
    // below, which also shows that the count goes into subfolders.
    write_file(server.root() / "evidence" / "2026" / "a.pdf", std::string(10, 'a'));
    write_file(server.root() / "evidence" / "b.pdf", std::string(20, 'b'));
    // Has to come before the link is planted. The snapshot then holds just the two evidence files
    // beside the database copy and the manifest, which makes the 4 files checked later.
    server.ok("POST", "/api/admin/backup");
    // A link inside a measured folder is not followed: what it points to is not counted.
    write_file(fs::path(elsewhere) / "big.bin", std::string(1000, 'x'));
    fs::create_directory_symlink(elsewhere, server.root() / "evidence" / "linked");

    const json storage = server.ok("GET", "/api/admin/storage");
    EXPECT_EQ(storage["attachments"]["bytes"], 30);
    EXPECT_EQ(storage["attachments"]["file_count"], 2);
    EXPECT_EQ(storage["attachments"]["label"], "Attachments");
    uint64_t backup_files = 0;
    // Measured by the test's own walk over the folder, so the service's figures are compared with
    // what is on disk instead of a fixed size.
    const uint64_t backup_bytes = tree_bytes(server.root() / "backups", &backup_files);
    EXPECT_EQ(storage["backups"]["file_count"], backup_files);
    EXPECT_EQ(storage["backups"]["bytes"], backup_bytes);
    EXPECT_EQ(backup_files, 4u);  // database.db, manifest.json and the two evidence files
    EXPECT_EQ(storage["backups"]["description"], "Manual backup snapshots kept for restore safety and operator review.");
    EXPECT_EQ(storage["migration_backups"]["file_count"], 0);
    const json& database = storage["database"];
    EXPECT_GT(database["db_file_bytes"].get<uint64_t>(), 0u);
    // The database figure covers the main file plus the write-ahead log and the shared-memory file
    // next to it.
    EXPECT_EQ(database["bytes"].get<uint64_t>(), database["db_file_bytes"].get<uint64_t>() +
                                                     database["wal_file_bytes"].get<uint64_t>() +
                                                     database["shm_file_bytes"].get<uint64_t>());
    uint64_t total = 0, files = 0;
    // The totals must equal the sum of these five buckets. A bucket added to the totals has to be
    // added to this list too.
    for (const char* bucket : {"database", "other_runtime", "attachments", "backups", "migration_backups"}) {
        total += storage[bucket]["bytes"].get<uint64_t>();
        files += storage[bucket]["file_count"].get<uint64_t>();
    }
    EXPECT_EQ(storage["total_bytes"], total);
    EXPECT_EQ(storage["total_file_count"], files);
}

TEST(AdminConsoleMaintenance, RunsReportsReplaysAndPutsAKeptCountRight) {
    ConsoleServer server;
    const ConsoleBook book(server);
    server.created(book.base + "/customers", {{"name", "First"}});
    server.created(book.base + "/customers", {{"name", "Second"}});
    // Without this wait the check could still be running when the count is altered below, and
    // might correct it before the test has read it.
    wait_for_kept_table_check(server);
    // A count changed behind the service's back after the start's check trusted it.
    server.sql("UPDATE kept_row_counts SET row_count = row_count + 5 WHERE table_name = 'customers'");
    // Two customers exist, and 2 + 5 = 7. The answer of 7 proves that the list reads its total
    // from the kept count and does not count rows, so the later return to 2 can only come from the
    // maintenance.
    EXPECT_EQ(server.ok("GET", book.base + "/customers")["page"]["total_count"], 7);

    // Sent without a body and under a fixed key, because the requests further down repeat that
    // key.
    ClientResponse first = server.call("POST", "/api/admin/database:maintain", nullptr, "maintain-1");
    ASSERT_EQ(first.status, 200) << first.body;
    const json result = json::parse(first.body);
    // What a request without options does: truncate the log and optimize, with no vacuum of either
    // kind. The journal limit of 16777216 bytes is the same one the settings route reports.
    EXPECT_EQ(result["operations"], json::parse(R"({"checkpoint_truncate":true,"incremental_vacuum_pages":0,
        "journal_size_limit_bytes":16777216,"optimize":true,"vacuum":false})"));
    EXPECT_EQ(result["after"]["journal_size_limit_bytes"], 16777216);
    EXPECT_EQ(result["before"]["db_path"], "[hidden]");
    EXPECT_GT(result["after"]["page_size"].get<int64_t>(), 0);
    // The maintenance recounted the table, so the added 5 is gone.
    EXPECT_EQ(server.ok("GET", book.base + "/customers")["page"]["total_count"], 2);

    // The empty object replays the bodiless request; another payload under the key conflicts.
    ClientResponse replayed = server.call("POST", "/api/admin/database:maintain", json::object(), "maintain-1");
    EXPECT_EQ(replayed.status, 200);
    // Equal to the last byte, `before` and `after` figures included: the stored answer is returned
    // and the work is not run again.
    EXPECT_EQ(replayed.body, first.body);
    ClientResponse conflict = server.call("POST", "/api/admin/database:maintain", {{"vacuum", true}}, "maintain-1");
    EXPECT_EQ(conflict.status, 409);
    EXPECT_EQ(json::parse(conflict.body)["error"]["code"], "IDEMPOTENCY_CONFLICT");
    // Counted before the next maintenance calls, which leave rows of their own. The single row
    // shows that neither the replay nor the conflict stored another answer, and its book_id is
    // NULL because the route belongs to no book.
    EXPECT_EQ(server.count("SELECT COUNT(*) FROM idempotency_keys WHERE scope = 'POST /api/admin/database:maintain' "
                           "AND book_id IS NULL AND status_code = 200"),
              1);

    // Zero is a valid journal limit and is applied as such; it does not mean "use the default".
    // After a full vacuum the free list is empty, because SQLite rebuilds the file without unused
    // pages.
    const json vacuumed = server.ok("POST", "/api/admin/database:maintain",
                                    {{"vacuum", true}, {"incremental_vacuum_pages", 50}, {"journal_size_limit_bytes", 0}});
    EXPECT_EQ(vacuumed["operations"]["incremental_vacuum_pages"], 50);
    EXPECT_EQ(vacuumed["operations"]["vacuum"], true);
    EXPECT_EQ(vacuumed["after"]["journal_size_limit_bytes"], 0);
    EXPECT_EQ(vacuumed["after"]["freelist_count"], 0);
    // Switches that are not JSON booleans are ignored and the defaults stay: "yes" leaves vacuum
    // at false, and 0 leaves checkpoint_truncate at true. The numeric options below are strict and
    // reject a wrong value.
    const json lenient = server.ok("POST", "/api/admin/database:maintain", {{"vacuum", "yes"}, {"checkpoint_truncate", 0}});
    EXPECT_EQ(lenient["operations"]["vacuum"], false);
    EXPECT_EQ(lenient["operations"]["checkpoint_truncate"], true);

    expect_validation(server.call("POST", "/api/admin/database:maintain", {{"journal_size_limit_bytes", -1}}),
                      "journal_size_limit_bytes", "journal_size_limit_bytes must be a non-negative integer");
    expect_validation(server.call("POST", "/api/admin/database:maintain", {{"incremental_vacuum_pages", 1.5}}),
                      "incremental_vacuum_pages", "incremental_vacuum_pages must be a non-negative integer");
    // Three spaces are not empty for `call`, so the header is really sent, and the service treats
    // a blank key like a missing one.
    expect_validation(server.call("POST", "/api/admin/database:maintain", json::object(), "   "),
                      "headers.Idempotency-Key", "Idempotency-Key header is required");
}

// Right after a burst of writes the pool's own checkpoint is still copying the log behind
// them; the maintenance's truncation waits for it instead of answering ok over a full log.
TEST(AdminConsoleMaintenance, TruncatesTheLogRightAfterABurstOfWrites) {
    ConsoleServer server;
    const ConsoleBook book(server);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        for (int i = 0; i < 120; ++i)
            server.created(book.base + "/customers", {{"name", "Burst " + std::to_string(round) + "-" + std::to_string(i)}});
        // Only the optimizer is switched off. The log truncation, which is on by default, still
        // runs and is what the size below measures.
        const json result = server.ok("POST", "/api/admin/database:maintain", {{"optimize", false}});
        EXPECT_EQ(result["ok"], true);
        // Truncated, then at most a frame or two of the kept tables' check; the burst's log
        // is hundreds of frames.
        EXPECT_LT(result["after"]["wal_file_bytes"].get<int64_t>(), 4 * 4120) << result["before"].dump();
    }
}

// Another connection holds the write lock for a while (as the token-use writer or the
// pool's checkpointer do outside the writer lock): every maintenance statement waits for it,
// the optimizer's analysis as well, instead of failing at once on a busy file.
TEST(AdminConsoleMaintenance, WaitsForAWriterOutsideTheWriterLock) {
    ConsoleServer server;
    const ConsoleBook book(server);
    server.created(book.base + "/customers", {{"name", "First"}});
    wait_for_kept_table_check(server);

    // Each case depends on the defaults for the options it leaves out: "optimize alone" only has
    // to turn the truncation off, and "incremental vacuum" still runs the optimizer too.
    const struct {
        const char* name;
        json body;
    } cases[] = {{"optimize alone", {{"checkpoint_truncate", false}}},
                 {"vacuum alone", {{"checkpoint_truncate", false}, {"vacuum", true}, {"optimize", false}}},
                 {"every step", {{"vacuum", true}}},
                 {"incremental vacuum", {{"checkpoint_truncate", false}, {"incremental_vacuum_pages", 10}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Indexed lookups on the connections leave tables whose statistics the optimizer wants.
        for (int i = 0; i < 4; ++i) server.ok("GET", book.base + "/customers");
        corvane::db::Connection writer(server.db_path(), corvane::db::Connection::Open::existing);
        // BEGIN IMMEDIATE takes the write lock at once, and the update writes rows without
        // changing a value. The lock is held until the COMMIT in the thread below.
        writer.exec("BEGIN IMMEDIATE; UPDATE customers SET name = name;");
        // The main thread is blocked in the request while the lock is held, so the release needs a
        // thread of its own. The main thread does not touch `writer` until the join.
        std::thread release([&writer] {
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
            writer.exec("COMMIT");
        });
        ClientResponse r = server.call("POST", "/api/admin/database:maintain", c.body);
        // Must happen before the loop body ends: the thread holds a reference to `writer`, and
        // destroying a thread that is still joinable terminates the program.
        release.join();
        EXPECT_EQ(r.status, 200) << r.body;
    }
}

TEST(AdminConsoleRetention, IsTheFixedPolicyWithItsFolders) {
    const corvane::testing::TempDir temp_backups;
    const fs::path& backups = temp_backups.path();
    for (bool exposed : {false, true}) {
        // The exposed pass also moves the backup folder out of the runtime folder, so the storage
        // path checked below has to come from the setting and not from the default location.
        ConsoleServer server(exposed ? ConsoleEnv{{"CORVANE_EXPOSE_LOCAL_PATHS", "1"}, {"CORVANE_BACKUP_DIR", backups.string()}}
                                     : ConsoleEnv{});
        ClientResponse first = server.call("GET", "/api/retention");
        ASSERT_EQ(first.status, 200) << first.body;
        // Checked on the raw text, because a parsed object no longer shows the order in which the
        // keys were sent. `rfind` with position 0 matches only at the very start.
        EXPECT_EQ(first.body.rfind(R"({"auto_cleanup":)", 0), 0u) << first.body;
        EXPECT_EQ(server.call("GET", "/api/retention").body, first.body);
        const json policy = json::parse(first.body);
        EXPECT_EQ(policy["auto_cleanup"][0]["table"], "idempotency_keys");
        EXPECT_EQ(policy["auto_cleanup"][0]["retention_days"], 30);
        const json& confirmed = policy["user_confirmed_cleanup"];
        ASSERT_EQ(confirmed.size(), 4u);
        // Matched by position: index 2 is the backup folder with 45 days and index 3 the migration
        // copies with 90. Reordering the policy breaks these checks and the storage checks below.
        const int days[] = {180, 180, 45, 90};
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(confirmed[i]["retention_days"], days[i]);
            EXPECT_FALSE(confirmed[i].contains("enabled"));
        }
        EXPECT_EQ(confirmed[0]["tables"], json::array({"journal_entries", "journal_lines", "document_links"}));
        EXPECT_EQ(confirmed[2]["storage"], exposed ? json(backups.string()) : json("[hidden]"));
        // Stays under the runtime folder even when CORVANE_BACKUP_DIR moves the backups elsewhere.
        EXPECT_EQ(confirmed[3]["storage"],
                  exposed ? json((server.root() / "migration-backups").string()) : json("[hidden]"));
        EXPECT_EQ(policy["never_auto_cleanup"][0]["tables"].size(), 29u);
        EXPECT_EQ(policy["file_cleanup_workflow"]["confirm_delete"], "/api/admin/cleanup-files");
    }
}

// The done-means flow: a book with old drafts, old replay rows, an unlinked inactive
// attachment record and two old snapshots, beside things that must never be touched.
TEST(AdminConsoleCleanup, PreviewCleanupAndFileCleanupTouchExactlyWhatTheyList) {
    const corvane::testing::TempDir temp_stray_file;
    const corvane::testing::TempDir temp_elsewhere;
    // Paths are exposed so that the preview lists real ones, which the test compares with the
    // folders it prepared.
    ConsoleServer server(ConsoleEnv{{"CORVANE_EXPOSE_LOCAL_PATHS", "yes"}});
    const ConsoleBook book(server);
    const std::string old_draft = server.created(book.base + "/entries", book.entry("10"));
    const std::string new_draft = server.created(book.base + "/entries", book.entry("20"));
    const std::string old_posted = server.created(book.base + "/entries", book.entry("30"));
    ASSERT_EQ(server.call("POST", book.base + "/entries/" + old_posted + ":post", json::object()).status, 200);
    // Each call needs different bytes, so that the three attachments have different content and
    // hashes.
    auto attach = [&](const std::string& bytes) {
        return server.created(book.base + "/attachments", {{"content_base64", corvane::crypto::base64_encode(bytes)},
                                                           {"sha256", corvane::crypto::sha256_hex(bytes)},
                                                           {"name", "scan.pdf"}});
    };
    const std::string orphan = attach("orphan scan");
    const std::string active = attach("active scan");
    // A record whose uri names a file outside the evidence folder: the row goes, the file stays.
    const std::string stray = attach("stray scan");
    const fs::path stray_file = temp_stray_file.path() / "own-file.pdf";
    write_file(stray_file, "not the service's");
    // The prefix /v1/books/ is 10 characters long, so `substr(10)` leaves the book's id, which is
    // the folder name under evidence.
    const fs::path orphan_file = server.root() / "evidence" / book.base.substr(10) / (orphan + ".pdf");
    // Pins down the location beforehand. Otherwise the later check that the file is gone would
    // also pass for a mistyped path.
    ASSERT_TRUE(fs::exists(orphan_file));

    const fs::path old_one = server.ok("POST", "/api/admin/backup")["backup_path"].get<std::string>();
    const fs::path old_two = server.ok("POST", "/api/admin/backup")["backup_path"].get<std::string>();
    const fs::path fresh = server.ok("POST", "/api/admin/backup")["backup_path"].get<std::string>();
    const fs::path backups = server.root() / "backups";
    // A link planted among the snapshots, to a snapshot look-alike elsewhere, and a folder
    // of another program: neither is ours.
    const fs::path elsewhere = temp_elsewhere.path() / "precious";
    make_snapshot_lookalike(elsewhere);
    fs::create_directory_symlink(elsewhere, backups / "corvane-backup-planted");
    write_file(backups / "holiday-photos" / "beach.jpg", "photo");
    const fs::path old_copy =
        server.root() / "migration-backups" / corvane::testing::shaped_migration_copy_name('a');
    const fs::path new_copy =
        server.root() / "migration-backups" / corvane::testing::shaped_migration_copy_name('b');
    write_file(old_copy, std::string("SQLite format 3") + '\0' + "old copy");
    write_file(new_copy, std::string("SQLite format 3") + '\0' + "new copy");
    // 100 days is beyond both file limits, 45 for snapshots and 90 for migration copies. The
    // link's target and the foreign folder are aged as well, so their age is not what spares them.
    // `fresh` and `new_copy` are left out on purpose: they must be too young.
    for (const fs::path& path : {old_one, old_two, elsewhere, backups / "holiday-photos", old_copy}) age(path, 100);

    // All three attachments become old but only two are archived, so the remaining one is kept for
    // its status and not for its age. The replay rows are aged without exception, which makes
    // their total the expected number below.
    server.sql("UPDATE journal_entries SET created_at = '" + std::string(kLongAgo) + "' WHERE id = '" + old_draft + "';"
               "UPDATE attachments SET created_at = '" + kLongAgo + "';"
               "UPDATE attachments SET retention_status = 'archived' WHERE id IN ('" + orphan + "', '" + stray + "');"
               "UPDATE attachments SET uri = 'file://" + stray_file.string() + "' WHERE id = '" + stray + "';"
               "UPDATE idempotency_keys SET created_at = '" + kLongAgo + "';");
    // Read after the ageing and before the preview, so it counts exactly the rows that are now too
    // old.
    const int64_t old_rows = server.count("SELECT COUNT(*) FROM idempotency_keys");

    // A POST that leaves no replay row: after the cleanup a single row remains, the cleanup's own.
    const json preview = server.ok("POST", "/api/admin/cleanup:preview");
    EXPECT_EQ(preview["eligible"]["idempotency_keys"]["count"], old_rows);
    EXPECT_EQ(preview["eligible"]["draft_entries"]["count"], 1);
    EXPECT_EQ(preview["eligible"]["orphan_attachment_metadata"]["count"], 2);
    const json old_snapshots = json::array({old_one.string(), old_two.string()});
    // The order counts in this comparison. The planted link and the photo folder are absent
    // although they lie in the same folder.
    EXPECT_EQ(preview["eligible"]["backup_files"]["paths"], old_snapshots);
    EXPECT_EQ(preview["eligible"]["migration_backup_files"]["paths"], json::array({old_copy.string()}));
    EXPECT_EQ(preview["cutoffs"]["backup_files_older_than_days"], 45);

    const int64_t audit_rows = server.count("SELECT COUNT(*) FROM audit_log");
    // Drafts and attachment records are deleted only when asked for, hence the two switches.
    const json cleanup = server.ok("POST", "/api/admin/cleanup",
                                   {{"delete_draft_entries", true}, {"delete_orphan_attachment_metadata", true}});
    EXPECT_EQ(cleanup["deleted"], json({{"draft_entries", 1}, {"idempotency_keys", old_rows},
                                        {"orphan_attachment_metadata", 2}}));
    // Old files are only listed for the operator here. Removing them takes a separate, confirmed
    // request to cleanup-files, and the loop below checks that they are all still there.
    EXPECT_EQ(cleanup["manual_file_review"]["backup_files"], old_snapshots);
    EXPECT_EQ(cleanup["preview"]["eligible"]["draft_entries"]["count"], 1);
    // The cleanup leaves the audit log with as many rows as before.
    EXPECT_EQ(server.count("SELECT COUNT(*) FROM audit_log"), audit_rows);
    EXPECT_EQ(server.count("SELECT COUNT(*) FROM journal_entries WHERE id = '" + old_draft + "'"), 0);
    // The draft's lines must go together with it.
    EXPECT_EQ(server.count("SELECT COUNT(*) FROM journal_lines WHERE entry_id = '" + old_draft + "'"), 0);
    EXPECT_EQ(server.count("SELECT COUNT(*) FROM journal_entries WHERE id IN ('" + new_draft + "', '" + old_posted +
                           "')"),
              2);
    EXPECT_EQ(server.count("SELECT COUNT(*) FROM attachments WHERE id = '" + orphan + "'"), 0);
    EXPECT_EQ(server.count("SELECT COUNT(*) FROM attachments WHERE id = '" + active + "'"), 1);
    EXPECT_FALSE(fs::exists(orphan_file));
    EXPECT_EQ(server.count("SELECT COUNT(*) FROM attachments WHERE id = '" + stray + "'"), 0);
    EXPECT_TRUE(fs::exists(stray_file));
    // Only the cleanup's own answer is left of the replay rows.
    EXPECT_EQ(server.count("SELECT COUNT(*) FROM idempotency_keys"), 1);
    for (const fs::path& path : {old_one, old_two, old_copy}) EXPECT_TRUE(fs::exists(path)) << path;

    // The first path is padded with spaces and comes back trimmed in the answer. The other three
    // are refused for different causes, a link, a foreign folder and a snapshot that is too young,
    // but with the same reason text. `old_two` is eligible yet not named, so it has to survive.
    const json request = {{"confirm_delete", true},
                          {"backup_files", {" " + old_one.string() + " ", (backups / "corvane-backup-planted").string(),
                                            (backups / "holiday-photos").string(), fresh.string()}}};
    ClientResponse files = server.call("POST", "/api/admin/cleanup-files", request, "files-1");
    ASSERT_EQ(files.status, 200) << files.body;
    const json answer = json::parse(files.body);
    EXPECT_EQ(answer["deleted"]["backup_files"], json::array({old_one.string()}));
    ASSERT_EQ(answer["skipped"]["backup_files"].size(), 3u);
    for (const json& skipped : answer["skipped"]["backup_files"])
        EXPECT_EQ(skipped["reason"], "path is not currently eligible for deletion") << skipped;
    EXPECT_FALSE(fs::exists(old_one));
    for (const fs::path& path : {old_two, fresh, elsewhere / "manifest.json", backups / "holiday-photos" / "beach.jpg"})
        EXPECT_TRUE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::is_symlink(backups / "corvane-backup-planted"));
    // The same request again is answered from its record, without touching the disk.
    ClientResponse again = server.call("POST", "/api/admin/cleanup-files", request, "files-1");
    EXPECT_EQ(again.body, files.body);

    // The old copy is named twice. The first mention deletes it; the second is still eligible but
    // finds nothing, so it is reported as already absent and not as an error.
    const json migration = server.ok("POST", "/api/admin/cleanup-files",
                                     {{"confirm_delete", true},
                                      {"migration_backup_files", {old_copy.string(), old_copy.string(), new_copy.string()}}});
    EXPECT_EQ(migration["deleted"]["migration_backup_files"], json::array({old_copy.string()}));
    EXPECT_EQ(migration["skipped"]["migration_backup_files"],
              json::parse(R"([{"path":")" + old_copy.string() + R"(","reason":"file was already absent"},)"
                          R"({"path":")" + new_copy.string() + R"(","reason":"path is not currently eligible for deletion"}])"));
    EXPECT_TRUE(fs::exists(new_copy));
}

// A recurring template's run names the draft it made: deleting the draft would leave the
// occurrence counted as run with nothing behind it, never to be generated again.
TEST(AdminConsoleCleanup, DraftsThatRecurringRunsNameStay) {
    ConsoleServer server;
    const ConsoleBook book(server);
    json lines = book.entry("75")["lines"];
    // Template lines carry a line number starting at 1, which `entry` does not set.
    for (size_t i = 0; i < lines.size(); ++i) lines[i]["line_no"] = i + 1;
    const std::string rent = server.created(book.base + "/recurring-templates",
                                            {{"name", "Rent"},
                                             {"template_kind", "entry"},
                                             {"cadence", "monthly"},
                                             {"start_date", "2024-01-31"},
                                             {"template", {{"post_mode", "draft"}, {"lines", lines}}}});
    const ClientResponse run = server.call("POST", book.base + "/recurring-templates/" + rent + ":run", json::object());
    ASSERT_TRUE(run.status == 200 || run.status == 201) << run.body;
    // The control: an ordinary draft that no run refers to, so the cleanup may take it.
    const std::string loose = server.created(book.base + "/entries", book.entry("10"));
    const std::string generated_query =
        "SELECT generated_journal_entry_id FROM recurring_template_runs WHERE template_id = '" + rent + "'";
    // A connection of its own, because `count` can only return integers and the id is text.
    corvane::db::Connection conn(server.db_path(), corvane::db::Connection::Open::existing);
    const std::string generated = conn.query_text(generated_query).value_or("");
    ASSERT_FALSE(generated.empty());

    // With a limit of 0 days both drafts are old enough, so a count of 1 means the other was left
    // out because a run names it.
    EXPECT_EQ(server.ok("POST", "/api/admin/cleanup:preview", {{"draft_retention_days", 0}})["eligible"]
                       ["draft_entries"]["count"],
              1);
    const json cleanup =
        server.ok("POST", "/api/admin/cleanup", {{"delete_draft_entries", true}, {"draft_retention_days", 0}});
    EXPECT_EQ(cleanup["deleted"]["draft_entries"], 1);
    EXPECT_EQ(server.count("SELECT COUNT(*) FROM journal_entries WHERE id = '" + loose + "'"), 0);
    EXPECT_EQ(server.count("SELECT COUNT(*) FROM journal_entries WHERE id = '" + generated + "'"), 1);

    // The kept draft still posts: cash and equity carry its 75.00.
    ASSERT_EQ(server.call("POST", book.base + "/entries/" + generated + ":post", json::object()).status, 200);
    // Debits minus credits in hundredths, so that an integer query can return the balance: 75.00
    // on cash becomes 7500, and the credit on equity -7500.
    const auto balance = [&](const std::string& account) {
        return server.count("SELECT COALESCE(SUM(CAST(debit_functional AS REAL) - CAST(credit_functional AS REAL)), 0)"
                            " * 100 FROM journal_lines WHERE account_id = '" + account + "'");
    };
    EXPECT_EQ(balance(book.cash), 7500);
    EXPECT_EQ(balance(book.equity), -7500);
}

TEST(AdminConsoleCleanup, FoldersOutsideTheBackupLocationsAreRefusedAndKeepTheirFiles) {
    const corvane::testing::TempDir temp_outside;
    const fs::path& outside = temp_outside.path();
    const corvane::testing::TempDir temp_manual;
    const fs::path& manual = temp_manual.path();
    ConsoleServer server(ConsoleEnv{{"CORVANE_EXPOSE_LOCAL_PATHS", "on"}});
    // Looks like a snapshot and is old enough, so its location is the only thing that can keep it
    // from being deleted.
    make_snapshot_lookalike(outside / corvane::testing::shaped_snapshot_name('a'));
    age(outside / corvane::testing::shaped_snapshot_name('a'), 100);
    const char* home = std::getenv("HOME");
    // A foreign folder, the user's home and the root of the file system. Without HOME the second
    // falls back to the root.
    for (const std::string& folder : {outside.string(), std::string(home ? home : "/"), std::string("/")}) {
        SCOPED_TRACE(folder);
        // A limit of 0 days makes age irrelevant, so the refusal has to come from the folder.
        const json zero_days = {{"backup_directory", folder}, {"backup_retention_days", 0}};
        const std::string message =
            "backup_directory must be the service's backup folder or the saved manual backup folder";
        expect_validation(server.call("POST", "/api/admin/cleanup:preview", zero_days), "backup_directory", message);
        expect_validation(server.call("POST", "/api/admin/cleanup", zero_days), "backup_directory", message);
        json files = zero_days;
        // Confirmation and a real path are supplied, which leaves the folder as the only reason to
        // refuse the deletion.
        files["confirm_delete"] = true;
        files["backup_files"] = {(outside / corvane::testing::shaped_snapshot_name('a')).string()};
        expect_validation(server.call("POST", "/api/admin/cleanup-files", files), "backup_directory", message);
    }
    expect_validation(server.call("POST", "/api/admin/cleanup:preview", {{"migration_backup_directory", outside.string()}}),
                      "migration_backup_directory",
                      "migration_backup_directory must be the service's migration-backups folder");
    EXPECT_TRUE(fs::exists(outside / corvane::testing::shaped_snapshot_name('a') / "manifest.json"));

    // The saved manual backup folder is one of the service's own.
    make_snapshot_lookalike(manual / corvane::testing::shaped_snapshot_name('b'));
    age(manual / corvane::testing::shaped_snapshot_name('b'), 100);
    // Saving the setting is what makes this folder acceptable, so it has to happen before the
    // preview names it.
    server.ok("POST", "/api/admin/backup-settings", {{"backup_directory", manual.string()}});
    const json listed = server.ok("POST", "/api/admin/cleanup:preview", {{"backup_directory", manual.string()}});
    EXPECT_EQ(listed["eligible"]["backup_files"]["paths"], json::array({(manual / corvane::testing::shaped_snapshot_name('b')).string()}));

    // The default folder named through a link of its own is the same folder.
    const fs::path alias = outside / "alias";
    // The link sits inside the folder refused above and is still accepted, so folders are compared
    // by where they lead and not by their spelling.
    fs::create_directory_symlink(server.root() / "backups", alias);
    EXPECT_EQ(server.call("POST", "/api/admin/cleanup:preview", {{"backup_directory", alias.string()}}).status, 200);
}

TEST(AdminConsoleCleanup, RequestsAreCheckedBeforeAnythingIsDeleted) {
    ConsoleServer server;
    const fs::path snapshot = server.root() / "backups" / corvane::testing::shaped_snapshot_name('c');
    make_snapshot_lookalike(snapshot);
    age(snapshot, 100);
    const json preview = server.ok("POST", "/api/admin/cleanup:preview");
    // Paths are not exposed on this server, so the preview gives a placeholder per item while the
    // count stays exact.
    EXPECT_EQ(preview["eligible"]["backup_files"]["paths"], json::array({"[hidden]"}));
    EXPECT_EQ(preview["eligible"]["backup_files"]["count"], 1);

    const std::string target = snapshot.string();
    // Only the JSON value true confirms. The null case leaves the field out of the body
    // altogether; the string "true" and the number 1 are refused like false.
    for (const json& confirm : {json(nullptr), json(false), json("true"), json(1)}) {
        json body = {{"backup_files", {target}}};
        if (!confirm.is_null()) body["confirm_delete"] = confirm;
        expect_validation(server.call("POST", "/api/admin/cleanup-files", body), "confirm_delete",
                          "confirm_delete must be true to delete files");
    }
    expect_validation(server.call("POST", "/api/admin/cleanup-files", {{"confirm_delete", true}}), "backup_files",
                      "at least one file path must be supplied");
    // A blank string, a number inside the list, and a string where the list should be: one message
    // covers them all.
    for (const json& list : {json::array({"  "}), json::array({7}), json("path")})
        expect_validation(server.call("POST", "/api/admin/cleanup-files", {{"confirm_delete", true}, {"backup_files", list}}),
                          "backup_files", "backup_files must be an array of non-empty strings");
    // A negative number, a fraction, a numeric string and a boolean are refused alike; nothing is
    // converted or rounded.
    for (const json& days : {json(-1), json(1.5), json("30"), json(true)})
        expect_validation(server.call("POST", "/api/admin/cleanup:preview", {{"draft_retention_days", days}}),
                          "draft_retention_days", "draft_retention_days must be a non-negative integer");
    // A limit above the contract's 20000 days is refused at its field on every route that reads one.
    for (const char* route : {"/api/admin/cleanup:preview", "/api/admin/cleanup", "/api/admin/cleanup-files"})
        for (const json& days : {json(20001), json(9223372036854775807LL)})
            expect_validation(server.call("POST", route,
                                          {{"migration_backup_retention_days", days},
                                           {"confirm_delete", true},
                                           {"backup_files", {target}}}),
                              "migration_backup_retention_days",
                              "migration_backup_retention_days must be at most 20000");
    // The requests just above carried a confirmation and the real path, so the surviving snapshot
    // proves that the limits are checked before the deletion starts.
    EXPECT_TRUE(fs::exists(snapshot / "manifest.json"));

    // A failed request stored nothing: the same key runs the corrected request.
    ClientResponse refused = server.call("POST", "/api/admin/cleanup-files", {{"backup_files", {target}}}, "files-retry");
    EXPECT_EQ(refused.status, 400);
    // This body differs from the refused one under the same key. Had the refusal been stored, the
    // answer would be an idempotency conflict, as in the maintenance test.
    const json done = json::parse(
        server.call("POST", "/api/admin/cleanup-files", {{"confirm_delete", true}, {"backup_files", {target}}}, "files-retry")
            .body);
    // The deleted list repeats the path the caller sent, so it is readable even where paths are
    // hidden, while the preview in the same answer still shows the placeholder.
    EXPECT_EQ(done["deleted"]["backup_files"], json::array({target}));
    EXPECT_EQ(done["preview"]["eligible"]["backup_files"]["paths"], json::array({"[hidden]"}));
    EXPECT_FALSE(fs::exists(snapshot));

    // The cleanup with an empty body deletes only replay rows older than the default limit.
    const json cleanup = server.ok("POST", "/api/admin/cleanup");
    // The replay rows on this server were stored moments ago, far inside the 30 days the retention
    // policy gives them, so even that count is 0.
    EXPECT_EQ(cleanup["deleted"], json({{"draft_entries", 0}, {"idempotency_keys", 0}, {"orphan_attachment_metadata", 0}}));
    EXPECT_EQ(cleanup["preview"]["cutoffs"]["migration_backup_files_older_than_days"], 90);
}

}  // namespace
