// Restores seen from outside: the real binary on a runtime folder of its own, backed up,
// changed, and put back; and restores that fail half way, which must change nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "crypto/crypto.h"
#include "db/sqlite.h"
#include "routes/backups/backup_server.h"
#include "state/search_index.h"
#include "support/stored_rows.h"

namespace corvane::restore_e2e_test {

using nlohmann::json;
using testing::BackupServer;
using testing::ClientResponse;
using testing::Env;
namespace fs = std::filesystem;

// A book with a policy, a fiscal year, three accounts, posted entries and two customers.
struct LedgerBook {
    // The path "/v1/books/" followed by the book's id. The prefix is ten characters long, so
    // base.substr(10) gives the bare id where a request needs it.
    std::string base;
    // Ids the server gave to the accounts, not their numbers. Each is empty until ledger_book has
    // created its account.
    std::string cash, equity, revenue;
};

// Posts a body and returns the id of what was made. A refusal is recorded but does not stop the
// caller, and an answer without an id gives an empty string, so later requests may fail as a
// result of the first.
std::string created_id(BackupServer& server, const std::string& target, const json& body) {
    const ClientResponse r = server.call("POST", target, body);
    EXPECT_LT(r.status, 300) << target << ": " << r.body;
    return json::parse(r.body).value("id", "");
}

// Each tuple is date, id of the account to credit, amount, description. Cash is debited with the
// same amount at rate 1, so an entry balances in source currency and in functional amounts. The
// ASSERT inside leaves only this function; the calling test goes on.
void post_entries(BackupServer& server, const LedgerBook& book,
                  const std::vector<std::tuple<std::string, std::string, std::string, std::string>>& entries) {
    json items = json::array();
    for (const auto& [date, credit, amount, description] : entries)
        items.push_back({{"transaction_date", date},
                         {"posting_date", date},
                         {"source_ref", "manual:" + description},
                         {"source_type", "manual"},
                         {"description", description},
                         {"lines",
                          {{{"account_id", book.cash}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                            {"debit_source", amount}},
                           {{"account_id", credit}, {"source_currency", "USD"}, {"exchange_rate", "1"},
                            {"credit_source", amount}}}}});
    // Entries are made and posted in two calls: the ids in the first answer are what the second
    // one needs.
    const ClientResponse r = server.call("POST", book.base + "/entries:batchCreate", {{"items", items}});
    ASSERT_EQ(r.status, 201) << r.body;
    const json made = json::parse(r.body);
    json ids = json::array();
    for (const json& item : made["items"]) ids.push_back(item["id"]);
    server.ok("POST", book.base + "/entries:batchPost", {{"entry_ids", ids}});
}

// Builds in the order the parts depend on each other: company, book, policy, fiscal year,
// accounts, entries, customers. The entries' dates lie in 2024, which both the policy and the
// fiscal year cover. Ids differ between calls, so two books can live on one server as long as
// their codes differ.
LedgerBook ledger_book(BackupServer& server, const std::string& code) {
    LedgerBook book;
    const std::string company = server.create_company(code + " Co");
    book.base = "/v1/books/" + created_id(server, "/v1/books",
                                          {{"company_id", company}, {"code", code}, {"name", code},
                                           {"approval_level", "light"}});
    created_id(server, book.base + "/policies",
               {{"effective_from", "2024-01-01"}, {"functional_currency", "USD"}, {"presentation_currency", "USD"},
                {"scale", 2}});
    created_id(server, book.base + "/fiscal-years", {{"start_date", "2024-01-01"}, {"end_date", "2024-12-31"}});
    // Captures the book by reference and reads its base path at each call, so it can only be used
    // once base is set.
    auto account = [&](const char* number, const char* type, const char* normal, const char* category) {
        return created_id(server, book.base + "/accounts",
                          {{"code", number}, {"name", std::string("Account ") + number}, {"type", type},
                           {"normal_balance", normal}, {"report_category", category}});
    };
    book.cash = account("1000", "asset", "debit", "cash");
    book.equity = account("3000", "equity", "credit", "equity");
    book.revenue = account("4000", "revenue", "credit", "revenue");
    // Cash ends at 1000 + 250.50 = 1250.50, the figure the first restore test looks for. Only the
    // second description holds the word that answers() searches entries for.
    post_entries(server, book,
                 {{"2024-01-15", book.equity, "1000", "Owner contribution"},
                  {"2024-02-03", book.revenue, "250.50", "Kestrel consulting"}});
    // Every book made here gets its own Fabrikam, which is why the search in answers() is narrowed
    // to one book.
    for (const char* name : {"Northwind", "Fabrikam"}) created_id(server, book.base + "/customers", {{"name", name}});
    return book;
}

// What the service answers about a book: every answer a kept table serves.
struct Answers {
    json customers_total;
    json trial_balance;
    // Descriptions of the entries found by the entry search. This stays a JSON null, not an empty
    // array, when nothing matches, because push_back is what turns it into an array.
    json found;
    // Titles the global search gives for this book, in the order of the answer, so a changed
    // ranking also counts as a difference.
    json searched;
    // Compares all four answers by value, which lets a test take one snapshot and check the whole
    // of it later with a single EXPECT_EQ.
    bool operator==(const Answers&) const = default;
};

// GoogleTest prints both sides of a failed comparison with this, so the answer that differs can be
// read from the log.
std::ostream& operator<<(std::ostream& out, const Answers& a) {
    return out << "customers " << a.customers_total << " tb " << a.trial_balance << " found " << a.found
               << " searched " << a.searched;
}

// Asks four different parts of the service about the same book. Taken before and after a restore,
// the results must be equal; taken after a new posting and a new customer, they must not be.
Answers answers(BackupServer& server, const LedgerBook& book) {
    Answers a;
    a.customers_total = server.ok("GET", book.base + "/customers")["page"]["total_count"];
    a.trial_balance = server.ok("GET", book.base + "/reports/trial-balance?as_of=2024-12-31")["rows"];
    // The json(...) around the expression makes a copy that the loop keeps alive. Without it the
    // loop would walk a reference into an answer already destroyed.
    for (const json& entry : json(server.ok("GET", book.base + "/entries?search=kestrel")["items"]))
        a.found.push_back(entry["description"]);
    const json hits = server.ok("GET", "/api/search?q=Fabrikam&book_id=" + book.base.substr(10))["items"];
    for (const json& hit : hits) a.searched.push_back(hit["title"]);
    return a;
}

// A set, so that the order in which the service lists its books does not matter.
std::set<std::string> book_codes(BackupServer& server) {
    std::set<std::string> codes;
    const json books = server.ok("GET", "/v1/books")["items"];
    for (const json& book : books) codes.insert(book["code"]);
    return codes;
}

// Names in a folder that start with the prefix; the empty default takes every name. A folder that
// does not exist or cannot be opened gives an empty set instead of an exception, which lets a test
// compare it with the set it expects.
std::set<std::string> names_in(const fs::path& folder, const std::string& prefix = "") {
    std::set<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder, error)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 tries only the start of the name, which makes it a starts-with
        // test.
        if (name.rfind(prefix, 0) == 0) names.insert(name);
    }
    return names;
}

