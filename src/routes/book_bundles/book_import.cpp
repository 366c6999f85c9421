#include "routes/book_bundles/book_import.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <numeric>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>
#include <sqlite3.h>
#include <unistd.h>

#include "crypto/crypto.h"
#include "db/sql_text.h"
#include "db/suspended_triggers.h"
#include "error/api_error.h"
#include "routes/backups/backup_locations.h"
#include "routes/backups/book_row_rules.h"
#include "routes/backups/ledger_soundness.h"
#include "routes/book_bundles/bundle_document.h"
#include "routes/book_bundles/bundle_files.h"
#include "routes/book_bundles/import_id_map.h"
#include "routes/book_bundles/journal_side_fills.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/derived_table_check.h"
#include "state/search_index.h"
#include "state/timestamps.h"
#include "text/json_reader.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The tables in an order in which every table follows those its foreign keys name.
constexpr std::array<std::string_view, 51> kBookImportTables = {
    "book_policies",         "book_preset_applications", "fiscal_years",         "periods",
    "close_runs",            "accounts",             "dimensions",
    "dimension_values",      "customers",            "vendors",
    "tax_codes",             "inventory_items",      "items",
    "recurring_templates",   "recurring_template_runs", "journal_entries",
    "journal_lines",         "recognition_schedules", "recognition_schedule_lines",
    "inventory_adjustments", "employees",
    "payroll_runs",          "payroll_run_components", "fixed_assets",
    "fixed_asset_depreciation_runs", "invoices",     "bills",
    "purchase_receipts",     "sales_receipts",       "customer_refunds",
    "receipts",              "expenses",             "vendor_refunds",
    "payments",              "receipt_applications", "payment_applications",
    "document_source_lines", "bank_statement_lines", "settlements",          "bank_line_matches",
    "bank_reconciliations",  "fx_remeasurement_runs", "tax_posting_runs",
    "tax_returns",           "document_sequences",   "attachments",
    "document_links",        "approval_requests",    "approval_events",
    "approval_consumptions", "audit_log",
};

// The columns of one table that hold identifiers of other imported rows.
struct TableReferences {
    std::string_view table;
    std::vector<std::string_view> nullable;  // null, or an id the map must hold
    std::vector<std::string_view> optional;  // replaced when the map holds it, else kept
    std::vector<std::string_view> id_text;   // JSON text whose texts are ids
};

const std::vector<TableReferences>& table_references() {
    static const std::vector<TableReferences> references = {
        {"book_preset_applications", {}, {}, {"metadata_json"}},
        {"periods", {"fiscal_year_id"}, {}, {}},
        {"close_runs", {"period_id"}, {}, {"checklist_json"}},
        {"dimension_values", {"dimension_id"}, {}, {}},
        {"customers", {"default_ar_account_id", "default_unapplied_account_id"}, {}, {"default_dimensions_json"}},
        {"vendors", {"default_ap_account_id", "default_unapplied_account_id"}, {}, {"default_dimensions_json"}},
        {"tax_codes", {"tax_payable_account_id", "tax_receivable_account_id"}, {}, {"sales_rule_json", "purchase_rule_json"}},
        {"items",
         {"sales_account_id", "purchase_account_id", "inventory_account_id", "cogs_account_id", "inventory_item_id",
          "sales_tax_code_id", "purchase_tax_code_id"},
         {},
         {"default_dimensions_json"}},
        {"recurring_templates", {}, {}, {"payload_json"}},
        {"recurring_template_runs", {"template_id", "generated_journal_entry_id"}, {"generated_resource_id"}, {}},
        {"journal_entries", {"policy_id", "reverses_entry_id", "reversed_by_entry_id"}, {}, {}},
        {"journal_lines", {"entry_id", "account_id", "tax_code_id"}, {}, {"dimension_json", "tax_detail_json"}},
        {"recognition_schedules", {"debit_account_id", "credit_account_id"}, {"source_document_id"}, {"dimension_json"}},
        {"recognition_schedule_lines", {"schedule_id", "journal_entry_id", "reversal_entry_id"}, {}, {}},
        {"inventory_adjustments", {"inventory_item_id", "item_id", "journal_entry_id", "reversal_entry_id"}, {}, {}},
        {"employees", {"default_liability_account_id"}, {}, {}},
        {"payroll_runs", {"employee_id", "journal_entry_id", "reversal_entry_id"}, {},
         {"attachment_ids_json", "liability_breakdown_json"}},
        {"payroll_run_components", {"payroll_run_id", "expense_account_id", "liability_account_id"}, {},
         {"dimension_links_json"}},
        {"fixed_assets",
         {"asset_account_id", "accumulated_depreciation_account_id", "depreciation_expense_account_id",
          "acquisition_entry_id", "disposal_entry_id"},
         {},
         {}},
        {"fixed_asset_depreciation_runs", {"asset_id", "journal_entry_id", "reversal_entry_id"}, {}, {}},
        {"invoices", {"customer_id", "ar_account_id", "journal_entry_id"}, {}, {}},
        {"bills", {"vendor_id", "ap_account_id", "journal_entry_id"}, {}, {"purchase_receipt_ids_json"}},
        {"purchase_receipts", {"vendor_id", "linked_bill_id", "accrual_account_id", "journal_entry_id"}, {}, {}},
        {"sales_receipts", {"customer_id", "cash_account_id", "journal_entry_id"}, {}, {}},
        {"customer_refunds", {"customer_id", "refund_account_id", "funding_account_id", "journal_entry_id"}, {}, {}},
        {"receipts", {"customer_id", "ar_account_id", "unapplied_account_id", "journal_entry_id"}, {}, {}},
        {"expenses", {"vendor_id", "funding_account_id", "journal_entry_id"}, {}, {}},
        {"vendor_refunds", {"vendor_id", "refund_account_id", "funding_account_id", "journal_entry_id"}, {}, {}},
        {"payments", {"vendor_id", "ap_account_id", "unapplied_account_id", "journal_entry_id"}, {}, {}},
        {"receipt_applications", {"receipt_id", "invoice_id", "journal_entry_id"}, {}, {}},
        {"payment_applications", {"payment_id", "bill_id", "journal_entry_id"}, {}, {}},
        {"document_source_lines",
         {"journal_entry_id", "item_id", "inventory_item_id", "account_id", "inventory_account_id", "cogs_account_id",
          "tax_code_id"},
         {"owner_id"},
         {"dimension_json", "tax_detail_json"}},
        {"bank_statement_lines", {"account_id", "matched_entry_id"}, {}, {}},
        {"settlements",
         {"journal_entry_id", "reversal_entry_id", "replaces_settlement_id", "replacement_settlement_id", "bank_line_id",
          "bank_account_id", "gross_account_id", "tax_account_id", "fee_account_id", "refund_account_id",
          "reserve_account_id"},
         {},
         {"dimensions_json"}},
        {"bank_line_matches", {"bank_line_id", "entry_id"}, {}, {}},
        {"bank_reconciliations", {"account_id"}, {}, {}},
        {"fx_remeasurement_runs", {}, {}, {"details_json", "generated_entry_ids_json"}},
        {"tax_posting_runs", {"offset_account_id"}, {}, {"details_json", "generated_entry_ids_json"}},
        {"tax_returns", {"offset_account_id", "tax_posting_run_id", "settlement_entry_id"}, {},
         {"details_json", "adjustments_json", "generated_entry_ids_json"}},
        {"document_links", {"entry_id", "attachment_id"}, {}, {}},
        {"approval_requests", {}, {"target_id"}, {}},
        {"approval_events", {}, {}, {"details_json"}},
        {"approval_consumptions", {}, {"target_id"}, {}},
        {"audit_log", {}, {"entity_id"}, {"before_json", "after_json"}},
    };
    return references;
}

