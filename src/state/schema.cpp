#include "state/schema.h"

#include <sqlite3.h>

#include <charconv>
#include <stdexcept>

#include "resources/resources.h"
#include "state/derived_tables.h"
#include "state/startup_error.h"

namespace corvane {

std::string_view schema_script() { return resources::text("schema/schema_v22.sql"); }

std::string schema_script_statement(std::string_view leading_text) {
    std::string_view script = schema_script();
    size_t start = script.find(leading_text);
    // Only a match at the start of a line is the statement itself, not a mention of it.
    while (start != std::string_view::npos && start != 0 && script[start - 1] != '\n') {
        start = script.find(leading_text, start + 1);
    }
    if (start == std::string_view::npos) {
        throw std::out_of_range("schema script has no statement " + std::string(leading_text));
    }
    size_t end = script.find(";\n", start);
    if (end == std::string_view::npos) end = script.size();
    return std::string(script.substr(start, end - start));
}

int64_t parse_schema_version_text(std::string_view text) {
    // from_chars takes a minus sign but not a plus sign.
    std::string_view number = !text.empty() && text.front() == '+' ? text.substr(1) : text;
    std::string_view digits = !number.empty() && number.front() == '-' && number.data() == text.data()
                                  ? number.substr(1)
                                  : number;
    if (digits.empty()) return 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
    }
    int64_t value = 0;
    auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (error != std::errc() || end != number.data() + number.size()) return 0;
    return value;
}

int64_t detect_schema_version(db::Connection& conn) {
    try {
        if (!table_exists(conn, "schema_metadata")) return 0;
        auto stmt = conn.prepare("SELECT value FROM schema_metadata WHERE key = 'schema_version'");
        if (!stmt.step()) return 0;
        if (stmt.column_type(0) != SQLITE_TEXT) {
            throw std::runtime_error("stored schema version is not text");
        }
        return parse_schema_version_text(stmt.column_text(0));
    } catch (const std::exception& e) {
        throw StartupError("failed to read schema version", e);
    }
}

bool table_exists(db::Connection& conn, std::string_view name) {
    try {
        auto stmt = conn.prepare(
            "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)");
        stmt.bind(1, name);
        stmt.step();
        return stmt.column_int64(0) == 1;
    } catch (const std::exception& e) {
        throw StartupError("failed to inspect sqlite_master", e);
    }
}

std::optional<std::string> table_create_sql(db::Connection& conn, std::string_view name) {
    try {
        auto stmt = conn.prepare("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?1");
        stmt.bind(1, name);
        if (!stmt.step()) return std::nullopt;
        return stmt.column_optional_text(0);
    } catch (const std::exception& e) {
        throw StartupError("failed to inspect table SQL", e);
    }
}

void upsert_schema_version(db::Connection& conn, const std::string& updated_at) {
    try {
        auto stmt = conn.prepare(R"(
            INSERT INTO schema_metadata (key, value, updated_at)
            VALUES ('schema_version', ?1, ?2)
            ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at)");
        stmt.bind_all(std::to_string(kCurrentSchemaVersion), updated_at);
        stmt.run();
    } catch (const std::exception& e) {
        throw StartupError("failed to persist schema version", e);
    }
}

std::optional<SchemaMigrationRecord> load_latest_schema_migration(db::Connection& conn) {
    if (!table_exists(conn, "schema_migrations")) return std::nullopt;
    try {
        auto stmt = conn.prepare(R"(
            SELECT version, from_version, name, applied_at, backup_path, notes
            FROM schema_migrations
            ORDER BY version DESC
            LIMIT 1)");
        if (!stmt.step()) return std::nullopt;
        SchemaMigrationRecord record;
        record.version = stmt.column_int64(0);
        record.from_version = stmt.column_int64(1);
        record.name = stmt.column_text(2);
        record.applied_at = stmt.column_text(3);
        record.backup_path = stmt.column_optional_text(4);
        record.notes = stmt.column_optional_text(5);
        return record;
    } catch (const std::exception& e) {
        throw StartupError("failed to load latest schema migration", e);
    }
}

void ensure_idempotency_created_at_index(db::Connection& conn) {
    try {
        ensure_indexes(conn, "CREATE INDEX idx_idempotency_keys_created_at ON idempotency_keys (created_at);");
    } catch (const std::exception& e) {
        throw StartupError("failed to index idempotency cache rows by creation time", e);
    }
}