// Reads the server's database file directly, past its API. Only the first column is kept, with
// rows joined by a semicolon, so an empty result of a check such as foreign_key_check, which gives
// one row for each broken reference, means there was none.
std::string query_text(const std::string& db_path, const std::string& sql) {
    db::Connection conn(db_path, db::Connection::Open::existing);
    // The service has the same file open; a lock it holds for a moment is waited for, up to five
    // seconds, instead of failing the query.
    conn.exec("PRAGMA busy_timeout = 5000");
    std::string rows;
    auto select = conn.prepare(sql);
    while (select.step()) rows += (rows.empty() ? "" : ";") + select.column_text(0);
    return rows;
}

// The restored search index passes the full-text check against its rows, and its rows are
// those a rebuild derives from the restored tables (the rebuild is rolled back).
void expect_search_index_as_rebuilt(const std::string& db_path) {
    db::Connection conn(db_path, db::Connection::Open::existing);
    conn.exec("PRAGMA busy_timeout = 5000");
    // Takes the write lock at once, so the service cannot change a row between the first reading
    // and the rebuild it is compared with.
    conn.exec("BEGIN IMMEDIATE");
    // With a rank of 1, FTS5 also compares the index with the content table it points at, not only
    // with itself. A mismatch is raised as an error, so not throwing is the passing result.
    EXPECT_NO_THROW(conn.exec("INSERT INTO global_search_index_fts (global_search_index_fts, rank) "
                              "VALUES ('integrity-check', 1)"));
    // Each row becomes one string. json_array keeps a NULL apart from an empty text and a number
    // apart from its digits, and the order by id makes two readings comparable element by element.
    auto rows = [&] {
        std::vector<std::string> made;
        auto select = conn.prepare(
            "SELECT json_array(id, scope_type, book_id, entity_type, entity_id, title, keywords, sort_timestamp, "
            "updated_at) FROM global_search_index ORDER BY id");
        while (select.step()) made.push_back(select.column_text(0));
        return made;
    };
    const std::vector<std::string> restored = rows();
    // Each row's packed token count is its size row's.
    EXPECT_EQ(conn.query_int64(
                  "SELECT COUNT(*) FROM global_search_index_fts_docsize AS d LEFT JOIN global_search_token_counts AS c "
                  "ON c.block = d.id >> 8 WHERE c.sizes IS NULL OR substr(c.sizes, 2 * (d.id & 255) + 1, 2) <> "
                  "CASE WHEN length(d.sz) = 2 THEN d.sz ELSE x'FFFF' END"),
              0);
    // The time is fixed and far from any real one. updated_at is among the compared columns, so
    // the rows can only agree if the rebuild does not stamp them with it.
    rebuild_global_search_index(conn, "2030-01-01T00:00:00.000Z");
    EXPECT_EQ(restored, rows());
    // Two empty indexes would also be equal; this makes sure something was compared.
    EXPECT_GT(restored.size(), 0u);
    // Undoes the rebuild, so the test leaves the restored index as it found it.
    conn.exec("ROLLBACK");
}

// The restore's working files beside the live database are gone.
std::set<std::string> restore_files_left(const std::string& db_path) {
    // Returned as names, so a failure shows which file stayed behind.
    return names_in(fs::path(db_path).parent_path(), ".corvane-restore-");
}

// Runs `change` on a copy of a backup as another program would, without the file's own
// triggers and CHECK rules.
void change_without_rules(const fs::path& file, const std::string& change) {
    db::Connection conn(file.string(), db::Connection::Open::existing);
    std::vector<std::string> triggers;
    // The names are collected first and the triggers dropped afterwards. The select lives only as
    // long as the loop, because SQLite does not let a schema change run while a statement is still
    // reading the schema on the same connection.
    for (auto select = conn.prepare("SELECT name FROM sqlite_master WHERE type = 'trigger'"); select.step();)
        triggers.push_back(select.column_text(0));
    for (const std::string& trigger : triggers) conn.exec("DROP TRIGGER " + trigger);
    // Holds for this connection only and turns off CHECK rules alone. NOT NULL still applies,
    // which is why some cases below edit the table's definition before they get here.
    conn.exec("PRAGMA ignore_check_constraints = ON");
    conn.exec(change);
}

