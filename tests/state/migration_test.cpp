/*
 * Drives database files of several ages through the application's start and checks what its schema
 * migration to version 22 leaves behind. A test builds or damages a file, starts on it through the
 * fixture or calls initialize_database on a pool of its own, then reads schema, rows and error
 * text back over a separate or pooled connection. A migrated file is compared with a database
 * created from nothing, so the expected schema is not spelled out here. Failure cases check the
 * opposite: the file stays at its old version, and the message says whether a guard copy exists to
 * restore from.
 */
#include <gtest/gtest.h>

#include <regex>

#include "crypto/crypto.h"
#include "state/app_state.h"
#include "state/database_fixture.h"
#include "state/database_init.h"
#include "state/list_row_counts.h"
#include "state/schema.h"
#include "state/startup_error.h"

namespace corvane {
namespace {

using testing::column_names;
using testing::content_snapshot;
using testing::DatabaseTest;
using testing::object_names;
namespace fs = std::filesystem;

// Tables whose rows a migration is expected to write.
const std::set<std::string> kMigrationBookkeeping = {"schema_metadata", "schema_migrations", "api_tokens"};

// Matched against the whole file name, so an extra suffix or a missing part fails. Group 1 is the
// version the file had before the migration: a copy of a version 21 file starts with
// corvane-schema-v21-to-v22-. The time of day is written with dashes where colons would be usual,
// and the 32 hex digits that follow the time tell apart copies made in the same millisecond.
const std::regex kGuardCopyName(
    R"(corvane-schema-v(\d+)-to-v22-\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}Z-[0-9a-f]{32}\.db)");

// A database written by a much older version: most tables predate their later columns,
// the runs table still carries its foreign key on the generated entry, there is no
// version row, books name companies loosely and a bank line is matched only in its own row.
constexpr const char* kLegacyShape = R"(
    PRAGMA journal_mode = WAL;
    CREATE TABLE companies (id TEXT PRIMARY KEY, name TEXT NOT NULL);
    CREATE TABLE books (
        id TEXT PRIMARY KEY, company_id TEXT REFERENCES companies(id), code TEXT NOT NULL UNIQUE,
        name TEXT NOT NULL, status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);
    CREATE TABLE accounts (
        id TEXT PRIMARY KEY, book_id TEXT NOT NULL, code TEXT NOT NULL, name TEXT NOT NULL, type TEXT NOT NULL,
        normal_balance TEXT NOT NULL, report_category TEXT NOT NULL, is_contra INTEGER NOT NULL DEFAULT 0,
        status TEXT NOT NULL DEFAULT 'active', created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
        UNIQUE (book_id, code), FOREIGN KEY (book_id) REFERENCES books(id));
    CREATE TABLE journal_entries (
        id TEXT PRIMARY KEY, book_id TEXT NOT NULL, entry_no TEXT, status TEXT NOT NULL,
        transaction_date TEXT NOT NULL, posting_date TEXT NOT NULL, policy_id TEXT, source_ref TEXT NOT NULL,
        source_type TEXT NOT NULL, document_number TEXT, description TEXT NOT NULL, reverses_entry_id TEXT,
        reversed_by_entry_id TEXT, request_id TEXT, agent_id TEXT, posted_at TEXT, created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL, FOREIGN KEY (book_id) REFERENCES books(id));
    CREATE TABLE journal_lines (
        id TEXT PRIMARY KEY, entry_id TEXT NOT NULL, line_no INTEGER NOT NULL, account_id TEXT NOT NULL,
        description TEXT, source_currency TEXT NOT NULL, exchange_rate TEXT NOT NULL, debit_source TEXT NOT NULL,
        credit_source TEXT NOT NULL, debit_functional TEXT NOT NULL, credit_functional TEXT NOT NULL,
        tax_code_id TEXT, dimension_json TEXT,
        FOREIGN KEY (entry_id) REFERENCES journal_entries(id), FOREIGN KEY (account_id) REFERENCES accounts(id));
    CREATE TABLE bank_statement_lines (
        id TEXT PRIMARY KEY, book_id TEXT NOT NULL, account_id TEXT NOT NULL, statement_date TEXT NOT NULL,
        amount TEXT NOT NULL, currency TEXT NOT NULL, description TEXT NOT NULL, source TEXT NOT NULL,
        reference TEXT, status TEXT NOT NULL, matched_entry_id TEXT, note TEXT, matched_at TEXT,
        created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
        FOREIGN KEY (book_id) REFERENCES books(id), FOREIGN KEY (account_id) REFERENCES accounts(id),
        FOREIGN KEY (matched_entry_id) REFERENCES journal_entries(id));
    CREATE TABLE inventory_items (
        id TEXT PRIMARY KEY, book_id TEXT NOT NULL, sku TEXT NOT NULL, name TEXT NOT NULL,
        unit_of_measure TEXT NOT NULL, quantity_on_hand TEXT NOT NULL, unit_cost TEXT NOT NULL,
        on_hand_value TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active', created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL, UNIQUE (book_id, sku), FOREIGN KEY (book_id) REFERENCES books(id));
    CREATE TABLE inventory_adjustments (
        id TEXT PRIMARY KEY, book_id TEXT NOT NULL, inventory_item_id TEXT NOT NULL, journal_entry_id TEXT,
        adjustment_date TEXT NOT NULL, posting_date TEXT NOT NULL, quantity_delta TEXT NOT NULL,
        unit_cost TEXT NOT NULL, amount_total TEXT NOT NULL, reason TEXT, created_at TEXT NOT NULL,
        FOREIGN KEY (book_id) REFERENCES books(id), FOREIGN KEY (inventory_item_id) REFERENCES inventory_items(id));
    CREATE TABLE items (
        id TEXT PRIMARY KEY, book_id TEXT NOT NULL, code TEXT NOT NULL, name TEXT NOT NULL, item_type TEXT NOT NULL,
        unit_of_measure TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active', description TEXT,
        sales_account_id TEXT, purchase_account_id TEXT, inventory_account_id TEXT, cogs_account_id TEXT,
        inventory_item_id TEXT, sales_tax_code_id TEXT, purchase_tax_code_id TEXT, sales_unit_price TEXT,
        purchase_unit_cost TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
        UNIQUE (book_id, code), FOREIGN KEY (book_id) REFERENCES books(id));
    CREATE TABLE employees (
        id TEXT PRIMARY KEY, book_id TEXT NOT NULL, code TEXT NOT NULL, display_name TEXT NOT NULL,
        status TEXT NOT NULL DEFAULT 'active', created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
        UNIQUE (book_id, code), FOREIGN KEY (book_id) REFERENCES books(id));
    CREATE TABLE payroll_runs (
        id TEXT PRIMARY KEY, book_id TEXT NOT NULL, journal_entry_id TEXT NOT NULL, employee_name TEXT NOT NULL,
        pay_period_start TEXT NOT NULL, pay_period_end TEXT NOT NULL, pay_date TEXT NOT NULL,
        gross_pay TEXT NOT NULL, withholding_tax TEXT NOT NULL, employer_tax TEXT NOT NULL, net_pay TEXT NOT NULL,
        status TEXT NOT NULL, description TEXT, created_at TEXT NOT NULL,
        FOREIGN KEY (book_id) REFERENCES books(id), FOREIGN KEY (journal_entry_id) REFERENCES journal_entries(id));
    CREATE TABLE recurring_templates (
        id TEXT PRIMARY KEY, book_id TEXT NOT NULL, name TEXT NOT NULL, template_kind TEXT NOT NULL,
        cadence TEXT NOT NULL, interval_count INTEGER NOT NULL DEFAULT 1, start_date TEXT NOT NULL, end_date TEXT,
        next_run_date TEXT, last_run_date TEXT, status TEXT NOT NULL DEFAULT 'active', description TEXT,
        payload_json TEXT NOT NULL, run_count INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,
        updated_at TEXT NOT NULL, FOREIGN KEY (book_id) REFERENCES books(id));
    CREATE TABLE recurring_template_runs (
        id TEXT PRIMARY KEY, book_id TEXT NOT NULL, template_id TEXT NOT NULL, occurrence_date TEXT NOT NULL,
        generated_resource_type TEXT NOT NULL, generated_resource_id TEXT NOT NULL,
        generated_journal_entry_id TEXT REFERENCES journal_entries(id), created_at TEXT NOT NULL,
        UNIQUE (book_id, template_id, occurrence_date), FOREIGN KEY (book_id) REFERENCES books(id),
        FOREIGN KEY (template_id) REFERENCES recurring_templates(id) ON DELETE CASCADE);
    CREATE INDEX idx_recurring_template_runs_template
        ON recurring_template_runs (book_id, template_id, occurrence_date, created_at);
    CREATE TABLE api_tokens (
        id TEXT PRIMARY KEY, label TEXT NOT NULL, token TEXT NOT NULL UNIQUE, scopes TEXT NOT NULL,
        status TEXT NOT NULL, created_at TEXT NOT NULL, updated_at TEXT NOT NULL, last_used_at TEXT);

    INSERT INTO companies VALUES ('zeta', 'Zeta Holdings');
    INSERT INTO books VALUES
        ('b-legacy', NULL, 'L1', 'Legacy Book', 'active', '2020-01-01T00:00:00.000Z', '2020-06-01T00:00:00.000Z'),
        ('b-blank', '  ', 'L2', 'Blank Book', 'archived', '2019-05-01T00:00:00.000Z', '2021-01-01T00:00:00.000Z'),
        ('b-acme', ' acme ', 'A1', 'Acme Books', 'Active', '2022-01-01T00:00:00.000Z', '2022-02-01T00:00:00.000Z'),
        ('b-zeta', 'zeta', 'Z1', 'Zeta Books', 'active', '2022-01-01T00:00:00.000Z', '2022-02-01T00:00:00.000Z');
    INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, status, created_at, updated_at) VALUES
        ('acc-bank', 'b-zeta', '1010', 'Operating Bank', 'asset', 'debit', 'current_asset', 'active', 't0', 't0'),
        ('acc-cash', 'b-zeta', '1200', 'Petty Cash', 'asset', 'debit', 'Cash', 'active', 't0', 't0'),
        ('acc-liab', 'b-zeta', '1050', 'Odd Liability', 'liability', 'credit', 'cash', 'active', 't0', 't0'),
        ('acc-ar-old', 'b-zeta', '1100', 'Old Receivables', 'asset', 'debit', 'receivables', 'inactive', 't0', 't0'),
        ('acc-ar', 'b-zeta', '1105', 'ACCOUNTS RECEIVABLE', 'asset', 'debit', 'receivables', 'active', 't0', 't0'),
        ('acc-ap', 'b-zeta', '2000', 'Trade Creditors', 'liability', 'credit', 'payables', 'active', 't0', 't0'),
        ('acc-rev', 'b-zeta', '4000', 'Sales', 'revenue', 'credit', 'revenue', 'active', 't0', 't0');
    INSERT INTO journal_entries (id, book_id, status, transaction_date, posting_date, source_ref, source_type,
                                 description, created_at, updated_at)
    VALUES ('e1', 'b-zeta', 'posted', '2022-03-01', '2022-03-01', 'manual:1', 'Opening_Balance', 'Opening',
            '2022-03-01T00:00:00.000Z', '2022-03-01T00:00:00.000Z');
    INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate, debit_source,
                               credit_source, debit_functional, credit_functional) VALUES
        ('l1', 'e1', 1, 'acc-bank', 'USD', '1', '50', '0', '50', '0'),
        ('l2', 'e1', 2, 'acc-rev', 'USD', '1', '0', '50', '0', '50');
    INSERT INTO bank_statement_lines (id, book_id, account_id, statement_date, amount, currency, description,
                                      source, status, matched_entry_id, matched_at, created_at, updated_at) VALUES
        ('bsl-matched', 'b-zeta', 'acc-bank', '2022-03-01', '50', 'USD', 'Deposit', 'import', 'matched', 'e1',
         '2022-03-02T00:00:00.000Z', '2022-03-01T00:00:00.000Z', '2022-03-03T00:00:00.000Z'),
        ('bsl-open', 'b-zeta', 'acc-bank', '2022-03-05', '-5', 'USD', 'Fee', 'import', 'unmatched', NULL, NULL,
         '2022-03-05T00:00:00.000Z', '2022-03-05T00:00:00.000Z');
    INSERT INTO inventory_items (id, book_id, sku, name, unit_of_measure, quantity_on_hand, unit_cost, on_hand_value,
                                 created_at, updated_at) VALUES
        ('inv-widget', 'b-zeta', 'WIDGET', 'Widget', 'each', '3', '2.50', '7.50', 't1', 't2'),
        ('inv-gadget', 'b-zeta', 'gadget', 'Gadget', 'each', '1', '9', '9', 't1', 't2');
    INSERT INTO items (id, book_id, code, name, item_type, unit_of_measure, created_at, updated_at)
    VALUES ('item-gadget', 'b-zeta', 'GADGET', 'Gadget', 'non_inventory', 'each', 't1', 't1');
    INSERT INTO inventory_adjustments (id, book_id, inventory_item_id, adjustment_date, posting_date,
                                       quantity_delta, unit_cost, amount_total, created_at)
    VALUES ('adj1', 'b-zeta', 'inv-widget', '2022-03-01', '2022-03-01', '3', '2.50', '7.50', '2022-03-01T08:00:00.000Z');
    INSERT INTO employees (id, book_id, code, display_name, created_at, updated_at)
    VALUES ('emp1', 'b-zeta', 'E1', 'Pat Doe', 't0', 't0');
    INSERT INTO payroll_runs (id, book_id, journal_entry_id, employee_name, pay_period_start, pay_period_end, pay_date,
                              gross_pay, withholding_tax, employer_tax, net_pay, status, created_at)
    VALUES ('pr1', 'b-zeta', 'e1', 'Pat Doe', '2022-03-01', '2022-03-31', '2022-03-31', '10', '1', '1', '9', 'posted',
            '2022-03-31T00:00:00.000Z');
    INSERT INTO recurring_templates (id, book_id, name, template_kind, cadence, start_date, payload_json, created_at, updated_at)
    VALUES ('rt1', 'b-zeta', 'Rent', 'entry', 'monthly', '2022-01-01', '{}', 't0', 't0');
    INSERT INTO recurring_template_runs VALUES ('run1', 'b-zeta', 'rt1', '2022-03-01', 'entry', 'e1', 'e1', 't0');
    INSERT INTO api_tokens VALUES ('tok-old', 'Old token', 'old-digest', 'admin', 'active', 't0', 't0', NULL);
)";

