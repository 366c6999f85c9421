/*
 * Turns the rows of preview_fx_rows into a run that is either only shown or posted as one journal
 * entry, recorded and audited. create_fx_run measures first, then refuses if a later run stands,
 * and only then writes. The functions open no transaction of their own, so entry, record and audit
 * hold together only through the caller's. run_answer gives preview and run the same shape, and
 * get_fx_run rebuilds it from the stored record.
 */
#include "routes/native_v1/fx_remeasurement/fx_remeasurement_runs.h"

#include <optional>
#include <string>
#include <vector>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/fx_remeasurement/fx_remeasurement_rows.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/posting_runs/posting_runs.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

// The source type, table name and audit type given here appear again as literals in post_fx_entry,
// create_fx_run and the queries below; a change to one has to be made in all of them.
const PostingRunKind kFxRemeasurementRunKind{
    "fx_remeasurement", "fx_remeasurement_runs", "fx_remeasurement_run", &get_fx_run,
    "ENTRY_REVERSE_USE_FX_REMEASUREMENT_RUN",
    "the reversal of an FX remeasurement run entry cannot be reversed: post a new FX remeasurement run instead"};

namespace {

// Without entries or rows the two lists are empty arrays, never null or absent.
json run_answer(const std::string& id, std::string_view status, const std::string& as_of,
                const std::vector<std::string>& entry_ids, const std::vector<json>& rows) {
    json run = json::object();
    run["id"] = id;
    run["status"] = status;
    run["as_of"] = as_of;
    run["generated_entry_ids"] = entry_ids;
    run["rows"] = rows;
    return run;
}

// The book's account "7999", found by code alone; created (and audited) when missing.
std::string fx_gain_loss_account(db::Connection& conn, std::string_view book_id, const HeaderList& headers) {
    const std::optional<json> found =
        read_json_row(conn, "SELECT id FROM accounts WHERE book_id = ?1 AND code = '7999'",
                      [](const db::Statement& row) { return json(row.column_text(0)); }, book_id);
    if (found) return found->get<std::string>();
    const std::string now = now_or_internal();
    // Mirrors the INSERT below, value for value, because this object is what the audit log keeps;
    // a column added to one belongs in the other.
    json account = json::object();
    account["id"] = crypto::uuid_v4();
    account["book_id"] = book_id;
    account["code"] = "7999";
    account["name"] = "FX Gain/Loss";
    account["type"] = "revenue";
    account["normal_balance"] = "credit";
    account["report_category"] = "fx";
    account["is_contra"] = false;
    account["status"] = "active";
    account["created_at"] = now;
    account["updated_at"] = now;
    const std::string id = account["id"];
    run_cached(conn, R"(
        INSERT INTO accounts (
            id, book_id, code, name, type, normal_balance, report_category,
            is_contra, status, created_at, updated_at
        ) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 'active', ?8, ?9))",
               id, book_id, "7999", "FX Gain/Loss", "revenue", "credit", "fx", now, now);
    write_audit(conn, std::string(book_id), "account", id, "create", headers, std::nullopt, account);
    return id;
}

// The side carries the sign, so amount has to be positive, and only one of the two source fields
// is set.
json fx_line(std::int64_t line_no, const std::string& account_id, const std::string& currency, bool debit,
             const std::string& amount) {
    json line = json::object();
    line["line_no"] = line_no;
    line["account_id"] = account_id;
    line["source_currency"] = currency;
    line["exchange_rate"] = "1";
    line[debit ? "debit_source" : "credit_source"] = amount;
    return line;
}

// Both lines of a row are in the functional currency: the revaluation changes what the
// balance is worth, never how much of the foreign currency the account holds.
std::vector<std::string> post_fx_entry(db::Connection& conn, std::string_view book_id, const FxRemeasurementRows& fx,
                                       const HeaderList& headers) {
    const std::string gain_loss = fx_gain_loss_account(conn, book_id, headers);
    // Looked up for the same date as in preview_fx_rows, so the scale that rounded the deltas also
    // writes them out and no digit is lost.
    const PolicyInfo policy = effective_policy_info(conn, book_id, fx.as_of);
    json lines = json::array();
    std::int64_t line_no = 0;
    for (const json& row : fx.rows) {
        const Decimal delta = decimal_from_value(payload_field(row, "delta"), "rows[].delta", false);
        const json* account = payload_field(row, "account_id");
        if (!account || !account->is_string()) throw ApiError::internal("fx preview row missing account_id");
        // A positive delta debits the account and credits 7999. This holds for liabilities too: a
        // payable of -100 booked at -90 and now worth -95 has a delta of -5, so the payable is
        // credited 5 and 7999 debited 5.
        const bool gain = delta.is_positive();
        const std::string amount = decimal_to_scale_text(delta.abs(), policy.scale);
        // The two lines of a row carry the same amount on opposite sides, so the entry balances
        // however many rows there are.
        lines.push_back(fx_line(++line_no, account->get<std::string>(), policy.functional_currency, gain, amount));
        lines.push_back(fx_line(++line_no, gain_loss, policy.functional_currency, !gain, amount));
    }
    json entry = json::object();
    entry["transaction_date"] = fx.as_of;
    entry["posting_date"] = fx.as_of;
    entry["source_type"] = "fx_remeasurement";
    entry["source_ref"] = "fx-remeasurement:" + fx.as_of;
    entry["description"] = "FX remeasurement as of " + fx.as_of;
    entry["lines"] = std::move(lines);
    const std::optional<std::string> id = posted_entry_id(create_posted_entry(conn, book_id, entry, headers));
    return id ? std::vector<std::string>{*id} : std::vector<std::string>{};
}

