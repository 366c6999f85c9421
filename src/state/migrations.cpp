/*
 * Brings the tables of an existing database file up to the layout the rest of the program expects.
 * The steps decide from the file itself what is left to do, by reading its columns, its stored
 * CREATE TABLE text or the values in its rows, so a repeated run finds little or nothing to
 * change. apply_guarded_migration_steps sets the order: columns are added first, then the
 * backfills, indexes and table rebuilds that name those columns. New tables and rebuilt ones take
 * their definition from the schema script, so the two cannot drift apart. Loosening the journal
 * line check is a separate entry point, because it runs its own transaction.
 */
#include "state/migrations.h"

#include <algorithm>
#include <cctype>
#include <span>
#include <vector>

#include "crypto/crypto.h"
#include "db/sql_text.h"
#include "diagnostics/hold_point.h"
#include "state/schema.h"
#include "state/startup_error.h"

namespace corvane {

namespace {

// One column to add when its table lacks it. The three texts are pasted into SQL unquoted, so they
// must be constants from this file. SQLite also limits what `definition` may hold: a NOT NULL
// column needs a constant default that is not NULL, and CURRENT_TIMESTAMP or an expression is
// refused once the table has rows.
struct ColumnAddition {
    const char* table;
    const char* column;
    const char* definition;
};

// Definitions follow the schema's columns, except that a NOT NULL column old rows cannot
// fill gets a default, and a few references and CHECK lists are left off so that rows an
// older version wrote are never refused by the addition.
constexpr ColumnAddition kAdditions1To71[] = {
    {"attachments", "source_uri", "TEXT"},
    {"attachments", "name", "TEXT NOT NULL DEFAULT ''"},
    {"books", "company_id", "TEXT"},
    {"companies", "legal_name", "TEXT"},
    {"companies", "tax_id", "TEXT"},
    {"companies", "email", "TEXT"},
    {"companies", "phone", "TEXT"},
    {"companies", "address_line1", "TEXT"},
    {"companies", "address_line2", "TEXT"},
    {"companies", "city", "TEXT"},
    {"companies", "region", "TEXT"},
    {"companies", "postal_code", "TEXT"},
    {"companies", "country", "TEXT"},
    {"companies", "status", "TEXT NOT NULL DEFAULT 'active'"},
    {"companies", "created_at", "TEXT NOT NULL DEFAULT '1970-01-01T00:00:00.000Z'"},
    {"companies", "updated_at", "TEXT NOT NULL DEFAULT '1970-01-01T00:00:00.000Z'"},
    {"books", "legal_name", "TEXT"},
    {"books", "tax_id", "TEXT"},
    {"books", "email", "TEXT"},
    {"books", "phone", "TEXT"},
    {"books", "address_line1", "TEXT"},
    {"books", "address_line2", "TEXT"},
    {"books", "city", "TEXT"},
    {"books", "region", "TEXT"},
    {"books", "postal_code", "TEXT"},
    {"books", "country", "TEXT"},
    {"books", "usage_scenario", "TEXT NOT NULL DEFAULT 'small_business'"},
    {"books", "approval_level", "TEXT NOT NULL DEFAULT 'standard'"},
    {"books", "report_export_language", "TEXT NOT NULL DEFAULT 'en'"},
    {"invoices", "journal_entry_id", "TEXT REFERENCES journal_entries(id)"},
    {"invoices", "ar_account_id", "TEXT REFERENCES accounts(id)"},
    {"bills", "journal_entry_id", "TEXT REFERENCES journal_entries(id)"},
    {"bills", "ap_account_id", "TEXT REFERENCES accounts(id)"},
    {"bills", "purchase_receipt_ids_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"receipts", "journal_entry_id", "TEXT REFERENCES journal_entries(id)"},
    {"receipts", "ar_account_id", "TEXT REFERENCES accounts(id)"},
    {"receipts", "unapplied_account_id", "TEXT REFERENCES accounts(id)"},
    {"payments", "journal_entry_id", "TEXT REFERENCES journal_entries(id)"},
    {"payments", "ap_account_id", "TEXT REFERENCES accounts(id)"},
    {"payments", "unapplied_account_id", "TEXT REFERENCES accounts(id)"},
    {"accounts", "statement_account_kind", "TEXT NOT NULL DEFAULT 'none'"},
    {"accounts", "control_account_kind", "TEXT NOT NULL DEFAULT 'none'"},
    {"accounts", "is_default_control_account", "INTEGER NOT NULL DEFAULT 0"},
    {"dimensions", "kind", "TEXT NOT NULL DEFAULT 'custom'"},
    {"dimensions", "applies_to_json",
     R"(TEXT NOT NULL DEFAULT '["sales","purchases","banking","inventory","payroll","assets","taxes","general_ledger","reporting"]')"},
    {"dimensions", "assignment_scope", "TEXT NOT NULL DEFAULT 'line'"},
    {"customers", "tax_id", "TEXT"},
    {"customers", "payment_terms", "TEXT"},
    {"customers", "default_currency", "TEXT"},
    {"customers", "address_line1", "TEXT"},
    {"customers", "address_line2", "TEXT"},
    {"customers", "city", "TEXT"},
    {"customers", "region", "TEXT"},
    {"customers", "postal_code", "TEXT"},
    {"customers", "country", "TEXT"},
    {"customers", "default_ar_account_id", "TEXT"},
    {"customers", "default_unapplied_account_id", "TEXT"},
    {"customers", "default_dimensions_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"vendors", "tax_id", "TEXT"},
    {"vendors", "payment_terms", "TEXT"},
    {"vendors", "default_currency", "TEXT"},
    {"vendors", "address_line1", "TEXT"},
    {"vendors", "address_line2", "TEXT"},
    {"vendors", "city", "TEXT"},
    {"vendors", "region", "TEXT"},
    {"vendors", "postal_code", "TEXT"},
    {"vendors", "country", "TEXT"},
    {"vendors", "default_ap_account_id", "TEXT"},
    {"vendors", "default_unapplied_account_id", "TEXT"},
    {"vendors", "default_dimensions_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"items", "default_dimensions_json", "TEXT NOT NULL DEFAULT '[]'"},
};

// The three reconciliation balances are NOT NULL, so rows already in the table read '0.00',
// decimal text like the other amounts, until something writes them again. The remaining columns
// may be NULL and leave old rows without a value.
constexpr ColumnAddition kAdditions72To82[] = {
    {"receipt_applications", "journal_entry_id", "TEXT REFERENCES journal_entries(id)"},
    {"payment_applications", "journal_entry_id", "TEXT REFERENCES journal_entries(id)"},
    {"journal_lines", "tax_amount_override", "TEXT"},
    {"journal_lines", "tax_override_reason", "TEXT"},
    {"journal_lines", "tax_claimable_ratio", "TEXT"},
    {"journal_lines", "tax_detail_json", "TEXT"},
    {"bank_reconciliations", "statement_ending_balance", "TEXT NOT NULL DEFAULT '0.00'"},
    {"bank_reconciliations", "ledger_balance", "TEXT NOT NULL DEFAULT '0.00'"},
    {"bank_reconciliations", "adjusted_statement_balance", "TEXT NOT NULL DEFAULT '0.00'"},
    {"bank_statement_lines", "exception_kind", "TEXT"},
    {"bank_statement_lines", "reviewed_at", "TEXT"},
};

// A reconciliation stored before these columns existed reads as one with no reviewed exceptions:
// count 0, amount '0.00'.
constexpr ColumnAddition kAdditions83To84[] = {
    {"bank_reconciliations", "reviewed_exception_count", "INTEGER NOT NULL DEFAULT 0"},
    {"bank_reconciliations", "reviewed_exception_amount", "TEXT NOT NULL DEFAULT '0.00'"},
};

// The 1970 default of inventory_adjustments.updated_at is a marker rather than a real time: ALTER
// TABLE cannot copy another column, so kBackfillInventoryAdjustmentUpdatedAt later finds the
// marker and puts created_at in its place. Change the two together. The tax rule defaults are raw
// strings because their JSON contains double quotes.
constexpr ColumnAddition kAdditions85To100[] = {
    {"periods", "last_request_id", "TEXT"},
    {"periods", "last_agent_id", "TEXT"},
    {"api_tokens", "principal_id", "TEXT NOT NULL DEFAULT 'legacy-principal'"},
    {"api_tokens", "authority", "TEXT NOT NULL DEFAULT 'maker,approver'"},
    {"inventory_items", "cost_method", "TEXT NOT NULL DEFAULT 'weighted_average'"},
    {"inventory_adjustments", "movement_type", "TEXT NOT NULL DEFAULT 'adjust'"},
    {"inventory_adjustments", "reversal_entry_id", "TEXT REFERENCES journal_entries(id)"},
    {"inventory_adjustments", "updated_at", "TEXT NOT NULL DEFAULT '1970-01-01T00:00:00.000Z'"},
    {"inventory_adjustments", "status", "TEXT NOT NULL DEFAULT 'posted'"},
    {"document_source_lines", "inventory_account_id", "TEXT REFERENCES accounts(id)"},
    {"document_source_lines", "cogs_account_id", "TEXT REFERENCES accounts(id)"},
    {"document_source_lines", "item_purchase_unit_cost", "TEXT"},
    {"document_source_lines", "tax_claimable_ratio", "TEXT"},
    {"document_source_lines", "tax_detail_json", "TEXT"},
    {"tax_codes", "sales_rule_json", R"(TEXT NOT NULL DEFAULT '{"treatment":"out_of_scope","components":[]}')"},
    {"tax_codes", "purchase_rule_json", R"(TEXT NOT NULL DEFAULT '{"treatment":"out_of_scope","components":[]}')"},
};

// payroll_runs.updated_at has no default, unlike the same column in the inventory and fixed asset
// additions, so old rows hold NULL and kBackfillPayrollRunUpdatedAt needs to look for nothing
// else.
constexpr ColumnAddition kAdditions101To110[] = {
    {"employees", "default_liability_account_id", "TEXT REFERENCES accounts(id)"},
    {"employees", "notes", "TEXT"},
    {"payroll_runs", "employee_id", "TEXT REFERENCES employees(id)"},
    {"payroll_runs", "employee_code", "TEXT"},
    {"payroll_runs", "payroll_batch_id", "TEXT"},
    {"payroll_runs", "external_reference", "TEXT"},
    {"payroll_runs", "attachment_ids_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"payroll_runs", "liability_breakdown_json", "TEXT NOT NULL DEFAULT '[]'"},
    {"payroll_runs", "reversal_entry_id", "TEXT REFERENCES journal_entries(id)"},
    {"payroll_runs", "updated_at", "TEXT"},
};

// Runs stored before run_type existed all become 'depreciation'. The 1970 value in updated_at is
// again a marker, replaced by created_at in kBackfillFixedAssetRunUpdatedAt.
constexpr ColumnAddition kAdditions111To120[] = {
    {"fixed_assets", "disposed_at", "TEXT"},
    {"fixed_assets", "disposal_type", "TEXT"},
    {"fixed_assets", "disposal_entry_id", "TEXT REFERENCES journal_entries(id)"},
    {"fixed_asset_depreciation_runs", "run_type", "TEXT NOT NULL DEFAULT 'depreciation'"},
    {"fixed_asset_depreciation_runs", "proceeds_amount", "TEXT NOT NULL DEFAULT '0.00'"},
    {"fixed_asset_depreciation_runs", "carrying_amount", "TEXT NOT NULL DEFAULT '0.00'"},
    {"fixed_asset_depreciation_runs", "gain_loss_amount", "TEXT NOT NULL DEFAULT '0.00'"},
    {"fixed_asset_depreciation_runs", "note", "TEXT"},
    {"fixed_asset_depreciation_runs", "reversal_entry_id", "TEXT REFERENCES journal_entries(id)"},
    {"fixed_asset_depreciation_runs", "updated_at", "TEXT NOT NULL DEFAULT '1970-01-01T00:00:00.000Z'"},
};

// For the steps whose message carries the cause's text itself.
template <typename Work>
void step_inline_cause(const std::string& message, Work&& work) {
    // The cause is joined into the one message, as in "failed to backfill payroll run updated_at:
    // " followed by the exception's text, where ensure_column hands the exception to StartupError
    // as a second argument. Something thrown that is not a std::exception passes through
    // unchanged.
    try {
        work();
    } catch (const std::exception& e) {
        throw StartupError(message + ": " + e.what());
    }
}

// Applies the additions in array order, each with its own look at the table, so a file that has
// some of the columns gets just the others. {"customers", "tax_id", "TEXT"} becomes ALTER TABLE
// customers ADD COLUMN tax_id TEXT. The first failure stops the rest.
void add_columns(db::Connection& conn, std::span<const ColumnAddition> additions) {
    for (const auto& addition : additions) {
        ensure_column(conn, addition.table, addition.column,
                      std::string("ALTER TABLE ") + addition.table + " ADD COLUMN " + addition.column + " " +
                          addition.definition);
    }
}

// A table and its indexes, created from the schema script's own statements when missing.
void ensure_script_table(db::Connection& conn, const char* message, std::string_view table,
                         std::initializer_list<std::string_view> indexes) {
    // Statements are looked up by their opening words, so these prefixes must match the schema
    // script to the letter, spaces included. The closing " (" and " ON " end the name, which keeps
    // a longer name with the same beginning from matching. The table comes first because its
    // indexes need it.
    run_step(message, [&] {
        conn.exec(schema_script_statement("CREATE TABLE IF NOT EXISTS " + std::string(table) + " ("));
        for (auto index : indexes) {
            conn.exec(schema_script_statement("CREATE INDEX IF NOT EXISTS " + std::string(index) + " ON "));
        }
    });
}

// Only accounts whose kind is unset or 'none' are considered, so a kind chosen earlier stays.
// Either test is enough: an asset with code '1010' becomes 'bank_asset' even when its report
// category is NULL, while '1100' needs one of the listed categories.
constexpr const char* kBackfillStatementAccountKinds = R"(
    UPDATE accounts SET statement_account_kind = 'bank_asset'
    WHERE (statement_account_kind IS NULL OR statement_account_kind = 'none')
      AND type = 'asset'
      AND (lower(report_category) IN ('cash', 'bank', 'cash_equivalent', 'cash-equivalent', 'cash_equivalents')
           OR code LIKE '10%'))";

// Only rows whose value would change are written, so a second run touches nothing.
constexpr const char* kBackfillControlAccountKinds = R"(
    UPDATE accounts SET control_account_kind = CASE
        WHEN lower(code) = '1100' OR lower(name) = 'accounts receivable' THEN 'receivables'
        WHEN lower(code) = '2000' OR lower(name) = 'accounts payable' THEN 'payables'
        WHEN lower(code) = '2050' OR lower(name) = 'customer deposits' THEN 'customer_deposits'
        WHEN lower(code) = '1305' OR lower(name) = 'vendor advances' THEN 'vendor_advances'
        ELSE COALESCE(control_account_kind, 'none')
    END
    WHERE control_account_kind IS NULL
       OR (control_account_kind = 'none'
           AND (lower(code) IN ('1100', '2000', '2050', '1305')
                OR lower(name) IN ('accounts receivable', 'accounts payable', 'customer deposits', 'vendor advances'))))";

// A book and control kind that already has a default keeps it: flagging the first
// account as well would leave two defaults for one role.
constexpr const char* kBackfillDefaultControlAccounts = R"(
    UPDATE accounts SET is_default_control_account = 0
    WHERE is_default_control_account IS NULL
      AND control_account_kind IN ('receivables', 'payables', 'customer_deposits', 'vendor_advances');

    UPDATE accounts SET is_default_control_account = 1
    WHERE id IN (
        SELECT id FROM (
            SELECT id, book_id, control_account_kind,
                   ROW_NUMBER() OVER (
                       PARTITION BY book_id, control_account_kind
                       ORDER BY CASE WHEN status = 'active' THEN 0 ELSE 1 END,
                                CASE WHEN lower(code) IN ('1100', '2000', '2050', '1305') THEN 0 ELSE 1 END,
                                code, created_at, id) AS position
            FROM accounts
            WHERE control_account_kind IN ('receivables', 'payables', 'customer_deposits', 'vendor_advances')
        ) AS ranked
        WHERE ranked.position = 1
          AND NOT EXISTS (
              SELECT 1 FROM accounts flagged
              WHERE flagged.book_id = ranked.book_id
                AND flagged.control_account_kind = ranked.control_account_kind
                AND flagged.is_default_control_account = 1)
    ))";

// This text has no closing semicolon, and neither has kPayrollEmployeeIndex;
// migration_index_script adds one to each when it joins the scripts.
constexpr const char* kControlDefaultIndex = R"(
    CREATE INDEX IF NOT EXISTS idx_accounts_control_default
    ON accounts (book_id, control_account_kind, is_default_control_account, status))";

// Created after the payroll column additions rather than in the schema script: an older
// payroll_runs table gains employee_id only through them.
constexpr const char* kPayrollEmployeeIndex = R"(
    CREATE INDEX IF NOT EXISTS idx_payroll_runs_employee
    ON payroll_runs (book_id, employee_id, pay_date))";

// An entry's links are read in link order on every entry read, and an attachment's links
// are counted on every attachment read and unlink.
constexpr const char* kDocumentLinkIndexes = R"(
    CREATE INDEX IF NOT EXISTS idx_document_links_book_entry_created_at_id
    ON document_links (book_id, entry_id, created_at, id);
    CREATE INDEX IF NOT EXISTS idx_document_links_book_attachment_entry
    ON document_links (book_id, attachment_id, entry_id);)";