// Fixture that adds schema comparison, startup with a chosen connection setup and guard copy
// checks to DatabaseTest. The helpers report through EXPECT macros, so one wrong table or name
// does not hide the checks that come after it in the same test.
class MigrationTest : public DatabaseTest {
protected:
    // The tables, columns, indexes and triggers of a new database, for comparison.
    struct Shape {
        // Table name to its column names. Being sets, they ignore column order, which matters
        // because ALTER TABLE ADD COLUMN appends at the end while a new table may declare the same
        // column in the middle.
        std::map<std::string, std::set<std::string>> columns;
        std::set<std::string> indexes;
        std::set<std::string> triggers;
    };

    // Collects names, not definitions: a changed type, CHECK or foreign key leaves the Shape
    // equal. A test that cares about such a change has to look at the table's CREATE statement as
    // well.
    static Shape shape_of(db::Connection& conn) {
        Shape shape;
        for (const auto& table : object_names(conn, "table")) shape.columns[table] = column_names(conn, table);
        shape.indexes = object_names(conn, "index");
        shape.triggers = object_names(conn, "trigger");
        return shape;
    }

    // Creates a database from nothing in its own directory and reads its shape.
    // CORVANE_RUNTIME_DIR is pointed into that directory for the duration, so whatever this start
    // writes there stays apart from the runtime files of the database under test. Locals are
    // destroyed in reverse order: the connection goes first, then the environment override, and
    // the directory last.
    Shape fresh_shape() {
        testing::TempDir other;
        testing::ScopedEnv scoped;
        auto path = (other.path() / "fresh.db").string();
        scoped.set("CORVANE_RUNTIME_DIR", (other.path() / "runtime").string());
        AppState::create_at_path(path);
        db::Connection conn(path);
        return shape_of(conn);
    }

