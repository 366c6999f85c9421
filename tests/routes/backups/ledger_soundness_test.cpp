// The soundness check of a backup, in process: a row that a live table's NOT NULL or CHECK
// rules refuse is found before anything is copied, and the first of them by rowid is named,
// whether the table is read whole or, large, in ranges read beside each other.
#include "routes/backups/ledger_soundness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "routes/backups/backup_inventory.h"
#include "routes/backups/restore_apply.h"
#include "state/test_env.h"

namespace {

using namespace corvane;
using corvane::testing::TempDir;

constexpr const char* kLiveLines =
    "CREATE TABLE journal_lines (id TEXT PRIMARY KEY, book_id TEXT NOT NULL,"
    " amount TEXT NOT NULL CHECK (amount <> '' AND amount NOT GLOB '*[^0-9.]*'), note TEXT)";
// As another program may have written it: neither rule on the amount.
constexpr const char* kBackupLines =
    "CREATE TABLE journal_lines (id TEXT PRIMARY KEY, book_id TEXT NOT NULL, amount TEXT, note TEXT)";

const std::string kBroken = "backup journal_lines row ";
const std::string kCheck = " breaks the ledger's rules: CHECK constraint failed: amount <> '' AND amount NOT GLOB '*[^0-9.]*'";
const std::string kNotNull = " breaks the ledger's rules: NOT NULL constraint failed: journal_lines.amount";

TEST(BackupSoundness, TheFirstRowALiveRuleRefusesIsNamedInSmallAndLargeTablesAlike) {
    struct Case {
        const char* name;
        int rows;
        std::vector<std::pair<int, const char*>> odd;  // line, amount (nullptr: NULL)
        std::optional<std::string> expected;
    } cases[] = {
        {"small, one text", 900, {{612, "12,5"}}, kBroken + "line-000612" + kCheck},
        {"small, sound", 900, {}, std::nullopt},
        {"large, text before a null", 100000, {{90000, nullptr}, {40000, "abc"}}, kBroken + "line-040000" + kCheck},
        {"large, null before a text", 100000, {{30000, nullptr}, {95000, "abc"}}, kBroken + "line-030000" + kNotNull},
        {"large, at its very end", 100000, {{100000, ""}}, kBroken + "line-100000" + kCheck},
        {"large, sound", 100000, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        const std::string backup_file = (dir.path() / "backup.db").string();
        {
            db::Connection backup(backup_file);
            backup.exec(kBackupLines);
            backup.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(c.rows) +
                        ") INSERT INTO journal_lines SELECT printf('line-%06d', i), 'b1', (i % 97) || '.25', NULL FROM n");
            for (const auto& [line, amount] : c.odd) {
                auto update = backup.prepare("UPDATE journal_lines SET amount = ?1 WHERE id = printf('line-%06d', ?2)");
                if (amount) update.bind(1, std::string(amount));
                else update.bind(1, nullptr);
                update.bind(2, static_cast<int64_t>(line));
                update.run();
            }
        }
        db::Connection live((dir.path() / "live.db").string());
        live.exec(kLiveLines);
        auto attach = live.prepare(std::string("ATTACH DATABASE ?1 AS ") + kRestoreSourceSchema);
        attach.bind(1, backup_database_uri(backup_file));
        attach.run();
        EXPECT_EQ(backup_soundness_problem(live, kRestoreSourceSchema), c.expected);
    }
}

}  // namespace