// A document's stored lines are read by entry on every document read and replaced by
// owner on every posting; credit notes are found by their source reference.
constexpr const char* kDocumentSourceLineIndexes = R"(
    CREATE INDEX IF NOT EXISTS idx_document_source_lines_book_entry_line
    ON document_source_lines (book_id, journal_entry_id, line_no);
    CREATE INDEX IF NOT EXISTS idx_document_source_lines_book_owner
    ON document_source_lines (book_id, owner_kind, owner_id);
    CREATE INDEX IF NOT EXISTS idx_journal_entries_book_source_ref
    ON journal_entries (book_id, source_ref);)";

// The attachment list's default order (creation time as the list compares it, then id), so
// a page of a large book is read in order instead of sorting every attachment.
std::string attachment_list_index() {
    // SQLite uses an index on an expression only for a query that writes the same expression, so
    // the list's ORDER BY has to be built from sql_timestamp_key and this CAST as well. IF NOT
    // EXISTS compares the name alone: if the expression changes, files that already have the index
    // keep the old one unless it is dropped or renamed.
    return "CREATE INDEX IF NOT EXISTS idx_attachments_list_created ON attachments (book_id, " +
           sql_timestamp_key("created_at") + ", CAST((id) AS TEXT));";
}

// The application workspaces read the open receipts (payments) of a book and the open
// invoices (bills) of one customer (vendor) and currency, oldest first; these keep the
// settled ones out of the walk.
constexpr const char* kOpenCashApplicationIndexes = R"(
    CREATE INDEX IF NOT EXISTS idx_receipts_open_created_at_id
    ON receipts (book_id, created_at, id) WHERE status IN ('unapplied', 'partial');
    CREATE INDEX IF NOT EXISTS idx_invoices_open_customer_currency
    ON invoices (book_id, customer_id, currency, created_at, id) WHERE status NOT IN ('paid', 'void');
    CREATE INDEX IF NOT EXISTS idx_payments_open_created_at_id
    ON payments (book_id, created_at, id) WHERE status IN ('unapplied', 'partial');
    CREATE INDEX IF NOT EXISTS idx_bills_open_vendor_currency
    ON bills (book_id, vendor_id, currency, created_at, id) WHERE status NOT IN ('paid', 'void');)";

