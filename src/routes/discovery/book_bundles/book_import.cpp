#include "routes/discovery/book_bundles/book_import.h"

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
#include "routes/discovery/backups/backup_locations.h"
#include "routes/discovery/backups/ledger_soundness.h"
#include "routes/discovery/book_bundles/bundle_document.h"
#include "routes/discovery/book_bundles/journal_side_fills.h"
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
std::optional<std::string> remap_id_tokens(std::string_view text, const IdMap& map) {
    if (text.size() < 36) return std::nullopt;
    std::optional<std::string> out;
    size_t copied = 0;
    for (size_t at = 0; at + 36 <= text.size();) {
        const bool starts = at == 0 || !(hex_digit(text[at - 1]) || text[at - 1] == '-');
        if (starts && uuid_at(text, at) &&
            (at + 36 == text.size() || !(hex_digit(text[at + 36]) || text[at + 36] == '-'))) {
            auto found = map.find(text.substr(at, 36));
            if (found != map.end()) {
                if (!out) out.emplace();
                out->append(text.substr(copied, at - copied)).append(found->second);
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
StoredValue remap_text_cell(const BundleTable& rows, const BundleCell& cell, const IdMap& map) {
    if (cell.type == BundleCell::Type::text)
        if (auto changed = remap_id_tokens(rows.text(cell), map)) return StoredValue::text_owned(std::move(*changed));
    return StoredValue::of(rows, cell);
}

StoredValue remap_required_cell(const BundleTable& rows, const BundleCell& cell, const IdMap& map, std::string_view column) {
    if (cell.type != BundleCell::Type::text) throw invalid_bundle(std::string(column) + " must be a string id");
    auto found = map.find(rows.text(cell));
    if (found == map.end()) throw invalid_bundle("missing id mapping for " + std::string(column));
    return StoredValue::text_view(found->second);
}

StoredValue remap_source_ref_cell(const BundleTable& rows, const BundleCell& cell, const IdMap& map) {
    if (cell.type != BundleCell::Type::text) return StoredValue::of(rows, cell);
    const std::string_view text = rows.text(cell);
    if (auto whole = map.find(text); whole != map.end()) return StoredValue::text_view(whole->second);
    const size_t colon = text.find(':');
    if (colon != std::string_view::npos)
        if (auto found = map.find(text.substr(colon + 1)); found != map.end())
            return StoredValue::text_owned(std::string(text.substr(0, colon + 1)) + found->second);
    return remap_text_cell(rows, cell, map);
}

// A JSON text whose texts are identifiers, rewritten and written compact with sorted keys;
// a text that is no JSON stays as it is.
StoredValue remap_id_text_cell(const BundleTable& rows, const BundleCell& cell, const IdMap& map,
                               std::string_view column) {
    if (cell.type == BundleCell::Type::null) return StoredValue::of(rows, cell);
    if (cell.type != BundleCell::Type::text) throw invalid_bundle("expected JSON text field to be a string");
    const std::string_view text = rows.text(cell);
    std::optional<json> parsed = parse_json_bounded(text);
    if (!parsed) {
        // Rewriting walks the value recursively: a deeper one is refused, not kept.
        if (json::accept(text))
            throw invalid_bundle(rows.name() + "." + std::string(column) + " nests deeper than " +
                                 std::to_string(kMaxJsonDepth) + " levels");
        return StoredValue::of(rows, cell);
    }
    remap_json_value(*parsed, map);
    return StoredValue::text_owned(parsed->dump());
}

StoredValue remap_cell(Kind kind, std::string_view column, const BundleTable& rows, const BundleCell& cell,
                       const IdMap& map, const std::string& new_book_id) {
    switch (kind) {
        case Kind::own_id: return remap_required_cell(rows, cell, map, "id");
        case Kind::book: return StoredValue::text_view(new_book_id);
        case Kind::nullable:
            return cell.type == BundleCell::Type::null ? StoredValue::of(rows, cell)
                                                       : remap_required_cell(rows, cell, map, column);
        case Kind::required: return remap_required_cell(rows, cell, map, column);
        case Kind::optional: {
            if (cell.type == BundleCell::Type::text)
                if (auto found = map.find(rows.text(cell)); found != map.end()) return StoredValue::text_view(found->second);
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

// The kind of every key of a table's rows, worked out once per table.
std::vector<Kind> key_kinds(std::string_view table, const BundleTable& rows) {
    std::vector<Kind> kinds;
    kinds.reserve(rows.keys().size());
    for (const std::string& key : rows.keys()) kinds.push_back(kind_of(table, key));
    return kinds;
}

// One bundle row as it is stored, into `out` (cleared first): the own id (`new_id` when
// known, else through the map), the book and every reference rewritten through the map.
void remap_row_into(StoredRow& out, std::string_view table, const BundleTable& rows, size_t row,
                    const std::vector<Kind>& kinds, const IdMap& map, const std::string& new_book_id,
                    std::string_view new_id = {}) {
    if (!rows.row_is_object(row)) throw invalid_bundle(std::string(table) + " rows must be JSON objects");
    out.clear();
    for (const BundleCell& cell : rows.row(row)) {
        const std::string& column = rows.keys()[cell.key];
        if (kinds[cell.key] == Kind::own_id && !new_id.empty()) out.emplace_back(column, StoredValue::text_view(new_id));
        else out.emplace_back(column, remap_cell(kinds[cell.key], column, rows, cell, map, new_book_id));
    }
    if (table == "attachments") name_attachment_from_uri(out);
}

// Child rows inserted in the order of their parent's new id (and given their own new ids in
// that order), so that they meet the indexes led by the parent in order; the parent's table
// comes earlier in the import order.
constexpr std::pair<std::string_view, std::string_view> kRowsInParentOrder[] = {{"journal_lines", "entry_id"}};

bool lowercase_uuid(std::string_view text) {
    if (text.size() != 36 || !uuid_at(text, 0)) return false;
    return std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

// The 128 bits that the hex digits of a UUID text spell.
std::pair<uint64_t, uint64_t> uuid_number(std::string_view text) {
    uint64_t words[2] = {0, 0};
    int digits = 0;
    for (char c : text) {
        if (c == '-') continue;
        uint64_t& word = words[digits++ / 16];
        word = word << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    return {words[0], words[1]};
}

// The order in which the rows of a table are inserted: the document's, or that of their
// parent's new id.
std::vector<size_t> import_order(std::string_view table, const BundleTable& rows, const IdMap& map) {
    std::vector<size_t> order(rows.row_count());
    std::iota(order.begin(), order.end(), size_t{0});
    for (const auto& [child, column] : kRowsInParentOrder) {
        const int key = rows.key_index(column);
        if (child != table || key < 0) continue;
        std::vector<std::string_view> parents(rows.row_count());
        bool all_ids = true;  // every parent found, as a new id in lowercase
        for (size_t row = 0; row < rows.row_count(); ++row) {
            for (const BundleCell& cell : rows.row(row))
                if (cell.key == key && cell.type == BundleCell::Type::text)
                    if (auto found = map.find(rows.text(cell)); found != map.end()) parents[row] = found->second;
            all_ids = all_ids && lowercase_uuid(parents[row]);
        }
        if (all_ids) {
            // Such ids order as the numbers their hex digits spell: sorted as two integers
            // each instead of as texts.
            std::vector<std::tuple<uint64_t, uint64_t, size_t>> keyed(rows.row_count());
            for (size_t row = 0; row < rows.row_count(); ++row) {
                const auto [high, low] = uuid_number(parents[row]);
                keyed[row] = {high, low, row};
            }
            std::sort(keyed.begin(), keyed.end());
            for (size_t k = 0; k < keyed.size(); ++k) order[k] = std::get<2>(keyed[k]);
        } else {
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return parents[a] < parents[b]; });
        }
    }
    return order;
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
    // columns, as the same texts of the bundle's keys: those take the previous row's statement
    // without a look-up.
    db::Statement& statement_for(std::string_view table, const StoredRow& row) {
        bool same = last_ && table.data() == last_table_.data() && table.size() == last_table_.size() &&
                    row.size() == last_columns_.size();
        for (size_t i = 0; same && i < row.size(); ++i)
            same = row[i].first.data() == last_columns_[i].data() && row[i].first.size() == last_columns_[i].size();
        if (same) return *last_;
        statement_key_.assign(table);
        for (const auto& [column, value] : row) statement_key_.append(1, '\0').append(column);
        auto found = statements_.find(statement_key_);
        if (found == statements_.end()) found = statements_.emplace(statement_key_, prepare(table, row)).first;
        last_ = &found->second;
        last_table_ = table;
        last_columns_.clear();
        for (const auto& [column, value] : row) last_columns_.push_back(column);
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
    std::string_view last_table_;
    std::vector<std::string_view> last_columns_;
};

// Remaps the rows to insert on a thread of its own, a few batches ahead of the inserts, so
// that the writing thread spends its time in SQLite. Batches come in insert order, each of
// one table; a row that cannot be remapped ends them with its error, raised where the
// inserts reach it, as if remapped in place.
class RemappedRows {
public:
    struct Batch {
        size_t table = 0;  // its place in kBookImportTables
        std::vector<StoredRow> rows;
    };
    using Orders = std::array<std::vector<size_t>, kBookImportTables.size()>;
    using Remap = std::function<void(size_t table, size_t row, StoredRow& out)>;

    RemappedRows(const Orders& orders, Remap remap)
        : thread_([this, &orders, remap = std::move(remap)] { produce(orders, remap); }) {}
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

    void produce(const Orders& orders, const Remap& remap) {
        std::exception_ptr error;
        try {
            for (size_t table = 0; table < orders.size(); ++table)
                for (size_t at = 0; at < orders[table].size(); at += kBatchRows) {
                    Batch batch = spare();
                    batch.table = table;
                    batch.rows.resize(std::min(kBatchRows, orders[table].size() - at));
                    for (size_t k = 0; k < batch.rows.size(); ++k) remap(table, orders[table][at + k], batch.rows[k]);
                    if (!hand_over(std::move(batch))) return;
                }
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

size_t table_position(std::string_view table) {
    return static_cast<size_t>(std::find(kBookImportTables.begin(), kBookImportTables.end(), table) -
                               kBookImportTables.begin());
}

// The kept tables and the search index follow every insert through triggers, row by row,
// which costs several times the insert itself; and a table with an insert trigger has every
// new row's children looked up in each table that refers to it, for its foreign keys. The
// import drops the insert triggers of the tables it fills for the length of its inserts,
// then derives the new book's search rows in bulk and puts the kept tables right from their
// sources, all in its one transaction: a failure rolls the triggers back with everything else.
constexpr size_t kBulkImportRows = 5000;

// A large import writes more pages than the connection's cache holds. Pages spilled from the
// cache go to the log before the commit and are read back from it for every later index
// update and for the fills of the kept tables, and each read searches a log of millions of
// frames: a third of a 1,000,000-line import's time. The cache grows for the import to hold
// what it writes (about 1.4 KiB a row with its index entries, search rows and kept rows; it
// is given 2 KiB), from 512 MiB up to half of the memory, and returns to its size
// afterwards, whatever the outcome.
int64_t import_cache_kib(size_t rows) {
    constexpr int64_t kLeast = 512 * 1024;
    const int64_t wanted = static_cast<int64_t>(rows) * 2;
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    const int64_t most = pages > 0 && page_size > 0 ? static_cast<int64_t>(pages) / 2 * (page_size / 1024) : kLeast;
    return std::max(kLeast, std::min(wanted, most));
}

class LargerPageCache {
public:
    LargerPageCache(db::Connection& conn, size_t rows) : conn_(conn) {
        try {
            previous_ = conn_.query_int64("PRAGMA cache_size").value_or(-8192);
            conn_.exec("PRAGMA cache_size = -" + std::to_string(import_cache_kib(rows)));
        } catch (const db::DbError& error) {
            throw bundle_database_error(error);
        }
    }
    ~LargerPageCache() {
        try {
            conn_.exec("PRAGMA cache_size = " + std::to_string(previous_));
        } catch (...) {
        }
    }
    LargerPageCache(const LargerPageCache&) = delete;
    LargerPageCache& operator=(const LargerPageCache&) = delete;

private:
    db::Connection& conn_;
    int64_t previous_ = -8192;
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
void map_source_company(const BundleTable& audit, IdMap& map, const std::string& company_id) {
    const int type_key = audit.key_index("entity_type"), id_key = audit.key_index("entity_id");
    const int states[] = {audit.key_index("before_json"), audit.key_index("after_json")};
    auto add = [&](std::string_view source) {
        if (!source.empty() && !map.contains(std::string(source))) map.emplace(std::string(source), company_id);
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

// Two rows of a table under one id would be one row with two meanings.
void refuse_repeated_ids(std::string_view table, const std::vector<std::string_view>& ids) {
    std::unordered_set<std::string_view> seen;
    seen.reserve(ids.size());
    for (std::string_view id : ids)
        if (!seen.insert(id).second) throw invalid_bundle(std::string(table) + " rows repeat the id " + std::string(id));
}

// The journal keeps amounts as decimal texts: a JSON number has already passed through a
// double, and its text (1e+308) is not the amount the bundle meant.
void refuse_numeric_amounts(const BundleTable& rows) {
    static constexpr std::string_view kAmounts[] = {"debit_source", "credit_source", "debit_functional",
                                                    "credit_functional", "exchange_rate"};
    for (std::string_view column : kAmounts) {
        const int key = rows.key_index(column);
        if (key < 0) continue;
        for (size_t row = 0; row < rows.row_count(); ++row)
            for (const BundleCell& cell : rows.row(row))
                if (cell.key == key && cell.type != BundleCell::Type::text && cell.type != BundleCell::Type::null)
                    throw invalid_bundle("journal_lines[" + std::to_string(row) + "]." + std::string(column) +
                                         " must be a decimal text");
    }
}

// The new book's journal as the ledger would have written it; a fault is named by the
// bundle's own id of the row.
void refuse_journal_fault(db::Connection& conn, const std::string& book_id, const IdMap& map) {
    std::optional<LedgerFault> fault;
    try {
        fault = first_journal_fault(conn, "main", book_id);
    } catch (const db::DbError& error) {
        throw bundle_database_error(error);
    }
    if (!fault) return;
    for (const auto& [old_id, new_id] : map)
        if (new_id == fault->id) {
            fault->id = old_id;
            break;
        }
    throw invalid_bundle(fault->text());
}

}  // namespace

void remap_json_value(json& value, const IdMap& map) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (auto found = map.find(text); found != map.end()) value = found->second;
        else if (auto changed = remap_id_tokens(text, map)) value = std::move(*changed);
    } else if (value.is_array() || value.is_object()) {
        for (json& element : value) remap_json_value(element, map);
    }
}

json remap_import_row(std::string_view table, const json& row, const IdMap& map, const std::string& new_book_id) {
    const BundleTable rows = BundleTable::from_row(table, row);
    StoredRow stored;
    remap_row_into(stored, table, rows, 0, key_kinds(table, rows), map, new_book_id);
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
        counts[std::string(kBookBundleTables[i])] = document.tables[i].row_count();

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

json import_book_from_bundle(Tx& tx, const BookBundleSource& source, const BundleDocument& document,
                             const json& payload, const fs::path& evidence_root, StepClock& steps) {
    db::Connection& conn = tx.conn();
    const json preview = book_import_preview(conn, source, document, payload);
    if (preview["importable"] != true)
        throw ApiError::conflict("BOOK_IMPORT_NOT_READY", "book bundle cannot be imported until preview warnings are resolved");
    const json& book = document.head.at("source").at("book");
    if (!book.contains("id") || !book["id"].is_string()) throw invalid_bundle("source book id is missing");
    const json& target = preview["target"];
    for (const char* key : {"code", "name", "status"})
        if (!target[key].is_string()) throw ApiError::internal(std::string("target ") + key + " missing during import");
    const std::string code = target["code"], name = target["name"], status = target["status"];

    // Every row must carry a string id, and an attachment's id also names its evidence file:
    // both are checked before anything is written.
    IdMap map;
    size_t total_rows = 0;
    for (const BundleTable& rows : document.tables) total_rows += rows.row_count();
    map.reserve(total_rows + 1);
    const std::string book_id = crypto::uuid_v4();
    map[book["id"].get<std::string>()] = book_id;
    std::array<std::vector<size_t>, kBookImportTables.size()> orders;
    // Each row's new id in the map, by its place in the table, so that inserting a row needs no
    // look-up of its own id. An old id that repeats, in a table or across tables (a document
    // and its entry may share one), ends with the new id given last, as every reference to it.
    std::array<std::vector<const std::string*>, kBookImportTables.size()> row_new_ids;
    for (size_t position = 0; position < kBookImportTables.size(); ++position) {
        const std::string_view table = kBookImportTables[position];
        const BundleTable& rows = document.table(table);
        const int id_key = rows.key_index("id");
        std::vector<std::string_view> old_ids(rows.row_count());
        for (size_t row = 0; row < rows.row_count(); ++row) {
            if (!rows.row_is_object(row)) throw invalid_bundle(std::string(table) + " rows must be JSON objects");
            const BundleCell* id = nullptr;
            for (const BundleCell& cell : rows.row(row))
                if (cell.key == id_key) id = &cell;
            if (!id || id->type != BundleCell::Type::text)
                throw invalid_bundle(std::string(table) + " rows must have a string id");
            if (table == "attachments" && !id_fits_file_name(rows.text(*id)))
                throw invalid_bundle("attachments row id cannot serve as a file name");
            old_ids[row] = rows.text(*id);
        }
        refuse_repeated_ids(table, old_ids);
        if (table == "journal_lines") refuse_numeric_amounts(rows);
        // The new ids of a table ascend in the order its rows are inserted in, so that each
        // row goes into every index led by its id (or its parent's) next to the previous one
        // rather than at a random place.
        orders[position] = import_order(table, rows, map);
        std::vector<std::string> new_ids = crypto::ascending_uuid_v4s(rows.row_count());
        row_new_ids[position].resize(rows.row_count());
        for (size_t k = 0; k < new_ids.size(); ++k) {
            const size_t row = orders[position][k];
            row_new_ids[position][row] =
                &map.insert_or_assign(std::string(old_ids[row]), std::move(new_ids[k])).first->second;
        }
    }

    steps.lap("new ids");

    const std::string now = now_or_internal();
    const std::string company_id = create_import_company(conn, book, name, status, now);
    map_source_company(document.table("audit_log"), map, company_id);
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
        std::optional<LargerPageCache> cache;
        std::optional<SuspendedKeptTriggers> suspended;
        if (map.size() >= kBulkImportRows) {
            cache.emplace(conn, map.size());
            suspended.emplace(conn);
        }
        std::array<std::vector<Kind>, kBookImportTables.size()> kinds;
        for (size_t position = 0; position < kBookImportTables.size(); ++position) {
            const std::string_view table = kBookImportTables[position];
            kinds[position] = key_kinds(table, document.table(table));
            counts[std::string(table)] = document.table(table).row_count();
        }
        // Row `row` of the table at `position`, as it is inserted.
        const auto remap_at = [&](size_t position, size_t row, StoredRow& out) {
            remap_row_into(out, kBookImportTables[position], document.table(kBookImportTables[position]), row,
                           kinds[position], map, book_id, *row_new_ids[position][row]);
        };
        // The kept tables that follow from the journal alone are worked out on the side
        // meanwhile, from the same remapped rows.
        std::optional<JournalSideFills> side;
        if (suspended) {
            side.emplace(conn, book_id, [&](db::Connection& copy, std::string_view table, const std::atomic<bool>& stop) {
                const size_t position = table_position(table);
                RowInserter inserter(copy);
                StoredRow row;
                for (size_t k = 0; k < orders[position].size() && !stop; ++k) {
                    remap_at(position, orders[position][k], row);
                    inserter.insert(table, row);
                }
            });
        }
        RowInserter inserter(conn);
        RemappedRows remapped(orders, remap_at);
        std::optional<size_t> large_table;  // the large table being inserted, for the log
        while (const RemappedRows::Batch* batch = remapped.next()) {
            if (large_table && *large_table != batch->table) steps.lap(kBookImportTables[*std::exchange(large_table, {})]);
            if (orders[batch->table].size() >= kBulkImportRows) large_table = batch->table;
            for (const StoredRow& row : batch->rows) inserter.insert(kBookImportTables[batch->table], row);
        }
        if (large_table) steps.lap(kBookImportTables[*large_table]);
        steps.lap("other tables");
        if (suspended) suspended->restore(book_id, steps, side ? &*side : nullptr);
    }
    refuse_journal_fault(conn, book_id, map);
    steps.lap("journal checked");

    json evidence = nullptr;
    if (source.evidence_dir)
        evidence = import_book_bundle_evidence(tx, document.table("attachments").rows_json(), map, book_id,
                                               *source.evidence_dir, evidence_root);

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