// Makes missing parent folders and replaces a file already there. The stream is a temporary, so
// the text is written out and the file closed when the statement ends.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Restore, BringsBackExactlyTheBackupsBooksKeepsAGuardAndReplaysWithoutAnother) {
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "true"}});
    const fs::path root = server.root();
    const LedgerBook x = ledger_book(server, "XBOOK");
    write_file(root / "evidence" / "2024" / "receipt.pdf", "kept receipt");
    // The state the backup must bring back, read before the backup and before anything is added.
    const Answers before = answers(server, x);
    ASSERT_EQ(before.customers_total, 2);
    ASSERT_EQ(before.found.size(), 1u);
    ASSERT_EQ(before.trial_balance.back()["debit_balance"], "1250.50");
    const json backup = server.ok("POST", "/api/admin/backup");

    // After the backup: a new book with a preset applied, more postings, a customer, new evidence.
    const LedgerBook y = ledger_book(server, "YBOOK");
    // Leaves a row that belongs to YBOOK in book_preset_applications. The book is not in the
    // backup, so the row has to disappear with it.
    server.ok("POST", y.base + "/presets:apply", {{"preset_id", "smb"}});
    post_entries(server, x, {{"2024-03-01", x.revenue, "99", "Kestrel follow-up"}});
    created_id(server, x.base + "/customers", {{"name", "Fabrikam West"}});
    write_file(root / "evidence" / "late.pdf", "made after the backup");
    // Proves that the changes are visible in the answers. Otherwise the later equality with before
    // would hold even if the restore did nothing.
    ASSERT_NE(answers(server, x), before);
    ASSERT_EQ(book_codes(server), (std::set<std::string>{"XBOOK", "YBOOK"}));

    const json request = {{"backup_id", backup["backup_id"]}};
    // The last argument is the idempotency key. The replay further down sends the same key and
    // body.
    const ClientResponse first = server.call("POST", "/api/admin/restore", request, "restore-once");
    ASSERT_EQ(first.status, 200) << first.body;
    const json restored = json::parse(first.body);
    EXPECT_EQ(restored["ok"], true);
    // A lower bound, so adding a table to the schema does not break the test.
    EXPECT_GE(restored["restore"]["restored_tables"].size(), 49u);
    EXPECT_EQ(restored["restore"]["restored_tables"][0]["table"], "books");
    // One book, although the live database held two when the restore began: the count is of the
    // backup's rows.
    EXPECT_EQ(restored["restore"]["restored_tables"][0]["rows"], 1);
    EXPECT_EQ(restored["restore"]["skipped_tables"], json::array());
    EXPECT_EQ(restored["preview"]["book_count"], 1);
    // Only receipt.pdf was there at the time of the backup; late.pdf came afterwards and is not
    // counted.
    EXPECT_EQ(restored["restored_evidence"]["file_count"], 1);
    // The guard is a folder like any other backup, kept beside them, and holds the database as it
    // was before the restore replaced it.
    const fs::path guard = restored["guard_backup_path"].get<std::string>();
    EXPECT_EQ(guard.parent_path(), root / "backups");
    EXPECT_EQ(guard.filename().string().rfind("corvane-restore-guard-", 0), 0u) << guard;
    EXPECT_TRUE(fs::is_regular_file(guard / "database.db"));

    // The books, the kept answers and the evidence are the backup's; the token still works.
    EXPECT_EQ(book_codes(server), std::set<std::string>{"XBOOK"});
    EXPECT_EQ(answers(server, x), before);
    EXPECT_TRUE(fs::exists(root / "evidence" / "2024" / "receipt.pdf"));
    EXPECT_FALSE(fs::exists(root / "evidence" / "late.pdf"));
    // Folders used while the evidence is exchanged sit in the root under this prefix; a finished
    // restore leaves none of them.
    EXPECT_EQ(names_in(root, ".corvane-evidence-"), std::set<std::string>{});
    const std::string db = server.db_path();
    // Rows would be joined by a semicolon, so the exact match also shows that the restore's own
    // answer is the only key left in the table.
    EXPECT_EQ(query_text(db, "SELECT scope || ' ' || status_code FROM idempotency_keys"), "POST /api/admin/restore 200");
    EXPECT_EQ(query_text(db, "PRAGMA foreign_key_check"), "");
    expect_search_index_as_rebuilt(db);
    EXPECT_EQ(restore_files_left(db), std::set<std::string>{});
    // The preset applied to the book that is gone went with it.
    EXPECT_EQ(query_text(db, "SELECT COUNT(*) FROM book_preset_applications"), "0");

    // The check that follows the restore finds the kept tables made afresh in step.
    std::string log;
    // The check runs on after the answer has been sent, so the log is polled, for 200 times 50 ms
    // or ten seconds at most. The loop waits for the words both outcomes begin with, and the
    // expectation after it tells agreement from a rebuild; a wrong outcome therefore fails at once
    // instead of timing out.
    for (int i = 0; i < 200 && log.find("after a restore, ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = server.server().output();
    }
    EXPECT_NE(log.find("after a restore, kept tables agree with their sources"), std::string::npos) << log;
    // The tables and the search index were made beside the restore's transaction.
    EXPECT_NE(log.find("copy (staged beside)"), std::string::npos) << log;
    EXPECT_NE(log.find("search index (built beside)"), std::string::npos) << log;

    // The audit log is the backup's, and append-only again.
    db::Connection conn(db, db::Connection::Open::existing);
    conn.exec("PRAGMA busy_timeout = 5000");
    try {
        // The refusal comes from a trigger that runs for each row, so the update needs at least
        // one row in the restored log to be refused. The restore itself has to write this table,
        // yet must leave the trigger working.
        conn.exec("UPDATE audit_log SET action = 'changed'");
        ADD_FAILURE() << "the audit log took an update";
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), "AUDIT_LOG_APPEND_ONLY");
    }

    // The same key and body answer the same body and make no second guard.
    const std::set<std::string> guards = names_in(root / "backups", "corvane-restore-guard-");
    EXPECT_EQ(guards.size(), 1u);
    const ClientResponse replay = server.call("POST", "/api/admin/restore", request, "restore-once");
    EXPECT_EQ(replay.status, 200);
    // The whole body is compared, guard path included: the stored answer is sent again, and no
    // second restore is run.
    EXPECT_EQ(replay.body, first.body);
    EXPECT_EQ(names_in(root / "backups", "corvane-restore-guard-"), guards);
    // The body names the same backup by its path instead of its id. That is still another body
    // under a used key, so it is a conflict and not a replay.
    const ClientResponse other_body =
        server.call("POST", "/api/admin/restore", {{"backup_path", backup["backup_path"]}}, "restore-once");
    EXPECT_EQ(other_body.status, 409) << other_body.body;

    // A replay needs an admin token too.
    const ClientResponse stranger = server.server().request(
        "POST", "/api/admin/restore",
        {{"Authorization", "Bearer not-a-token"}, {"Content-Type", "application/json"}, {"Idempotency-Key", "restore-once"}},
        request.dump());
    // The stored answer is not handed out for the key alone, even with the body that earned it.
    EXPECT_EQ(stranger.status, 400);
    EXPECT_EQ(json::parse(stranger.body)["error"]["code"], "UNAUTHORIZED");
}

