#include "routes/discovery/book_bundles/book_import.h"

#include <array>
#include <limits>
#include <map>
#include <set>
#include <unordered_set>
#include <vector>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/discovery/backups/backup_locations.h"
#include "routes/discovery/book_bundles/bundle_document.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/derived_table_check.h"
#include "state/timestamps.h"
#include "text/unicode.h"

namespace corvane {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The tables in an order in which every table follows those its foreign keys name.
constexpr std::array<std::string_view, 47> kBookImportTables = {
    "book_policies",         "fiscal_years",         "periods",
    "close_runs",            "accounts",             "dimensions",
    "dimension_values",      "customers",            "vendors",
    "tax_codes",             "inventory_items",      "items",
    "recurring_templates",   "recurring_template_runs", "journal_entries",
    "journal_lines",         "inventory_adjustments", "employees",
    "payroll_runs",          "payroll_run_components", "fixed_assets",
    "fixed_asset_depreciation_runs", "invoices",     "bills",
    "purchase_receipts",     "sales_receipts",       "customer_refunds",
    "receipts",              "expenses",             "vendor_refunds",
    "payments",              "receipt_applications", "payment_applications",
    "document_source_lines", "bank_statement_lines", "bank_line_matches",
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
            auto found = map.find(std::string(text.substr(at, 36)));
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

// A text kept as it is, but with the identifiers inside it rewritten.
json remap_text_value(const json& value, const IdMap& map) {
    if (!value.is_string()) return value;
    if (auto changed = remap_id_tokens(value.get_ref<const std::string&>(), map)) return *changed;
    return value;
}

json remap_required_reference(const json& value, const IdMap& map, std::string_view column) {
    if (!value.is_string()) throw invalid_bundle(std::string(column) + " must be a string id");
    auto found = map.find(value.get_ref<const std::string&>());
    if (found == map.end()) throw invalid_bundle("missing id mapping for " + std::string(column));
    return found->second;
}

json remap_source_ref(const json& value, const IdMap& map) {
    if (!value.is_string()) return value;
    const std::string& text = value.get_ref<const std::string&>();
    if (auto whole = map.find(text); whole != map.end()) return whole->second;
    const size_t colon = text.find(':');
    if (colon != std::string::npos)
        if (auto found = map.find(text.substr(colon + 1)); found != map.end())
            return text.substr(0, colon + 1) + found->second;
    return remap_text_value(value, map);
}

std::string quoted_name(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

std::string now_or_internal() {
    try {
        return now_rfc3339();
    } catch (const ClockError& error) {
        throw ApiError::internal(error.what());
    }
}

// The rows of one table in the document; a missing entry or one that is no array has none.
const json& bundle_table_rows(const json& document, std::string_view table) {
    static const json kNone = json::array();
    const auto data = document.find("data");
    if (data == document.end() || !data->is_object()) throw invalid_bundle("bundle data object is missing");
    const auto rows = data->find(std::string(table));
    if (rows == data->end() || !rows->is_array()) return kNone;
    return *rows;
}

void bind_json(db::Statement& statement, int index, const json& value) {
    switch (value.type()) {
        case json::value_t::null: statement.bind(index, nullptr); break;
        case json::value_t::boolean: statement.bind(index, static_cast<int64_t>(value.get<bool>() ? 1 : 0)); break;
        case json::value_t::number_integer: statement.bind(index, value.get<int64_t>()); break;
        case json::value_t::number_unsigned: {
            const uint64_t number = value.get<uint64_t>();
            if (number <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
                statement.bind(index, static_cast<int64_t>(number));
            else
                statement.bind(index, static_cast<double>(number));
            break;
        }
        case json::value_t::number_float: statement.bind(index, value.get<double>()); break;
        case json::value_t::string: statement.bind(index, std::string_view(value.get_ref<const std::string&>())); break;
        default: statement.bind(index, value.dump()); break;
    }
}

// Inserts remapped rows, a statement prepared once for each table and set of columns. A key
// becomes a column name only when it equals one of the table's columns byte for byte, and
// every name is quoted, so no key of a bundle is ever read as SQL.
class RowInserter {
public:
    explicit RowInserter(db::Connection& conn) : conn_(conn) {}

    void insert(std::string_view table, const json& row) {
        const std::set<std::string>& columns = columns_of(table);
        std::string sql = "INSERT INTO " + quoted_name(table) + " (";
        std::string values;
        int index = 0;
        for (const auto& [key, value] : row.items()) {
            if (!columns.count(key))
                throw invalid_bundle(std::string(table) + " rows hold a key that is not a column of the table: " +
                                     utf8_lossy(key));
            if (index > 0) {
                sql += ", ";
                values += ", ";
            }
            sql += quoted_name(key);
            values += "?" + std::to_string(++index);
        }
        sql += ") VALUES (" + values + ")";
        try {
            auto found = statements_.find(sql);
            if (found == statements_.end()) found = statements_.emplace(sql, db::Statement(conn_, sql)).first;
            db::Statement& statement = found->second;
            statement.reset();
            index = 0;
            for (const auto& [key, value] : row.items()) bind_json(statement, ++index, value);
            statement.run();
        } catch (const db::DbError& error) {
            throw bundle_database_error(error);
        }
    }

private:
    const std::set<std::string>& columns_of(std::string_view table) {
        auto found = columns_.find(std::string(table));
        if (found != columns_.end()) return found->second;
        std::set<std::string> names;
        try {
            db::Statement info(conn_, "SELECT name FROM pragma_table_info(?1)");
            info.bind(1, table);
            while (info.step()) names.insert(info.column_text(0));
        } catch (const db::DbError& error) {
            throw bundle_database_error(error);
        }
        return columns_.emplace(std::string(table), std::move(names)).first->second;
    }

    db::Connection& conn_;
    std::map<std::string, std::set<std::string>> columns_;
    std::map<std::string, db::Statement> statements_;
};

// The kept tables follow every insert through triggers, row by row, which costs several
// times the insert itself. The import drops those insert triggers of the tables it fills
// for the length of its inserts and then puts the kept tables right from their sources, all
// in its one transaction: a failure rolls the triggers back with everything else. The
// search index triggers stay, so imported records are searchable as they arrive.
constexpr size_t kBulkImportRows = 5000;

// A large import writes more pages than the connection's cache holds; spilled pages would be
// read back from the log for every index update. The cache grows for the import and returns
// to its size afterwards, whatever the outcome.
class LargerPageCache {
public:
    explicit LargerPageCache(db::Connection& conn) : conn_(conn) {
        try {
            previous_ = conn_.query_int64("PRAGMA cache_size").value_or(-8192);
            conn_.exec("PRAGMA cache_size = -524288");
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

class SuspendedKeptTriggers {
public:
    explicit SuspendedKeptTriggers(db::Connection& conn) : conn_(conn) {
        std::string tables;
        for (std::string_view table : kBookImportTables) tables += (tables.empty() ? "'" : ",'") + std::string(table) + "'";
        try {
            db::Statement listed(conn_, "SELECT name, sql FROM sqlite_master WHERE type = 'trigger' AND tbl_name IN (" +
                                            tables + ") AND name NOT LIKE 'trg\\_search\\_%' ESCAPE '\\' AND "
                                            "upper(substr(sql, 1, instr(upper(sql), ' BEGIN'))) LIKE '% INSERT ON %'");
            while (listed.step()) triggers_.emplace_back(listed.column_text(0), listed.column_text(1));
            for (const auto& [name, sql] : triggers_) conn_.exec("DROP TRIGGER " + quoted_name(name));
        } catch (const db::DbError& error) {
            throw bundle_database_error(error);
        }
    }

    // Creates the triggers again and rebuilds whatever the kept tables now miss.
    void restore() {
        try {
            for (const auto& [name, sql] : triggers_) conn_.exec(sql);
            for (const DerivedTableCheck& check : derived_table_checks()) {
                const std::vector<DerivedKey> keys = check.disagreements(conn_);
                if (!keys.empty()) check.prepare_rebuild(conn_, keys)(conn_);
            }
        } catch (const db::DbError& error) {
            throw bundle_database_error(error);
        }
    }

private:
    db::Connection& conn_;
    std::vector<std::pair<std::string, std::string>> triggers_;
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

}  // namespace

void remap_json_value(json& value, const IdMap& map) {
    if (value.is_string()) {
        auto found = map.find(value.get_ref<const std::string&>());
        if (found != map.end()) value = found->second;
        else value = remap_text_value(value, map);
    } else if (value.is_array() || value.is_object()) {
        for (json& element : value) remap_json_value(element, map);
    }
}

json remap_import_row(std::string_view table, const json& row, const IdMap& map, const std::string& new_book_id) {
    if (!row.is_object()) throw invalid_bundle(std::string(table) + " rows must be JSON objects");
    json result = json::object();
    for (const auto& [key, value] : row.items()) {
        switch (kind_of(table, key)) {
            case Kind::own_id: result[key] = remap_required_reference(value, map, "id"); break;
            case Kind::book: result[key] = new_book_id; break;
            case Kind::nullable: result[key] = value.is_null() ? value : remap_required_reference(value, map, key); break;
            case Kind::required: result[key] = remap_required_reference(value, map, key); break;
            case Kind::optional: {
                auto found = value.is_string() ? map.find(value.get_ref<const std::string&>()) : map.end();
                result[key] = found != map.end() ? json(found->second) : remap_text_value(value, map);
                break;
            }
            case Kind::source_ref: result[key] = remap_source_ref(value, map); break;
            case Kind::id_text: {
                if (value.is_null()) {
                    result[key] = value;
                    break;
                }
                if (!value.is_string()) throw invalid_bundle("expected JSON text field to be a string");
                json parsed = json::parse(value.get_ref<const std::string&>(), nullptr, false);
                if (parsed.is_discarded()) {
                    result[key] = value;
                    break;
                }
                remap_json_value(parsed, map);
                result[key] = parsed.dump();
                break;
            }
            case Kind::plain: result[key] = remap_text_value(value, map); break;
        }
    }
    if (table == "attachments") {
        const auto name = result.find("name");
        const bool named = name != result.end() && name->is_string() && !trim_unicode(name->get<std::string>()).empty();
        if (!named) {
            const json* uri = nullptr;
            if (result.contains("source_uri") && result["source_uri"].is_string()) uri = &result["source_uri"];
            else if (result.contains("uri") && result["uri"].is_string()) uri = &result["uri"];
            if (uri) {
                if (auto path = attachment_file_path_from_uri(uri->get<std::string>())) {
                    const std::string last = path->filename().string();
                    const std::string trimmed = valid_utf8(last) ? trim_unicode(last) : std::string();
                    if (!trimmed.empty()) result["name"] = trimmed;
                }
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

json book_import_preview(db::Connection& conn, const BookBundleSource& source, const json& document, const json& payload) {
    const json* book = nullptr;
    if (auto it = document.find("source"); it != document.end() && it->is_object() && it->contains("book") &&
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
    for (std::string_view table : kBookBundleTables)
        counts[std::string(table)] = bundle_table_rows(document, table).size();

    json warnings = json::array();
    if (requested_conflict) warnings.push_back("target_code " + requested + " already exists");
    else if (generated)
        warnings.push_back("target_code auto-resolved to " + target_code + " because " + source_code + " already exists");

    return json{
        {"bundle_format", source.bundle_format},
        {"bundle_path", visible_path(source.bundle_path)},
        {"bundle_version", document["bundle_version"]},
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

json import_book_from_bundle(Tx& tx, const BookBundleSource& source, const json& document, const json& payload,
                             const fs::path& evidence_root) {
    db::Connection& conn = tx.conn();
    const json preview = book_import_preview(conn, source, document, payload);
    if (preview["importable"] != true)
        throw ApiError::conflict("BOOK_IMPORT_NOT_READY", "book bundle cannot be imported until preview warnings are resolved");
    const json& book = document["source"]["book"];
    if (!book.contains("id") || !book["id"].is_string()) throw invalid_bundle("source book id is missing");
    const json& target = preview["target"];
    for (const char* key : {"code", "name", "status"})
        if (!target[key].is_string()) throw ApiError::internal(std::string("target ") + key + " missing during import");
    const std::string code = target["code"], name = target["name"], status = target["status"];

    // Every row must carry a string id, and an attachment's id also names its evidence file:
    // both are checked before anything is written.
    IdMap map;
    const std::string book_id = crypto::uuid_v4();
    map[book["id"].get<std::string>()] = book_id;
    for (std::string_view table : kBookImportTables) {
        for (const json& row : bundle_table_rows(document, table)) {
            if (!row.is_object()) throw invalid_bundle(std::string(table) + " rows must be JSON objects");
            const auto id = row.find("id");
            if (id == row.end() || !id->is_string())
                throw invalid_bundle(std::string(table) + " rows must have a string id");
            if (table == "attachments" && !id_fits_file_name(id->get_ref<const std::string&>()))
                throw invalid_bundle("attachments row id cannot serve as a file name");
            map[id->get<std::string>()] = crypto::uuid_v4();
        }
    }

    const std::string now = now_or_internal();
    const std::string company_id = create_import_company(conn, book, name, status, now);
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
            cache.emplace(conn);
            suspended.emplace(conn);
        }
        RowInserter inserter(conn);
        for (std::string_view table : kBookImportTables) {
            const json& rows = bundle_table_rows(document, table);
            for (const json& row : rows) inserter.insert(table, remap_import_row(table, row, map, book_id));
            counts[std::string(table)] = rows.size();
        }
        if (suspended) suspended->restore();
    }

    json evidence = nullptr;
    if (source.evidence_dir)
        evidence = import_book_bundle_evidence(tx, bundle_table_rows(document, "attachments"), map, book_id,
                                               *source.evidence_dir, evidence_root);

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