// Statement lines are found by the entry they are matched to on every reversal and match,
// listed oldest first by creation time as the lists compare it, and summed per account,
// status and date by every reconciliation run without reading the rows.
std::string bank_line_indexes() {
    // The first index leaves out unmatched lines. A search for matched_entry_id = some id can
    // still use it, since equality already implies that the column is not NULL. In the second,
    // amount comes last because it is only read for the sum, never searched by.
    return "CREATE INDEX IF NOT EXISTS idx_bank_statement_lines_matched_entry "
           "ON bank_statement_lines (book_id, matched_entry_id) WHERE matched_entry_id IS NOT NULL;\n"
           "CREATE INDEX IF NOT EXISTS idx_bank_statement_lines_reconcile "
           "ON bank_statement_lines (book_id, account_id, status, statement_date, amount);\n"
           "CREATE INDEX IF NOT EXISTS idx_bank_statement_lines_list_created ON bank_statement_lines (book_id, " +
           sql_timestamp_key("created_at") + ", CAST((id) AS TEXT));";
}

// Gives each matched line that names an entry a row in bank_line_matches. The id is random, so it
// never makes a repeated row collide; OR IGNORE skips one only through the table's other
// constraints. The two times fall back in different orders: with matched_at NULL and updated_at
// set, both columns take updated_at, and created_at serves when neither is set.
constexpr const char* kBackfillBankLineMatches = R"(
    INSERT OR IGNORE INTO bank_line_matches (id, book_id, bank_line_id, entry_id, created_at, updated_at)
    SELECT lower(hex(randomblob(16))), book_id, id, matched_entry_id,
           COALESCE(matched_at, updated_at, created_at),
           COALESCE(updated_at, matched_at, created_at)
    FROM bank_statement_lines
    WHERE status = 'matched' AND matched_entry_id IS NOT NULL)";