void ensure_report_indexes(db::Connection& conn) {
    try {
        // Balances walk a book's entries in id order, so that the lookups of their lines in
        // the covering lines index below move forward through it instead of jumping at
        // random (six times faster on a million lines); the general ledger walks a book's
        // entries in (posting_date, id) order through the entry list's posting-date index,
        // which carries the status (an earlier file's index of its own for that goes). The
        // lines index carries their dimension texts too: until the kept tables are trusted,
        // the reports that group or filter by dimension read the lines through it alone
        // (a lookup of each line's row costs seven times the walk).
        conn.exec("DROP INDEX IF EXISTS idx_journal_entries_ledger_order;");
        ensure_indexes(conn, R"(
            CREATE INDEX IF NOT EXISTS idx_journal_entries_report_ids
                ON journal_entries (book_id, id, status, posting_date);
            CREATE INDEX IF NOT EXISTS idx_journal_lines_report_sides
                ON journal_lines (entry_id, account_id, debit_functional, credit_functional, dimension_json);)");
        // The payroll reports read only these: a book's posted runs in (pay date, employee
        // name, creation time, id) order with every column the reports show, and each run's
        // components in display order with theirs, so that no table row is read and no
        // selection is sorted.
        ensure_indexes(conn, R"(
            CREATE INDEX IF NOT EXISTS idx_payroll_runs_report
                ON payroll_runs (book_id, status, pay_date, employee_name, created_at, id, journal_entry_id,
                                 employee_id, employee_code, pay_period_start, pay_period_end, gross_pay,
                                 withholding_tax, employer_tax, net_pay);
            CREATE INDEX IF NOT EXISTS idx_payroll_run_components_report
                ON payroll_run_components (payroll_run_id, display_order, id, component_kind, code, label, amount,
                                           expense_account_id, liability_account_id, dimension_links_json);)");
    } catch (const std::exception& e) {
        throw StartupError("failed to create the report indexes", e);
    }
}

void ensure_open_work_indexes(db::Connection& conn) {
    try {
        // Each WHERE is the task list's own condition, which SQLite needs to use the index.
        // Open documents are summed by currency, so an earlier file's indexes without it go.
        conn.exec("DROP INDEX IF EXISTS idx_invoices_open_due_amounts; DROP INDEX IF EXISTS idx_bills_open_due_amounts;");
        ensure_indexes(conn, R"(
            CREATE INDEX IF NOT EXISTS idx_invoices_open_currency_amounts
                ON invoices (book_id, currency, due_date, amount_due) WHERE status NOT IN ('paid', 'void');
            CREATE INDEX IF NOT EXISTS idx_bills_open_currency_amounts
                ON bills (book_id, currency, due_date, amount_due) WHERE status NOT IN ('paid', 'void');
            CREATE INDEX IF NOT EXISTS idx_receipts_unapplied_amounts
                ON receipts (book_id, unapplied_amount) WHERE status IN ('unapplied', 'partial');
            CREATE INDEX IF NOT EXISTS idx_payments_unapplied_amounts
                ON payments (book_id, unapplied_amount) WHERE status IN ('unapplied', 'partial');
            CREATE INDEX IF NOT EXISTS idx_bank_statement_lines_unmatched_amounts
                ON bank_statement_lines (book_id, account_id, amount) WHERE status = 'unmatched';)");
    } catch (const std::exception& e) {
        throw StartupError("failed to create the open work indexes", e);
    }
}

int64_t prune_expired_idempotency_keys(db::Connection& conn, const std::string& cutoff,
                                       const std::optional<std::string>& upper) {
    try {
        if (upper) {
            auto stmt = conn.prepare(
                "DELETE FROM idempotency_keys WHERE created_at < ?1 AND created_at <= ?2");
            stmt.bind_all(cutoff, *upper);
            stmt.run();
        } else {
            auto stmt = conn.prepare("DELETE FROM idempotency_keys WHERE created_at < ?1");
            stmt.bind(1, cutoff);
            stmt.run();
        }
        return conn.changes();
    } catch (const std::exception& e) {
        throw StartupError("failed to prune expired idempotency cache rows", e);
    }
}

}  // namespace corvane