enum class Kind { own_id, book, nullable, required, optional, id_text, source_ref, plain };

Kind kind_of(std::string_view table, std::string_view column) {
    if (column == "id") return Kind::own_id;
    if (column == "book_id") return Kind::book;
    if (column == "approval_id" && (table == "approval_events" || table == "approval_consumptions")) return Kind::required;
    // "kind:id" naming the source record; its id part is rewritten.
    if (column == "source_ref" && (table == "journal_entries" || table == "document_links")) return Kind::source_ref;
    for (const TableReferences& references : table_references()) {
        if (references.table != table) continue;
        for (auto name : references.nullable)
            if (name == column) return Kind::nullable;
        for (auto name : references.optional)
            if (name == column) return Kind::optional;
        for (auto name : references.id_text)
            if (name == column) return Kind::id_text;
    }
    return Kind::plain;
}

// The kind of a column, and for a reference the table whose row it must name (its place in
// kBookImportTables), where the live schema's foreign key says so.
struct KeyKind {
    Kind kind = Kind::plain;
    int parent = -1;
    bool operator==(Kind other) const { return kind == other; }
};

// The table each reference column names, by the live tables' foreign keys: (table, column)
// to the parent's place in kBookImportTables. Only references between imported tables.
using ReferenceParents = std::map<std::pair<std::string, std::string>, int, std::less<>>;

size_t table_position(std::string_view table);

void remap_json_ids(json& value, IdLookup& map);

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool uuid_at(std::string_view text, size_t at) {
    if (text.size() - at < 36) return false;
    for (size_t i = 0; i < 36; ++i) {
        const char c = text[at + i];
        if (i == 8 || i == 13 || i == 18 || i == 23 ? c != '-' : !hex_digit(c)) return false;
    }
    return true;
}

// The text with every UUID-shaped identifier that the map holds replaced, wherever it stands
// in it (a list "a,b", a scope "book:a:action:b", a file path), so that no text of the new
// book names a record of the source book; none when nothing changes.
std::optional<std::string> remap_id_tokens(std::string_view text, IdLookup& map) {
    if (text.size() < 36) return std::nullopt;
    std::optional<std::string> out;
    size_t copied = 0;
    for (size_t at = 0; at + 36 <= text.size();) {
        const bool starts = at == 0 || !(hex_digit(text[at - 1]) || text[at - 1] == '-');
        if (starts && uuid_at(text, at) &&
            (at + 36 == text.size() || !(hex_digit(text[at + 36]) || text[at + 36] == '-'))) {
            if (const auto found = map.find(text.substr(at, 36))) {
                if (!out) out.emplace();
                out->append(text.substr(copied, at - copied)).append(*found);
                copied = at + 36;
            }
            at += 36;
            continue;
        }
        ++at;
    }
    if (out) out->append(text.substr(copied));
    return out;
}

// A value as it is stored: a bundle cell as it stands, or the text that replaces it.
struct StoredValue {
    BundleCell::Type type = BundleCell::Type::null;
    uint64_t payload = 0;
    std::string_view view;  // the text when it is not owned: in the bundle or the map
    std::string owned;
    bool uses_owned = false;

    std::string_view text() const { return uses_owned ? std::string_view(owned) : view; }
    bool is_text() const { return type == BundleCell::Type::text; }

    static StoredValue of(const BundleTable& rows, const BundleCell& cell) {
        StoredValue value;
        value.type = cell.type;
        value.payload = cell.payload;
        if (cell.type == BundleCell::Type::text || cell.type == BundleCell::Type::nested) value.view = rows.text(cell);
        return value;
    }
    static StoredValue text_view(std::string_view text) {
        StoredValue value;
        value.type = BundleCell::Type::text;
        value.view = text;
        return value;
    }
    static StoredValue text_owned(std::string text) {
        StoredValue value;
        value.type = BundleCell::Type::text;
        value.owned = std::move(text);
        value.uses_owned = true;
        return value;
    }
};

// One row as it is inserted: each column with its stored value.
using StoredRow = std::vector<std::pair<std::string_view, StoredValue>>;

// A text kept as it is, but with the identifiers inside it rewritten.
StoredValue remap_text_cell(const BundleTable& rows, const BundleCell& cell, IdLookup& map) {
    if (cell.type == BundleCell::Type::text)
        if (auto changed = remap_id_tokens(rows.text(cell), map)) return StoredValue::text_owned(std::move(*changed));
    return StoredValue::of(rows, cell);
}

// A reference rewritten through the map; with a parent, only a row of that table answers it.
StoredValue remap_required_cell(const BundleTable& rows, const BundleCell& cell, IdLookup& map, std::string_view column,
                                int parent = -1) {
    if (cell.type != BundleCell::Type::text) throw invalid_bundle(std::string(column) + " must be a string id");
    auto found = parent >= 0 ? map.find_in(parent, rows.text(cell)) : map.find(rows.text(cell));
    if (!found)
        throw invalid_bundle(std::string(column) + " names no " +
                             (parent >= 0 ? std::string(kBookImportTables[static_cast<size_t>(parent)]) + " " : "") +
                             "row of the bundle");
    return StoredValue::text_owned(std::move(*found));
}

StoredValue remap_source_ref_cell(const BundleTable& rows, const BundleCell& cell, IdLookup& map) {
    if (cell.type != BundleCell::Type::text) return StoredValue::of(rows, cell);
    const std::string_view text = rows.text(cell);
    if (auto whole = map.find(text)) return StoredValue::text_owned(std::move(*whole));
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos)
        if (auto found = map.find(text.substr(colon + 1)))
            return StoredValue::text_owned(std::string(text.substr(0, colon + 1)) + *found);
    return remap_text_cell(rows, cell, map);
}

// A JSON text whose texts are identifiers, rewritten and written compact with sorted keys;
// a text that is no JSON stays as it is.
StoredValue remap_id_text_cell(const BundleTable& rows, const BundleCell& cell, IdLookup& map,
                               std::string_view column) {
    if (cell.type == BundleCell::Type::null) return StoredValue::of(rows, cell);
    if (cell.type != BundleCell::Type::text) throw invalid_bundle("expected JSON text field to be a string");
    const std::string_view text = rows.text(cell);
    std::optional<json> parsed = parse_json_bounded(text);
    if (!parsed) {
        // Rewriting walks the value recursively: a deeper one is refused, not kept.
        if (json::accept(text))
            throw invalid_bundle(std::string(column) + " nests deeper than " + std::to_string(kMaxJsonDepth) +
                                 " levels");
        return StoredValue::of(rows, cell);
    }
    remap_json_ids(*parsed, map);
    return StoredValue::text_owned(parsed->dump());
}

