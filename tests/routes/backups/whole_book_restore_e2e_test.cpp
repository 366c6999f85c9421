// A whole book kept through the routes, backed up, and restored onto its own installation
// and onto fresh ones: each preview gives the restore's verdict, and the reports read the
// same figures afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "routes/backups/backup_server.h"
#include "routes/backups/whole_book_tables.h"
#include "support/report_snapshot.h"
#include "support/whole_book.h"

namespace corvane::whole_book_restore_e2e_test {

using nlohmann::json;
using testing::BackupServer;
using testing::ClientResponse;
using testing::Env;
using testing::ServerClient;
namespace fs = std::filesystem;

constexpr const char* kCode = "WHOLE";

Env exposed_paths() { return Env{{"CORVANE_EXPOSE_LOCAL_PATHS", "1"}}; }

class WholeBookRestore : public ::testing::Test {
protected:
    // The book and its backup are made once per test process, in the first test's set-up
    // rather than the suite's: a failure there fails that test, where one in the suite's
    // set-up only skips the tests.
    void SetUp() override {
        if (made_) return;
        made_ = true;
        make_book();
    }

    static void make_book() {
        source_ = std::make_unique<BackupServer>(exposed_paths());
        const ServerClient client(source_->server(), source_->token());
        book_ = testing::build_whole_book(client, kCode);
        before_ = testing::read_reports(client, book_.base);
        backup_ = source_->ok("POST", "/api/admin/backup");
        rows_ = testing::without_evidence_folders(
            testing::book_rows((snapshot_folder() / "database.db").string(), rows_of()));
        exported_files_ = exported_evidence_files(*source_);
    }
    static void TearDownTestSuite() { source_.reset(); }

    static ServerClient client_of(BackupServer& server) { return ServerClient(server.server(), server.token()); }
    static fs::path snapshot_folder() { return backup_.value("backup_path", ""); }
    static testing::BookRowsOf rows_of() { return {book_.book_id, std::string("whole-book-approver-") + kCode}; }

    // How many evidence files an export of the book on `server` carries.
    static json exported_evidence_files(BackupServer& server) {
        const testing::TempDir temp_archive;
        const fs::path archive = temp_archive.path() / "whole.zip";
        return server.ok("POST", "/api/admin/export-book", {{"book_id", book_.book_id}, {"path", archive.string()}})
            .value("attachment_file_count", json());
    }

    // The preview's verdict, then the restore's answer: the preview must say what the restore
    // does, and here both must accept.
    static void expect_restores(BackupServer& target, const json& request, const std::string& what) {
        const ClientResponse previewed = target.call("POST", "/api/admin/restore:preview", request);
        const ClientResponse restored = target.call("POST", "/api/admin/restore", request);
        if (testing::expect_preview_gives_the_verdict(previewed, "restorable", restored, 200, what).is_null()) return;
        testing::expect_same_book_rows(
            rows_, testing::without_evidence_folders(testing::book_rows(target.db_path(), rows_of())), what);
        testing::expect_kept_tables_agree(target.db_path(), what);
        testing::expect_same_reports(before_, testing::read_reports(client_of(target), book_.base), what);
    }

    static inline std::unique_ptr<BackupServer> source_;
    static inline bool made_ = false;
    static inline testing::WholeBook book_;
    static inline testing::ReportSnapshot before_;
    static inline json backup_;
    static inline testing::BookRows rows_;  // as the backup holds them
    static inline json exported_files_;
};

TEST_F(WholeBookRestore, TheBookWritesEveryTableABackupRestoresOrABundleCarries) {
    EXPECT_EQ(testing::tables_without_rows_of(source_->db_path(), rows_of()), std::vector<std::string>{});
    // Every date is the fixture's own, none the day the test runs (which may lie past the
    // book's year).
    EXPECT_EQ(testing::sqlite_shell(source_->db_path(), "SELECT COUNT(*) FROM journal_entries WHERE book_id = '" +
                                                            book_.book_id + "' AND posting_date > '2026-08-01'"),
              "0");
    // The reports compared below hold the book's figures, not empty answers.
    EXPECT_GT(before_["trial balance"]["rows"].size(), 20u);
    EXPECT_GT(before_["general ledger"]["items"].size(), 100u);
    EXPECT_EQ(before_["asset register"]["items"].size(), 4u);
    EXPECT_GT(before_["payroll detail"]["rows"].size(), 5u);
    EXPECT_EQ(before_["evidence coverage"]["attached"], 4);
}

TEST_F(WholeBookRestore, ItsBackupRestoresOntoItsOwnInstallationByIdFolderOrDatabaseFile) {
    const struct {
        const char* what;
        json request;
    } sources[] = {
        {"backup id", {{"backup_id", backup_["backup_id"]}}},
        {"snapshot folder", {{"backup_path", snapshot_folder().string()}}},
        {"snapshot database file", {{"backup_path", (snapshot_folder() / "database.db").string()}}},
    };
    const ServerClient client = client_of(*source_);
    for (const auto& source : sources) {
        // A write after the backup, which the restore takes back.
        client.ok("POST", book_.base + "/customers",
                  {{"name", std::string("After the backup, before ") + source.what}});
        expect_restores(*source_, source.request, source.what);
    }
}

TEST_F(WholeBookRestore, ItsBackupRestoresOntoAFreshInstallation) {
    // A copy of the live file as any SQLite client makes one, beside the snapshot's two forms.
    const testing::TempDir temp_copy;
    const fs::path copy = temp_copy.path() / "copy.db";
    ASSERT_EQ(testing::sqlite_shell(source_->db_path(), "VACUUM INTO '" + copy.string() + "'"), "");
    const struct {
        const char* what;
        fs::path path;
    } sources[] = {
        {"snapshot folder on a fresh installation", snapshot_folder()},
        {"snapshot database file on a fresh installation", snapshot_folder() / "database.db"},
        {"copy of the live database on a fresh installation", copy},
    };
    for (const auto& source : sources) {
        BackupServer fresh(exposed_paths());
        expect_restores(fresh, {{"backup_path", source.path.string()}}, source.what);
        // The snapshot folder brings the evidence along, and the new installation's book owns
        // it: an export from there carries the files as one from the original does.
        if (source.path == snapshot_folder()) {
            EXPECT_EQ(exported_evidence_files(fresh), exported_files_) << source.what;
        }
    }
}

}  // namespace corvane::whole_book_restore_e2e_test