// The 1970 text must equal the default in kAdditions85To100, which is how a row never given a real
// time is recognised. Rows with any other updated_at are left alone.
constexpr const char* kBackfillInventoryAdjustmentUpdatedAt = R"(
    UPDATE inventory_adjustments SET updated_at = created_at
    WHERE updated_at IS NULL OR updated_at = '1970-01-01T00:00:00.000Z')";

// Creates an item for each inventory item that has none. The first NOT EXISTS makes a second run
// add nothing for items already linked. The second leaves out an inventory item whose SKU is
// already an item code in the book, ignoring ASCII case: SKU 'abc-1' gets no new item beside code
// 'ABC-1', and the existing item is not linked to it. The inventory unit cost becomes the purchase
// cost; sales price, accounts and tax codes stay NULL.
constexpr const char* kBackfillCanonicalItems = R"(
    INSERT INTO items (
        id, book_id, code, name, item_type, unit_of_measure, status, description,
        sales_account_id, purchase_account_id, inventory_account_id, cogs_account_id,
        inventory_item_id, sales_tax_code_id, purchase_tax_code_id,
        sales_unit_price, purchase_unit_cost, created_at, updated_at)
    SELECT lower(hex(randomblob(16))), inv.book_id, inv.sku, inv.name, 'inventory', inv.unit_of_measure,
           inv.status, NULL, NULL, NULL, NULL, NULL, inv.id, NULL, NULL, NULL, inv.unit_cost,
           inv.created_at, inv.updated_at
    FROM inventory_items inv
    WHERE NOT EXISTS (SELECT 1 FROM items i WHERE i.book_id = inv.book_id AND i.inventory_item_id = inv.id)
      AND NOT EXISTS (SELECT 1 FROM items i WHERE i.book_id = inv.book_id AND lower(i.code) = lower(inv.sku)))";