StoredValue remap_cell(KeyKind kind, std::string_view column, const BundleTable& rows, const BundleCell& cell,
                       IdLookup& map, const std::string& new_book_id) {
    switch (kind.kind) {
        case Kind::own_id: return remap_required_cell(rows, cell, map, "id");
        case Kind::book: return StoredValue::text_view(new_book_id);
        case Kind::nullable:
            return cell.type == BundleCell::Type::null ? StoredValue::of(rows, cell)
                                                       : remap_required_cell(rows, cell, map, column, kind.parent);
        case Kind::required: return remap_required_cell(rows, cell, map, column, kind.parent);
        case Kind::optional: {
            if (cell.type == BundleCell::Type::text)
                if (auto found = map.find(rows.text(cell))) return StoredValue::text_owned(std::move(*found));
            return remap_text_cell(rows, cell, map);
        }
        case Kind::source_ref: return remap_source_ref_cell(rows, cell, map);
        case Kind::id_text: return remap_id_text_cell(rows, cell, map, column);
        case Kind::plain: return remap_text_cell(rows, cell, map);
    }
    return StoredValue::of(rows, cell);
}

StoredValue* stored_column(StoredRow& row, std::string_view column) {
    for (auto& [name, value] : row)
        if (name == column) return &value;
    return nullptr;
}

// An attachment without a name takes the last part of the path of its (source) uri.
void name_attachment_from_uri(StoredRow& row) {
    StoredValue* name = stored_column(row, "name");
    if (name && name->is_text() && !trim_unicode(std::string(name->text())).empty()) return;
    const StoredValue* uri = stored_column(row, "source_uri");
    if (!uri || !uri->is_text()) uri = stored_column(row, "uri");
    if (!uri || !uri->is_text()) return;
    const auto path = attachment_file_path_from_uri(std::string(uri->text()));
    if (!path) return;
    const std::string last = path->filename().string();
    std::string trimmed = valid_utf8(last) ? trim_unicode(last) : std::string();
    if (trimmed.empty()) return;
    if (name) *name = StoredValue::text_owned(std::move(trimmed));
    else row.emplace_back("name", StoredValue::text_owned(std::move(trimmed)));
}

// The row's own id as the bundle gives it, for refusals that name the row.
std::string bundle_row_id(const BundleTable& rows, size_t row) {
    const int id_key = rows.key_index("id");
    for (const BundleCell& cell : rows.row(row)) {
        if (static_cast<int>(cell.key) != id_key) continue;
        return cell.type == BundleCell::Type::text ? std::string(rows.text(cell)) : rows.cell_json(cell).dump();
    }
    return "without id";
}

// The kind of every key of a table's rows, worked out once per table.
std::vector<KeyKind> key_kinds(std::string_view table, const BundleTable& rows, const ReferenceParents* parents) {
    std::vector<KeyKind> kinds;
    kinds.reserve(rows.keys().size());
    for (const std::string& key : rows.keys()) {
        KeyKind kind{kind_of(table, key)};
        if (parents && (kind == Kind::nullable || kind == Kind::required))
            if (auto found = parents->find(std::pair{std::string(table), key}); found != parents->end())
                kind.parent = found->second;
        kinds.push_back(kind);
    }
    return kinds;
}

// One bundle row as it is stored, into `out` (cleared first): the own id (`new_id` when
// known, else through the map), the book and every reference rewritten through the map.
void remap_row_into(StoredRow& out, std::string_view table, const BundleTable& rows, size_t row,
                    const std::vector<KeyKind>& kinds, IdLookup& map, const std::string& new_book_id,
                    std::optional<std::string> new_id = std::nullopt) {
    if (!rows.row_is_object(row)) throw invalid_bundle(std::string(table) + " rows must be JSON objects");
    out.clear();
    for (const BundleCell& cell : rows.row(row)) {
        const std::string& column = rows.keys()[cell.key];
        if (kinds[cell.key] == Kind::own_id && new_id) {
            out.emplace_back(column, StoredValue::text_owned(std::move(*new_id)));
            continue;
        }
        try {
            out.emplace_back(column, remap_cell(kinds[cell.key], column, rows, cell, map, new_book_id));
        } catch (const ApiError& error) {
            // A reference, and a JSON text too deep to rewrite, are named by their row; a JSON
            // text column holding no text keeps its own words.
            const bool not_text = kinds[cell.key] == Kind::id_text && cell.type != BundleCell::Type::text;
            if (error.code() != "INVALID_BUNDLE" || not_text) throw;
            throw invalid_bundle(LedgerFault{std::string(table), bundle_row_id(rows, row), error.message()}.text());
        }
    }
    if (table == "attachments") name_attachment_from_uri(out);
}

std::string now_or_internal() {
    try {
        return now_rfc3339();
    } catch (const ClockError& error) {
        throw ApiError::internal(error.what());
    }
}