    // Beyond the names, this checks the stored data. SQLite answers integrity_check with the
    // single row "ok", whereas foreign_key_check returns one row per violation and none when all
    // references hold, hence the comparison with nullopt.
    void expect_current_shape(db::Connection& conn) {
        Shape expected = fresh_shape();
        Shape actual = shape_of(conn);
        EXPECT_EQ(actual.columns, expected.columns);
        EXPECT_EQ(actual.indexes, expected.indexes);
        EXPECT_EQ(actual.triggers, expected.triggers);
        EXPECT_EQ(conn.query_text("PRAGMA integrity_check"), "ok");
        EXPECT_EQ(conn.query_text("PRAGMA foreign_key_check"), std::nullopt);
    }

    // Cuts the wait for a lock from 5 seconds to 50 milliseconds, so tests that provoke a lock
    // conflict fail quickly. The 19 is the length of "busy_timeout = 5000" (12 + 3 + 4). If
    // kConnectionInitSql stops containing that text, find returns npos and replace throws
    // std::out_of_range, so the helper cannot silently return the long timeout.
    static std::string short_busy_timeout_init_sql() {
        std::string init_sql(kConnectionInitSql);
        init_sql.replace(init_sql.find("busy_timeout = 5000"), 19, "busy_timeout = 50");
        return init_sql;
    }

