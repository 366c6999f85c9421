/*
 * Keeps tax returns for a book, from a draft built on a tax posting preview to a filed return
 * backed by a completed run. Creating a draft stores the previewed rows and their net tax but
 * posts nothing to the journal. Filing accepts only a draft, has create_tax_posting_run post the
 * tax through the draft's as_of date, and then links that run and its entries to the return.
 * Creating and filing each write an audit record.
 */
#include "routes/native_v1/tax_postings/tax_returns.h"

#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/posting_runs/posting_runs.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_postings/tax_posting_runs.h"

namespace corvane {

using nlohmann::json;

namespace {

// Shared by the single read and the list, which append their own WHERE. tax_return_to_json reads
// these columns by position, so a column added or moved here must be matched there.
constexpr std::string_view kReturnSelect = R"(
    SELECT id, status, period_start, period_end, as_of, posting_date, filing_date, offset_account_id,
           tax_posting_run_id, settlement_status, settlement_entry_id, net_tax, details_json, adjustments_json,
           generated_entry_ids_json, created_at, updated_at
    FROM tax_returns)";

// Keeps a database NULL as JSON null, so a field not yet set, such as the filing date of a draft,
// stays distinct from an empty text.
json optional_text(const db::Statement& row, int col) {
    const std::optional<std::string> text = row.column_optional_text(col);
    return text ? json(*text) : json(nullptr);
}

json tax_return_to_json(const db::Statement& row) {
    json out = json::object();
    out["id"] = row.column_text(0);
    out["status"] = row.column_text(1);
    out["period_start"] = row.column_text(2);
    out["period_end"] = row.column_text(3);
    out["as_of"] = row.column_text(4);
    out["posting_date"] = optional_text(row, 5);
    out["filing_date"] = optional_text(row, 6);
    out["offset_account_id"] = optional_text(row, 7);
    out["tax_posting_run_id"] = optional_text(row, 8);
    out["settlement_status"] = row.column_text(9);
    out["settlement_entry_id"] = optional_text(row, 10);
    out["net_tax"] = row.column_text(11);
    out["rows"] = stored_run_array(row.column_text(12), false);
    out["adjustments"] = stored_run_array(row.column_text(13), false);
    out["generated_entry_ids"] = stored_run_array(row.column_text(14), true);
    out["created_at"] = row.column_text(15);
    out["updated_at"] = row.column_text(16);
    return out;
}

// The body's text when it has non-blank content, trimmed.
std::optional<std::string> non_blank_text(const json& payload, std::string_view key) {
    // An absent key, a value that is not a string and a blank string all count as not given, which
    // lets the caller fall back to a default instead of failing.
    const json* value = payload_field(payload, key);
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view trimmed = trim_white_space(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

// Both dates must match for a conflict: a return for January does not block one for January
// through March. The status is not looked at, so a filed return holds its period just as a draft
// does.
void ensure_period_free(db::Connection& conn, std::string_view book_id, const std::string& start,
                        const std::string& end) {
    if (count_cached(conn,
                     "SELECT COUNT(*) FROM tax_returns WHERE book_id = ?1 AND period_start = ?2 AND period_end = ?3",
                     book_id, start, end) > 0)
        throw ApiError::conflict("TAX_RETURN_EXISTS", "tax return already exists for this period");
}

}  // namespace

json get_tax_return(db::Connection& conn, std::string_view book_id, std::string_view tax_return_id) {
    const std::optional<json> found = read_json_row(conn, std::string(kReturnSelect) + " WHERE id = ?1 AND book_id = ?2",
                                                    tax_return_to_json, tax_return_id, book_id);
    if (!found) throw ApiError::not_found("TAX_RETURN_NOT_FOUND", "tax return not found");
    return *found;
}

std::vector<json> load_tax_returns(db::Connection& conn, std::string_view book_id) {
    return read_json_rows(conn,
                          std::string(kReturnSelect) + " WHERE book_id = ?1 ORDER BY period_end DESC, created_at DESC",
                          tax_return_to_json, book_id);
}

// Payable tax adds and receivable tax subtracts: rows of 500.00 payable and 120.00 receivable give
// 380.00. The result is negative when claimable tax is the larger, and zero for no rows. A row of
// another kind, or with no kind, does not count.
Decimal tax_return_net_tax_from_rows(const json& rows) {
    Decimal net;
    for (const json& row : rows) {
        const Decimal amount = decimal_from_value(payload_field(row, "tax_amount"), "rows[].tax_amount", false);
        const json* kind = payload_field(row, "kind");
        if (!kind || !kind->is_string()) continue;
        if (*kind == "payable") net += amount;
        else if (*kind == "receivable") net -= amount;
    }
    return net;
}

json create_tax_return(db::Connection& conn, std::string_view book_id, const json& payload,
                       const HeaderList& headers) {
    const std::string period_start = checked_common_era_date(required_string(payload, "period_start"), "period_start");
    const std::string period_end = checked_date(required_string(payload, "period_end"), "period_end");
    // The dates are compared as text. Equal dates pass, so a period of a single day is allowed.
    if (period_end < period_start)
        throw validation_failed("period_end must be on or after period_start", "period_end");
    json preview_request = json::object();
    // Only the end of the period reaches the preview. Its figures are cumulative through that date
    // less what completed runs posted, so tax left unposted from before period_start is included
    // as well.
    preview_request["as_of"] = period_end;
    const json* posting_date = payload_field(payload, "posting_date");
    // A value that is given goes on unchanged, and the preview validates it. A blank one ends up
    // as period_end too, since the preview falls back to as_of.
    preview_request["posting_date"] = posting_date ? *posting_date : json(period_end);
    preview_request["offset_account_id"] = required_string(payload, "offset_account_id");
    // Also checks the posting period, the offset account and the policy. The id in this answer is
    // not kept: the draft gets its own, and tax_posting_run_id stays null until filing.
    const json preview = preview_tax_posting_run(conn, book_id, preview_request);
    // Checked after the preview so a bad request is reported as such before the duplicate.
    ensure_period_free(conn, book_id, period_start, period_end);

    const json rows = preview["rows"].is_array() ? preview["rows"] : json::array();
    // Taken once so that created_at and updated_at are equal, and the answer agrees with the
    // stored row.
    const std::string now = now_or_internal();
    json out = json::object();
    out["id"] = crypto::uuid_v4();
    out["status"] = "draft";
    out["period_start"] = period_start;
    out["period_end"] = period_end;
    out["as_of"] = preview["as_of"];
    out["posting_date"] = preview["posting_date"];
    out["filing_date"] = nullptr;
    out["offset_account_id"] = preview["offset_account_id"];
    out["tax_posting_run_id"] = nullptr;
    out["settlement_status"] = "unsettled";
    out["settlement_entry_id"] = nullptr;
    // The preview answer carries no scale, so it is looked up again for the same posting date the
    // preview used, which keeps net_tax at the same number of places as the rows.
    const std::uint32_t scale = effective_policy_info(conn, book_id, preview["posting_date"].get<std::string>()).scale;
    out["net_tax"] = money_text(tax_return_net_tax_from_rows(rows), scale);
    out["rows"] = rows;
    out["adjustments"] = json::array();
    out["generated_entry_ids"] = json::array();
    out["created_at"] = now;
    out["updated_at"] = now;
    // The literals repeat the draft values set in the answer above: no filing date, run or
    // settlement entry, and empty lists. A change to one needs the same change in the other.
    run_cached(conn, R"(
        INSERT INTO tax_returns (
            id, book_id, period_start, period_end, as_of, status, posting_date, filing_date, offset_account_id,
            tax_posting_run_id, settlement_status, settlement_entry_id, net_tax, details_json, adjustments_json,
            generated_entry_ids_json, created_at, updated_at
        ) VALUES (?1, ?2, ?3, ?4, ?5, 'draft', ?6, NULL, ?7, NULL, 'unsettled', NULL, ?8, ?9, '[]', '[]', ?10, ?11))",
               out["id"].get<std::string>(), book_id, period_start, period_end, out["as_of"].get<std::string>(),
               out["posting_date"].get<std::string>(), out["offset_account_id"].get<std::string>(),
               out["net_tax"].get<std::string>(), rows.dump(), now, now);
    write_audit(conn, std::string(book_id), "tax_return", out["id"].get<std::string>(), "create", headers,
                std::nullopt, out);
    return out;
}

json file_tax_return(db::Connection& conn, std::string_view book_id, std::string_view tax_return_id,
                     const json& payload, const HeaderList& headers) {
    // Serves as the source of defaults below and as the audit record's earlier state, so it must
    // be read before anything is written.
    const json before = get_tax_return(conn, book_id, tax_return_id);
    // Filing posts a run, so a return that has already been filed is stopped here before it could
    // post another.
    if (before["status"] != "draft")
        throw ApiError::conflict("TAX_RETURN_FILE_NOT_ALLOWED", "only draft tax returns can be filed");
    // The body's posting date wins, then the one stored with the draft; filing fails only if
    // neither exists. The run creation below checks its format and that it is not before as_of.
    std::optional<std::string> posting_date = non_blank_text(payload, "posting_date");
    if (!posting_date && before["posting_date"].is_string()) posting_date = before["posting_date"].get<std::string>();
    if (!posting_date) throw validation_failed("posting_date is required", "posting_date");
    const std::optional<std::string> given_filing_date = non_blank_text(payload, "filing_date");
    // Without a filing date of its own, the return counts as filed on the posting date.
    const std::string filing_date =
        given_filing_date ? checked_common_era_date(*given_filing_date, "filing_date") : *posting_date;
    if (!before["offset_account_id"].is_string()) throw ApiError::internal("tax return offset account missing");

    json run_request = json::object();
    run_request["as_of"] = before["as_of"];
    run_request["posting_date"] = *posting_date;
    run_request["offset_account_id"] = before["offset_account_id"];
    // What is due is worked out again at this moment, not taken from the draft's rows. If the run
    // is refused, for example because one exists for the same as_of and posting date, the
    // exception leaves before the update and the return is not marked filed.
    const json run = create_tax_posting_run(conn, book_id, run_request, headers);

    const json* run_id = payload_field(run, "id");
    const json* entry_ids = payload_field(run, "generated_entry_ids");
    // Done after the run because it stores the run's id and entry ids. A run with nothing due
    // still has an id but leaves the list of entries empty.
    run_cached(conn, R"(
        UPDATE tax_returns SET status = 'filed', posting_date = ?3, filing_date = ?4, tax_posting_run_id = ?5,
               generated_entry_ids_json = ?6, updated_at = ?7
        WHERE book_id = ?1 AND id = ?2)",
               book_id, tax_return_id, *posting_date, filing_date,
               run_id && run_id->is_string() ? std::optional<std::string>(run_id->get<std::string>()) : std::nullopt,
               entry_ids && entry_ids->is_array() ? entry_ids->dump() : std::string("[]"), now_or_internal());
    // Read back from the table, so the answer and the audit record show the row as stored,
    // including the fields the update left alone.
    const json after = get_tax_return(conn, book_id, tax_return_id);
    write_audit(conn, std::string(book_id), "tax_return", tax_return_id, "file", headers, before, after);
    return after;
}

}  // namespace corvane