// A backup is for the machine that replaces a lost one: restored onto a fresh installation,
// from the snapshot, its database file, or a plain copy of the old live file, it brings the
// books with their company as it was, and the search index finds each once.
TEST(Restore, OntoAFreshInstallationBringsTheBooksWithTheirCompany) {
    BackupServer old_machine(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "true"}});
    const LedgerBook book = ledger_book(old_machine, "XBOOK");
    const std::string company = old_machine.ok("GET", book.base)["company_id"];
    // Puts Holdings into the legal name. The search after each restore looks for that word, which
    // is in neither the book's code nor the company's first name.
    old_machine.ok("PATCH", "/v1/companies/" + company, {{"legal_name", "X Holdings Ltd"}, {"tax_id", "GB123"}});
    const json company_before = old_machine.ok("GET", "/v1/companies/" + company);
    const std::string evidence = "signed lease";
    // The attachment is made through the API, so its row holds a uri into this machine's evidence
    // folder. That is the value that has to change on the new installation.
    const ClientResponse attached = old_machine.call(
        "POST", book.base + "/attachments",
        {{"content_base64", crypto::base64_encode(evidence)}, {"sha256", crypto::sha256_hex(evidence)}, {"name", "lease.txt"}});
    ASSERT_EQ(attached.status, 201) << attached.body;
    const Answers before = answers(old_machine, book);
    const json backup = old_machine.ok("POST", "/api/admin/backup");
    const fs::path snapshot = backup["backup_path"].get<std::string>();
    const fs::path plain_copy = fs::path(old_machine.root()) / "plain-copy.db";
    // Taken after the backup call, and of the main file alone, without the write-ahead log beside
    // it.
    fs::copy_file(old_machine.db_path(), plain_copy);

    for (const fs::path& source : {snapshot, snapshot / "database.db", plain_copy}) {
        SCOPED_TRACE(source.string());
        // A new installation for each source, so that nothing an earlier restore brought can hide
        // a gap in the next. It runs without the path setting: a path may still be sent in a
        // request.
        BackupServer fresh;
        const json request = {{"backup_path", source.string()}};
        EXPECT_EQ(fresh.ok("POST", "/api/admin/restore:preview", request)["restorable"], true);
        const ClientResponse restored = fresh.call("POST", "/api/admin/restore", request);
        ASSERT_EQ(restored.status, 200) << restored.body;

        // The book keeps its id, so the base path from the old machine works on the new one.
        EXPECT_EQ(answers(fresh, book), before);
        const json company_after = fresh.ok("GET", "/v1/companies/" + company);
        EXPECT_EQ(company_after, company_before);
        const json found = fresh.ok("GET", "/api/search?q=Holdings")["items"];
        // Exactly one hit: none would mean the company was not indexed, and two that it was
        // indexed twice.
        ASSERT_EQ(found.size(), 1u) << found;
        EXPECT_EQ(found[0]["entity_type"], "company");
        EXPECT_EQ(query_text(fresh.db_path(), "PRAGMA foreign_key_check"), "");
        expect_search_index_as_rebuilt(fresh.db_path());

        // The evidence a snapshot brings is the new installation's own: its attachment names
        // the file in the new evidence folder, and the book's export carries it.
        if (source != snapshot) continue;
        const std::string uri = query_text(fresh.db_path(), "SELECT uri FROM attachments");
        // The canonical path resolves symbolic links, which a temporary folder may go through, and
        // the closing slash keeps a sibling folder whose name merely begins the same from
        // matching.
        const std::string evidence_folder =
            "file://" + fs::canonical(fs::path(fresh.root()) / "evidence").string() + "/";
        EXPECT_EQ(uri.rfind(evidence_folder, 0), 0u) << uri;
        const fs::path archive = fs::path(fresh.root()) / "moved.zip";
        const json exported =
            fresh.ok("POST", "/api/admin/export-book", {{"book_id", book.base.substr(10)}, {"path", archive.string()}});
        // A count of one shows that the export could find the file through the rewritten uri.
        EXPECT_EQ(exported["attachment_file_count"], 1) << exported;
    }
}

TEST(Restore, AFailureAfterTheEvidenceSwapLeavesBooksAndEvidenceAsTheyWere) {
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "true"}});
    const fs::path root = server.root();
    const LedgerBook x = ledger_book(server, "XBOOK");
    write_file(root / "evidence" / "a.pdf", "from before");
    const json backup = server.ok("POST", "/api/admin/backup");
    const LedgerBook y = ledger_book(server, "YBOOK");
    write_file(root / "evidence" / "b.pdf", "from after");
    // Taken of YBOOK, the book the backup does not hold and a successful restore would remove.
    const Answers before = answers(server, y);

    // The stored answer is the restore's last write, after the swap of the evidence.
    {
        // The connection closes with this block, before the restore starts. The trigger's WHEN
        // limits the failure to the restore's own answer, so other requests that store a key are
        // not touched.
        db::Connection conn(server.db_path(), db::Connection::Open::existing);
        conn.exec("PRAGMA busy_timeout = 5000");
        conn.exec("CREATE TRIGGER refuse_restore_answer BEFORE INSERT ON idempotency_keys "
                  "WHEN NEW.scope = 'POST /api/admin/restore' BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
    }
    const json request = {{"backup_id", backup["backup_id"]}};
    const ClientResponse failed = server.call("POST", "/api/admin/restore", request, "restore-retry");
    ASSERT_EQ(failed.status, 500) << failed.body;
    EXPECT_NE(failed.body.find("injected failure"), std::string::npos) << failed.body;

    // Both books are still there, so the transaction was rolled back as a whole although the
    // failure came at its very end.
    EXPECT_EQ(book_codes(server), (std::set<std::string>{"XBOOK", "YBOOK"}));
    EXPECT_EQ(answers(server, y), before);
    // The files are not part of the transaction, so the swap had to be undone separately: b.pdf is
    // back, and no working folder is left.
    EXPECT_EQ(names_in(root / "evidence"), (std::set<std::string>{"a.pdf", "b.pdf"}));
    EXPECT_EQ(names_in(root, ".corvane-evidence-"), std::set<std::string>{});
    // The keys stored before the attempt survive as well.
    EXPECT_NE(query_text(server.db_path(), "SELECT COUNT(*) FROM idempotency_keys"), "0");
    // Files are outside the transaction: the guard written before the failure stays.
    EXPECT_EQ(names_in(root / "backups", "corvane-restore-guard-").size(), 1u);

    // Nothing stayed attached and foreign keys are back on: the same key runs again.
    {
        db::Connection conn(server.db_path(), db::Connection::Open::existing);
        conn.exec("PRAGMA busy_timeout = 5000");
        conn.exec("DROP TRIGGER refuse_restore_answer");
    }
    // The failed attempt stored no answer under its key, so the same request runs in full instead
    // of replaying an error.
    const ClientResponse retried = server.call("POST", "/api/admin/restore", request, "restore-retry");
    ASSERT_EQ(retried.status, 200) << retried.body;
    EXPECT_EQ(book_codes(server), std::set<std::string>{"XBOOK"});
    // Now b.pdf is gone, which shows that the swap really took place this time.
    EXPECT_EQ(names_in(root / "evidence"), std::set<std::string>{"a.pdf"});
    EXPECT_EQ(query_text(server.db_path(), "PRAGMA foreign_key_check"), "");
}