    // Initialises through `pool` as an existing file; the StartupError's text or "".
    std::string initialize_error(db::Pool& pool) {
        // Only StartupError is turned into text. Another exception type leaves the helper and
        // fails the test, which keeps an unexpected kind of failure from being compared as if it
        // were a startup message.
        try {
            initialize_database(pool, db_path, true);
        } catch (const StartupError& e) {
            return e.description();
        }
        return "";
    }

    // The one guard copy on disk, checked against the recorded path and the expected name.
    fs::path single_guard_copy(db::Connection& conn, int64_t from_version) {
        // ASSERT macros need a function returning void, so this helper uses EXPECT and then guards
        // each access itself: with no copy on disk it returns an empty path instead of reading
        // copies[0].
        auto copies = migration_backups();
        EXPECT_EQ(copies.size(), 1u);
        if (copies.empty()) return {};
        std::smatch match;
        std::string name = copies[0].filename().string();
        EXPECT_TRUE(std::regex_match(name, match, kGuardCopyName)) << name;
        // After a failed match there are no groups to read, so a badly named copy is reported
        // once, with its name, and not a second time as a wrong version.
        if (!match.empty()) {
            EXPECT_EQ(match[1].str(), std::to_string(from_version));
        }
        auto migration = load_latest_schema_migration(conn);
        EXPECT_TRUE(migration);
        // The path recorded in the database must be the very file found on disk; a copy that
        // exists but is recorded elsewhere could not be found from the record when it is needed.
        if (migration) {
            EXPECT_EQ(migration->backup_path, copies[0].string());
            EXPECT_EQ(migration->from_version, from_version);
        }
        return copies[0];
    }
};

TEST_F(MigrationTest, Version21DatabaseMigratesWithAGuardCopyAndKeepsItsRows) {
    testing::build_version21_database(db_path);
    std::vector<std::string> rows_before;
    {
        auto conn = open();
        // The listed tables are left out of the snapshot, because the migration itself writes to
        // them. Taken before the start, this is the reference for the claim that the remaining
        // rows survive.
        rows_before = content_snapshot(*conn, {"schema_metadata", "schema_migrations", "global_search_index"});
        // Confirms that the file really predates the kept counts. Without this, the count read
        // after the start could have been there all along and would say nothing about the
        // migration filling it.
        EXPECT_FALSE(table_exists(*conn, "kept_row_counts"));
    }

    start();

    auto conn = open();
    EXPECT_EQ(detect_schema_version(*conn), 22);
    fs::path copy = single_guard_copy(*conn, 21);
    EXPECT_EQ(copy.parent_path(), fs::path(db_path).parent_path() / "books.runtime" / "migration-backups");
    expect_current_shape(*conn);
    // The bootstrap row is refreshed by the start; everything else is as it was.
    // The derived tables are filled from the rows: the search index and the kept counts.
    auto rows_after = content_snapshot(*conn, {"schema_metadata", "schema_migrations", "global_search_index",
                                               "kept_row_counts", "account_day_balances", "entry_cash_flow_parts",
                                               "cash_flow_day_totals", "ledger_day_line_counts",
                                               "global_search_token_counts", "entry_link_set_parts",
                                               "link_set_day_totals"});
    // The customer was stored before the kept counts existed, so a count of 1 can come only from
    // filling the table out of existing rows; counting from later inserts alone would leave it at
    // 0.
    EXPECT_EQ(kept_row_count_up_to(*conn, "customers", "b1", "2025-01-01T00:00:00.000Z"), 1u);
    // The inner ORDER BY fixes the order in which the accounts are joined into one string. The two
    // nets are equal and opposite, 100000000 and -100000000, so the balances taken from the old
    // lines sum to zero.
    EXPECT_EQ(conn->query_text("SELECT group_concat(account_id || ' ' || net_micros, ', ') FROM "
                               "(SELECT * FROM account_day_balances ORDER BY account_id)"),
              "a-bank 100000000, a-rev -100000000");
    // group_concat folds the whole table into one value, so a second day or a duplicated total
    // would show up as extra text after a comma and fail the comparison.
    EXPECT_EQ(conn->query_text("SELECT group_concat(posting_date || ' ' || operating_in) FROM cash_flow_day_totals"),
              "2024-01-05 10000");
    EXPECT_EQ(conn->query_text("SELECT group_concat(posting_date || ' ' || value_id || ' ' || line_count || ' ' || "
                               "operating_in) FROM link_set_day_totals"),
              "2024-01-05 [] 2 10000");
    // Snapshot rows begin with their table name and a bar, so rfind with position 0 works as a
    // starts-with test. The vector is taken by value, and the same filter is applied to both
    // sides, so the token row refreshed by the start cannot cause a difference.
    auto without_tokens = [](std::vector<std::string> rows) {
        std::erase_if(rows, [](const std::string& row) { return row.rfind("api_tokens|", 0) == 0; });
        return rows;
    };
    EXPECT_EQ(without_tokens(rows_after), without_tokens(rows_before));

    // The books table now takes every report language, and its guards are back.
    EXPECT_EQ(testing::exec_error(*conn, "UPDATE books SET report_export_language = 'fr' WHERE id = 'b1'"), "");
    // Comparing the exact text shows that the books guard itself refused the row: company 'nobody'
    // does not exist, and a plain foreign key error would carry SQLite's wording instead of this
    // code.
    EXPECT_EQ(testing::exec_error(*conn, "INSERT INTO books (id, company_id, code, name, status, created_at, updated_at) "
                                         "VALUES ('b9', 'nobody', 'B9', 'x', 'active', 't', 't')"),
              "BOOK_COMPANY_NOT_FOUND");
    // The search index was left out of the row comparison above, so one of its rows is checked
    // here, with the title that joins the book's code and name.
    EXPECT_EQ(conn->query_text("SELECT title FROM global_search_index WHERE id = 'book:b1'"), "B1 · Main Book");

    // The copy is the old file as it was: version 21 and the single-language books table.
    db::Connection old(copy.string());
    // Opening the copy as a database of its own proves more than its presence on disk: it has to
    // be readable, still say version 21 and hold its journal lines, or it would be of no use for a
    // restore.
    EXPECT_EQ(detect_schema_version(old), 21);
    EXPECT_NE(table_create_sql(old, "books")->find("IN ('en'))"), std::string::npos);
    EXPECT_EQ(old.query_int64("SELECT COUNT(*) FROM journal_lines"), 3);
}