// A run measures the balances it finds on its date against the runs up to that date; a
// later run, made before it, has already brought them to its own rates and would count
// this one's delta a second time. Only runs that posted an entry can be reversed first.
void ensure_no_later_fx_run(db::Connection& conn, std::string_view book_id, const std::string& as_of) {
    // Only strictly later dates block: with a run at the end of February, one for January is
    // refused, while a second for the end of February goes through and posts just the change. The
    // latest run is the one named, so a caller who has to undo several is led backwards from the
    // last.
    const std::optional<json> later = read_json_row(
        conn,
        "SELECT id, as_of FROM fx_remeasurement_runs WHERE book_id = ?1 AND status = 'completed' AND as_of > ?2 "
        "AND generated_entry_ids_json != '[]' ORDER BY as_of DESC, created_at DESC LIMIT 1",
        [](const db::Statement& row) { return json::array({row.column_text(0), row.column_text(1)}); }, book_id,
        as_of);
    if (!later) return;
    throw ApiError::conflict("FX_REMEASUREMENT_LATER_RUN_EXISTS",
                             "FX remeasurement run " + (*later)[0].get<std::string>() + " as of " +
                                 (*later)[1].get<std::string>() + " is later than " + as_of +
                                 ": reverse its entry first");
}

// A rate_source that is blank or not a string is stored as NULL, not refused. It is kept in the
// table only: neither the answer, the audit record nor get_fx_run shows it.
std::optional<std::string> read_rate_source(const json& payload) {
    const json* value = payload_field(payload, "rate_source");
    if (!value || !value->is_string()) return std::nullopt;
    const std::string_view trimmed = trim_unicode_view(value->get_ref<const std::string&>());
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

json preview_fx_run(db::Connection& conn, std::string_view book_id, const json& payload) {
    // Later runs are not checked here, so a preview can succeed for a date on which create_fx_run
    // answers with a conflict. Its id is not stored and cannot be read back.
    const FxRemeasurementRows fx = preview_fx_rows(conn, book_id, payload);
    return run_answer(crypto::uuid_v4(), "preview", fx.as_of, {}, fx.rows);
}

json create_fx_run(db::Connection& conn, std::string_view book_id, const json& payload, const HeaderList& headers) {
    // Measured afresh from the ledger; nothing is taken over from an earlier preview, so the
    // amounts can differ if entries were posted in between.
    const FxRemeasurementRows fx = preview_fx_rows(conn, book_id, payload);
    ensure_no_later_fx_run(conn, book_id, fx.as_of);
    // Without rows post_fx_entry is not called at all, so such a run does not create account 7999
    // either.
    const std::vector<std::string> entry_ids =
        fx.rows.empty() ? std::vector<std::string>{} : post_fx_entry(conn, book_id, fx, headers);
    // Built once, before the insert, so that the stored record, the audit and the answer share one
    // id and the same rows.
    const json run = run_answer(crypto::uuid_v4(), "completed", fx.as_of, entry_ids, fx.rows);
    run_cached(conn, R"(
        INSERT INTO fx_remeasurement_runs (
            id, book_id, as_of, status, rate_source, generated_entry_ids_json,
            details_json, created_at
        ) VALUES (?1, ?2, ?3, 'completed', ?4, ?5, ?6, ?7))",
               run["id"].get<std::string>(), book_id, fx.as_of, read_rate_source(payload),
               generated_entry_ids_text(entry_ids), run["rows"].dump(), now_or_internal());
    write_audit(conn, std::string(book_id), "fx_remeasurement_run", run["id"].get<std::string>(), "create", headers,
                std::nullopt, run);
    return run;
}

json get_fx_run(db::Connection& conn, std::string_view book_id, std::string_view run_id) {
    // The rows come back as they were measured when the run was made; nothing is recalculated
    // against today's ledger. The status is the stored one.
    const std::optional<json> run = read_json_row(
        conn,
        "SELECT id, status, as_of, generated_entry_ids_json, details_json FROM fx_remeasurement_runs "
        "WHERE id = ?1 AND book_id = ?2",
        [](const db::Statement& row) {
            json out = json::object();
            out["id"] = row.column_text(0);
            out["status"] = row.column_text(1);
            out["as_of"] = row.column_text(2);
            out["generated_entry_ids"] = stored_run_array(row.column_text(3), true);
            out["rows"] = stored_run_array(row.column_text(4), false);
            return out;
        },
        run_id, book_id);
    if (!run) throw ApiError::not_found("FX_REMEASUREMENT_NOT_FOUND", "FX remeasurement run not found");
    return *run;
}

}  // namespace corvane
