// A whole book kept through the routes, exported, and imported next to itself and into a
// fresh installation: the preview gives the import's verdict, the bundle carries every
// table, and the imported book's reports read the same figures as the original's.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "routes/backups/backup_server.h"
#include "routes/backups/whole_book_tables.h"
#include "support/report_snapshot.h"
#include "support/whole_book.h"

namespace corvane::whole_book_import_e2e_test {

using nlohmann::json;
using testing::BackupServer;
using testing::ClientResponse;
using testing::ServerClient;
namespace fs = std::filesystem;

class WholeBookImport : public ::testing::Test {
protected:
    // The book is kept on the shared server and exported once per test process, in the first
    // test's set-up rather than the suite's: a failure there fails that test, where one in
    // the suite's set-up only skips the tests.
    void SetUp() override {
        if (made_) return;
        made_ = true;
        make_book();
    }

    static void make_book() {
        const ServerClient client = source();
        book_ = testing::build_whole_book(client, "WHOLE");
        before_ = testing::read_reports(client, book_.base);
        rows_ = imported_rows(database_of(testing::shared_server()), book_.book_id);
        archive_ = testing::scratch_folder() / "whole.zip";
        exported_ =
            client.ok("POST", "/api/admin/export-book", {{"book_id", book_.book_id}, {"path", archive_.string()}});
    }

    // The rows an import carries over, identifiers aside: not the book's own row and company,
    // which the import makes anew (new code and name, the default approval level), nor the
    // import's own audit row.
    static testing::BookRows imported_rows(const std::string& db_path, const std::string& book_id) {
        testing::BookRows rows = testing::without_identifiers(testing::book_rows(db_path, {book_id, ""}));
        rows.erase("books");
        rows.erase("companies");
        std::erase_if(rows["audit_log"],
                      [](const std::string& row) { return row.find("|book|<id>|import|") != std::string::npos; });
        return rows;
    }
    static std::string database_of(const testing::TestServer& server) {
        return server.runtime_dir() + "/data/corvane.db";
    }
    static ServerClient source() { return ServerClient(testing::shared_server(), testing::owner()); }

    // The preview's verdict, then the import's answer: the preview must say what the import
    // does, and here both must accept; the new book's reports read as the original's.
    static void expect_imports(const testing::TestServer& server, const std::string& token, const std::string& what) {
        const ServerClient target(server, token);
        const json request = {{"bundle_path", archive_.string()}};
        const ClientResponse previewed = target.send("POST", "/api/admin/import-book:preview", request);
        const ClientResponse imported = target.send("POST", "/api/admin/import-book", request);
        const json result = testing::expect_preview_gives_the_verdict(previewed, "importable", imported, 201, what);
        if (result.is_null()) return;
        EXPECT_EQ(result["counts"], exported_["counts"]) << what;
        EXPECT_EQ(result["evidence"]["imported_attachment_files"], exported_["attachment_file_count"]) << what;
        const std::string book_id = result["book"]["id"];
        testing::expect_same_book_rows(rows_, imported_rows(database_of(server), book_id), what);
        testing::expect_kept_tables_agree(database_of(server), what);
        testing::expect_same_reports(before_, testing::read_reports(target, "/v1/books/" + book_id), what);
    }

    static inline bool made_ = false;
    static inline testing::WholeBook book_;
    static inline testing::ReportSnapshot before_;
    static inline fs::path archive_;
    static inline json exported_;
    static inline testing::BookRows rows_;  // the original's, identifiers aside
};

TEST_F(WholeBookImport, TheBundleCarriesRowsOfEveryTable) {
    ASSERT_TRUE(exported_.contains("counts")) << exported_;
    std::vector<std::string> empty;
    for (const auto& [table, count] : exported_["counts"].items())
        if (count.get<int64_t>() == 0) empty.push_back(table);
    EXPECT_EQ(empty, std::vector<std::string>{});
    EXPECT_EQ(exported_["attachment_file_count"], 4);
}

TEST_F(WholeBookImport, ItsExportImportsIntoItsOwnInstallation) {
    expect_imports(testing::shared_server(), testing::owner(), "import beside the original");
}

TEST_F(WholeBookImport, ItsExportImportsIntoAFreshInstallation) {
    BackupServer fresh;
    expect_imports(fresh.server(), fresh.token(), "import on a fresh installation");
}

}  // namespace corvane::whole_book_import_e2e_test