TEST_F(MigrationTest, MuchOlderDatabaseReachesTheCurrentShape) {
    {
        auto conn = open();
        conn->exec("PRAGMA foreign_keys = OFF;");
        // The accounts of b-zeta are cases for the role backfill checked below. acc-cash becomes a
        // bank asset although its category is written 'Cash', while acc-liab has the category
        // 'cash' but is a liability and gets no role. acc-ar-old has the lower code, 1100, yet is
        // inactive, so the default for receivables goes to acc-ar with 1105. acc-ap is the sole
        // payables account and becomes the default for that role.
        conn->exec(kLegacyShape);
    }

    start();

    auto conn = open();
    EXPECT_EQ(detect_schema_version(*conn), 22);
    // A file without a version row counts as version 0, and that is also what the name of its
    // guard copy and the migration record have to say.
    single_guard_copy(*conn, 0);
    expect_current_shape(*conn);

    // Books without a company share the default company, dated from those books.
    EXPECT_EQ(conn->query_text("SELECT name || '|' || status || '|' || created_at || '|' || updated_at FROM companies "
                               "WHERE id = 'legacy-default-company'"),
              "Default Company|active|2019-05-01T00:00:00.000Z|2021-01-01T00:00:00.000Z");
    // A company id of blanks counts as none, so b-blank joins b-legacy, whose id is NULL. The
    // default company checked above takes the earlier created_at of the two, 2019-05-01, and the
    // later updated_at, 2021-01-01, both from b-blank. ' acme ' is trimmed to 'acme', which then
    // needs a company row of its own.
    EXPECT_EQ(conn->query_text("SELECT group_concat(id || '=' || company_id, ',') FROM "
                               "(SELECT id, company_id FROM books ORDER BY id)"),
              "b-acme=acme,b-blank=legacy-default-company,b-legacy=legacy-default-company,b-zeta=zeta");
    // The missing company is made from its book: the name is copied, and the status 'Active' is
    // lowered to 'active'. Company zeta existed already, so the next check expects its own name
    // and not 'Zeta Books'.
    EXPECT_EQ(conn->query_text("SELECT name || '|' || status FROM companies WHERE id = 'acme'"), "Acme Books|active");
    EXPECT_EQ(conn->query_text("SELECT name FROM companies WHERE id = 'zeta'"), "Zeta Holdings");

    // Account roles.
    EXPECT_EQ(conn->query_text("SELECT group_concat(id || ':' || statement_account_kind || ':' || control_account_kind "
                               "|| ':' || is_default_control_account, ',') FROM (SELECT * FROM accounts ORDER BY id)"),
              "acc-ap:none:payables:1,acc-ar:none:receivables:1,acc-ar-old:none:receivables:0,"
              "acc-bank:bank_asset:none:0,acc-cash:bank_asset:none:0,acc-liab:none:none:0,acc-rev:none:none:0");

    // Backfills of other tables.
    EXPECT_EQ(conn->query_text("SELECT bank_line_id || '|' || entry_id || '|' || created_at || '|' || updated_at || '|' "
                               "|| length(id) FROM bank_line_matches"),
              "bsl-matched|e1|2022-03-02T00:00:00.000Z|2022-03-03T00:00:00.000Z|32");
    // Stock without a matching item gets one: WIDGET is created as an inventory item, linked to
    // inv-widget, with its unit cost of 2.50 as purchase cost.
    EXPECT_EQ(conn->query_text("SELECT code || '|' || item_type || '|' || inventory_item_id || '|' || purchase_unit_cost "
                               "FROM items WHERE inventory_item_id IS NOT NULL"),
              "WIDGET|inventory|inv-widget|2.50");
    // Codes are compared without regard to case. Stock 'gadget' finds the existing item 'GADGET',
    // so the table holds that one and the new WIDGET; an exact comparison would have added a
    // third.
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM items"), 2);
    // The old adjustments table had no updated_at, movement_type or status. The update time is
    // taken from the row's created_at, 08:00 on 1 March, and not from the moment of the migration.
    EXPECT_EQ(conn->query_text("SELECT updated_at || '|' || movement_type || '|' || status FROM inventory_adjustments"),
              "2022-03-01T08:00:00.000Z|adjust|posted");
    EXPECT_EQ(conn->query_text("SELECT updated_at FROM payroll_runs"), "2022-03-31T00:00:00.000Z");
    // The old token row had neither a principal nor an authority. Both are filled with fixed
    // values, so the token still has an owner to be attributed to after the migration.
    EXPECT_EQ(conn->query_text("SELECT principal_id || '|' || authority FROM api_tokens WHERE id = 'tok-old'"),
              "legacy-principal|maker,approver");

    // The runs table lost its foreign key on the generated entry and kept its row.
    auto runs_sql = table_create_sql(*conn, "recurring_template_runs");
    // Stops the test here if the table is missing, since the next line dereferences the optional.
    ASSERT_TRUE(runs_sql);
    // The shape comparison sees names only and would pass with the old constraint in place, so its
    // removal is checked in the CREATE statement. The row's value 'e1' must survive as plain data
    // when the table is rebuilt.
    EXPECT_EQ(runs_sql->find("REFERENCES journal_entries(id)"), std::string::npos);
    EXPECT_EQ(conn->query_text("SELECT generated_journal_entry_id FROM recurring_template_runs"), "e1");

    // The search index covers the old rows.
    EXPECT_EQ(conn->query_text("SELECT entity_type FROM global_search_index WHERE id = 'entry:e1'"), "opening_balance");
    // Each row of these six tables has to appear in the index once. The script's rows and the two
    // added companies give 3 companies, 4 books, 7 accounts, 1 entry, 2 stock items and 1
    // employee, 18 in all. Tables such as items and payroll_runs are not in the sum, so an index
    // row for one of them would break the equality as well.
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM global_search_index"),
              conn->query_int64("SELECT (SELECT COUNT(*) FROM companies) + (SELECT COUNT(*) FROM books) + "
                                "(SELECT COUNT(*) FROM accounts) + (SELECT COUNT(*) FROM journal_entries) + "
                                "(SELECT COUNT(*) FROM inventory_items) + (SELECT COUNT(*) FROM employees)"));

    // Enforcement is back on for the pool's connections.
    auto state = AppState::create_at_path(db_path);
    auto pooled = state->connection();
    EXPECT_EQ(pooled->query_int64("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(pooled->query_int64("PRAGMA legacy_alter_table"), 0);
}

// Flagging the first receivables account as well would leave the book with two defaults
// for one role; a role that already has its default keeps it alone.
TEST_F(MigrationTest, ExistingDefaultControlAccountIsNotJoinedByASecondOne) {
    testing::build_version21_database(db_path);
    {
        auto conn = open();
        // Two roles of the same book show both outcomes. Receivables already has a default,
        // b2-ar-chosen, which keeps it although b2-ar-first has the lower code. Payables has none,
        // so the account with the lower code, 2000, is flagged and 2010 is not. The payables pair
        // also proves that the backfill ran at all, because leaving receivables alone looks the
        // same as doing nothing.
        conn->exec(R"(
            INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category,
                                  control_account_kind, is_default_control_account, created_at, updated_at)
            VALUES ('b2-ar-first', 'b2', '1100', 'Receivables', 'asset', 'debit', 'receivables', 'receivables', 0, 't', 't'),
                   ('b2-ar-chosen', 'b2', '1190', 'Chosen Receivables', 'asset', 'debit', 'receivables', 'receivables', 1, 't', 't'),
                   ('b2-ap-first', 'b2', '2000', 'Payables', 'liability', 'credit', 'payables', 'payables', 0, 't', 't'),
                   ('b2-ap-second', 'b2', '2010', 'More Payables', 'liability', 'credit', 'payables', 'payables', 0, 't', 't');)");
    }
    start();
    auto conn = open();
    EXPECT_EQ(conn->query_text("SELECT group_concat(id || '=' || is_default_control_account, ',') FROM "
                               "(SELECT id, is_default_control_account FROM accounts WHERE book_id = 'b2' ORDER BY id)"),
              "b2-ap-first=1,b2-ap-second=0,b2-ar-chosen=1,b2-ar-first=0");
}

