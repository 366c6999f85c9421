// Stored payroll runs and their components: the run JSON read back from the rows, the
// creation form built from a prepared run, and the component rows written and reloaded.
#include <sqlite3.h>

#include <array>

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/payroll/payroll_runs.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

using nlohmann::json;

namespace payroll_run_records {

// The columns in the order payroll_run_to_json reads them; the first 15 are not null.
constexpr std::array<std::string_view, 22> kRunColumns{"id",
                                                       "book_id",
                                                       "journal_entry_id",
                                                       "employee_name",
                                                       "pay_period_start",
                                                       "pay_period_end",
                                                       "pay_date",
                                                       "gross_pay",
                                                       "withholding_tax",
                                                       "employer_tax",
                                                       "net_pay",
                                                       "attachment_ids_json",
                                                       "liability_breakdown_json",
                                                       "status",
                                                       "created_at",
                                                       "reversal_entry_id",
                                                       "employee_id",
                                                       "employee_code",
                                                       "payroll_batch_id",
                                                       "external_reference",
                                                       "description",
                                                       "updated_at"};
// Also the index of the first nullable column: 0 to 14, id to created_at, must hold a value, and
// 15, reversal_entry_id, may be NULL. A column added among the required ones moves this number.
constexpr size_t kRequiredColumns = 15;

// The column list is built from kRunColumns, so a column's position in the row equals its index
// there. The tail is spliced in as SQL: the callers here pass fixed text and bind their values
// through ?1 and ?2.
std::string run_select(std::string_view tail) {
    std::string sql = "SELECT ";
    for (size_t i = 0; i < kRunColumns.size(); ++i) sql += (i ? ", " : "") + std::string(kRunColumns[i]);
    return sql + " FROM payroll_runs " + std::string(tail);
}

// A NULL is raised as a database error that names the column, so a damaged row does not pass as
// one with an empty text.
std::string required_column(const db::Statement& row, int col) {
    if (row.is_null(col))
        throw db::DbError(SQLITE_MISMATCH, "payroll_runs." + std::string(kRunColumns[col]) + " is NULL");
    return row.column_text(col);
}

// With exceptions switched off, bad text parses to a discarded value, which is replaced by the
// fallback. The text null is valid JSON and comes back as a JSON null, so callers that need an
// array check the type themselves.
json parsed_or(const std::optional<std::string>& text, json fallback) {
    if (!text) return fallback;
    json value = json::parse(*text, nullptr, false);
    return value.is_discarded() ? fallback : value;
}

// All or nothing: a list such as ["a", 1] reads as an empty one, not as ["a"]. Callers may
// therefore take each item as text without checking it again.
json string_list_or_empty(const std::optional<std::string>& text) {
    json value = parsed_or(text, json::array());
    if (!value.is_array()) return json::array();
    for (const json& item : value)
        if (!item.is_string()) return json::array();
    return value;
}

json nullable(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// Two readers share this query and pick the columns by position, 0 for component_kind to 11 for
// display_order, so a change to the list must be made in both. Components inserted together share
// one created_at, which leaves display_order to keep their sequence.
constexpr std::string_view kComponentSelect = R"SQL(
    SELECT component_kind, code, label, amount, expense_account_id, liability_account_id, quantity, rate,
           dimension_links_json, tags_json, metadata_json, display_order
    FROM payroll_run_components WHERE payroll_run_id = ?1
    ORDER BY display_order ASC, created_at ASC, id ASC)SQL";

// An absent value stays absent and does not become zero; the path tells the parser which column
// the text came from.
std::optional<Decimal> optional_stored_decimal(const std::optional<std::string>& text, std::string_view field_path) {
    if (!text) return std::nullopt;
    return decimal_from_text(*text, field_path);
}

// Starts from an array so that no tags are written as [] and not as null.
std::string tags_text(const std::vector<std::string>& tags) {
    json array = json::array();
    for (const std::string& tag : tags) array.push_back(tag);
    return array.dump();
}

}  // namespace payroll_run_records

