#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/pool.h"
#include "db/sqlite.h"
#include "state/app_state.h"
#include "state/test_env.h"

// Shared set-up of the database lifecycle tests: a temporary runtime root, a bootstrap
// token, a database path inside the temp folder, and small readers over sqlite_master
// and table contents.

namespace corvane::testing {

inline constexpr const char* kTestBootstrapToken = "lifecycle-test-secret";

class DatabaseTest : public ::testing::Test {
protected:
    DatabaseTest() {
        env.unset("CORVANE_DB_PATH")
            .unset("CORVANE_BACKUP_DIR")
            .set("CORVANE_RUNTIME_DIR", (dir.path() / "runtime").string())
            .set("CORVANE_BOOTSTRAP_TOKEN", kTestBootstrapToken);
        db_path = (dir.path() / "books.db").string();
    }

    // One start of the service on db_path: pool, initialisation, and the pool closed again.
    void start() { AppState::create_at_path(db_path); }

    // The text of the StartupError of one start, or "(no error)".
    std::string start_error();

    // A plain connection for building fixtures and reading results, foreign keys on.
    std::unique_ptr<db::Connection> open() const;

    std::filesystem::path migration_backup_dir() const;
    std::vector<std::filesystem::path> migration_backups() const;

    TempDir dir;
    ScopedEnv env;
    std::string db_path;
};

// Names of the schema objects of one kind ("table", "index", "trigger"), without SQLite's
// own objects and the full-text shadow tables.
std::set<std::string> object_names(db::Connection& conn, const std::string& type);

// Column names of a table, sorted.
std::set<std::string> column_names(db::Connection& conn, const std::string& table);

// Every row of every table except the given ones, as "table|col=value|..." with the
// columns sorted by name, so that a table rebuilt with another column order compares equal.
std::vector<std::string> content_snapshot(db::Connection& conn, const std::set<std::string>& skip_tables);

// The schema script with the report-language check of books narrowed to 'en' only: the
// books table of a version-21 database.
std::string version21_schema_script();

// Builds a version-21 database holding one company, two books with accounts, a posted and
// a draft entry, customers, a recurring template with a run, an idempotency row and the
// bootstrap row of an earlier start.
void build_version21_database(const std::string& path);

// The functional-side check of journal_lines as this build writes it ("not both sides above
// zero") and as an earlier build wrote it ("exactly one side above zero").
struct JournalLineFunctionalChecks {
    std::string current;
    std::string earlier;
};
JournalLineFunctionalChecks journal_line_functional_checks();

// Gives the journal_lines of a current file the earlier check back, as a file written
// before a line could carry a functional amount of zero holds it.
void restore_earlier_journal_line_check(db::Connection& conn);

// Inserts an IDR line `id` debited `source` and `functional` on entry e1 and account a1,
// which need not exist (foreign keys off on `conn`).
void insert_idr_journal_line(db::Connection& conn, const std::string& id, const char* source,
                             const char* functional);

// Executes `sql` and returns the error message SQLite gave, or "" when it succeeded.
std::string exec_error(db::Connection& conn, const std::string& sql);

}  // namespace corvane::testing