// Testing for NULL is enough here, because the column was added without a default.
constexpr const char* kBackfillPayrollRunUpdatedAt = R"(
    UPDATE payroll_runs SET updated_at = created_at WHERE updated_at IS NULL)";

// Tests for the same 1970 marker that kAdditions111To120 sets as the default, so it must run after
// that addition.
constexpr const char* kBackfillFixedAssetRunUpdatedAt = R"(
    UPDATE fixed_asset_depreciation_runs SET updated_at = created_at
    WHERE updated_at IS NULL OR updated_at = '1970-01-01T00:00:00.000Z')";

// Lets two spellings of a constraint be compared as text: "CHECK (report_export_language IN
// ('en'))" becomes "check(report_export_languagein('en'))". White space and capitals inside quoted
// values go too, so the result is for searching only and must not be run as SQL.
std::string without_ascii_white_space_lowered(std::string_view text) {
    std::string normalized;
    normalized.reserve(text.size());
    for (char c : text) {
        // std::isspace is undefined for a negative char, which a UTF-8 byte can be where char is
        // signed, hence the cast.
        auto byte = static_cast<unsigned char>(c);
        if (std::isspace(byte)) continue;
        normalized.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : c);
    }
    return normalized;
}

// CREATE TABLE text of the schema's own definition under a temporary name.
std::string rebuilt_table_statement(std::string_view table) {
    // Cuts off the opening words and puts new ones before the rest, so columns and constraints are
    // the schema's own. Without IF NOT EXISTS, a __rebuilt table already in the file makes the
    // statement fail instead of quietly receiving the rows.
    std::string leading = "CREATE TABLE IF NOT EXISTS " + std::string(table) + " (";
    std::string statement = schema_script_statement(leading);
    return "CREATE TABLE " + std::string(table) + "__rebuilt (" + statement.substr(leading.size());
}