TEST(Restore, RefusesWhatItCannotRestoreAndChangesNothing) {
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "true"}});
    const fs::path root = server.root();
    server.create_company("Kept Co");
    const fs::path not_a_database = root / "notes.db";
    write_file(not_a_database, "these are not the books");
    // Ids and paths made of spaces count as missing. An id that is given wins over the path: the
    // third case names an existing file, yet fails with 404 because its id is unknown.
    struct Case {
        json body;
        int status;
        // An empty message means the text is not checked, only the status and the code.
        std::string code, message;
    } cases[] = {
        {json::object(), 400, "VALIDATION_FAILED", "backup_path is required"},
        {{{"backup_id", "  "}, {"backup_path", " "}}, 400, "VALIDATION_FAILED", "backup_path is required"},
        {{{"backup_id", "bkp_000000000000000000000000"}, {"backup_path", server.db_path()}}, 404, "BACKUP_NOT_FOUND",
         "backup id was not found"},
        {{{"backup_path", (root / "nowhere").string()}}, 404, "BACKUP_NOT_FOUND", "backup bundle not found"},
        {{{"backup_path", server.db_path()}}, 400, "INVALID_BACKUP", "the live database cannot be restored onto itself"},
        {{{"backup_path", not_a_database.string()}}, 400, "INVALID_BACKUP", ""},
    };
    for (const Case& c : cases) {
        const ClientResponse r = server.call("POST", "/api/admin/restore", c.body);
        EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
        const json error = json::parse(r.body)["error"];
        EXPECT_EQ(error["code"], c.code) << c.body;
        if (!c.message.empty()) {
            EXPECT_EQ(error["message"], c.message) << c.body;
        }
    }
    // The company made at the start is still the only one, after every refusal above.
    EXPECT_EQ(server.ok("GET", "/v1/companies")["items"].size(), 1u);

    // The key is checked before the token.
    const ClientResponse keyless = server.server().request(
        "POST", "/api/admin/restore", {{"Authorization", "Bearer wrong"}, {"Content-Type", "application/json"}}, "{}");
    // The request lacks a key, has a wrong token and has an empty body; the answer names the
    // missing key first.
    EXPECT_EQ(keyless.status, 400);
    EXPECT_EQ(json::parse(keyless.body)["error"]["details"][0]["field_path"], "headers.Idempotency-Key");

    // The preview describes the live file without refusing it, and writes nothing.
    const json live = server.ok("POST", "/api/admin/restore:preview", {{"backup_path", server.db_path()}});
    // Being the live file is reported as a verdict inside a successful answer, where the restore
    // itself answers 400.
    EXPECT_EQ(live["restorable"], false);
    EXPECT_EQ(live["same_as_live_db"], true);
    // The service's connections still hold the file: another program that reads it and closes
    // is not its last user, and leaves the log and its index in place.
    {
        // On POSIX systems a process loses its locks on a file when it closes any descriptor of
        // it. Had the preview opened and closed the live file that way, this connection would
        // believe itself the last user when it closes, and would fold in and delete the log that
        // the service still writes to.
        db::Connection other(server.db_path(), db::Connection::Open::existing);
        EXPECT_EQ(other.query_int64("SELECT COUNT(*) FROM companies"), 1);
    }
    EXPECT_TRUE(fs::exists(server.db_path() + "-wal")) << "the preview let go of the service's locks on the file";
    EXPECT_TRUE(fs::exists(server.db_path() + "-shm"));
    const json snapshot = server.ok("POST", "/api/admin/backup");
    // The id alone decides here: a number for backup_directory and a folder that does not exist do
    // not disturb the preview.
    const json preview = server.ok("POST", "/api/admin/restore:preview",
                                   {{"backup_id", snapshot["backup_id"]}, {"backup_directory", 7},
                                    {"directory", "/nowhere/at/all"}});
    EXPECT_EQ(preview["backup_id"], snapshot["backup_id"]);
    EXPECT_EQ(preview["restorable"], true);
}