TEST_F(MigrationTest, ClearApiTokensOfAnOlderFileAreStoredAsDigests) {
    testing::build_version21_database(db_path);
    {
        auto conn = open();
        // The token is stored here as clear text, as an older file would hold it, so the start has
        // something to convert.
        conn->exec(R"(INSERT INTO api_tokens (id, label, token, principal_id, authority, scopes, status, created_at,
                      updated_at) VALUES ('t-old', 'Old', 'cvn_live_secret_1', 'p1', 'owner', 'read', 'active',
                      '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'))");
    }

    start();
    auto conn = open();
    EXPECT_EQ(conn->query_text("SELECT token FROM api_tokens WHERE id = 't-old'"),
              crypto::sha256_hex("cvn_live_secret_1"));
    // Looks across the whole table, so a clear token left in an additional row would be found even
    // when row 't-old' holds the right digest.
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM api_tokens WHERE token LIKE '%cvn_live%'"), 0);

    // A second migration must not hash the digest again.
    conn->exec("UPDATE schema_metadata SET value = '21' WHERE key = 'schema_version'");
    start();
    // A repeated conversion would store the digest of the digest, and the holder's token would no
    // longer match its row. The value must therefore equal one single hash of the clear token
    // after two migrations.
    EXPECT_EQ(conn->query_text("SELECT token FROM api_tokens WHERE id = 't-old'"),
              crypto::sha256_hex("cvn_live_secret_1"));
}

