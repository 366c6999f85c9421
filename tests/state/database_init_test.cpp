#include "state/database_init.h"

#include <gtest/gtest.h>

#include <fstream>

#include "crypto/crypto.h"
#include "state/database_fixture.h"
#include "state/schema.h"
#include "state/search_index.h"
#include "state/startup_error.h"
#include "state/timestamps.h"

namespace corvane {
namespace {

using testing::DatabaseTest;
using testing::object_names;
namespace fs = std::filesystem;

const std::set<std::string> kScriptTables = {
    "schema_metadata", "schema_migrations", "companies", "books", "book_preset_applications", "book_policies",
    "accounts", "dimensions", "dimension_values", "fiscal_years", "periods", "close_runs", "document_sequences",
    "journal_entries", "journal_lines", "customers", "vendors", "items", "tax_codes", "invoices", "bills",
    "purchase_receipts", "sales_receipts", "expenses", "customer_refunds", "vendor_refunds",
    "document_source_lines", "receipts", "payments", "receipt_applications", "payment_applications",
    "settlements", "bank_statement_lines", "bank_line_matches", "bank_reconciliations", "inventory_items",
    "inventory_adjustments", "employees", "payroll_runs", "payroll_run_components", "fixed_assets",
    "fixed_asset_depreciation_runs", "recognition_schedules", "recognition_schedule_lines",
    "recurring_templates", "recurring_template_runs", "tax_posting_runs", "tax_returns",
    "fx_remeasurement_runs", "attachments", "document_links", "audit_log", "api_tokens", "approval_requests",
    "approval_events", "approval_grants", "approval_consumptions", "idempotency_keys",
};

const std::set<std::string> kGuardTriggers = {
    "trg_journal_entries_require_balance_on_post", "trg_journal_entries_block_delete_finalized",
    "trg_journal_entries_block_update_finalized", "trg_journal_lines_block_update_finalized",
    "trg_journal_lines_block_delete_finalized", "trg_audit_log_block_update", "trg_audit_log_block_delete",
    "trg_approval_events_block_update", "trg_approval_events_block_delete",
    "trg_approval_consumptions_block_update", "trg_approval_consumptions_block_delete",
    "trg_journal_entries_require_post_approval", "trg_journal_entries_require_reverse_approval",
    "trg_periods_require_governance_approval", "trg_books_require_company_insert",
    "trg_books_require_company_update", "trg_companies_block_delete_with_books",
    "trg_companies_block_id_update_with_books",
};

class DatabaseInitTest : public DatabaseTest {};

TEST_F(DatabaseInitTest, FreshStartCreatesTheWholeCurrentSchema) {
    start();
    auto conn = open();

    auto tables = object_names(*conn, "table");
    for (const auto& table : kScriptTables) EXPECT_TRUE(tables.count(table)) << table;
    EXPECT_TRUE(tables.count("global_search_index"));
    EXPECT_TRUE(tables.count("global_search_index_fts"));
    EXPECT_TRUE(tables.count("global_search_token_counts"));
    EXPECT_TRUE(tables.count("kept_row_counts"));
    EXPECT_TRUE(tables.count("journal_entry_search_texts"));
    EXPECT_TRUE(tables.count("document_search_texts"));
    EXPECT_TRUE(tables.count("account_day_balances"));
    EXPECT_TRUE(tables.count("entry_cash_flow_parts"));
    EXPECT_TRUE(tables.count("cash_flow_day_totals"));
    EXPECT_TRUE(tables.count("ledger_day_line_counts"));
    EXPECT_TRUE(tables.count("tax_usage_day_totals"));
    EXPECT_TRUE(tables.count("tax_usage_stale_days"));
    EXPECT_TRUE(tables.count("tax_usage_added_rows"));
    EXPECT_TRUE(tables.count("journal_resource_list_entries"));
    EXPECT_TRUE(tables.count("journal_resource_list_entry_accounts"));
    EXPECT_TRUE(tables.count("journal_resource_list_counts"));
    EXPECT_TRUE(tables.count("journal_resource_list_account_counts"));
    EXPECT_TRUE(tables.count("journal_resource_list_stale_entries"));
    EXPECT_TRUE(tables.count("entry_dimension_parts"));
    EXPECT_TRUE(tables.count("dimension_day_totals"));
    EXPECT_TRUE(tables.count("entry_link_set_parts"));
    EXPECT_TRUE(tables.count("link_set_day_totals"));
    EXPECT_TRUE(tables.count("entry_dimension_parts_text_checks"));
    EXPECT_TRUE(tables.count("entry_link_set_parts_text_checks"));
    EXPECT_TRUE(tables.count("kept_day_digests"));
    EXPECT_TRUE(tables.count("entry_line_groups"));
    EXPECT_EQ(tables.size(), kScriptTables.size() + 26);

    // 65 of the script, the control-default index, two company indexes, the search index,
    // the creation-time index of idempotency rows, two document link indexes, eight customer
    // and vendor list, code and name indexes, three stock movement list indexes, the item
    // of a stock record, the attachment list's order, two stored source line indexes, the
    // entries' source reference index, four report reader indexes, the expense and sales
    // receipt lists' date orders, the open receipt, invoice, payment and bill indexes of
    // the application workspaces, the receipt list's creation order and long amounts, and
    // the entry list's document and entry number orders with the indexes of the numbers it
    // cannot vouch for, its posting-date orders (with and without a status) with the index
    // of the dates it cannot vouch for, the document, party and entry of the kept document
    // search texts, the invoice,
    // bill, purchase receipt and payment lists' creation orders, and each refund, expense and
    // sales receipt list's date order with the index of the dates it cannot vouch for, and the statement lines' matched entry, creation order and reconciliation sums.
    // The asset event list's date orders, and the latest event of an asset. The task list's
    // open invoices, bills, receipts, payments and statement lines with their amounts.
    // The transfer and deposit lists' posting-date orders and the rebuilt-ledger entries.
    // The tax-coded lines by code, and those whose tax follows their code's rules.
    // The payroll reports' posted runs and their components.
    // The search's lower-cased titles and each book's rows by recency. The split entries of
    // the kept link set parts.
    auto indexes = object_names(*conn, "index");
    EXPECT_EQ(indexes.size(), 140u);
    for (const char* name : {"idx_payroll_runs_employee", "idx_accounts_control_default", "idx_companies_created_at_id",
                             "idx_document_links_book_entry_created_at_id", "idx_document_links_book_attachment_entry",
                             "idx_books_company_created_at_id", "idx_global_search_index_scope_sort",
                             "idx_global_search_index_title", "idx_global_search_index_recency",
                             "idx_idempotency_keys_created_at", "idx_document_source_lines_book_entry_line",
                             "idx_document_source_lines_book_owner", "idx_journal_entries_book_source_ref",
                             "idx_journal_entries_report_ids",
                             "idx_journal_lines_report_sides", "idx_account_day_balances_account",
                             "idx_approval_consumptions_book_action_target", "idx_book_policies_effective",
                             "idx_expenses_list_date", "idx_sales_receipts_list_date",
                             "idx_receipts_open_created_at_id", "idx_invoices_open_customer_currency",
                             "idx_payments_open_created_at_id", "idx_bills_open_vendor_currency",
                             "idx_receipts_list_created", "idx_receipts_long_amounts",
                             "idx_journal_entries_document_order", "idx_journal_entries_unsure_document_order",
                             "idx_journal_entries_entry_no_order", "idx_journal_entries_unsure_entry_no_order",
                             "idx_journal_entries_posting_order", "idx_journal_entries_status_posting_order",
                             "idx_journal_entries_unsure_posting_date", "idx_journal_entries_transfer_list",
                             "idx_journal_entries_bank_deposit_list", "idx_journal_entries_rebuilt_ledger",
                             "idx_invoices_open_currency_amounts",
                             "idx_bills_open_currency_amounts", "idx_receipts_unapplied_amounts",
                             "idx_payments_unapplied_amounts", "idx_bank_statement_lines_unmatched_amounts",
                             "idx_document_search_texts_document", "idx_document_search_texts_party",
                             "idx_document_search_texts_entry", "idx_invoices_list_created", "idx_bills_list_created",
                             "idx_purchase_receipts_list_created", "idx_payments_list_created",
                             "idx_customer_refunds_list_date", "idx_customer_refunds_decimal_dates",
                             "idx_vendor_refunds_list_date", "idx_vendor_refunds_decimal_dates",
                             "idx_expenses_decimal_dates", "idx_sales_receipts_decimal_dates",
                             "idx_journal_lines_tax_code", "idx_journal_lines_tax_rebuilt",
                             "idx_payroll_runs_report", "idx_payroll_run_components_report"}) {
        EXPECT_TRUE(indexes.count(name)) << name;
    }

    auto triggers = object_names(*conn, "trigger");
    for (const auto& trigger : kGuardTriggers) EXPECT_TRUE(triggers.count(trigger)) << trigger;
    // 18 guards, 3 full-text sync triggers, 3 for each of the 17 search sources, 3 for
    // each of the fifteen tables whose rows per book are kept, 8 forgetting stale entry
    // search texts, 6 keeping the account day balances, 38 forgetting stale document search
    // texts (2 on each of the nine document and two party tables, on the entries and on the
    // bills that clear purchase receipts, 3 on the entry lines, stored source lines, document
    // links and recognition schedules); and 2 (before an insert and an update) on each
    // source of a kept table for the rows a REPLACE deletes: the 15 counted tables, entries
    // and lines for the day balances, the 3 sources of entry texts and the 17 of document
    // texts; 12 keeping the cash flow totals (3 each on lines, entries, accounts and policy
    // versions), 6
    // keeping the ledger's day line counts, and the 2 of each of these two on entries and
    // lines for the rows a REPLACE deletes; 13 marking the tax usage days stale (3 each on
    // lines, entries and accounts, 4 on tax codes) and its 2 on entries and lines for the rows a
    // REPLACE deletes; 13 keeping the transfer and deposit lists' entries and counts (2 each
    // on the kept entries and their accounts, 3 each marking entries on entries, lines and
    // accounts) and their 2 on each of those three for the rows a REPLACE deletes; and the 12
    // keeping the dimension day totals with their 2 on entries and lines for the rows a
    // REPLACE deletes, and the same 12 and 2 * 2 keeping the link set day totals; and the 3
    // keeping the search's token counts.
    EXPECT_EQ(triggers.size(), kGuardTriggers.size() + 3 + 17 * 3 + 15 * 3 + 8 + 6 + 38 + 2 * (15 + 2 + 3 + 17) + 12 + 6 +
                                   2 * 2 * 2 + 13 + 2 * 2 + 13 + 2 * 3 + 12 + 2 * 2 + 12 + 2 * 2 + 3);

    EXPECT_EQ(conn->query_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(conn->query_text("PRAGMA foreign_key_check"), std::nullopt);
    EXPECT_EQ(detect_schema_version(*conn), 22);

    auto migration = load_latest_schema_migration(*conn);
    ASSERT_TRUE(migration);
    EXPECT_EQ(migration->version, 22);
    EXPECT_EQ(migration->from_version, 0);
    EXPECT_EQ(migration->name, "report-export-languages");
    EXPECT_EQ(migration->backup_path, std::nullopt);
    EXPECT_EQ(migration->notes, "Applied schema bootstrap and guarded additive migrations to version 22");
    EXPECT_EQ(conn->query_text("SELECT updated_at FROM schema_metadata WHERE key = 'schema_version'"),
              migration->applied_at);
    EXPECT_EQ(load_search_index_status(*conn).last_rebuilt_at, migration->applied_at);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM schema_migrations"), 1);
    EXPECT_TRUE(migration_backups().empty());
}

// The search index's full-text sync triggers, word for word as the schema defines them,
// whatever the service keeps beside them.
TEST_F(DatabaseInitTest, APlainClientWritesEverySearchableTableOnceTheServicesOwnObjectsAreGone) {
    start();
    auto conn = open();
    const struct {
        const char* name;
        const char* sql;
    } sync_triggers[] = {
        {"trg_global_search_index_ai",
         "CREATE TRIGGER trg_global_search_index_ai AFTER INSERT ON global_search_index BEGIN INSERT INTO "
         "global_search_index_fts (rowid, title, keywords) VALUES (new.rowid, new.title, new.keywords); END"},
        {"trg_global_search_index_ad",
         "CREATE TRIGGER trg_global_search_index_ad AFTER DELETE ON global_search_index BEGIN INSERT INTO "
         "global_search_index_fts (global_search_index_fts, rowid, title, keywords) VALUES ('delete', old.rowid, "
         "old.title, old.keywords); END"},
        {"trg_global_search_index_au",
         "CREATE TRIGGER trg_global_search_index_au AFTER UPDATE ON global_search_index BEGIN INSERT INTO "
         "global_search_index_fts (global_search_index_fts, rowid, title, keywords) VALUES ('delete', old.rowid, "
         "old.title, old.keywords); INSERT INTO global_search_index_fts (rowid, title, keywords) VALUES (new.rowid, "
         "new.title, new.keywords); END"},
    };
    const auto one_spaced = [](std::string text) {
        std::string out;
        for (char c : text) {
            const bool space = c == ' ' || c == '\n' || c == '\t';
            if (space && (out.empty() || out.back() == ' ')) continue;
            out += space ? ' ' : c;
        }
        while (!out.empty() && (out.back() == ' ' || out.back() == ';')) out.pop_back();
        return out;
    };
    for (const auto& trigger : sync_triggers)
        EXPECT_EQ(one_spaced(conn->query_text("SELECT sql FROM sqlite_master WHERE name = '" + std::string(trigger.name) +
                                              "'")
                                 .value_or("")),
                  trigger.sql);

    // Every table and trigger that is not the schema's, dropped as a plain client would.
    std::vector<std::string> own_tables, own_triggers;
    auto listed = conn->prepare(
        "SELECT type, name FROM sqlite_master WHERE type IN ('table', 'trigger') AND name NOT LIKE 'sqlite_%' "
        "AND name NOT LIKE 'global_search_index%'");
    while (listed.step()) {
        const std::string type = listed.column_text(0), name = listed.column_text(1);
        if (type == "table" && !kScriptTables.count(name)) own_tables.push_back(name);
        if (type == "trigger" && !kGuardTriggers.count(name) && !name.starts_with("trg_search_"))
            own_triggers.push_back(name);
    }
    listed.reset();
    ASSERT_FALSE(own_tables.empty());
    for (const std::string& name : own_triggers) conn->exec("DROP TRIGGER " + name);
    for (const std::string& name : own_tables) conn->exec("DROP TABLE " + name);

    // One row in each searchable table, every column without a default '1' (so a book names its
    // company), then changed: the index follows through the schema's own triggers alone.
    // The rows' own rules are not what this is about.
    conn->exec("PRAGMA ignore_check_constraints = ON; PRAGMA foreign_keys = OFF;");
    for (std::string_view table : kSearchIndexedResources) {
        SCOPED_TRACE(table);
        std::string columns, values;
        auto info = conn->prepare("SELECT name, type FROM pragma_table_info(?1) WHERE dflt_value IS NULL");
        info.bind(1, std::string(table));
        while (info.step()) {
            columns += (columns.empty() ? "" : ", ") + info.column_text(0);
            const std::string type = info.column_text(1);
            values += (values.empty() ? "" : ", ") + std::string(type.find("INT") != std::string::npos ? "1" : "'1'");
        }
        conn->exec("INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + values + ")");
        conn->exec("UPDATE " + std::string(table) + " SET id = id WHERE id = '1'");
    }
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM global_search_index"),
              static_cast<int64_t>(kSearchIndexedResources.size()));
    conn->exec("INSERT INTO global_search_index_fts (global_search_index_fts) VALUES ('integrity-check')");
    EXPECT_EQ(conn->query_text("PRAGMA integrity_check"), "ok");
}

TEST_F(DatabaseInitTest, SchemaScriptRunTwiceKeepsEveryObjectAndRow) {
    start();
    auto conn = open();
    conn->exec("INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Acme', 't', 't')");
    auto tables = object_names(*conn, "table");
    auto indexes = object_names(*conn, "index");
    auto triggers = object_names(*conn, "trigger");
    auto rows = testing::content_snapshot(*conn, {});

    conn->exec(schema_script());

    EXPECT_EQ(object_names(*conn, "table"), tables);
    EXPECT_EQ(object_names(*conn, "index"), indexes);
    EXPECT_EQ(object_names(*conn, "trigger"), triggers);
    EXPECT_EQ(testing::content_snapshot(*conn, {}), rows);
}

TEST_F(DatabaseInitTest, FreshSchemaAppliesTheColumnDefaults) {
    start();
    auto conn = open();
    conn->exec(R"(
        INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Acme', 't', 't');
        INSERT INTO books (id, company_id, code, name, status, created_at, updated_at)
        VALUES ('b1', 'c1', 'B1', 'Book', 'active', 't', 't');
        INSERT INTO dimensions (id, book_id, code, name, created_at, updated_at)
        VALUES ('d1', 'b1', 'PRJ', 'Project', 't', 't');
        INSERT INTO tax_codes (id, book_id, code, name, rate, direction, status, created_at, updated_at)
        VALUES ('tx1', 'b1', 'VAT', 'VAT', '0.2', 'both', 'active', 't', 't');)");
    EXPECT_EQ(conn->query_text("SELECT usage_scenario || '/' || approval_level || '/' || report_export_language FROM books"),
              "small_business/standard/en");
    EXPECT_EQ(conn->query_text("SELECT kind || '/' || assignment_scope || '/' || applies_to_json FROM dimensions"),
              R"(custom/line/["sales","purchases","banking","inventory","payroll","assets","taxes","general_ledger","reporting"])");
    EXPECT_EQ(conn->query_text("SELECT sales_rule_json FROM tax_codes"), R"({"treatment":"out_of_scope","components":[]})");
    for (const char* value : {"''", "'de'", "'EN'", "'zh-hans'"}) {
        EXPECT_NE(testing::exec_error(*conn, std::string("UPDATE books SET report_export_language = ") + value), "")
            << value;
    }
    EXPECT_EQ(testing::exec_error(*conn, "UPDATE books SET report_export_language = 'zh-Hant'"), "");
}

TEST(SchemaVersionText, ParsesSignedDecimalIntegersOnly) {
    struct Case {
        const char* text;
        int64_t version;
    };
    const Case cases[] = {
        {"22", 22}, {"+22", 22}, {"-3", -3}, {"0021", 21}, {"9223372036854775807", INT64_MAX},
        {"abc", 0}, {"", 0}, {"+", 0}, {"-", 0}, {"+-1", 0}, {"--1", 0}, {" 22", 0}, {"22 ", 0},
        {"2.0", 0}, {"9223372036854775808", 0}, {"1e3", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_schema_version_text(c.text), c.version) << '"' << c.text << '"';
}

TEST_F(DatabaseInitTest, EmptyExistingFileCountsAsNew) {
    std::ofstream(db_path).close();
    start();
    auto conn = open();
    EXPECT_EQ(detect_schema_version(*conn), 22);
    EXPECT_TRUE(migration_backups().empty());
}

TEST_F(DatabaseInitTest, FileWithOnlyBookkeepingTablesMigratesWithoutGuardCopy) {
    {
        auto conn = open();
        conn->exec(R"(
            CREATE TABLE schema_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);
            INSERT INTO schema_metadata VALUES ('schema_version', 'abc', 't');)");
    }
    start();
    auto conn = open();
    auto migration = load_latest_schema_migration(*conn);
    ASSERT_TRUE(migration);
    EXPECT_EQ(migration->from_version, 0);
    EXPECT_EQ(migration->backup_path, std::nullopt);
    EXPECT_TRUE(migration_backups().empty());
}

TEST_F(DatabaseInitTest, StoredVersionThatIsNotTextFailsTheStart) {
    {
        auto conn = open();
        conn->exec(R"(
            CREATE TABLE schema_metadata (key TEXT PRIMARY KEY, value TEXT NOT NULL, updated_at TEXT NOT NULL);
            INSERT INTO schema_metadata VALUES ('schema_version', X'3232', 't');)");
    }
    EXPECT_EQ(start_error(), "failed to read schema version: stored schema version is not text");
}

// A current database is not migrated again: the record and the version stay as they were
// and no copy is taken; only a missing index comes back.
TEST_F(DatabaseInitTest, SecondStartDoesNotTouchACurrentOrNewerDatabase) {
    for (const char* version : {"22", "23"}) {
        SCOPED_TRACE(version);
        fs::remove(db_path);
        start();
        auto conn = open();
        conn->exec("DROP INDEX idx_accounts_code");
        auto update = conn->prepare("UPDATE schema_metadata SET value = ?1, updated_at = 'kept' WHERE key = 'schema_version'");
        update.bind(1, version);
        update.run();
        auto sql_before = conn->query_text("SELECT group_concat(name || ':' || sql, ';') FROM sqlite_master");

        start();

        EXPECT_EQ(conn->query_text("SELECT group_concat(name || ':' || sql, ';') FROM sqlite_master "
                                   "WHERE name <> 'idx_accounts_code'"),
                  sql_before);
        EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_accounts_code'"), 1);
        EXPECT_EQ(conn->query_text("SELECT updated_at FROM schema_metadata WHERE key = 'schema_version'"), "kept");
        EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM schema_migrations"), 1);
        EXPECT_TRUE(migration_backups().empty());
    }
}

// A file whose full-text table predates the prefix indexes gets the current one at its next
// start, filled from the index rows it already holds, and keeps it on the starts after.
TEST_F(DatabaseInitTest, AStartGivesAnOlderFullTextTableItsPrefixIndexes) {
    start();
    auto conn = open();
    conn->exec(R"(
        INSERT INTO companies (id, name, created_at, updated_at) VALUES ('c1', 'Granite Holdings', 't', 't');
        DROP TABLE global_search_index_fts;
        CREATE VIRTUAL TABLE global_search_index_fts USING fts5(title, keywords, content='global_search_index',
            content_rowid='rowid', tokenize='porter unicode61');
        INSERT INTO global_search_index_fts (global_search_index_fts) VALUES ('rebuild');)");
    auto full_text_sql = [&] {
        return conn->query_text("SELECT sql FROM sqlite_master WHERE name = 'global_search_index_fts'").value_or("");
    };
    ASSERT_EQ(full_text_sql().find("prefix"), std::string::npos);

    start();
    EXPECT_NE(full_text_sql().find("prefix='1 2 3 4 5 6 7 8'"), std::string::npos) << full_text_sql();
    auto hits = [&](const std::string& match) {
        auto rows = conn->prepare("SELECT COUNT(*) FROM global_search_index_fts WHERE global_search_index_fts MATCH ?1");
        rows.bind(1, match);
        return rows.step() ? rows.column_int64(0) : -1;
    };
    EXPECT_EQ(hits("\"gr\"*"), 1);
    conn->exec("INSERT INTO global_search_index_fts (global_search_index_fts) VALUES ('integrity-check')");
    // Its triggers write into the new table.
    conn->exec("UPDATE companies SET name = 'Willow Holdings' WHERE id = 'c1'");
    EXPECT_EQ(hits("\"gr\"*"), 0);
    EXPECT_EQ(hits("\"wil\"*"), 1);

    const auto schema = conn->query_text("SELECT group_concat(name || ':' || sql, ';') FROM sqlite_master");
    start();
    EXPECT_EQ(conn->query_text("SELECT group_concat(name || ':' || sql, ';') FROM sqlite_master"), schema);
}

TEST_F(DatabaseInitTest, BootstrapTokenIsStoredAsTheDigestOfTheTrimmedValue) {
    env.set("CORVANE_BOOTSTRAP_TOKEN", " \t first-secret \u3000");
    start();
    auto conn = open();
    auto row = conn->prepare(
        "SELECT label, token, principal_id, authority, scopes, status, created_at, updated_at, last_used_at "
        "FROM api_tokens WHERE id = 'bootstrap-local'");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column_text(0), "Local Bootstrap");
    EXPECT_EQ(row.column_text(1), crypto::sha256_hex("first-secret"));
    EXPECT_EQ(row.column_text(2), "local-bootstrap");
    EXPECT_EQ(row.column_text(3), "local_bootstrap");
    EXPECT_EQ(row.column_text(4), "local_bootstrap");
    EXPECT_EQ(row.column_text(5), "active");
    EXPECT_EQ(row.column_text(6), row.column_text(7));
    EXPECT_TRUE(row.is_null(8));
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM api_tokens WHERE token LIKE '%first-secret%'"), 0);
}

TEST_F(DatabaseInitTest, RestartWithAnotherTokenReplacesItAndKeepsTheRowHistory) {
    start();
    auto conn = open();
    conn->exec(R"(
        UPDATE api_tokens SET created_at = '2020-01-01T00:00:00.000Z', last_used_at = '2020-02-02T00:00:00.000Z',
                              status = 'revoked', label = 'renamed'
        WHERE id = 'bootstrap-local')");
    env.set("CORVANE_BOOTSTRAP_TOKEN", "second-secret");
    start();
    auto row = conn->prepare(
        "SELECT token, created_at, last_used_at, status, label, updated_at > created_at FROM api_tokens "
        "WHERE id = 'bootstrap-local'");
    ASSERT_TRUE(row.step());
    EXPECT_EQ(row.column_text(0), crypto::sha256_hex("second-secret"));
    EXPECT_EQ(row.column_text(1), "2020-01-01T00:00:00.000Z");
    EXPECT_EQ(row.column_text(2), "2020-02-02T00:00:00.000Z");
    EXPECT_EQ(row.column_text(3), "active");
    EXPECT_EQ(row.column_text(4), "Local Bootstrap");
    EXPECT_EQ(row.column_int64(5), 1);
}

TEST_F(DatabaseInitTest, MissingOrBlankTokenFailsAfterTheMigrationCommitted) {
    const std::string message =
        "CORVANE_BOOTSTRAP_TOKEN must be set for non-debug builds; refusing to seed insecure default token";
    env.set("CORVANE_BOOTSTRAP_TOKEN", " \t ");
    EXPECT_EQ(start_error(), message);
    env.unset("CORVANE_BOOTSTRAP_TOKEN");
    EXPECT_EQ(start_error(), message);
    env.set("CORVANE_BOOTSTRAP_TOKEN", "\xff\xfe");
    EXPECT_EQ(start_error(), message);

    auto conn = open();
    EXPECT_EQ(detect_schema_version(*conn), 22);
    auto applied_at = load_latest_schema_migration(*conn)->applied_at;
    env.set("CORVANE_BOOTSTRAP_TOKEN", "valid");
    start();
    EXPECT_EQ(load_latest_schema_migration(*conn)->applied_at, applied_at);
    EXPECT_EQ(conn->query_int64("SELECT COUNT(*) FROM api_tokens"), 1);
}

TEST_F(DatabaseInitTest, TokenEqualToAnotherTokenFailsTheStart) {
    start();
    auto conn = open();
    auto insert = conn->prepare(R"(
        INSERT INTO api_tokens (id, label, token, principal_id, authority, scopes, status, created_at, updated_at)
        VALUES ('other', 'Other', ?1, 'p', 'maker', 'read', 'active', 't', 't'))");
    insert.bind(1, crypto::sha256_hex("shared-secret"));
    insert.run();
    env.set("CORVANE_BOOTSTRAP_TOKEN", "shared-secret");
    EXPECT_EQ(start_error(), "failed to seed bootstrap API token: UNIQUE constraint failed: api_tokens.token");
}

TEST_F(DatabaseInitTest, EveryStartPrunesIdempotencyRowsOlderThanThirtyDays) {
    start();
    auto conn = open();
    auto insert = conn->prepare(R"(
        INSERT INTO idempotency_keys (id, scope, idempotency_key, request_hash, status_code, response_blob, created_at)
        VALUES (?1, 'POST /v1/books', ?1, 'h', 201, '{}', ?2))");
    insert.bind_all("old", rfc3339_days_ago(31)).run();
    insert.reset();
    insert.bind_all("recent", rfc3339_days_ago(29)).run();

    start();

    EXPECT_EQ(conn->query_text("SELECT group_concat(id) FROM idempotency_keys"), "recent");
}

// A file already at the current version, written before the index existed, gets it at its
// next start, and the pruning then walks it instead of reading every stored answer.
TEST_F(DatabaseInitTest, EveryStartIndexesIdempotencyRowsByCreationTime) {
    start();
    auto conn = open();
    conn->exec("DROP INDEX idx_idempotency_keys_created_at");

    start();

    EXPECT_TRUE(object_names(*conn, "index").count("idx_idempotency_keys_created_at"));
    for (const char* prune : {"DELETE FROM idempotency_keys WHERE created_at < ?1",
                              "DELETE FROM idempotency_keys WHERE created_at < ?1 AND created_at <= ?2"}) {
        std::string plan;
        auto explain = conn->prepare(std::string("EXPLAIN QUERY PLAN ") + prune);
        while (explain.step()) plan += explain.column_text(3) + ";";
        EXPECT_NE(plan.find("INDEX idx_idempotency_keys_created_at (created_at<?)"), std::string::npos) << plan;
    }
}

TEST_F(DatabaseInitTest, PruningComparesTimestampTextAgainstTheBounds) {
    start();
    auto conn = open();
    conn->exec(R"(
        INSERT INTO idempotency_keys (id, scope, idempotency_key, request_hash, status_code, response_blob, created_at)
        VALUES ('older', 's', 'k1', 'h', 200, '{}', '2024-03-01T09:59:59.999Z'),
               ('at-cutoff', 's', 'k2', 'h', 200, '{}', '2024-03-01T10:00:00.000Z'),
               ('much-older', 's', 'k3', 'h', 200, '{}', '2024-01-01T00:00:00.000Z');)");

    EXPECT_EQ(prune_expired_idempotency_keys(*conn, "2024-03-01T10:00:00.000Z", std::string("2024-02-01T00:00:00.000Z")), 1);
    EXPECT_EQ(conn->query_text("SELECT group_concat(id, ',') FROM (SELECT id FROM idempotency_keys ORDER BY id)"),
              "at-cutoff,older");
    EXPECT_EQ(prune_expired_idempotency_keys(*conn, "2024-03-01T10:00:00.000Z"), 1);
    EXPECT_EQ(conn->query_text("SELECT group_concat(id) FROM idempotency_keys"), "at-cutoff");
}

}  // namespace
}  // namespace corvane