// The row must come from run_select, because the columns are read by their index in kRunColumns.
// Amounts go out as the stored text, without a trip through Decimal.
json payroll_run_to_json(const db::Statement& row) {
    namespace rec = payroll_run_records;
    json run = json::object();
    for (size_t col = 0; col < rec::kRunColumns.size(); ++col) {
        const std::string_view name = rec::kRunColumns[col];
        // These two hold JSON as text; they are added after the loop as parsed values, under names
        // without the suffix.
        if (name == "attachment_ids_json" || name == "liability_breakdown_json") continue;
        if (col < rec::kRequiredColumns)
            run[std::string(name)] = rec::required_column(row, static_cast<int>(col));
        else
            run[std::string(name)] = rec::nullable(row.column_optional_text(static_cast<int>(col)));
    }
    // 11 is the index of attachment_ids_json in kRunColumns and 12 that of
    // liability_breakdown_json; reordering the columns means changing both numbers.
    run["attachment_ids"] = rec::string_list_or_empty(rec::required_column(row, 11));
    // Text that does not parse, or is not an array, reads as an empty breakdown, so the rest of
    // the run can still be shown.
    json breakdown = rec::parsed_or(rec::required_column(row, 12), json::array());
    run["liability_breakdown"] = breakdown.is_array() ? breakdown : json::array();
    // A run with no update recorded shows its creation time. This needs both keys, so it comes
    // after the loop.
    if (run["updated_at"].is_null()) run["updated_at"] = run["created_at"];
    return run;
}

// The run must already carry its id, as payroll_run_to_json leaves it. The three arrays are set
// once all rows are read, so a failing query leaves the run as it was.
void attach_payroll_run_components(db::Connection& conn, json& run) {
    namespace rec = payroll_run_records;
    const auto id = run.find("id");
    if (id == run.end() || !id->is_string()) throw ApiError::internal("payroll run id missing");
    // The slot is the kind's integer value: 0 for earnings, 1 for deductions, 2 for employer
    // contributions. Renumbering the enum would put components under the wrong key. A run without
    // components gets three empty arrays.
    json groups[3] = {json::array(), json::array(), json::array()};
    for_each_cached_row(
        conn, rec::kComponentSelect,
        [&](const db::Statement& row) {
            const std::optional<PayrollComponentKind> kind = payroll_component_kind_from_db(row.column_text(0));
            if (!kind) return;
            // A missing code, account, quantity or rate shows as null here, whereas
            // payroll_component_to_json leaves the key out.
            json component = {{"amount", row.column_text(3)},
                              {"code", rec::nullable(row.column_optional_text(1))},
                              {"dimensions", rec::parsed_or(row.column_optional_text(8), json::array())},
                              {"expense_account_id", rec::nullable(row.column_optional_text(4))},
                              {"label", rec::nullable(row.column_optional_text(2))},
                              {"liability_account_id", rec::nullable(row.column_optional_text(5))},
                              {"metadata", rec::parsed_or(row.column_optional_text(10), json::object())},
                              {"quantity", rec::nullable(row.column_optional_text(6))},
                              {"rate", rec::nullable(row.column_optional_text(7))},
                              {"tags", rec::string_list_or_empty(row.column_optional_text(9))}};
            groups[static_cast<int>(*kind)].push_back(std::move(component));
        },
        id->get_ref<const std::string&>());
    if (!run.is_object()) throw ApiError::internal("payroll run must serialize as an object");
    run["earnings"] = std::move(groups[0]);
    run["deductions"] = std::move(groups[1]);
    run["employer_contributions"] = std::move(groups[2]);
}

// The book is part of the lookup, so the id of a run in another book gives the same 404 as an
// unknown id.
json get_payroll_run(db::Connection& conn, std::string_view book_id, std::string_view run_id) {
    static const std::string sql = payroll_run_records::run_select("WHERE id = ?1 AND book_id = ?2");
    std::optional<json> run = read_json_row(conn, sql, payroll_run_to_json, run_id, book_id);
    if (!run) throw ApiError::not_found("PAYROLL_RUN_NOT_FOUND", "payroll run not found");
    attach_payroll_run_components(conn, *run);
    // The explicit move is needed because the value sits inside an optional; a plain return of
    // *run would copy the whole document.
    return std::move(*run);
}

// The runs are read in full before their components, which take one query per run: ten runs make
// eleven queries.
std::vector<json> load_book_payroll_runs(db::Connection& conn, std::string_view book_id) {
    // Runs paid on the same day come latest created first.
    static const std::string sql =
        payroll_run_records::run_select("WHERE book_id = ?1 ORDER BY pay_date DESC, created_at DESC");
    std::vector<json> runs = read_json_rows(conn, sql, payroll_run_to_json, book_id);
    for (json& run : runs) attach_payroll_run_components(conn, run);
    return runs;
}