TEST_F(MigrationTest, RunningTheMigrationAgainChangesOnlyItsBookkeeping) {
    testing::build_version21_database(db_path);
    start();
    auto conn = open();
    auto shape_before = shape_of(*conn);
    auto rows_before = content_snapshot(*conn, kMigrationBookkeeping);
    // Setting the stored version back to 21 makes the next start migrate again although tables,
    // rows and triggers are already current. This shows that the steps can be repeated over their
    // own result.
    conn->exec("UPDATE schema_metadata SET value = '21' WHERE key = 'schema_version'");

    start();

    EXPECT_EQ(detect_schema_version(*conn), 22);
    // One copy per migration: the second run takes its own and leaves the first in place.
    EXPECT_EQ(migration_backups().size(), 2u);
    auto shape_after = shape_of(*conn);
    EXPECT_EQ(shape_after.columns, shape_before.columns);
    EXPECT_EQ(shape_after.indexes, shape_before.indexes);
    EXPECT_EQ(shape_after.triggers, shape_before.triggers);
    // Backfills that inserted again, such as derived totals or search rows, would show up here as
    // additional or changed rows.
    EXPECT_EQ(content_snapshot(*conn, kMigrationBookkeeping), rows_before);
    // The second run must replace or keep the record for version 22 rather than add another beside
    // it.
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM schema_migrations WHERE version = 22"), 1);
}

TEST_F(MigrationTest, FailedColumnAdditionRollsEverythingBackAndNamesTheCopy) {
    {
        auto conn = open();
        // The column differs from the expected one only in letter case, which the guard
        // treats as missing and SQLite refuses to add a second time.
        conn->exec(R"(
            CREATE TABLE attachments (id TEXT PRIMARY KEY, book_id TEXT NOT NULL, NAME TEXT, uri TEXT NOT NULL,
                                      sha256 TEXT NOT NULL, created_at TEXT NOT NULL);
            CREATE TABLE schema_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);
            INSERT INTO schema_metadata VALUES ('schema_version', '21', 't');)");
    }
    std::optional<std::string> schema_before;
    {
        auto conn = open();
        // Captures the schema as one string for an exact comparison later. Indexes that SQLite
        // creates for primary keys have a NULL sql, which makes their whole term NULL, and
        // group_concat skips it; tables, triggers and declared indexes are covered with their full
        // text.
        schema_before = conn->query_text("SELECT group_concat(type || name || sql, ';') FROM sqlite_master");
    }

    std::string error = start_error();

    auto copies = migration_backups();
    // Asserted rather than expected, because the message compared next is built from copies[0].
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(error, "database migration to schema version 22 failed; restore from " + copies[0].string() +
                         ": failed to add attachments.name: duplicate column name: name");
    auto conn = open();
    // Schema changes are transactional in SQLite, so tables created before the failing column have
    // to be gone too. Together with version 21 below, this means that the file is as it was before
    // the attempt.
    EXPECT_EQ(conn->query_text("SELECT group_concat(type || name || sql, ';') FROM sqlite_master"), schema_before);
    EXPECT_EQ(detect_schema_version(*conn), 21);

    // The next start tries again, from the same state.
    EXPECT_EQ(start_error().rfind("database migration to schema version 22 failed; restore from ", 0), 0u);
    // The copy is taken before each attempt, so a repeated failure leaves a second one even though
    // the database has not changed.
    EXPECT_EQ(migration_backups().size(), 2u);
}

TEST_F(MigrationTest, FailureOnANewDatabaseSaysNoCopyWasNeeded) {
    {
        auto conn = open();
        // A non-empty file without any table.
        conn->exec("PRAGMA journal_mode = WAL; PRAGMA application_id = 7;");
    }
    auto lock = open();
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. In WAL mode
    // other connections can still read, so initialisation gets as far as opening its own
    // transaction and fails there, which is the step named in the expected message.
    lock->exec("BEGIN IMMEDIATE;");
    auto pool = db::Pool::create(db_path, short_busy_timeout_init_sql());
    std::string error = initialize_error(*pool);
    // Releases the lock once the error has been captured; the same connection is then used to look
    // for tables.
    lock->exec("ROLLBACK;");

    EXPECT_EQ(error,
              "database migration to schema version 22 failed; no migration guard backup was required: "
              "failed to begin schema migration transaction: database is locked");
    EXPECT_TRUE(migration_backups().empty());
    EXPECT_FALSE(table_exists(*lock, "companies"));
}