// Moves a table's rows into a new copy with the schema's current definition, for changes ALTER
// TABLE cannot make. `columns` decides what survives: a column of the old table that is not named
// is lost, and one of the new table that is not named takes its default. Indexes and triggers of
// the old table disappear with it, so the caller must see that they come back.
void replace_table(db::Connection& conn, std::string_view table, std::string_view columns) {
    std::string name(table);
    std::string cols(columns);
    conn.exec(rebuilt_table_statement(table));
    // The same list names the columns on both sides, so values are matched by name even where old
    // and new tables order them differently.
    conn.exec("INSERT INTO " + name + "__rebuilt (" + cols + ") SELECT " + cols + " FROM " + name);
    // The old table is dropped under its own name and the copy then takes that name. Renaming the
    // old one out of the way first could make SQLite rewrite the foreign keys of other tables to
    // follow it.
    conn.exec("DROP TABLE " + name);
    conn.exec("ALTER TABLE " + name + "__rebuilt RENAME TO " + name);
}

}  // namespace

void ensure_column(db::Connection& conn, std::string_view table, std::string_view column,
                   const std::string& statement) {
    const std::string table_name(table);
    std::optional<db::Statement> info;
    try {
        info.emplace(conn.prepare("PRAGMA table_info(" + table_name + ")"));
    } catch (const std::exception& e) {
        throw StartupError("failed to inspect schema for " + table_name, e);
    }
    std::vector<std::string> names;
    // Only picks the message: a failure on the first step says the schema could not be read, a
    // later one that it could not be collected.
    bool first = true;
    while (true) {
        bool has_row = false;
        try {
            has_row = info->step();
        } catch (const std::exception& e) {
            throw StartupError((first ? "failed to read schema for " : "failed to collect schema for ") + table_name, e);
        }
        first = false;
        if (!has_row) break;
        // Column 1 of table_info is the column's name; column 0 is its position.
        names.push_back(info->column_text(1));
    }
    if (std::find(names.begin(), names.end(), column) != names.end()) return;
    try {
        conn.exec(statement);
    } catch (const std::exception& e) {
        throw StartupError("failed to add " + table_name + "." + std::string(column), e);
    }
}

// True while the stored definition has both the generated entry column and a foreign key to
// journal_entries, which the rebuild is there to remove. The schema script's definition must not
// contain both texts, or the table would be rebuilt on every run. A missing table gives false.
bool recurring_template_run_rebuild_due(db::Connection& conn) {
    auto sql = table_create_sql(conn, "recurring_template_runs");
    return sql && sql->find("generated_journal_entry_id") != std::string::npos &&
           sql->find("REFERENCES journal_entries(id)") != std::string::npos;
}

// True only for a books table whose language check allows 'en' alone. A column added by
// kAdditions1To71 carries no check at all, so such a table is left as it is, and so is one that
// already lists the four languages.
bool book_report_export_language_rebuild_due(db::Connection& conn) {
    auto sql = table_create_sql(conn, "books");
    if (!sql || sql->find("report_export_language") == std::string::npos) return false;
    // The stored text keeps the spacing and capitals of whichever statement created the table, so
    // it is normalised before the search. The patterns below are therefore written in lower case
    // without spaces.
    std::string normalized = without_ascii_white_space_lowered(*sql);
    return normalized.find("check(report_export_languagein('en','fr','zh-hans','zh-hant'))") == std::string::npos &&
           normalized.find("check(report_export_languagein('en'))") != std::string::npos;
}

// Does nothing unless the rebuild is due, so it can be called on every run.
void ensure_recurring_template_run_schema(db::Connection& conn) {
    if (!recurring_template_run_rebuild_due(conn)) return;
    conn.exec("DROP INDEX IF EXISTS idx_recurring_template_runs_template");
    replace_table(conn, "recurring_template_runs",
                  "id, book_id, template_id, occurrence_date, generated_resource_type, generated_resource_id, "
                  "generated_journal_entry_id, created_at");
    // Comes after replace_table, because the index belongs to the new table, which has its final
    // name only then.
    conn.exec(schema_script_statement("CREATE INDEX IF NOT EXISTS idx_recurring_template_runs_template ON "));
}

// The copy selects company_id, the address columns and the rest by name, so kAdditions1To71 must
// have been applied to the old table first.
void ensure_book_report_export_language_schema(db::Connection& conn) {
    if (!book_report_export_language_rebuild_due(conn)) return;
    // The triggers on books go with the old table; the book-company repair and the search
    // index installation that follow put them back.
    replace_table(conn, "books",
                  "id, company_id, code, name, legal_name, tax_id, email, phone, address_line1, address_line2, "
                  "city, region, postal_code, country, usage_scenario, approval_level, report_export_language, "
                  "status, created_at, updated_at");
}