// Gives the rows as typed values in one flat list, where attach_payroll_run_components gives JSON
// in three groups. Kind and display order are kept, so the list can be passed back to
// insert_payroll_run_components.
std::vector<PreparedPayrollComponent> load_prepared_payroll_run_components(db::Connection& conn,
                                                                           std::string_view run_id) {
    namespace rec = payroll_run_records;
    std::vector<PreparedPayrollComponent> components;
    for_each_cached_row(
        conn, rec::kComponentSelect,
        [&](const db::Statement& row) {
            const std::optional<PayrollComponentKind> kind = payroll_component_kind_from_db(row.column_text(0));
            if (!kind) return;
            PreparedPayrollComponent component;
            component.kind = *kind;
            component.code = row.column_optional_text(1);
            component.label = row.column_optional_text(2);
            component.amount = decimal_from_text(row.column_text(3), "payroll_run_components.amount");
            component.expense_account_id = row.column_optional_text(4);
            component.liability_account_id = row.column_optional_text(5);
            component.quantity =
                rec::optional_stored_decimal(row.column_optional_text(6), "payroll_run_components.quantity");
            component.rate = rec::optional_stored_decimal(row.column_optional_text(7), "payroll_run_components.rate");
            component.dimension_json = row.column_text(8);
            // The get cannot fail on a wrong type: a list with an item that is not text has
            // already been read as empty.
            for (const json& tag : rec::string_list_or_empty(row.column_optional_text(9)))
                component.tags.push_back(tag.get<std::string>());
            component.metadata = rec::parsed_or(row.column_optional_text(10), json::object());
            component.display_order = row.column_int64(11);
            components.push_back(std::move(component));
        },
        run_id);
    return components;
}

// Neither the kind nor the display order is written, so the caller has to keep components of
// different kinds apart.
json payroll_component_to_json(const PreparedPayrollComponent& component, std::uint32_t scale) {
    json object = {{"amount", money_text(component.amount, scale)},
                   {"dimensions", payroll_run_records::parsed_or(component.dimension_json, json::array())},
                   {"metadata", component.metadata},
                   {"tags", component.tags}};
    if (component.code) object["code"] = *component.code;
    if (component.label) object["label"] = *component.label;
    if (component.expense_account_id) object["expense_account_id"] = *component.expense_account_id;
    if (component.liability_account_id) object["liability_account_id"] = *component.liability_account_id;
    // Quantity and rate have their own fixed number of places and ignore `scale`; the insert below
    // writes them the same way, so both give the same text.
    if (component.quantity) object["quantity"] = decimal_to_scale_text(*component.quantity, kRatePlaces);
    if (component.rate) object["rate"] = decimal_to_scale_text(*component.rate, kRatePlaces);
    return object;
}

// No transaction is opened here: if a row fails, those before it are left for the caller's
// transaction to undo. An empty list writes nothing.
void insert_payroll_run_components(db::Connection& conn, std::string_view run_id, std::string_view book_id,
                                   const std::vector<PreparedPayrollComponent>& components, std::uint32_t scale,
                                   std::string_view created_at) {
    for (const PreparedPayrollComponent& c : components) {
        // Keeps an absent quantity or rate absent, so that it can be told from a real zero when
        // read back.
        const auto places4 = [](const std::optional<Decimal>& value) -> std::optional<std::string> {
            if (!value) return std::nullopt;
            return decimal_to_scale_text(*value, kRatePlaces);
        };
        // The values bind by position, ?1 to ?16, in the order of the column list, so a new column
        // needs its place in the list, the placeholders and the arguments.
        run_cached(conn, R"SQL(
            INSERT INTO payroll_run_components (id, payroll_run_id, book_id, component_kind, code, label, amount,
                expense_account_id, liability_account_id, quantity, rate, dimension_links_json, tags_json,
                metadata_json, display_order, created_at)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16))SQL",
                   crypto::uuid_v4(), run_id, book_id, payroll_component_kind_text(c.kind), c.code, c.label,
                   money_text(c.amount, scale), c.expense_account_id, c.liability_account_id,
                   places4(c.quantity), places4(c.rate), c.dimension_json, payroll_run_records::tags_text(c.tags),
                   c.metadata.dump(), static_cast<std::int64_t>(c.display_order), created_at);
    }
}

}  // namespace corvane