// The kept tables come with the backup's rows; kept tables that disagree with those rows
// (here altered in the file, one dropped) are never served and are put right after it.
TEST(Restore, KeptTablesOfABackupThatDisagreeWithItsRowsAreNotServedAndAreRebuilt) {
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "true"}});
    const LedgerBook x = ledger_book(server, "XBOOK");
    // The state to return to, read while the kept tables still agree with the rows.
    const Answers before = answers(server, x);
    const json backup = server.ok("POST", "/api/admin/backup");
    const fs::path altered = fs::path(server.root()) / "altered.db";
    fs::copy_file(fs::path(backup["backup_path"].get<std::string>()) / "database.db", altered);
    {
        db::Connection conn(altered.string(), db::Connection::Open::existing);
        // Three kinds of disagreement at once: balances and their positive part are wrong, row
        // counts are five too high, and one table is missing altogether. The ledger rows
        // themselves are untouched, so the backup is still restorable.
        conn.exec("UPDATE account_day_balances SET net_micros = net_micros * 3, positive_net_micros = 0;"
                  "UPDATE kept_row_counts SET row_count = row_count + 5;"
                  "DROP TABLE ledger_day_line_counts;");
    }
    // A live posting the backup does not hold. If it were still counted in a balance or a search,
    // the answers after the restore would differ from before.
    post_entries(server, x, {{"2024-03-01", x.revenue, "99", "Kestrel follow-up"}});

    const ClientResponse r = server.call("POST", "/api/admin/restore", {{"backup_path", altered.string()}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Asked straight after the restore, without waiting for the check, so the altered numbers must
    // not show even while the check may still be running.
    EXPECT_EQ(answers(server, x), before);

    std::string log;
    // Waits up to ten seconds for either outcome of the check, and the expectation below then asks
    // for the rebuild.
    for (int i = 0; i < 200 && log.find("after a restore, ") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        log = server.server().output();
    }
    EXPECT_NE(log.find("after a restore, kept tables disagreed with their sources and were rebuilt"), std::string::npos)
        << log;
    // Asked again once the tables have been rebuilt, when the service may answer from them.
    EXPECT_EQ(answers(server, x), before);
    // The dropped table exists again and has rows. The comparison is done in SQL, so the text read
    // back is 1 for true.
    EXPECT_EQ(query_text(server.db_path(), "SELECT COUNT(*) > 0 FROM ledger_day_line_counts"), "1");
    EXPECT_EQ(query_text(server.db_path(), "PRAGMA foreign_key_check"), "");
}

TEST(Restore, AnOlderShapeOfBackupSkipsWhatItLacksAndKeepsWhatItShares) {
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "true"}});
    const LedgerBook x = ledger_book(server, "XBOOK");
    const json backup = server.ok("POST", "/api/admin/backup");
    const fs::path older = fs::path(server.root()) / "older.db";
    fs::copy_file(fs::path(backup["backup_path"].get<std::string>()) / "database.db", older);
    {
        db::Connection conn(older.string(), db::Connection::Open::existing);
        // Three ways to differ from the live schema: a table that is missing, a table that shares
        // no column with the live one, and a table with one column more. The first two are
        // skipped; customers is restored through the columns both sides have.
        conn.exec("DROP TABLE approval_consumptions;"
                  "DROP TABLE vendors; CREATE TABLE vendors (legacy_key TEXT);"
                  "ALTER TABLE customers ADD COLUMN legacy_note TEXT;");
    }
    // A second book that must be gone afterwards, which shows that the restore went through
    // despite the skipped tables.
    ledger_book(server, "YBOOK");

    const json restored = server.ok("POST", "/api/admin/restore", {{"backup_path", older.string()}});
    ASSERT_TRUE(restored.contains("restore")) << server.server().output();
    // Arrays are compared in order, so this also fixes the order in which the skipped tables are
    // reported.
    EXPECT_EQ(restored["restore"]["skipped_tables"],
              json::parse(R"([{"reason":"no compatible columns","table":"vendors"},
                              {"reason":"missing in backup","table":"approval_consumptions"}])"));
    // A single database file brings no evidence folder, which is reported as null and not as a
    // count of zero.
    EXPECT_EQ(restored["restored_evidence"], nullptr);
    EXPECT_EQ(book_codes(server), std::set<std::string>{"XBOOK"});
    // Both customers arrived, although their table in the backup has a column the live one lacks.
    EXPECT_EQ(server.ok("GET", x.base + "/customers")["page"]["total_count"], 2);
    EXPECT_EQ(query_text(server.db_path(), "PRAGMA foreign_key_check"), "");
    // Its customers are defined otherwise, so the search index was rebuilt from the restored rows.
    EXPECT_NE(server.server().output().find("the backup holds customers otherwise"), std::string::npos);
    expect_search_index_as_rebuilt(server.db_path());
    EXPECT_EQ(restore_files_left(server.db_path()), std::set<std::string>{});
}

// An older build's snapshot lacks a kept table and the index the schema adds on it at start:
// after the restore the schema is the one a fresh start makes, index and triggers included.
TEST(Restore, ASnapshotOfAnOlderBuildLeavesTheLiveSchemaWhole) {
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "true"}});
    const LedgerBook x = ledger_book(server, "XBOOK");
    // Gives the whole schema as one text. The indexes SQLite makes by itself have no sql, and
    // joining a NULL would turn their entire row into NULL, so ifnull keeps their names in the
    // comparison.
    const std::string schema_sql = "SELECT type || ' ' || name || ' ' || ifnull(sql, '') FROM sqlite_master "
                                   "ORDER BY type, name";
    const std::string fresh = query_text(server.db_path(), schema_sql);
    // Makes sure the index is there to begin with; if it were not, the equality below could hold
    // without testing anything.
    ASSERT_NE(fresh.find("idx_account_day_balances_account"), std::string::npos);
    const json backup = server.ok("POST", "/api/admin/backup");
    const fs::path older = fs::path(server.root()) / "older.db";
    fs::copy_file(fs::path(backup["backup_path"].get<std::string>()) / "database.db", older);
    {
        db::Connection conn(older.string(), db::Connection::Open::existing);
        // Takes away both the table and its index, so neither can be brought back from the
        // backup's own definitions.
        conn.exec("DROP INDEX idx_account_day_balances_account; DROP TABLE account_day_balances;");
    }
    const Answers before = answers(server, x);

    const ClientResponse r = server.call("POST", "/api/admin/restore", {{"backup_path", older.string()}});
    ASSERT_EQ(r.status, 200) << r.body;
    // Compares every definition and not just the names, so a lost trigger or an index made with
    // other columns would show as well.
    EXPECT_EQ(query_text(server.db_path(), schema_sql), fresh);
    // The balances had no source table in the backup, yet the answers are the same as those read
    // before the restore.
    EXPECT_EQ(answers(server, x), before);
}

