/*
 * Builds and inspects the SQLite files that database tests run against. One group of helpers
 * writes a file as schema version 21 with a small set of known rows. Another reads object names,
 * column names and whole table contents into sorted values, so that states taken at different
 * times can be compared directly. A third rewrites the amount check stored for journal_lines and
 * inserts lines that exercise it. Except for the fixture's methods, the helpers work on a
 * connection or path the caller passes in and keep no state between calls.
 */
#include "state/database_fixture.h"

#include <sqlite3.h>

#include <algorithm>

#include "crypto/crypto.h"
#include "state/book_company_integrity.h"
#include "state/runtime_dirs.h"
#include "state/schema.h"
#include "state/search_index.h"
#include "state/startup_error.h"

namespace corvane::testing {

namespace fs = std::filesystem;

// Only a StartupError becomes text; another exception passes through to the test. A start that
// succeeds gives a fixed phrase, so a comparison with an expected description fails with a
// readable message.
std::string DatabaseTest::start_error() {
    try {
        start();
    } catch (const StartupError& e) {
        return e.description();
    }
    return "(no error)";
}

std::unique_ptr<db::Connection> DatabaseTest::open() const {
    auto conn = std::make_unique<db::Connection>(db_path);
    // Both settings belong to the connection, not to the file, so they are set again on each open.
    // The timeout lets a statement wait up to five seconds for another connection's lock before it
    // fails as busy.
    conn->exec("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;");
    return conn;
}

fs::path DatabaseTest::migration_backup_dir() const { return resolve_migration_backup_dir_for(db_path); }

std::vector<fs::path> DatabaseTest::migration_backups() const {
    std::vector<fs::path> files;
    std::error_code error;
    // With the error argument, a directory that is missing or can't be opened gives an empty list
    // instead of an exception. Iteration order is unspecified, hence the sort below.
    for (const auto& entry : fs::directory_iterator(migration_backup_dir(), error)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::set<std::string> object_names(db::Connection& conn, const std::string& type) {
    // In LIKE the underscore matches one character of any kind, so the last pattern needs
    // something after "fts_". It drops the full-text index's own storage tables but keeps
    // global_search_index_fts itself, which content_snapshot has to skip by name.
    auto stmt = conn.prepare(R"(
        SELECT name FROM sqlite_master
        WHERE type = ?1 AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'global_search_index_fts_%')");
    stmt.bind(1, type);
    std::set<std::string> names;
    while (stmt.step()) names.insert(stmt.column_text(0));
    return names;
}

std::set<std::string> column_names(db::Connection& conn, const std::string& table) {
    auto stmt = conn.prepare("SELECT name FROM pragma_table_info(?1)");
    stmt.bind(1, table);
    std::set<std::string> names;
    while (stmt.step()) names.insert(stmt.column_text(0));
    return names;
}

// Turns each row into one string and sorts them all, so neither row order nor column order affects
// a comparison, while duplicate rows still count. A row of table t with b = 1 and a = 'x' becomes
// "t|a=t:x|b=i:1", because the map orders columns by name.
std::vector<std::string> content_snapshot(db::Connection& conn, const std::set<std::string>& skip_tables) {
    std::vector<std::string> rows;
    for (const auto& table : object_names(conn, "table")) {
        if (skip_tables.count(table) || table == "global_search_index_fts") continue;
        auto stmt = conn.prepare("SELECT * FROM " + table);
        while (stmt.step()) {
            std::map<std::string, std::string> values;
            for (int col = 0; col < stmt.column_count(); ++col) {
                // The prefixes keep values of different types apart: integer 1 is "i:1", text '1'
                // is "t:1", and text 'NULL' is "t:NULL" where a real null is "NULL". Types without
                // a case of their own are read as text.
                switch (stmt.column_type(col)) {
                    case SQLITE_NULL: values[stmt.column_name(col)] = "NULL"; break;
                    case SQLITE_INTEGER: values[stmt.column_name(col)] = "i:" + std::to_string(stmt.column_int64(col)); break;
                    default: values[stmt.column_name(col)] = "t:" + stmt.column_text(col); break;
                }
            }
            std::string row = table;
            for (const auto& [name, value] : values) row += "|" + name + "=" + value;
            rows.push_back(std::move(row));
        }
    }
    std::sort(rows.begin(), rows.end());
    return rows;
}

std::string version21_schema_script() {
    std::string script(schema_script());
    // Must match the clause in the schema script character for character, so a change to the
    // clause there has to be repeated here.
    const std::string four_languages = "CHECK(report_export_language IN ('en', 'fr', 'zh-Hans', 'zh-Hant'))";
    auto at = script.find(four_languages);
    // An ASSERT can't be used in a function that returns a value. If the clause is missing, the
    // test is marked failed and the script is returned unchanged.
    EXPECT_NE(at, std::string::npos) << "books report-language check not found in the schema script";
    if (at != std::string::npos) script.replace(at, four_languages.size(), "CHECK(report_export_language IN ('en'))");
    return script;
}

// The order matters: schema and indexes first, then triggers and search tables, then rows with
// parents ahead of the rows that name them, since foreign keys are on, and the search index
// rebuilt last.
void build_version21_database(const std::string& path) {
    db::Connection conn(path);
    conn.exec("PRAGMA journal_mode = WAL; PRAGMA foreign_keys = ON;");
    conn.exec(version21_schema_script());
    conn.exec(R"(
        CREATE INDEX IF NOT EXISTS idx_payroll_runs_employee ON payroll_runs (book_id, employee_id, pay_date);
        CREATE INDEX IF NOT EXISTS idx_accounts_control_default
            ON accounts (book_id, control_account_kind, is_default_control_account, status);
        CREATE INDEX IF NOT EXISTS idx_companies_created_at_id ON companies (created_at, id);
        CREATE INDEX IF NOT EXISTS idx_books_company_created_at_id ON books (company_id, created_at, id);)");
    install_book_company_integrity_triggers(conn);
    install_global_search_index_schema(conn);

    const std::string t = "2024-01-05T10:00:00.000Z";
    // The posted entry balances, 100.00 debit on a-bank against 100.00 credit on a-rev, while the
    // draft has a single line and no entry number. Its amount '5' has no decimal point, so both
    // spellings of an amount are present.
    conn.exec(R"(
        INSERT INTO companies (id, name, legal_name, status, created_at, updated_at)
        VALUES ('c1', 'Acme Holdings', 'Acme Holdings Ltd', 'active', '2024-01-01T00:00:00.000Z', '2024-01-02T00:00:00.000Z');
        INSERT INTO books (id, company_id, code, name, report_export_language, status, created_at, updated_at)
        VALUES ('b1', 'c1', 'B1', 'Main Book', 'en', 'active', '2024-01-01T00:00:00.000Z', '2024-01-03T00:00:00.000Z'),
               ('b2', 'c1', 'B2', 'Second Book', 'en', 'archived', '2024-01-01T00:00:00.000Z', '2024-01-04T00:00:00.000Z');
        INSERT INTO accounts (id, book_id, code, name, type, normal_balance, report_category,
                              statement_account_kind, control_account_kind, is_default_control_account,
                              created_at, updated_at)
        VALUES ('a-bank', 'b1', '1000', 'Bank', 'asset', 'debit', 'cash', 'bank_asset', 'none', 0, '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'),
               ('a-ar', 'b1', '1100', 'Accounts Receivable', 'asset', 'debit', 'receivables', 'none', 'receivables', 1, '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z'),
               ('a-rev', 'b1', '4000', 'Sales', 'revenue', 'credit', 'revenue', 'none', 'none', 0, '2024-01-01T00:00:00.000Z', '2024-01-01T00:00:00.000Z');
        INSERT INTO fiscal_years (id, book_id, start_date, end_date, created_at)
        VALUES ('fy1', 'b1', '2024-01-01', '2024-12-31', '2024-01-01T00:00:00.000Z');
        INSERT INTO periods (id, book_id, fiscal_year_id, period_no, start_date, end_date, status, created_at)
        VALUES ('p1', 'b1', 'fy1', 1, '2024-01-01', '2024-01-31', 'open', '2024-01-01T00:00:00.000Z');
        INSERT INTO journal_entries (id, book_id, entry_no, status, transaction_date, posting_date, source_ref,
                                     source_type, document_number, description, created_at, updated_at)
        VALUES ('e-posted', 'b1', 'JE-1', 'posted', '2024-01-05', '2024-01-05', 'manual:1', 'manual', 'DOC-1',
                'Opening sale', '2024-01-05T10:00:00.000Z', '2024-01-05T10:00:00.000Z'),
               ('e-draft', 'b1', NULL, 'draft', '2024-01-06', '2024-01-06', 'manual:2', 'manual', NULL,
                'Draft entry', '2024-01-06T10:00:00.000Z', '2024-01-06T10:00:00.000Z');
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                                   debit_source, credit_source, debit_functional, credit_functional)
        VALUES ('l1', 'e-posted', 1, 'a-bank', 'USD', '1', '100.00', '0', '100.00', '0'),
               ('l2', 'e-posted', 2, 'a-rev', 'USD', '1', '0', '100.00', '0', '100.00'),
               ('l3', 'e-draft', 1, 'a-bank', 'USD', '1', '5', '0', '5', '0');
        INSERT INTO customers (id, book_id, code, name, email, created_at, updated_at)
        VALUES ('cu1', 'b1', 'C-001', 'Acme Customer', 'ap@acme.test', '2024-01-02T00:00:00.000Z', '2024-01-02T00:00:00.000Z');
        INSERT INTO recurring_templates (id, book_id, name, template_kind, cadence, start_date, payload_json,
                                         created_at, updated_at)
        VALUES ('rt1', 'b1', 'Monthly fee', 'entry', 'monthly', '2024-01-01', '{}', '2024-01-01T00:00:00.000Z',
                '2024-01-01T00:00:00.000Z');
        INSERT INTO recurring_template_runs (id, book_id, template_id, occurrence_date, generated_resource_type,
                                             generated_resource_id, generated_journal_entry_id, created_at)
        VALUES ('run1', 'b1', 'rt1', '2024-01-01', 'entry', 'e-posted', 'e-posted', '2024-01-01T00:00:00.000Z');
        INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, performed_at)
        VALUES ('audit1', 'b1', 'book', 'b1', 'create', '2024-01-01T00:00:00.000Z');)");

    // Unlike the fixed dates elsewhere, created_at is the moment of the build, so the key is fresh
    // whenever the tests run and this column differs between two builds.
    auto idempotency = conn.prepare(R"(
        INSERT INTO idempotency_keys (id, book_id, scope, idempotency_key, request_hash, status_code, response_blob, created_at)
        VALUES ('idem1', 'b1', 'POST /v1/books', 'key-1', 'hash', 201, '{}', strftime('%Y-%m-%dT%H:%M:%fZ', 'now')))");
    idempotency.run();
    auto token = conn.prepare(R"(
        INSERT INTO api_tokens (id, label, token, principal_id, authority, scopes, status, created_at, updated_at)
        VALUES ('bootstrap-local', 'Local Bootstrap', ?1, 'local-bootstrap', 'local_bootstrap', 'local_bootstrap',
                'active', ?2, ?2))");
    // The row holds the SHA-256 hex of the token, not its text; the time fills both created_at and
    // updated_at.
    token.bind_all(crypto::sha256_hex("an-earlier-token"), t);
    token.run();
    // The tables come from the current script with one check narrowed, so these rows are what
    // record the file as version 21, reached from 20.
    conn.exec(R"(
        INSERT INTO schema_metadata (key, value, updated_at) VALUES ('schema_version', '21', '2024-01-01T00:00:00.000Z');
        INSERT INTO schema_migrations (version, name, from_version, applied_at, backup_path, notes)
        VALUES (21, 'earlier', 20, '2024-01-01T00:00:00.000Z', NULL, NULL);)");
    rebuild_global_search_index(conn, "2024-01-01T00:00:00.000Z");
}

namespace {

// A line amount's text as the journal's checks count it, in millionths.
std::string micros_of(const std::string& c) {
    // Whole part times 1000000, plus the fraction padded with zeros and cut to six digits. '12.3'
    // gives 12000000 + 300000 = 12300000, '5' gives 5000000, and '0.0000019' gives 1, as later
    // digits are dropped. The text is searched for in the stored table definition, so even its
    // spacing matters.
    return "(CASE WHEN instr(" + c + ", '.') = 0 THEN CAST(" + c + " AS INTEGER) * 1000000 ELSE CAST(substr(" + c +
           ", 1, instr(" + c + ", '.') - 1) AS INTEGER) * 1000000 + CAST(substr(substr(" + c + ", instr(" + c +
           ", '.') + 1) || '000000', 1, 6) AS INTEGER) END)";
}

}  // namespace

// The first check forbids only that both sides are positive; the second wants exactly one positive
// and the other zero. A line of 0.00 and 0.00 therefore passes the first and fails the second.
// Callers unpack the pair in this order.
JournalLineFunctionalChecks journal_line_functional_checks() {
    const std::string debit = micros_of("debit_functional"), credit = micros_of("credit_functional");
    return {"CHECK (NOT (" + debit + " > 0 AND " + credit + " > 0))",
            "CHECK ((" + debit + " > 0 AND " + credit + " = 0) OR (" + debit + " = 0 AND " + credit + " > 0))"};
}

// Edits the stored CREATE TABLE text in place, so existing rows are neither copied nor tested
// against the check put back. If the table or its current check isn't found, the assertion returns
// before anything is written, and the caller carries on with the file unchanged.
void restore_earlier_journal_line_check(db::Connection& conn) {
    const auto [current, earlier] = journal_line_functional_checks();
    std::string sql = conn.query_text("SELECT sql FROM sqlite_master WHERE name = 'journal_lines'").value_or("");
    ASSERT_NE(sql.find(current), std::string::npos);
    sql.replace(sql.find(current), current.size(), earlier);
    const std::int64_t version = conn.query_int64("PRAGMA schema_version").value_or(0);
    // SQLite refuses a direct update of sqlite_master unless this is on.
    conn.exec("PRAGMA writable_schema = ON");
    auto rewrite = conn.prepare("UPDATE sqlite_master SET sql = ?1 WHERE name = 'journal_lines'");
    rewrite.bind(1, sql);
    rewrite.run();
    // Connections compare this number with the one their cached schema was read under. Raising it
    // makes them parse the definition again; otherwise they could go on enforcing the check they
    // had loaded.
    conn.exec("PRAGMA schema_version = " + std::to_string(version + 1) + "; PRAGMA writable_schema = OFF");
}

// Needs an entry 'e1' and an account 'a1' to exist. The line number is the length of the id, so
// 'a' gets 1 and 'bb' gets 2, and ids of equal length share a number. The functional amount is the
// caller's, not computed from the rate: 50 at 0.0000571 is 0.002855, which is 0.00 to the cent and
// leaves both functional sides zero.
void insert_idr_journal_line(db::Connection& conn, const std::string& id, const char* source,
                             const char* functional) {
    auto insert = conn.prepare(R"(
        INSERT INTO journal_lines (id, entry_id, line_no, account_id, source_currency, exchange_rate,
                                   debit_source, credit_source, debit_functional, credit_functional)
        VALUES ('l-' || ?1, 'e1', length(?1), 'a1', 'IDR', '0.0000571', ?2, '0.00', ?3, '0.00'))");
    insert.bind_all(id, std::string(source), std::string(functional));
    insert.run();
}

// An empty result means the SQL succeeded, and its effects stay in the database. Only database
// errors are turned into text.
std::string exec_error(db::Connection& conn, const std::string& sql) {
    try {
        conn.exec(sql);
    } catch (const db::DbError& e) {
        return e.what();
    }
    return "";
}

}  // namespace corvane::testing