namespace {

// This shape alone marks a token as already hashed. It has to agree with what crypto::sha256_hex
// returns, lower-case letters included; otherwise each run would hash the stored digests again and
// no token would match any more.
bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Older files kept API token secrets in clear; only their digests may stay in the file.
void hash_clear_api_tokens(db::Connection& conn) {
    // Ids and digests are gathered before anything is written, so the table is not changed while
    // the SELECT is still walking it. On a second run the list is empty and no row is updated.
    std::vector<std::pair<std::string, std::string>> clear;
    auto select = conn.prepare("SELECT id, token FROM api_tokens");
    while (select.step()) {
        std::string token = select.column_text(1);
        if (!is_sha256_hex(token)) clear.emplace_back(select.column_text(0), crypto::sha256_hex(token));
    }
    auto update = conn.prepare("UPDATE api_tokens SET token = ?1 WHERE id = ?2");
    for (const auto& [id, digest] : clear) {
        // SQLite refuses new bindings on a statement that has been run and not reset, so from the
        // second token on the reset has to come before bind_all.
        update.reset();
        update.bind_all(digest, id);
        update.run();
    }
}

}  // namespace

// Joins the same index texts that the migration steps run one by one, so a new index constant must
// be added in both places. The tables and columns must already exist. Each statement says IF NOT
// EXISTS, so running the script on a file that has the indexes changes nothing.
std::string migration_index_script() {
    return std::string(kControlDefaultIndex) + ";\n" + kPayrollEmployeeIndex + ";\n" + kDocumentLinkIndexes + "\n" +
           kDocumentSourceLineIndexes + "\n" + attachment_list_index() + "\n" + kOpenCashApplicationIndexes + "\n" +
           bank_line_indexes() + "\n";
}

namespace {

// A line amount's decimal text as the table's checks count it: an integer of millionths.
std::string stored_amount_micros(std::string_view column) {
    // For '12.5' the point is at position 3: '12' gives 12000000, and '5' padded with zeros and
    // cut to six digits gives 500000, together 12500000. '7' has no point and gives 7000000.
    // Digits after the sixth decimal are cut, not rounded. The wording and spacing of this SQL
    // matter, because loosen_journal_line_functional_check searches for it literally in the stored
    // table definition.
    const std::string c(column);
    return "(CASE WHEN instr(" + c + ", '.') = 0 THEN CAST(" + c + " AS INTEGER) * 1000000 ELSE CAST(substr(" + c +
           ", 1, instr(" + c + ", '.') - 1) AS INTEGER) * 1000000 + CAST(substr(substr(" + c + ", instr(" + c +
           ", '.') + 1) || '000000', 1, 6) AS INTEGER) END)";
}

// The check to be replaced: exactly one side above zero and the other at zero. A line with both
// sides at zero fails it.
std::string earlier_functional_sides_check() {
    const std::string debit = stored_amount_micros("debit_functional");
    const std::string credit = stored_amount_micros("credit_functional");
    return "CHECK ((" + debit + " > 0 AND " + credit + " = 0) OR (" + debit + " = 0 AND " + credit + " > 0))";
}

// Refuses only a line with both sides above zero. With debit 0 and credit 0 the inner condition is
// false, so NOT makes the check pass, where the earlier one refused the line.
std::string functional_sides_check() {
    return "CHECK (NOT (" + stored_amount_micros("debit_functional") + " > 0 AND " +
           stored_amount_micros("credit_functional") + " > 0))";
}

}  // namespace

// Must be called outside a transaction, since SQLite does not allow BEGIN within one.
void loosen_journal_line_functional_check(db::Connection& conn) {
    std::optional<std::string> sql = table_create_sql(conn, "journal_lines");
    const std::string earlier = earlier_functional_sides_check();
    const std::size_t at = sql ? sql->find(earlier) : std::string::npos;
    // Covers a missing table as well as one that does not have the earlier check, so a second call
    // returns here without taking a lock.
    if (at == std::string::npos) return;
    sql->replace(at, earlier.size(), functional_sides_check());
    // SQLite's own way of dropping a CHECK constraint: the table's text is rewritten in the
    // schema table and the schema version raised, so that every connection reads it again.
    // No row is rewritten: each one already passes the looser check.
    run_step("failed to loosen the functional amount check of journal lines", [&] {
        // IMMEDIATE takes the write lock at once, so no other connection can change the schema
        // between reading its version and writing the next one.
        conn.exec("BEGIN IMMEDIATE;");
        try {
            const std::int64_t version = conn.query_int64("PRAGMA schema_version").value_or(0);
            // SQLite refuses an UPDATE of sqlite_master while this is off.
            conn.exec("PRAGMA writable_schema = ON;");
            auto update = conn.prepare("UPDATE sqlite_master SET sql = ?1 WHERE type = 'table' AND name = 'journal_lines'");
            update.bind(1, *sql);
            update.run();
            conn.exec("PRAGMA schema_version = " + std::to_string(version + 1) + ";");
            conn.exec("PRAGMA writable_schema = OFF;");
            // Placed after the last change and before COMMIT, so an exception raised here still
            // undoes the whole edit.
            hold_point("journal-check-loosening");
            conn.exec("COMMIT;");
        } catch (...) {
            // The setting belongs to the connection and is not restored by ROLLBACK, so it is
            // switched off by hand. Errors during this clean-up are swallowed so that the rethrow
            // below reports the original one.
            try {
                conn.exec("PRAGMA writable_schema = OFF;");
                // Some SQLite errors, such as a full disk, may already have ended the transaction,
                // and ROLLBACK would then fail with an error of its own.
                if (conn.in_transaction()) conn.exec("ROLLBACK;");
            } catch (...) {
            }
            throw;
        }
    });
}