// A backup whose rows the live tables refuse (here an amount and a status the CHECK rules
// reject, written with the checks ignored) fails as a whole and changes nothing.
// Backups another program wrote, each breaking one rule of the ledger: the preview says
// why it cannot be restored, the restore refuses it with the same reason, and the live file
// keeps every row; each is refused before a guard snapshot is made, a row that only the live
// tables' NOT NULL and CHECK rules or the columns' rules refuse as well.
TEST(Restore, UnsoundBackupsAreRefusedAndChangeNothing) {
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "true"}});
    ledger_book(server, "XBOOK");
    const json backup = server.ok("POST", "/api/admin/backup");
    const LedgerBook y = ledger_book(server, "YBOOK");
    // Taken of YBOOK, which is not in the backup: any restore that got through would remove it.
    const Answers before = answers(server, y);
    const fs::path backups = fs::path(server.root()) / "backups";
    // Picks a single debit line, so the others stay sound and the refusal can be traced to one
    // row. Amounts are stored as text, hence the comparison with '0' in quotes.
    const std::string first_line = "(SELECT min(rowid) FROM journal_lines WHERE debit_source <> '0')";
    const std::string first_entry = "(SELECT min(rowid) FROM journal_entries)";
    // A case breaks one rule and leaves the related ones intact. For example, unbalanced sets the
    // source and functional debit to 999 together, while unbalanced functional changes only the
    // second, so the source currency still balances and the message has to be the other one.
    struct Case {
        const char* name;
        std::string schema;  // run first, with the file's definitions writable
        std::string change;  // then, without the file's triggers and CHECK rules
        const char* reason;  // what the refusal's message holds
    } cases[] = {
        {"amount", "", "UPDATE journal_lines SET debit_source = '12,50' WHERE debit_source <> '0'",
         "debit_source is not a decimal amount of at most 6 places within the ledger's range"},
        {"30-digit amount", "",
         "UPDATE journal_lines SET debit_source = '123456789012345678901234567890' WHERE rowid = " + first_line,
         "debit_source is not a decimal amount of at most 6 places within the ledger's range"},
        {"date", "",
         "UPDATE journal_entries SET transaction_date = 'yesterday', posting_date = 'yesterday' WHERE rowid = " +
             first_entry,
         "transaction_date is not a calendar date"},
        {"zero rate", "", "UPDATE journal_lines SET exchange_rate = '0' WHERE rowid = " + first_line,
         "exchange_rate is not above zero"},
        {"posted before its date", "",
         "UPDATE journal_entries SET posting_date = '2023-12-31' WHERE rowid = " + first_entry,
         "breaks the ledger's rules: CHECK constraint failed: posting_date >= transaction_date"},
        {"customer without a name",
         "UPDATE sqlite_master SET sql = replace(sql, ' name TEXT NOT NULL', ' name TEXT') WHERE name = 'customers'",
         "UPDATE customers SET name = NULL",
         "breaks the ledger's rules: NOT NULL constraint failed: customers.name"},
        {"timestamp", "", "UPDATE audit_log SET performed_at = 'noon' WHERE rowid = (SELECT min(rowid) FROM audit_log)",
         "performed_at is not a timestamp"},
        {"unbalanced", "",
         "UPDATE journal_lines SET debit_source = '999', debit_functional = '999' WHERE rowid = " + first_line,
         "does not balance in source currency USD"},
        {"unbalanced functional", "", "UPDATE journal_lines SET debit_functional = '999' WHERE rowid = " + first_line,
         "does not balance in functional amounts"},
        {"posted without lines", "",
         "DELETE FROM journal_lines WHERE entry_id = (SELECT id FROM journal_entries ORDER BY id LIMIT 1)",
         "is posted with 0 lines"},
        {"line of a missing entry", "", "UPDATE journal_lines SET entry_id = 'gone' WHERE rowid = " + first_line,
         "backup journal_lines.entry_id refers to a missing journal_entries row gone"},
        {"entry of a missing book", "", "UPDATE journal_entries SET book_id = 'gone' WHERE rowid = " + first_entry,
         "backup journal_entries.book_id refers to a missing books row gone"},
        {"lines as a view", "",
         "ALTER TABLE journal_lines RENAME TO kept_lines; CREATE VIEW journal_lines AS SELECT * FROM kept_lines",
         "backup journal_lines is a view, not a table"},
        {"status", "", "UPDATE journal_entries SET status = 'bogus'", "status is not one of draft, posted, reversed"},
        {"no book",
         "UPDATE sqlite_master SET sql = replace(sql, 'book_id TEXT NOT NULL', 'book_id TEXT') WHERE name = 'customers'",
         "UPDATE customers SET book_id = NULL", "NOT NULL constraint failed: customers.book_id"},
        {"customer status", "", "UPDATE customers SET status = 'gone'",
         "status is not one of active, inactive, archived"},
    };
    // Runs the preview and the restore on one crafted file and expects the same reason from both.
    // The rows and the guards are read again for each file, so a case that changed something is
    // blamed by its own name and not by the next one.
    auto expect_refused = [&](const std::string& name, const fs::path& crafted, const std::string& reason) {
        const std::string rows_before = testing::stored_rows(server.db_path());
        const std::set<std::string> guards = names_in(backups, "corvane-restore-guard-");
        const json preview = server.ok("POST", "/api/admin/restore:preview", {{"backup_path", crafted.string()}});
        EXPECT_EQ(preview["restorable"], false) << name;
        // dump() turns the field into text whatever its type, so a missing reason fails the search
        // instead of throwing. The reasons must hold no character that JSON escapes, such as a
        // double quote, or they would not be found here or in the raw body.
        EXPECT_NE(preview["validation_error"].dump().find(reason), std::string::npos) << name << ": " << preview;
        const ClientResponse r = server.call("POST", "/api/admin/restore", {{"backup_path", crafted.string()}});
        EXPECT_EQ(r.status, 400) << name << ": " << r.body;
        EXPECT_EQ(json::parse(r.body)["error"]["code"], "INVALID_BACKUP") << name << ": " << r.body;
        EXPECT_NE(r.body.find(reason), std::string::npos) << name << ": " << r.body;
        // EXPECT_TRUE on purpose of size: EXPECT_EQ would print both dumps of the whole database
        // when they differ.
        EXPECT_TRUE(testing::stored_rows(server.db_path()) == rows_before) << name;
        EXPECT_EQ(restore_files_left(server.db_path()), std::set<std::string>{}) << name;
        EXPECT_EQ(names_in(backups, "corvane-restore-guard-"), guards) << name;
    };
    for (const Case& c : cases) {
        // The case's name becomes the file's name, so names must be unique and must not contain a
        // slash.
        const fs::path crafted = fs::path(server.root()) / (std::string(c.name) + ".db");
        fs::copy_file(fs::path(backup["backup_path"].get<std::string>()) / "database.db", crafted);
        // The definition is edited through a connection of its own, closed before the next step. A
        // new connection parses the altered text, while this one would go on using the definition
        // it had already read.
        if (!c.schema.empty()) {
            db::Connection conn(crafted.string(), db::Connection::Open::existing);
            conn.exec("PRAGMA writable_schema = ON");
            conn.exec(c.schema);
        }
        change_without_rules(crafted, c.change);
        expect_refused(c.name, crafted, c.reason);
    }

    // Three tables of a single column: enough for the preview's counts, nothing to restore.
    const fs::path minimal = fs::path(server.root()) / "minimal.db";
    {
        // Opened without the existing flag used elsewhere, because here the file has yet to be
        // made.
        db::Connection conn(minimal.string());
        conn.exec("CREATE TABLE books (id TEXT); CREATE TABLE journal_entries (id TEXT); "
                  "CREATE TABLE audit_log (id TEXT, performed_at TEXT); INSERT INTO books VALUES ('b')");
    }
    // The tables are present under the right names, so the refusal has to come from their columns.
    expect_refused("three minimal tables", minimal, "backup table books lacks the column");

    // The lines' first page overwritten: the file opens, its pages do not read.
    const fs::path damaged = fs::path(server.root()) / "damaged.db";
    fs::copy_file(fs::path(backup["backup_path"].get<std::string>()) / "database.db", damaged);
    int64_t page_size = 0, root_page = 0;
    {
        db::Connection conn(damaged.string(), db::Connection::Open::existing);
        // Both numbers are read from the file itself, since neither is fixed: the page size is a
        // setting of the database, and the root page depends on the order in which tables were
        // made.
        page_size = *conn.query_int64("PRAGMA page_size");
        root_page = *conn.query_int64("SELECT rootpage FROM sqlite_master WHERE name = 'journal_lines'");
    }
    {
        // Opened for reading and writing together, because opening for writing alone would cut the
        // file to nothing.
        std::fstream file(damaged, std::ios::in | std::ios::out | std::ios::binary);
        // SQLite counts pages from 1, so page n starts at (n - 1) * page_size. With pages of 4096
        // bytes, root page 5 would start at byte 16384.
        file.seekp((root_page - 1) * page_size);
        const std::string garbage(static_cast<size_t>(page_size), '\x5a');
        file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    expect_refused("damaged pages", damaged, "backup database is damaged");

    // Read once more after all the refusals, through the service this time and not from the file.
    EXPECT_EQ(answers(server, y), before);
    // The untouched backup that the crafted files were copied from still restores, so its refusal
    // elsewhere came from the changes, and none of the failed attempts left the service unable to
    // restore.
    const ClientResponse good = server.call("POST", "/api/admin/restore", {{"backup_id", backup["backup_id"]}});
    ASSERT_EQ(good.status, 200) << good.body;
    EXPECT_EQ(book_codes(server), std::set<std::string>{"XBOOK"});
    EXPECT_EQ(query_text(server.db_path(), "PRAGMA foreign_key_check"), "");
    expect_search_index_as_rebuilt(server.db_path());
}

