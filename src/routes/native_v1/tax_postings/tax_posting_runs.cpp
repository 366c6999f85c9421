/*
 * Turns the tax due in a book into one journal entry and a stored run, and reads stored runs back.
 * Preview and create both take their figures from preview_tax_posting_rows, so they apply the same
 * checks and amounts; only create goes on to write. Create refuses a second run for the same
 * dates, then posts the entry, stores the run with its rows and writes the audit record, in that
 * order. The stored rows matter later, because the next preview subtracts what completed runs
 * posted.
 */
#include "routes/native_v1/tax_postings/tax_posting_runs.h"

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/posting_runs/posting_runs.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/tax_postings/tax_posting_rows.h"

namespace corvane {

using nlohmann::json;

// load_posted_tax hands this same object to completed_run_rows to find what earlier runs posted,
// so it links the stored runs to the figures of the next one.
const PostingRunKind kTaxPostingRunKind{
    "tax_posting", "tax_posting_runs", "tax_posting_run", &get_tax_posting_run, "ENTRY_REVERSE_USE_TAX_POSTING_RUN",
    "the reversal of a tax posting run entry cannot be reversed: post a new tax posting run instead"};

namespace {

// The order is fixed by the column indexes in tax_posting_run_to_json. created_at is left out here
// and appended by the list query, which makes it column 7.
constexpr std::string_view kRunColumns =
    "id, status, as_of, posting_date, offset_account_id, generated_entry_ids_json, details_json";

json tax_posting_run_to_json(const db::Statement& row, bool with_created_at) {
    json run = json::object();
    run["id"] = row.column_text(0);
    run["status"] = row.column_text(1);
    run["as_of"] = row.column_text(2);
    run["posting_date"] = row.column_text(3);
    run["offset_account_id"] = row.column_text(4);
    run["generated_entry_ids"] = stored_run_array(row.column_text(5), true);
    run["rows"] = stored_run_array(row.column_text(6), false);
    // Column 7 exists only when the query appended created_at, so the flag must match the SELECT
    // that produced the row.
    run["created_at"] = with_created_at ? json(row.column_text(7)) : json(nullptr);
    return run;
}

// Runs after the preview has validated the dates and before the entry is posted, so a duplicate is
// refused with nothing written.
void ensure_no_run_for_dates(db::Connection& conn, std::string_view book_id, const TaxPostingPreview& preview) {
    if (count_cached(conn,
                     "SELECT COUNT(*) FROM tax_posting_runs WHERE book_id = ?1 AND as_of = ?2 AND posting_date = ?3",
                     book_id, preview.as_of, preview.posting_date) > 0)
        throw ApiError::conflict("TAX_POSTING_EXISTS", "tax posting run already exists for this as_of and posting_date");
}

// Builds a line with either a debit or a credit key, not both. The rate is "1" because callers
// pass the book's functional currency as the source currency.
json amount_line(std::int64_t line_no, const std::string& account_id, const std::string& currency, bool debit,
                 const Decimal& amount, std::uint32_t scale) {
    json line = json::object();
    line["line_no"] = line_no;
    line["account_id"] = account_id;
    line["source_currency"] = currency;
    line["exchange_rate"] = "1";
    line[debit ? "debit_source" : "credit_source"] = decimal_to_scale_text(amount, scale);
    return line;
}

// The documents credited sales tax to the tax accounts and debited claimable purchase tax
// to them, so a payable row debits them and credits the offset, and a receivable row the
// other way round: afterwards the tax accounts hold none of the tax the run moved. Within
// a row the debit lines come first.
json tax_posting_lines(const TaxPostingPreview& preview) {
    // Example: a payable row of 100.00 split as A 120.00 and B -20.00 gives a debit of 120.00 on
    // A, then credits of 100.00 on the offset and 20.00 on B, so both sides come to 120.00.
    json lines = json::array();
    std::int64_t line_no = 0;
    for (size_t i = 0; i < preview.rows.size(); ++i) {
        const json& row = preview.rows[i];
        const Decimal amount = decimal_from_value(payload_field(row, "tax_amount"), "rows[].tax_amount", false);
        const bool payable = string_member_or(row, "kind") == "payable";
        json debits = json::array();
        json credits = json::array();
        json& offset_side = payable ? credits : debits;
        // The offset takes the row's whole tax in one line. It balances the account lines because
        // split_tax_over_accounts gives the rounding remainder to one account, making the shares
        // add up to that tax. Line number 0 is a placeholder until the lines are ordered.
        offset_side.push_back(amount_line(0, preview.offset_account_id, preview.functional_currency, !payable, amount,
                                          preview.scale));
        // rows and row_tax_accounts are parallel lists, so the same index must reach both.
        for (const auto& [account, share] : preview.row_tax_accounts[i]) {
            // A part the documents put on the other side (a withheld tax) goes back the other way.
            const bool debit = payable != share.is_negative();
            (debit ? debits : credits)
                .push_back(amount_line(0, account, preview.functional_currency, debit, share.abs(), preview.scale));
        }
        // Numbers are given only now that the sides are complete; they run on from row to row,
        // starting at 1 for the entry.
        for (json* side : {&debits, &credits})
            for (json& line : *side) {
                line["line_no"] = ++line_no;
                lines.push_back(std::move(line));
            }
    }
    return lines;
}

std::vector<std::string> post_tax_posting_entry(db::Connection& conn, std::string_view book_id,
                                                const TaxPostingPreview& preview, const HeaderList& headers) {
    // With nothing due there are no lines to post, and the caller stores the run with an empty
    // list of entry ids.
    if (preview.rows.empty()) return {};
    json entry = json::object();
    entry["transaction_date"] = preview.as_of;
    entry["posting_date"] = preview.posting_date;
    entry["source_ref"] = "tax-posting:" + preview.as_of + ":" + preview.posting_date;
    entry["source_type"] = "tax_posting";
    entry["description"] = "Tax posting through " + preview.as_of;
    entry["lines"] = tax_posting_lines(preview);
    const std::optional<std::string> id = posted_entry_id(create_posted_entry(conn, book_id, entry, headers));
    return id ? std::vector<std::string>{*id} : std::vector<std::string>{};
}

}  // namespace

json preview_tax_posting_run(db::Connection& conn, std::string_view book_id, const json& payload) {
    TaxPostingPreview preview = preview_tax_posting_rows(conn, book_id, payload);
    json run = json::object();
    run["id"] = crypto::uuid_v4();
    run["status"] = "preview";
    run["as_of"] = preview.as_of;
    run["posting_date"] = preview.posting_date;
    run["offset_account_id"] = preview.offset_account_id;
    run["generated_entry_ids"] = json::array();
    // Only the rows go into the answer; the split per account stays internal, as it is needed only
    // to build journal lines.
    run["rows"] = std::move(preview.rows);
    return run;
}

json create_tax_posting_run(db::Connection& conn, std::string_view book_id, const json& payload,
                            const HeaderList& headers) {
    // Figures are computed afresh from the payload, so an earlier preview answer has no influence
    // on what is posted.
    const TaxPostingPreview preview = preview_tax_posting_rows(conn, book_id, payload);
    ensure_no_run_for_dates(conn, book_id, preview);
    const std::vector<std::string> entry_ids = post_tax_posting_entry(conn, book_id, preview, headers);

    json run = json::object();
    run["id"] = crypto::uuid_v4();
    run["status"] = "completed";
    run["as_of"] = preview.as_of;
    run["posting_date"] = preview.posting_date;
    run["offset_account_id"] = preview.offset_account_id;
    run["generated_entry_ids"] = entry_ids;
    run["rows"] = preview.rows;
    // The rows go into details_json with their code, kind, base and tax, the fields
    // load_posted_tax reads to reduce later dues.
    run_cached(conn, R"(
        INSERT INTO tax_posting_runs (
            id, book_id, as_of, posting_date, status, offset_account_id,
            generated_entry_ids_json, details_json, created_at
        ) VALUES (?1, ?2, ?3, ?4, 'completed', ?5, ?6, ?7, ?8))",
               run["id"].get<std::string>(), book_id, preview.as_of, preview.posting_date,
               preview.offset_account_id, generated_entry_ids_text(entry_ids), preview.rows.dump(), now_or_internal());
    write_audit(conn, std::string(book_id), "tax_posting_run", run["id"].get<std::string>(), "create", headers,
                std::nullopt, run);
    return run;
}

// Matching on the book as well as the id makes a run of another book answer as not found.
json get_tax_posting_run(db::Connection& conn, std::string_view book_id, std::string_view run_id) {
    const std::optional<json> run = read_json_row(
        conn, "SELECT " + std::string(kRunColumns) + " FROM tax_posting_runs WHERE id = ?1 AND book_id = ?2",
        [](const db::Statement& row) { return tax_posting_run_to_json(row, false); }, run_id, book_id);
    if (!run) throw ApiError::not_found("TAX_POSTING_NOT_FOUND", "tax posting run not found");
    return *run;
}

std::vector<json> load_tax_posting_runs(db::Connection& conn, std::string_view book_id) {
    // Runs sharing a posting date are ordered by creation time, newest first.
    return read_json_rows(
        conn,
        "SELECT " + std::string(kRunColumns) +
            ", created_at FROM tax_posting_runs WHERE book_id = ?1 ORDER BY posting_date DESC, created_at DESC",
        [](const db::Statement& row) { return tax_posting_run_to_json(row, true); }, book_id);
}

}  // namespace corvane
