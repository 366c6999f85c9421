// The staged copy of a restore, in process: the rows arrive whole with their indexes through
// private working files on the disk, a row the live table refuses fails the copy, and no
// working file is left behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/restore_apply.h"
#include "routes/backups/restore_table_stage.h"
#include "state/test_env.h"

namespace {

using namespace corvane;
using corvane::testing::TempDir;
namespace fs = std::filesystem;

// The lines are the table whose CHECK rules the stage applies by ranges of rowids.
constexpr const char* kSchema =
    "CREATE TABLE books (id TEXT PRIMARY KEY, name TEXT NOT NULL);"
    "CREATE TABLE journal_lines (id TEXT PRIMARY KEY, book_id TEXT NOT NULL,"
    " amount TEXT NOT NULL CHECK (amount <> '' AND amount NOT GLOB '*[^0-9.]*'), note TEXT);"
    "CREATE INDEX idx_lines_note ON journal_lines (note, id);";

const std::vector<StagedTableCopy> kTables = {{"books", "id, name"}, {"journal_lines", "id, book_id, amount, note"}};

// The working files in the folder, each with its permission bits.
std::map<std::string, fs::perms> working_files(const fs::path& folder) {
    std::map<std::string, fs::perms> files;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(".corvane-restore-"))
            files[entry.path().filename()] = entry.status().permissions() & fs::perms::all;
    return files;
}

class RestoreTableStageTest : public ::testing::Test {
protected:
    // A backup of 900 lines, one of them with `odd_amount`, and an empty live file.
    void make_files(const std::string& odd_amount) {
        db::Connection backup(backup_.string());
        backup.exec(kSchema);
        backup.exec("INSERT INTO books VALUES ('b1', 'Books one')");
        backup.exec(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 900) "
            "INSERT INTO journal_lines SELECT printf('line-%04d', i), 'b1', (i % 97) || '.25', 'note ' || (i % 13) FROM n");
        // As a backup written by other hands may hold it.
        backup.exec("PRAGMA ignore_check_constraints = ON");
        backup.exec("UPDATE journal_lines SET amount = '" + odd_amount + "' WHERE id = 'line-0612'");
        db::Connection(live_.string()).exec(kSchema);
    }

    std::unique_ptr<db::Connection> open_live() {
        auto conn = std::make_unique<db::Connection>(live_.string());
        conn->exec("PRAGMA foreign_keys = OFF");
        auto attach = conn->prepare(std::string("ATTACH DATABASE ?1 AS ") + kRestoreSourceSchema);
        attach.bind(1, backup_database_uri(backup_));
        attach.run();
        return conn;
    }

    // The stage started, and the restore's transaction begun on `conn`.
    std::unique_ptr<RestoreTableStage> start_stage(db::Connection& conn) {
        auto stage = RestoreTableStage::start(conn, backup_, kTables);
        if (!stage) throw std::runtime_error("no stage was started");
        conn.exec("BEGIN");
        return stage;
    }

    TempDir dir_;
    fs::path live_ = dir_.path() / "live.db";
    fs::path backup_ = dir_.path() / "backup.db";
};

TEST_F(RestoreTableStageTest, TakesEveryRowWithItsIndexesAndLeavesNoWorkingFile) {
    make_files("7.50");
    auto conn = open_live();
    {
        auto stage = start_stage(*conn);
        const std::map<std::string, int64_t> rows = stage->take_all(*conn, {});
        EXPECT_EQ(rows.at("books"), 1);
        EXPECT_EQ(rows.at("journal_lines"), 900);
        // Written to the disk, private to the service.
        const std::map<std::string, fs::perms> files = working_files(dir_.path());
        EXPECT_FALSE(files.empty());
        for (const auto& [name, perms] : files)
            EXPECT_EQ(perms, fs::perms::owner_read | fs::perms::owner_write) << name;
        conn->exec("COMMIT");
    }
    EXPECT_TRUE(working_files(dir_.path()).empty());
    EXPECT_EQ(conn->query_text("PRAGMA main.integrity_check"), "ok");
    EXPECT_EQ(conn->query_int64("SELECT count(*) FROM main.journal_lines INDEXED BY idx_lines_note WHERE note >= ''"),
              900);
    EXPECT_EQ(conn->query_int64("SELECT count(*) FROM main.journal_lines AS l JOIN restore_source.journal_lines AS b "
                                "USING (id, book_id, amount, note)"),
              900);
}

TEST_F(RestoreTableStageTest, ARowTheLiveTableRefusesFailsTheCopy) {
    make_files("12,50");
    auto conn = open_live();
    {
        auto stage = start_stage(*conn);
        try {
            stage->take_all(*conn, {});
            ADD_FAILURE() << "a line with amount 12,50 was copied";
        } catch (const db::DbError& e) {
            EXPECT_NE(std::string(e.what()).find("CHECK constraint failed"), std::string::npos) << e.what();
        }
        conn->exec("ROLLBACK");
    }
    EXPECT_TRUE(working_files(dir_.path()).empty());
    EXPECT_EQ(conn->query_int64("SELECT count(*) FROM main.journal_lines"), 0);
}

}  // namespace