// The order of the steps is part of the logic: a step may rely on columns, tables or values that
// an earlier one put in place. A new step belongs after everything its SQL names.
void apply_guarded_migration_steps(db::Connection& conn) {
    add_columns(conn, kAdditions1To71);

    run_step("failed to backfill statement account kinds", [&] { conn.exec(kBackfillStatementAccountKinds); });
    run_step("failed to backfill control account kinds", [&] { conn.exec(kBackfillControlAccountKinds); });
    // Ranks accounts by the control kinds that the previous step fills in. An account with code
    // '1100' and kind 'none' first becomes 'receivables' and only then can be chosen as its book's
    // default.
    run_step("failed to backfill default control accounts", [&] { conn.exec(kBackfillDefaultControlAccounts); });
    run_step("failed to create idx_accounts_control_default", [&] { conn.exec(kControlDefaultIndex); });

    add_columns(conn, kAdditions72To82);
    // The table has to exist before the match backfill below inserts into it.
    ensure_script_table(conn, "failed to ensure bank line matches table", "bank_line_matches",
                        {"idx_bank_line_matches_line", "idx_bank_line_matches_entry"});
    add_columns(conn, kAdditions83To84);
    run_step("failed to backfill bank line matches", [&] { conn.exec(kBackfillBankLineMatches); });

    add_columns(conn, kAdditions85To100);
    ensure_script_table(conn, "failed to ensure tax returns table", "tax_returns", {});
    step_inline_cause("failed to backfill inventory adjustment updated_at",
                      [&] { conn.exec(kBackfillInventoryAdjustmentUpdatedAt); });
    // Copies from inventory_items into items, so it follows the column additions for both tables.
    step_inline_cause("failed to backfill canonical items for inventory items",
                      [&] { conn.exec(kBackfillCanonicalItems); });

    add_columns(conn, kAdditions101To110);
    run_step("failed to create idx_payroll_runs_employee", [&] { conn.exec(kPayrollEmployeeIndex); });
    step_inline_cause("failed to backfill payroll run updated_at", [&] { conn.exec(kBackfillPayrollRunUpdatedAt); });
    ensure_script_table(conn, "failed to ensure payroll component storage", "payroll_run_components",
                        {"idx_payroll_run_components_run", "idx_payroll_run_components_book_kind"});
    // A file without these tables gets them here in their current form, so the rebuild check in
    // the next step always has a definition to read.
    run_step("failed to ensure recurring template storage", [&] {
        conn.exec(schema_script_statement("CREATE TABLE IF NOT EXISTS recurring_templates ("));
        conn.exec(schema_script_statement("CREATE TABLE IF NOT EXISTS recurring_template_runs ("));
        conn.exec(schema_script_statement("CREATE INDEX IF NOT EXISTS idx_recurring_templates_schedule ON "));
        conn.exec(schema_script_statement("CREATE INDEX IF NOT EXISTS idx_recurring_template_runs_template ON "));
    });
    run_step("failed to rebuild recurring template run storage", [&] { ensure_recurring_template_run_schema(conn); });
    // Runs late but depends on the first group of additions, which gave books the columns that the
    // copy names.
    run_step("failed to rebuild books report export language schema",
         [&] { ensure_book_report_export_language_schema(conn); });
    ensure_script_table(conn, "failed to ensure purchase receipt storage", "purchase_receipts",
                        {"idx_purchase_receipts_receipt_date", "idx_purchase_receipts_created_at_id",
                         "idx_purchase_receipts_linked_bill"});

    add_columns(conn, kAdditions111To120);
    ensure_script_table(conn, "failed to ensure book preset application schema", "book_preset_applications",
                        {"idx_book_preset_applications_book_created_at_id"});
    step_inline_cause("failed to backfill fixed asset run updated_at",
                      [&] { conn.exec(kBackfillFixedAssetRunUpdatedAt); });
    // Reads every token but writes only those not yet in digest form.
    run_step("failed to hash stored API tokens", [&] { hash_clear_api_tokens(conn); });
    run_step("failed to create document link indexes", [&] { conn.exec(kDocumentLinkIndexes); });
    run_step("failed to create document source line indexes", [&] { conn.exec(kDocumentSourceLineIndexes); });
    run_step("failed to create the attachment list index", [&] { conn.exec(attachment_list_index()); });
    run_step("failed to create the open cash document indexes", [&] { conn.exec(kOpenCashApplicationIndexes); });
    // These last index steps run the same texts as migration_index_script. Indexes already present
    // are skipped by name.
    run_step("failed to create the statement line indexes", [&] { conn.exec(bank_line_indexes()); });
}

}  // namespace corvane