// The backup file renamed over, back and forth between a sound copy and one whose lines break
// the ledger's CHECK rules, while it is restored (a sync client replacing it with another
// copy): each restore reads one of them whole, and never brings a row the check refuses.
TEST(Restore, ABackupFileReplacedDuringItsRestoreNeverBringsARowTheCheckRefuses) {
    BackupServer server(Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "true"}});
    const fs::path root = server.root();
    ledger_book(server, "XBOOK");
    const json backup = server.ok("POST", "/api/admin/backup");
    const fs::path sound = root / "sound.db", unsound = root / "unsound.db", shared = root / "synced.db";
    fs::copy_file(fs::path(backup["backup_path"].get<std::string>()) / "database.db", sound);
    fs::copy_file(sound, unsound);
    // Puts a minus sign before each amount that is not zero, so '1000' becomes '-1000'. The loop
    // below recognises rows from this copy by that sign.
    change_without_rules(unsound,
                         "UPDATE journal_lines SET debit_functional = '-' || debit_functional WHERE debit_functional <> '0'");
    // Settles first that the unsound copy is refused when nothing moves. Without this, a later 400
    // or a missing minus sign would say little.
    const ClientResponse alone = server.call("POST", "/api/admin/restore", {{"backup_path", unsound.string()}});
    ASSERT_EQ(alone.status, 400) << alone.body;
    ASSERT_EQ(json::parse(alone.body)["error"]["code"], "INVALID_BACKUP");

    std::atomic<bool> stop{false};
    std::thread replacing([&] {
        for (int n = 0; !stop.load(); ++n) {
            // The copy is written under another name and then renamed over the shared one. On
            // POSIX systems a rename within a folder is atomic, so whoever opens the shared name
            // gets a complete file, old or new. Even rounds bring the sound copy and odd ones the
            // unsound; the first is sound.
            const fs::path next = root / ("synced.part" + std::to_string(n % 2));
            fs::copy_file(n % 2 ? unsound : sound, next, fs::copy_options::overwrite_existing);
            fs::rename(next, shared);
            // Short beside the time a restore takes, so the file is likely to change several times
            // while one is running.
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });
    while (!fs::exists(shared)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    int restored = 0;
    // Which copy a restore meets is a matter of timing, so both answers are accepted. Only EXPECT
    // is used in the loop: a fatal assertion would return while the thread is still joinable, and
    // destroying it then ends the program.
    for (int i = 0; i < 12; ++i) {
        const ClientResponse r = server.call("POST", "/api/admin/restore", {{"backup_path", shared.string()}});
        if (r.status == 200) {
            ++restored;
        } else {
            EXPECT_EQ(r.status, 400) << r.body;
            EXPECT_EQ(json::parse(r.body)["error"]["code"], "INVALID_BACKUP") << r.body;
        }
        // Checked after each round, whatever the answer was, because a later sound restore would
        // wipe out the trace of a bad one. The connection is opened anew and closed at the end of
        // the round.
        db::Connection live(server.db_path(), db::Connection::Open::existing);
        EXPECT_EQ(live.query_int64("SELECT count(*) FROM journal_lines WHERE debit_functional LIKE '-%' OR "
                                   "credit_functional LIKE '-%'"),
                  0)
            << "restore " << i << " answered " << r.status;
    }
    // Has to come before the join, which would otherwise wait forever for a loop that nothing
    // ends.
    stop = true;
    replacing.join();
    // At least one restore must have succeeded; had all twelve been refused, the absence of
    // negative amounts would prove nothing.
    EXPECT_GT(restored, 0);
    EXPECT_EQ(restore_files_left(server.db_path()), std::set<std::string>{});
}

}  // namespace corvane::restore_e2e_test