void bind_stored(db::Statement& statement, int index, const StoredValue& value) {
    switch (value.type) {
        case BundleCell::Type::null: statement.bind(index, nullptr); break;
        case BundleCell::Type::boolean: statement.bind(index, static_cast<int64_t>(value.payload != 0 ? 1 : 0)); break;
        case BundleCell::Type::integer: statement.bind(index, static_cast<int64_t>(value.payload)); break;
        case BundleCell::Type::unsigned_integer:
            if (value.payload <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                statement.bind(index, static_cast<int64_t>(value.payload));
            else
                statement.bind(index, static_cast<double>(value.payload));
            break;
        case BundleCell::Type::real: {
            double real = 0;
            std::memcpy(&real, &value.payload, sizeof real);
            statement.bind(index, real);
            break;
        }
        case BundleCell::Type::text:
        case BundleCell::Type::nested: statement.bind(index, value.text()); break;
    }
}

void bind_json(db::Statement& statement, int index, const json& value) {
    const BundleTable cell = BundleTable::from_row("", json{{"value", value}});
    bind_stored(statement, index, StoredValue::of(cell, cell.row(0)[0]));
}

// Inserts remapped rows, a statement prepared once for each table and set of columns. A key
// becomes a column name only when it equals one of the table's columns byte for byte, and
// every name is quoted, so no key of a bundle is ever read as SQL.
class RowInserter {
public:
    explicit RowInserter(db::Connection& conn) : conn_(conn) {}

    void insert(std::string_view table, const StoredRow& row) {
        try {
            db::Statement& statement = statement_for(table, row);
            statement.reset();
            int index = 0;
            for (const auto& [column, value] : row) {
                ++index;
                // The texts outlive the insert (in the bundle, the map or the row): SQLite reads
                // them in place instead of copying each.
                if (value.is_text() || value.type == BundleCell::Type::nested) {
                    const std::string_view text = value.text();
                    if (sqlite3_bind_text64(statement.raw(), index, text.data(), text.size(), SQLITE_STATIC,
                                            SQLITE_UTF8) == SQLITE_OK)
                        continue;
                }
                bind_stored(statement, index, value);
            }
            statement.run();
        } catch (const db::DbError& error) {
            // A row the table's own rules refuse is the bundle's fault.
            if ((error.code() & 0xff) == SQLITE_CONSTRAINT)
                throw invalid_bundle(std::string(table) + " row breaks the ledger's rules: " + error.what());
            throw bundle_database_error(error);
        }
    }

private:
    // The statement of the table and the row's columns. Rows of a table mostly name the same
    // columns in the same order: those take the previous row's statement without a look-up.
    db::Statement& statement_for(std::string_view table, const StoredRow& row) {
        bool same = last_ && table == last_table_ && row.size() == last_columns_.size();
        for (size_t i = 0; same && i < row.size(); ++i) same = row[i].first == last_columns_[i];
        if (same) return *last_;
        statement_key_.assign(table);
        for (const auto& [column, value] : row) statement_key_.append(1, '\0').append(column);
        auto found = statements_.find(statement_key_);
        if (found == statements_.end()) found = statements_.emplace(statement_key_, prepare(table, row)).first;
        last_ = &found->second;
        last_table_.assign(table);
        last_columns_.clear();
        for (const auto& [column, value] : row) last_columns_.emplace_back(column);
        return *last_;
    }

    db::Statement prepare(std::string_view table, const StoredRow& row) {
        const std::set<std::string, std::less<>>& columns = columns_of(table);
        std::string sql = "INSERT INTO " + sql_quoted_name(table) + " (";
        std::string values;
        int index = 0;
        for (const auto& [column, value] : row) {
            if (!columns.count(column))
                throw invalid_bundle(std::string(table) + " rows hold a key that is not a column of the table: " +
                                     utf8_lossy(std::string(column)));
            if (index > 0) {
                sql += ", ";
                values += ", ";
            }
            sql += sql_quoted_name(column);
            values += "?" + std::to_string(++index);
        }
        sql += ") VALUES (" + values + ")";
        return db::Statement(conn_, sql);
    }

    const std::set<std::string, std::less<>>& columns_of(std::string_view table) {
        auto found = columns_.find(table);
        if (found != columns_.end()) return found->second;
        std::set<std::string, std::less<>> names;
        db::Statement info(conn_, "SELECT name FROM pragma_table_info(?1)");
        info.bind(1, table);
        while (info.step()) names.insert(info.column_text(0));
        return columns_.emplace(std::string(table), std::move(names)).first->second;
    }

    db::Connection& conn_;
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> columns_;
    std::unordered_map<std::string, db::Statement> statements_;
    std::string statement_key_;
    db::Statement* last_ = nullptr;
    std::string last_table_;
    std::vector<std::string> last_columns_;
};

// Reads and remaps the rows to insert on a thread of its own, a few batches ahead of the
// inserts, so that the writing thread spends its time in SQLite. Batches come in insert
// order, each of one table and holding the bundle rows it was made from; a row that cannot
// be read or remapped ends them with its error, raised where the inserts reach it, as if
// remapped in place.
class RemappedRows {
public:
    struct Batch {
        size_t table = 0;  // its place in kBookImportTables
        // The bundle's rows, whose texts the stored rows view: kept in place while the batch
        // is handed on, since a short text would move with it.
        std::unique_ptr<BundleTable> source;
        std::vector<StoredRow> rows;
    };
    // Remaps row `row` of `source` (its place in the table is first_row + row).
    using Remap = std::function<void(size_t table, const BundleTable& source, size_t row, size_t first_row, StoredRow& out)>;

    RemappedRows(const BundleDocument& document, Remap remap)
        : thread_([this, &document, remap = std::move(remap)] { produce(document, remap); }) {}
    ~RemappedRows() {
        {
            std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    RemappedRows(const RemappedRows&) = delete;
    RemappedRows& operator=(const RemappedRows&) = delete;

    // The next batch, valid until the following call; none after the last. Rethrows the
    // error that ended them.
    const Batch* next() {
        std::unique_lock lock(mutex_);
        if (taken_) {
            // Back to the remapping thread, whose rows keep their memory for the next batch.
            spare_.push_back(std::move(ready_.front()));
            ready_.pop_front();
            taken_ = false;
            changed_.notify_all();
        }
        changed_.wait(lock, [&] { return !ready_.empty() || finished_; });
        if (ready_.empty()) {
            if (error_) std::rethrow_exception(error_);
            return nullptr;
        }
        taken_ = true;
        return &ready_.front();
    }

private:
    static constexpr size_t kBatchRows = 2048;
    static constexpr size_t kBatchesAhead = 4;
    struct Stopped {};

    void produce(const BundleDocument& document, const Remap& remap) {
        std::exception_ptr error;
        try {
            for (size_t table = 0; table < kBookImportTables.size(); ++table)
                document.read_rows(kBookImportTables[table], kBatchRows, [&](const BundleTable& rows, size_t first_row) {
                    Batch batch = spare();
                    batch.table = table;
                    if (!batch.source) batch.source = std::make_unique<BundleTable>();
                    *batch.source = rows;
                    batch.rows.resize(rows.row_count());
                    for (size_t k = 0; k < batch.rows.size(); ++k) remap(table, *batch.source, k, first_row, batch.rows[k]);
                    if (!hand_over(std::move(batch))) throw Stopped{};
                });
        } catch (const Stopped&) {
            return;
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        error_ = error;
        finished_ = true;
        changed_.notify_all();
    }

    Batch spare() {
        std::lock_guard lock(mutex_);
        if (spare_.empty()) return {};
        Batch batch = std::move(spare_.back());
        spare_.pop_back();
        return batch;
    }

    // False once the reader has gone.
    bool hand_over(Batch batch) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return ready_.size() < kBatchesAhead || stopped_; });
        if (stopped_) return false;
        ready_.push_back(std::move(batch));
        changed_.notify_all();
        return true;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Batch> ready_;
    std::vector<Batch> spare_;
    bool taken_ = false;     // the front batch is the reader's
    bool finished_ = false;  // every batch is in, or the error
    bool stopped_ = false;   // the reader has gone
    std::exception_ptr error_;
    std::thread thread_;  // last: starts once the rest is made
};

// Rows of a table read at a time where nothing waits on them.
constexpr size_t kIdBatchRows = 4096;

// New ids that ascend in the order they are given, made a chunk at a time: the ids of a
// chunk share their first 32 bits (a random start for the table, plus the chunk's place)
// and are sorted random version-4 ids below them.
class AscendingIds {
public:
    explicit AscendingIds(size_t count) {
        const size_t chunks = count / kChunk + 1;
        const std::string bytes = crypto::random_bytes(4);
        uint32_t start = 0;
        std::memcpy(&start, bytes.data(), sizeof start);
        prefix_ = static_cast<uint32_t>(start % (std::numeric_limits<uint32_t>::max() - chunks));
    }

    std::string next() {
        if (at_ == chunk_.size()) {
            chunk_ = crypto::ascending_uuid_v4s(kChunk);
            char prefix[9];
            std::snprintf(prefix, sizeof prefix, "%08x", prefix_++);
            for (std::string& id : chunk_) id.replace(0, 8, prefix);
            std::sort(chunk_.begin(), chunk_.end());
            at_ = 0;
        }
        return std::move(chunk_[at_++]);
    }

private:
    static constexpr size_t kChunk = 16384;
    std::vector<std::string> chunk_;
    size_t at_ = 0;
    uint32_t prefix_ = 0;
};

size_t table_position(std::string_view table) {
    return static_cast<size_t>(std::find(kBookImportTables.begin(), kBookImportTables.end(), table) -
                               kBookImportTables.begin());
}

ReferenceParents reference_parents(db::Connection& conn) {
    ReferenceParents parents;
    try {
        db::Statement keys(conn, "SELECT \"from\", \"table\" FROM pragma_foreign_key_list(?1)");
        for (std::string_view table : kBookImportTables) {
            keys.reset();
            keys.bind(1, table);
            while (keys.step())
                if (const size_t parent = table_position(keys.column_text(1)); parent < kBookImportTables.size())
                    parents[{std::string(table), keys.column_text(0)}] = static_cast<int>(parent);
        }
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
    return parents;
}

// Bundle rows remapped as they are inserted, for one thread: its own reader of the ids, and
// the kinds of a table's columns worked out once for each batch.
class RowRemapper {
public:
    RowRemapper(const ImportIdMap& map, const std::string& book_id, const ReferenceParents& parents)
        : ids_(map.reader()), book_id_(book_id), parents_(parents) {}

    void remap(size_t position, const BundleTable& rows, size_t row, StoredRow& out) {
        if (position != position_ || &rows != rows_ || rows.keys().size() != key_count_) {
            position_ = position;
            rows_ = &rows;
            key_count_ = rows.keys().size();
            kinds_ = key_kinds(kBookImportTables[position], rows, &parents_);
            id_key_ = rows.key_index("id");
        }
        std::optional<std::string> own;
        for (const BundleCell& cell : rows.row(row))
            if (cell.key == id_key_ && cell.type == BundleCell::Type::text)
                own = ids_->own_id(static_cast<int>(position), rows.text(cell));
        remap_row_into(out, kBookImportTables[position], rows, row, kinds_, *ids_, book_id_, std::move(own));
    }

private:
    std::unique_ptr<ImportIdMap::Reader> ids_;
    const std::string& book_id_;
    const ReferenceParents& parents_;
    size_t position_ = kBookImportTables.size();
    const BundleTable* rows_ = nullptr;
    size_t key_count_ = 0;
    std::vector<KeyKind> kinds_;
    int id_key_ = -1;
};

// The kept tables and the search index follow every insert through triggers, row by row,
// which costs several times the insert itself; and a table with an insert trigger has every
// new row's children looked up in each table that refers to it, for its foreign keys. The
// import drops the insert triggers of the tables it fills for the length of its inserts,
// then derives the new book's search rows in bulk and puts the kept tables right from their
// sources, all in its one transaction: a failure rolls the triggers back with everything else.
constexpr size_t kBulkImportRows = 5000;

// A large import writes far more pages than the service can keep in memory. Its connection
// keeps a page cache of fixed size while it runs (pages spilled from it go to the log and are
// read back from there), and what SQLite sorts or journals for a statement goes to files
// rather than memory; both return to the pool's settings afterwards, whatever the outcome.
class ImportConnectionSettings {
public:
    explicit ImportConnectionSettings(db::Connection& conn) : conn_(conn) {
        try {
            cache_size_before_ = conn_.query_int64("PRAGMA cache_size").value_or(-8192);
            temp_store_before_ = conn_.query_int64("PRAGMA temp_store").value_or(2);
            conn_.exec("PRAGMA cache_size = " + std::to_string(kImportCacheKiB));
        } catch (const db::DbError& error) {
            throw bundle_database_error(error);
        }
        try {
            conn_.exec("PRAGMA temp_store = FILE");
        } catch (const db::DbError& error) {
            // SQLite refuses once the connection's temporary database is open in a transaction.
            spdlog::warn("book import keeps its connection's temporary storage: {}", error.what());
        }
    }
    ~ImportConnectionSettings() {
        try {
            conn_.exec("PRAGMA cache_size = " + std::to_string(cache_size_before_));
            conn_.exec("PRAGMA temp_store = " + std::to_string(temp_store_before_));
        } catch (...) {
        }
    }
    ImportConnectionSettings(const ImportConnectionSettings&) = delete;
    ImportConnectionSettings& operator=(const ImportConnectionSettings&) = delete;

private:
    // Negative: KiB. 128 MiB, whatever the bundle's size.
    static constexpr int64_t kImportCacheKiB = -131072;
    db::Connection& conn_;
    int64_t cache_size_before_ = -8192;
    int64_t temp_store_before_ = 2;
};

// The kept tables' and search index's insert triggers, dropped while the import inserts.
class SuspendedKeptTriggers {
public:
    explicit SuspendedKeptTriggers(db::Connection& conn) : conn_(conn), triggers_(dropped_triggers(conn)) {}

    // Creates the triggers again, derives the new book's search rows and writes its kept
    // rows: those worked out on the side copied in, the others from their sources where a
    // kept table can, else by checking the whole table and rebuilding what disagrees.
    void restore(const std::string& book_id, StepClock& steps, JournalSideFills* side) {
        try {
            triggers_.restore();
            fill_global_search_index_for_book(conn_, book_id);
            steps.lap("search rows");
            const bool side_ready = side && side->wait();
            if (side) {
                steps.lap("waiting for the side fills");
                spdlog::info("book import side fills: {}", side->timings());
            }
            for (const DerivedTableCheck& check : derived_table_checks()) {
                if (side_ready && side->fills(check.table)) {
                    side->copy_into(conn_, check.table);
                } else if (check.fill_new_book) {
                    check.fill_new_book(conn_, book_id);
                } else {
                    const std::vector<DerivedKey> keys = check.disagreements(conn_);
                    if (!keys.empty()) check.prepare_rebuild(conn_, keys)(conn_);
                }
                steps.lap(check.table);
            }
        } catch (const db::DbError& error) {
            throw bundle_database_error(error);
        }
    }

private:
    static db::SuspendedInsertTriggers dropped_triggers(db::Connection& conn) {
        try {
            return db::SuspendedInsertTriggers(conn, kBookImportTables);
        } catch (const db::DbError& error) {
            throw bundle_database_error(error);
        }
    }

    db::Connection& conn_;
    db::SuspendedInsertTriggers triggers_;
};

std::optional<std::string> header_or_none(const HeaderList& headers, std::string_view name) {
    return header_text(headers, name);
}

std::string admin_actor(const HeaderList& headers) {
    if (auto agent = header_or_none(headers, "x-agent-id")) return *agent;
    if (header_or_none(headers, "authorization")) return "authorized-admin";
    return "local-admin";
}

json text_or_null(const json& book, const char* key) {
    const auto it = book.find(key);
    return it != book.end() && it->is_string() ? *it : json(nullptr);
}

constexpr const char* kContactKeys[] = {"legal_name", "tax_id", "email", "phone", "address_line1", "address_line2",
                                        "city", "region", "postal_code", "country"};

std::string create_import_company(db::Connection& conn, const json& book, const std::string& default_name,
                                  const std::string& status, const std::string& now) {
    const std::string id = crypto::uuid_v4();
    std::string name = default_name;
    if (auto legal = text_or_null(book, "legal_name"); legal.is_string()) {
        const std::string trimmed = trim_unicode(legal.get<std::string>());
        if (!trimmed.empty()) name = trimmed;
    }
    try {
        db::Statement insert(conn,
                             "INSERT INTO companies (id, name, legal_name, tax_id, email, phone, address_line1, "
                             "address_line2, city, region, postal_code, country, status, created_at, updated_at) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
        insert.bind(1, id);
        insert.bind(2, name);
        int index = 3;
        for (const char* key : kContactKeys) bind_json(insert, index++, text_or_null(book, key));
        insert.bind(13, status);
        insert.bind(14, now);
        insert.bind(15, now);
        insert.run();
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
    return id;
}

// The bundle carries no company, but the book's audit names its company: as the entity of
// the rows about it, and as the company_id of the book's own states. That id stands for the
// new company wherever the audit names it.
void map_source_company(const BundleTable& audit, ImportIdMap& map, const std::string& company_id) {
    const int type_key = audit.key_index("entity_type"), id_key = audit.key_index("entity_id");
    const int states[] = {audit.key_index("before_json"), audit.key_index("after_json")};
    auto add = [&](std::string_view source) {
        if (!source.empty()) map.add_if_missing(source, company_id);
    };
    for (size_t row = 0; row < audit.row_count(); ++row) {
        std::string_view type, id;
        for (const BundleCell& cell : audit.row(row)) {
            if (cell.type != BundleCell::Type::text) continue;
            if (cell.key == type_key) type = audit.text(cell);
            if (cell.key == id_key) id = audit.text(cell);
        }
        if (type == "company") add(id);
        if (type != "book") continue;
        for (const BundleCell& cell : audit.row(row)) {
            if (cell.type != BundleCell::Type::text || (cell.key != states[0] && cell.key != states[1])) continue;
            const std::optional<json> state = parse_json_bounded(audit.text(cell));
            if (state && state->is_object())
                if (auto found = state->find("company_id"); found != state->end() && found->is_string())
                    add(found->get_ref<const std::string&>());
        }
    }
}

// The ruled columns a batch's rows hold, in the order of the table's rules, with their keys.
std::vector<std::pair<const ColumnRule*, int>> ruled_keys(std::string_view table, const BundleTable& rows) {
    std::vector<std::pair<const ColumnRule*, int>> ruled;
    if (const TableRowRules* rules = row_rules_of(table))
        for (const ColumnRule& rule : rules->columns)
            if (const int key = rows.key_index(rule.column); key >= 0) ruled.emplace_back(&rule, key);
    return ruled;
}

// Each ruled value of the row read as the API writes it; the first that is not is refused,
// named by its table, row and column.
void refuse_unsound_columns(std::string_view table, const BundleTable& rows, size_t row,
                            const std::vector<std::pair<const ColumnRule*, int>>& ruled, std::uint32_t money_places) {
    const std::span<const BundleCell> cells = rows.row(row);
    for (const auto& [rule, key] : ruled) {
        const auto cell = std::ranges::find_if(cells, [key](const BundleCell& c) { return c.key == key; });
        if (cell == cells.end()) continue;
        StoredCell stored;
        if (cell->type == BundleCell::Type::text) stored = {StoredCell::Type::text, rows.text(*cell)};
        else if (cell->type != BundleCell::Type::null) stored.type = StoredCell::Type::other;
        if (auto problem = column_problem(*rule, stored, money_places))
            throw invalid_bundle(LedgerFault{std::string(table), bundle_row_id(rows, row), std::move(*problem)}.text());
    }
}

// The largest whole-number `scale` among the policy rows, into `largest`; a JSON reader
// gives a number above zero as unsigned.
void note_largest_scale(const BundleTable& rows, std::optional<std::int64_t>& largest) {
    const int scale_key = rows.key_index("scale");
    for (size_t row = 0; row < rows.row_count(); ++row)
        for (const BundleCell& cell : rows.row(row)) {
            if (cell.key != scale_key) continue;
            std::int64_t scale = 0;
            if (cell.type == BundleCell::Type::integer) scale = rows.integer(cell);
            else if (cell.type == BundleCell::Type::unsigned_integer)
                scale = static_cast<std::int64_t>(std::min<std::uint64_t>(rows.unsigned_integer(cell), INT64_MAX));
            else continue;
            largest = std::max(largest.value_or(scale), scale);
        }
}

// The import's first pass, before anything is written: every row an object with a string
// id, given once in its table (an attachment's id also names its evidence file), and every
// ruled column as the API writes it, money at the places the book's policies keep (the
// policies come first). The book gets `book_id` and each row its new id, which
// ascend in the order the table's rows are inserted in, so that each row goes into every
// index led by its id next to the previous one rather than at a random place.
void give_new_ids(const BundleDocument& document, ImportIdMap& map, const std::string& book_id) {
    const json& book = document.head.at("source").at("book");
    if (!book.contains("id") || !book["id"].is_string()) throw invalid_bundle("source book id is missing");
    map.give(-1, book["id"].get<std::string>(), book_id);
    static_assert(kBookImportTables[0] == "book_policies");
    std::optional<std::int64_t> largest_scale;
    for (size_t position = 0; position < kBookImportTables.size(); ++position) {
        const std::string_view table = kBookImportTables[position];
        AscendingIds new_ids(document.row_count(table));
        const std::uint32_t money_places = book_money_places(largest_scale);
        document.read_rows(table, kIdBatchRows, [&](const BundleTable& rows, size_t) {
            if (table == "book_policies") note_largest_scale(rows, largest_scale);
            const int id_key = rows.key_index("id");
            const auto ruled = ruled_keys(table, rows);
            for (size_t row = 0; row < rows.row_count(); ++row) {
                if (!rows.row_is_object(row)) throw invalid_bundle(std::string(table) + " rows must be JSON objects");
                const BundleCell* id = nullptr;
                for (const BundleCell& cell : rows.row(row))
                    if (cell.key == id_key) id = &cell;
                if (!id || id->type != BundleCell::Type::text)
                    throw invalid_bundle(std::string(table) + " rows must have a string id");
                const std::string_view old_id = rows.text(*id);
                if (table == "attachments" && !id_fits_file_name(old_id))
                    throw invalid_bundle("attachments row id cannot serve as a file name");
                // Two rows of a table under one id would be one row with two meanings.
                if (!map.give(static_cast<int>(position), old_id, new_ids.next()))
                    throw invalid_bundle(std::string(table) + " rows repeat the id " + std::string(old_id));
                refuse_unsound_columns(table, rows, row, ruled, money_places);
            }
        });
    }
}

// The new book's journal as the ledger would have written it; a fault is named by the
// bundle's own id of the row.
void refuse_journal_fault(db::Connection& conn, const std::string& book_id, ImportIdMap& map) {
    std::optional<LedgerFault> fault;
    try {
        fault = first_journal_fault(conn, "main", book_id);
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
    if (!fault) return;
    if (auto old_id = map.old_of(fault->id)) fault->id = std::move(*old_id);
    throw invalid_bundle(fault->text());
}

}  // namespace

namespace {

void remap_json_ids(json& value, IdLookup& map) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (auto found = map.find(text)) value = std::move(*found);
        else if (auto changed = remap_id_tokens(text, map)) value = std::move(*changed);
    } else if (value.is_array() || value.is_object()) {
        for (json& element : value) remap_json_ids(element, map);
    }
}

}  // namespace

void remap_json_value(json& value, const IdMap& map) {
    MemoryIdLookup lookup(map);
    remap_json_ids(value, lookup);
}

json remap_import_row(std::string_view table, const json& row, const IdMap& map, const std::string& new_book_id) {
    const BundleTable rows = BundleTable::from_row(table, row);
    StoredRow stored;
    MemoryIdLookup lookup(map);
    remap_row_into(stored, table, rows, 0, key_kinds(table, rows, nullptr), lookup, new_book_id);
    json result = json::object();
    for (const auto& [column, value] : stored) {
        json& slot = result[std::string(column)];
        switch (value.type) {
            case BundleCell::Type::text: slot = std::string(value.text()); break;
            case BundleCell::Type::nested: slot = json::parse(value.text()); break;
            default: {
                BundleCell cell;
                cell.type = value.type;
                cell.payload = value.payload;
                slot = rows.cell_json(cell);
            }
        }
    }
    return result;
}

std::string import_target_status(const json& payload, const std::string& fallback) {
    std::string status = fallback;
    if (payload.is_object() && payload.contains("status") && payload["status"].is_string())
        status = payload["status"].get<std::string>();
    status = trim_unicode(status);
    for (char& c : status)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (status != "active" && status != "archived")
        throw ApiError::validation("status", "VALIDATION_FAILED", "status must be active or archived");
    return status;
}

bool book_code_exists(db::Connection& conn, const std::string& code) {
    try {
        db::Statement lookup(conn, "SELECT 1 FROM books WHERE lower(code) = lower(?1) LIMIT 1");
        lookup.bind(1, code);
        return lookup.step();
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
}

json book_import_preview(db::Connection& conn, const BookBundleSource& source, const BundleDocument& document,
                         const json& payload) {
    const json* book = nullptr;
    if (auto it = document.head.find("source"); it != document.head.end() && it->is_object() && it->contains("book") &&
                                           (*it)["book"].is_object())
        book = &(*it)["book"];
    if (!book) throw invalid_bundle("bundle source.book is missing");
    const std::string source_code =
        book->contains("code") && (*book)["code"].is_string() ? (*book)["code"].get<std::string>() : "BOOK";
    const std::string source_name =
        book->contains("name") && (*book)["name"].is_string() ? (*book)["name"].get<std::string>() : "Imported Book";

    std::string target_code;
    bool requested_conflict = false;
    bool generated = false;
    std::string requested;
    if (payload.is_object() && payload.contains("target_code") && payload["target_code"].is_string())
        requested = trim_unicode(payload["target_code"].get<std::string>());
    if (!requested.empty()) {
        target_code = requested;
        requested_conflict = book_code_exists(conn, requested);
    } else if (!book_code_exists(conn, source_code)) {
        target_code = source_code;
    } else {
        for (int attempt = 1; attempt <= 999 && target_code.empty(); ++attempt) {
            const std::string candidate = source_code + "-IMP" + (attempt == 1 ? "" : std::to_string(attempt));
            if (!book_code_exists(conn, candidate)) target_code = candidate;
        }
        if (target_code.empty()) throw ApiError::conflict("BOOK_CODE_EXISTS", "unable to allocate a unique target_code");
        generated = true;
    }
    std::string target_name = source_name + " (Imported)";
    if (payload.is_object() && payload.contains("target_name") && payload["target_name"].is_string()) {
        const std::string trimmed = trim_unicode(payload["target_name"].get<std::string>());
        if (!trimmed.empty()) target_name = trimmed;
    }
    const std::string status = import_target_status(payload, "active");

    json counts = json::object();
    counts["books"] = 1;
    for (size_t i = 0; i < kBookBundleTables.size(); ++i)
        counts[std::string(kBookBundleTables[i])] = document.spans[i].rows;

    json warnings = json::array();
    if (requested_conflict) warnings.push_back("target_code " + requested + " already exists");
    else if (generated)
        warnings.push_back("target_code auto-resolved to " + target_code + " because " + source_code + " already exists");

    return json{
        {"bundle_format", source.bundle_format},
        {"bundle_path", visible_path(source.bundle_path)},
        {"bundle_version", document.head.at("bundle_version")},
        {"counts", counts},
        {"importable", !requested_conflict},
        {"includes_evidence", source.evidence_dir.has_value()},
        {"source",
         {{"book_id", book->contains("id") ? (*book)["id"] : json(nullptr)},
          {"code", source_code},
          {"name", source_name},
          {"status", book->contains("status") ? (*book)["status"] : json("active")}}},
        {"target",
         {{"auto_generated_code", generated},
          {"code", target_code},
          {"name", target_name},
          {"requested_code_conflict", requested_conflict},
          {"status", status}}},
        {"warnings", warnings},
    };
}

std::optional<std::string> bundle_import_problem(db::Connection& conn, const BundleDocument& document,
                                                 const fs::path& staging_base) {
    const TemporaryDirectory workspace = TemporaryDirectory::create(staging_base, kBundleImportStagingPrefix);
    try {
        ImportIdMap map(workspace.path() / "ids.db");
        const std::string book_id = crypto::uuid_v4();
        give_new_ids(document, map, book_id);
        map.finish();
        const ReferenceParents parents = reference_parents(conn);
        // The rows as the import inserts them, into a working copy of the book tables under
        // their own rules. The unique keys are made first, so that a row repeating one is
        // refused as the live tables refuse it; the other indexes only serve the journal check.
        const TableDefinitions definitions =
            table_definitions(conn, std::vector<std::string_view>(kBookImportTables.begin(), kBookImportTables.end()));
        const std::unique_ptr<db::Connection> copy = open_working_copy(workspace.path() / "book.db");
        for (const std::string& sql : definitions.tables) copy->exec(sql);
        auto unique = [](const std::string& sql) { return sql.starts_with("CREATE UNIQUE INDEX"); };
        for (const std::string& sql : definitions.indexes)
            if (unique(sql)) copy->exec(sql);
        copy->exec("BEGIN");
        RowInserter inserter(*copy);
        RowRemapper remapper(map, book_id, parents);
        StoredRow stored;
        for (size_t position = 0; position < kBookImportTables.size(); ++position)
            document.read_rows(kBookImportTables[position], kIdBatchRows, [&](const BundleTable& rows, size_t) {
                for (size_t row = 0; row < rows.row_count(); ++row) {
                    remapper.remap(position, rows, row, stored);
                    inserter.insert(kBookImportTables[position], stored);
                }
            });
        for (const std::string& sql : definitions.indexes)
            if (!unique(sql)) copy->exec(sql);
        refuse_journal_fault(*copy, book_id, map);
        return std::nullopt;
    } catch (const ApiError& error) {
        if (error.code() == "INVALID_BUNDLE") return error.message();
        throw;
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
}

bool book_imported_after(db::Connection& conn, std::string_view book_id, std::string_view time) {
    try {
        // An imported book is created at its import's time, so only a book created after
        // `time` is looked for among imports: any other book answers with one row read.
        auto& created = conn.cached("SELECT created_at FROM books WHERE id = ?1");
        created.bind(1, book_id);
        const std::optional<std::string> created_at = created.step() ? created.column_optional_text(0) : std::nullopt;
        created.reset();
        if (!created_at || !(time < *created_at)) return false;
        auto& imported = conn.cached(R"(
            SELECT 1 FROM audit_log
            WHERE book_id = ?1 AND entity_type = 'book' AND entity_id = ?1 AND action = 'import' LIMIT 1)");
        imported.bind(1, book_id);
        const bool found = imported.step();
        imported.reset();
        return found;
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
}

json import_book_from_bundle(Tx& tx, const BookBundleSource& source, const BundleDocument& document,
                             const json& payload, const std::optional<HeldFolder>& evidence_root, const fs::path& staging_base,
                             StepClock& steps) {
    db::Connection& conn = tx.conn();
    const json preview = book_import_preview(conn, source, document, payload);
    if (preview["importable"] != true)
        throw ApiError::conflict("BOOK_IMPORT_NOT_READY", "book bundle cannot be imported until preview warnings are resolved");
    const json& book = document.head.at("source").at("book");
    const json& target = preview["target"];
    for (const char* key : {"code", "name", "status"})
        if (!target[key].is_string()) throw ApiError::internal(std::string("target ") + key + " missing during import");
    const std::string code = target["code"], name = target["name"], status = target["status"];

    // The ids go to a working file of the import's own staging folder.
    const TemporaryDirectory workspace = TemporaryDirectory::create(staging_base, kBundleImportStagingPrefix);
    ImportIdMap map(workspace.path() / "ids.db");
    size_t total_rows = 1;
    for (const BundleTableSpan& span : document.spans) total_rows += span.rows;
    const std::string book_id = crypto::uuid_v4();
    give_new_ids(document, map, book_id);

    steps.lap("new ids");

    const std::string now = now_or_internal();
    const std::string company_id = create_import_company(conn, book, name, status, now);
    document.read_rows("audit_log", kIdBatchRows,
                       [&](const BundleTable& rows, size_t) { map_source_company(rows, map, company_id); });
    map.finish();
    const ReferenceParents parents = reference_parents(conn);
    json new_book = json::object();
    new_book["id"] = book_id;
    new_book["company_id"] = company_id;
    new_book["code"] = code;
    new_book["name"] = name;
    for (const char* key : kContactKeys) new_book[key] = book.contains(key) ? book[key] : json(nullptr);
    new_book["status"] = status;
    new_book["created_at"] = now;
    new_book["updated_at"] = now;
    try {
        db::Statement insert(conn,
                             "INSERT INTO books (id, company_id, code, name, legal_name, tax_id, email, phone, "
                             "address_line1, address_line2, city, region, postal_code, country, status, created_at, "
                             "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
                             "?16, ?17)");
        int index = 0;
        for (const char* key : {"id", "company_id", "code", "name", "legal_name", "tax_id", "email", "phone",
                                "address_line1", "address_line2", "city", "region", "postal_code", "country", "status",
                                "created_at", "updated_at"}) {
            const json& value = new_book[key];
            if (value.is_string()) insert.bind(++index, value.get<std::string>());
            else insert.bind(++index, nullptr);
        }
        insert.run();
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }

    json counts = json::object();
    counts["books"] = 1;
    {
        // A small book goes through the triggers; a large one is worth the checks that put
        // the kept tables right afterwards, which read the whole file.
        std::optional<ImportConnectionSettings> settings;
        std::optional<SuspendedKeptTriggers> suspended;
        if (total_rows >= kBulkImportRows) {
            settings.emplace(conn);
            suspended.emplace(conn);
        }
        for (size_t position = 0; position < kBookImportTables.size(); ++position)
            counts[std::string(kBookImportTables[position])] = document.row_count(kBookImportTables[position]);
        // The kept tables that follow from the journal alone are worked out on the side
        // meanwhile, from the same remapped rows, in a working file beside the ids.
        std::optional<JournalSideFills> side;
        if (suspended) try {
            side.emplace(conn, book_id, workspace.path() / "journal.db",
                         [&](db::Connection& copy, std::string_view table, const std::atomic<bool>& stop) {
                             const size_t position = table_position(table);
                             RowRemapper remapper(map, book_id, parents);
                             RowInserter inserter(copy);
                             StoredRow row;
                             document.read_rows(table, kIdBatchRows, [&](const BundleTable& rows, size_t) {
                                 if (stop) throw std::runtime_error("stopped");
                                 for (size_t k = 0; k < rows.row_count(); ++k) {
                                     remapper.remap(position, rows, k, row);
                                     inserter.insert(table, row);
                                 }
                             });
                         });
        } catch (const db::DbError& error) {
            throw bundle_database_error(error);
        }
        // Rows of one table may name each other (a settlement, its replacement and the one
        // replacing that): their keys are checked at the commit, once every row is in. The id
        // map has already held each reference to a row of the table its key names.
        try {
            conn.exec("PRAGMA defer_foreign_keys = ON");
        } catch (const db::DbError& error) {
            throw bundle_database_error(error);
        }
        RowInserter inserter(conn);
        RowRemapper remapper(map, book_id, parents);
        RemappedRows remapped(document, [&](size_t position, const BundleTable& rows, size_t row, size_t, StoredRow& out) {
            remapper.remap(position, rows, row, out);
        });
        std::optional<size_t> large_table;  // the large table being inserted, for the log
        while (const RemappedRows::Batch* batch = remapped.next()) {
            if (large_table && *large_table != batch->table) steps.lap(kBookImportTables[*std::exchange(large_table, {})]);
            if (document.row_count(kBookImportTables[batch->table]) >= kBulkImportRows) large_table = batch->table;
            for (const StoredRow& row : batch->rows) inserter.insert(kBookImportTables[batch->table], row);
        }
        if (large_table) steps.lap(kBookImportTables[*large_table]);
        steps.lap("other tables");
        if (suspended) suspended->restore(book_id, steps, side ? &*side : nullptr);
    }
    refuse_journal_fault(conn, book_id, map);
    steps.lap("journal checked");

    json evidence = nullptr;
    if (source.evidence_folder.valid()) {
        // The attachment rows, one for each evidence file, with their new ids.
        const BundleTable attachments = document.whole_table("attachments");
        const std::unique_ptr<ImportIdMap::Reader> ids = map.reader();
        const int position = static_cast<int>(table_position("attachments"));
        const int id_key = attachments.key_index("id");
        IdMap attachment_ids;
        for (size_t row = 0; row < attachments.row_count(); ++row)
            for (const BundleCell& cell : attachments.row(row))
                if (cell.key == id_key && cell.type == BundleCell::Type::text)
                    attachment_ids.emplace(attachments.text(cell), ids->own_id(position, attachments.text(cell)));
        evidence = import_book_bundle_evidence(tx, attachments.rows_json(), attachment_ids, book_id,
                                               source.evidence_folder.get(), *source.evidence_dir, *evidence_root,
                                               ServiceStores::of_database(sqlite3_db_filename(conn.raw(), "main")));
    }

    steps.lap("evidence");

    const std::string shown_path = visible_path(source.bundle_path);
    const json after = {
        {"bundle_path", shown_path},
        {"counts", counts},
        {"source_book_code", book.contains("code") ? book["code"] : json(nullptr)},
        {"source_book_id", book["id"]},
    };
    try {
        db::Statement audit(conn,
                            "INSERT INTO audit_log (id, book_id, entity_type, entity_id, action, before_json, "
                            "after_json, request_id, agent_id, performed_by, performed_at) "
                            "VALUES (?1, ?2, 'book', ?3, 'import', NULL, ?4, ?5, ?6, ?7, ?8)");
        audit.bind(1, crypto::uuid_v4());
        audit.bind(2, book_id);
        audit.bind(3, book_id);
        audit.bind(4, after.dump());
        audit.bind(5, header_or_none(tx.headers(), "x-request-id"));
        audit.bind(6, header_or_none(tx.headers(), "x-agent-id"));
        audit.bind(7, admin_actor(tx.headers()));
        audit.bind(8, now_or_internal());
        audit.run();
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }

    return json{
        {"book", new_book},
        {"bundle_path", shown_path},
        {"counts", counts},
        {"evidence", evidence},
        {"imported_at", now_or_internal()},
        {"ok", true},
        {"source", preview.contains("source") ? preview["source"] : json(nullptr)},
    };
}

}  // namespace corvane