// With foreign keys off for a rebuild, a dangling reference would otherwise be committed.
TEST_F(MigrationTest, RebuildRefusesToCommitDanglingReferences) {
    testing::build_version21_database(db_path);
    {
        auto conn = open();
        // Enforcement is off for this connection alone, which lets an account with the absent book
        // 'missing-book' into the file. The pool created below has its own connections and setup.
        conn->exec("PRAGMA foreign_keys = OFF;");
        conn->exec("INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category, created_at, "
                   "updated_at) VALUES ('a-ghost', 'missing-book', '9', 'Ghost', 'asset', 'debit', 'x', 't', 't')");
    }
    auto pool = db::Pool::create(db_path, std::string(kConnectionInitSql));
    std::string error = initialize_error(*pool);
    // The message is checked in three pieces because the copy's path and the row number between
    // them vary from run to run.
    EXPECT_NE(error.find("failed; restore from "), std::string::npos) << error;
    EXPECT_NE(error.find(": foreign key check failed after table rebuild: row "), std::string::npos) << error;
    EXPECT_NE(error.find(" of accounts references a missing row of books"), std::string::npos) << error;

    // Taken from the pool that has just failed: the error path has to roll back the rebuilt books
    // table and also restore the connection settings, or later users of the pool would write with
    // foreign keys unchecked.
    auto conn = pool->checkout();
    EXPECT_EQ(detect_schema_version(*conn), 21);
    EXPECT_NE(table_create_sql(*conn, "books")->find("IN ('en'))"), std::string::npos);
    EXPECT_EQ(conn->query_int64("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(conn->query_int64("PRAGMA legacy_alter_table"), 0);
}

// A reader holding an old snapshot keeps the checkpoint from emptying the log; copying
// the main file then would lose committed data, so the start stops before migrating.
TEST_F(MigrationTest, BusyCheckpointStopsTheStartBeforeAnyCopy) {
    testing::build_version21_database(db_path);
    auto writer = open();
    auto reader = open();
    // A plain BEGIN takes no snapshot; the first read does, so the SELECT is what pins the reader
    // to the state before the update. The writer then commits a change the reader may not see, and
    // it has to stay in the log while the reader is open.
    reader->exec("BEGIN; SELECT COUNT(*) FROM companies;");
    writer->exec("UPDATE companies SET legal_name = 'changed' WHERE id = 'c1'");

    // With the short timeout the checkpoint gives up on the reader after about 50 milliseconds.
    auto pool = db::Pool::create(db_path, short_busy_timeout_init_sql());
    std::string error = initialize_error(*pool);
    reader->exec("COMMIT;");

    EXPECT_EQ(error.rfind("failed to checkpoint database before migration: ", 0), 0u) << error;
    // The order matters here: the checkpoint comes before the copy, so when it fails there must be
    // no copy at all, not even one lacking the writer's latest change.
    EXPECT_TRUE(migration_backups().empty());
    EXPECT_EQ(detect_schema_version(*writer), 21);
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// A file written before a line could carry no functional amount takes such lines after its
// next start: the check is loosened in place, its rows and the source check as they were.
TEST_F(MigrationTest, AnEarlierFilesFunctionalSideCheckIsLoosenedAtStart) {
    // Starts on a new file so that the current tables exist; the earlier check is then put back
    // into journal_lines to stand for an older file.
    start();
    const std::string current = testing::journal_line_functional_checks().current;
    // Ends inside the id literal on purpose. The text appended at the end of the test begins with
    // both', which completes the id to 'l-both' and supplies the remaining values.
    const std::string line = R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                                   debit_source, credit_source, debit_functional, credit_functional)
        VALUES ('l-)";
    auto insert = testing::insert_idr_journal_line;
    {
        auto conn = open();
        testing::restore_earlier_journal_line_check(*conn);
    }
    {
        // A new connection reads the stored schema afresh, so the inserts below meet the restored
        // check.
        auto conn = open();
        // The lines name an entry and an account this test does not create. Turning foreign keys
        // off lifts that requirement but leaves CHECK constraints in force, and those are what is
        // being tested.
        conn->exec("PRAGMA foreign_keys = OFF");
        insert(*conn, "kept", "100.00", "0.01");
        // Proves that the earlier check is really active: a line of 50.00 with a functional amount
        // of 0.00 is refused now. If it were accepted, the same insert after the start would prove
        // nothing.
        EXPECT_THROW(insert(*conn, "nothing", "50.00", "0.00"), db::DbError);
    }
    start();
    auto conn = open();
    conn->exec("PRAGMA foreign_keys = OFF");
    // value_or turns a missing table into an empty string, in which the current check is not
    // found, so that case fails the expectation too.
    EXPECT_NE(conn->query_text("SELECT sql FROM sqlite_master WHERE name = 'journal_lines'").value_or("").find(current),
              std::string::npos);
    insert(*conn, "nothing", "50.00", "0.00");
    // The two rows are 'kept', written before the start, and 'nothing', now accepted. A total of 1
    // would mean that loosening the check had lost the earlier row.
    EXPECT_EQ(conn->query_int64("SELECT count(*) FROM journal_lines").value_or(0), 2);
    // Nothing in both is still refused, and so are both functional sides.
    EXPECT_THROW(insert(*conn, "empty", "0.00", "0.00"), db::DbError);
    // The source side is valid, 1.00 against 0.00, so the refusal has to come from the functional
    // side, where debit and credit are both 1.00. The loosened check admits neither amount, but
    // still not both.
    EXPECT_THROW(conn->exec(line + "both', 'e1', 9, 'a1', 'IDR', '1', '1.00', '0.00', '1.00', '1.00')"), db::DbError);
    // Besides the file's structure, integrity_check reports rows that break a CHECK, so the stored
    // lines are tested against the loosened one.
    EXPECT_EQ(conn->query_text("PRAGMA integrity_check").value_or(""), "ok");
}

}  // namespace
}  // namespace corvane
