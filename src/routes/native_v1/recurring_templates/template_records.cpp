/*
 * Reads recurring templates from the database, turns them into JSON, and checks a template's
 * payload before it is stored. The three loaders share one column list and one row reader, which
 * reports bad stored data as an internal error. Validation picks a path by kind: invoices and
 * bills share document_payload with a table of differences, entries go through entry_payload. Both
 * paths try the payload out against the book's accounts and policy as of the start date, then
 * return a normalised object with a fixed set of keys. That object keeps delays in days in place
 * of dates, because each occurrence has its own date.
 */
#include "routes/native_v1/recurring_templates/template_records.h"

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/attachments/attachment_links.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_posting_plan.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/customers_vendors/counterparty_records.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace {

// template_from_row reads these columns by position, so a change in their order or number must be
// made there too. Each loader appends its own WHERE clause.
constexpr std::string_view kTemplateSelect = R"SQL(
    SELECT id, book_id, name, template_kind, cadence, interval_count, start_date, end_date, next_run_date,
           last_run_date, status, description, payload_json, run_count, created_at, updated_at
    FROM recurring_templates)SQL";

// The parsers used here report bad text as a fault of the request. For a stored row that would
// mislead the client, so the handlers below turn such errors into internal ones.
RecurringTemplateRecord template_from_row(const db::Statement& row) {
    try {
        RecurringTemplateRecord record;
        record.payload = json::parse(row.column_text(12));
        record.template_kind = RecurringTemplateKind::parse(row.column_text(3), "template_kind");
        record.cadence = RecurringCadence::parse(row.column_text(4), "cadence");
        record.id = row.column_text(0);
        record.book_id = row.column_text(1);
        record.name = row.column_text(2);
        const std::int64_t interval = row.column_int64(5);
        // The column holds 64 bits and the field 32: without this test 4294967297 would silently
        // become 1.
        if (interval < 0 || interval > static_cast<std::int64_t>(UINT32_MAX))
            throw ApiError::internal("database error: interval_count out of range: " + std::to_string(interval));
        record.interval_count = static_cast<std::uint32_t>(interval);
        record.start_date = row.column_text(6);
        record.end_date = row.column_optional_text(7);
        record.next_run_date = row.column_optional_text(8);
        record.last_run_date = row.column_optional_text(9);
        record.status = row.column_text(10);
        record.description = row.column_optional_text(11);
        record.run_count = row.column_int64(13);
        record.created_at = row.column_text(14);
        record.updated_at = row.column_text(15);
        return record;
    } catch (const json::exception& e) {
        throw ApiError::internal(std::string("database error: payload_json: ") + e.what());
    } catch (const ApiError& e) {
        // An error that is already internal, such as the interval one above, passes unchanged and
        // so does not get the prefix twice.
        if (e.status() == 500) throw;
        throw ApiError::internal("database error: " + e.message());
    }
}

// An absent text becomes an explicit null, so the key stays in the JSON.
json optional_text_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// The positions follow the SELECT in recurring_template_record_to_json. The template id is not
// among its columns and is passed in, as it is the same for each run listed.
json run_to_json(const db::Statement& row, std::string_view template_id) {
    return json{{"id", row.column_text(0)},
                {"occurrence_date", row.column_text(1)},
                {"generated_resource_type", row.column_text(2)},
                {"generated_resource_id", row.column_text(3)},
                {"generated_journal_entry_id", optional_text_json(row.column_optional_text(4))},
                {"created_at", row.column_text(5)},
                {"template_id", template_id}};
}

json optional_trimmed(const json& value, std::string_view key) {
    const std::optional<std::string> text = optional_string(value, key);
    return text ? json(*text) : json(nullptr);
}

// The key alone is used for the lookup, while the error path carries the "template." prefix,
// matching the place of the payload in the request body.
std::uint32_t offset_days(const json& value, std::string_view key, std::uint32_t fallback) {
    return optional_u32_field(payload_field(value, key), "template." + std::string(key)).value_or(fallback);
}

// Returns a reference into `value`, so `value` must outlive its use. A missing, null, non-array or
// empty member gets the same refusal.
const json& non_empty_lines(const json& value) {
    const json* lines = payload_field(value, "lines");
    if (lines == nullptr || !lines->is_array() || lines->empty())
        throw validation_failed("lines must be a non-empty array", "template.lines");
    return *lines;
}

// The invoice and bill payloads differ only in their party and accounts.
struct DocumentTemplateSide {
    // The payload keys double as the keys of the normalised result and, behind "template.", as
    // error paths.
    std::string_view party_key;
    PartyKind party;
    // The receivable or payable account of the document, with the default account that goes with
    // it.
    std::string_view control_key;
    DefaultAccount control_default;
    // The revenue or expense account for the document as a whole; it is resolved first and then
    // handed to the check of the lines.
    std::string_view business_key;
    std::string_view direction;
    // The account types that the lines may use: revenue for an invoice, expense or asset for a
    // bill.
    DocumentAccountRules rules;
};

// Resolves party, accounts and lines as a trial and keeps little of the outcome: the result stores
// the account references as given, with null for an absent one, not the accounts they resolved to.
// What a reference names can therefore change between saving the template and using it.
json document_payload(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                      std::string_view start_date, const json& value, const DocumentTemplateSide& side,
                      TemplatePayloadSource source) {
    const std::string party_id = required_string(value, side.party_key);
    ensure_party_exists(conn, side.party, book_id, party_id);
    // Upper-cased before the comparison with the book's functional currency, so "usd" and "USD"
    // are the same currency here and in the stored payload.
    const std::string currency = ascii_upper(required_string(value, "currency"));
    // The policy is the one in force on the start date; it supplies the functional currency, the
    // tax mode and the decimal places.
    const PolicyInfo policy = effective_policy_info(conn, book_id, start_date);
    // Each run would ask for the rate the stored payload cannot keep: refuse it now with
    // the run's own answer.
    if (source == TemplatePayloadSource::request && currency != policy.functional_currency)
        throw ApiError::validation("template.currency", "FX_RATE_REQUIRED", std::string(kExchangeRateRequiredMessage));
    const std::string control_path = "template." + std::string(side.control_key);
    // The resolved account is not kept; the call is made for its refusals.
    resolve_typed_account(conn, book_id, headers, optional_string(value, side.control_key), control_path,
                          side.control_default);
    const std::string business_path = "template." + std::string(side.business_key);
    // A customer document resolves against the revenue default, whereas a bill has its own
    // resolver. The result is needed below for the lines.
    const std::string business_account =
        side.party == PartyKind::customer
            ? resolve_typed_account(conn, book_id, headers, optional_string(value, side.business_key), business_path,
                                    kRevenueAccount)
            : resolve_bill_document_account(conn, book_id, headers, optional_string(value, side.business_key),
                                            business_path);
    const std::uint32_t places = document_currency_places(policy, currency);
    // Parsing and resolving serve as a check only, and the resolved lines are dropped. Errors from
    // the resolution point at "template.lines".
    resolve_document_input_lines(
        conn, book_id, parse_document_input_lines(conn, book_id, value, side.direction, policy.tax_mode, places),
        "template.lines", side.rules, business_account, policy.tax_mode, places);
    // Without a delay the document falls due, and is posted, zero days on.
    const std::uint32_t due_in_days = offset_days(value, "due_in_days", 0);
    const std::uint32_t posting_delay_days = offset_days(value, "posting_delay_days", 0);
    json description = optional_trimmed(value, "description");
    json attachment_ids = normalize_attachment_ids_value(payload_field(value, "attachment_ids"));
    // The lines are stored as the client sent them, not in their parsed form.
    const json& lines = non_empty_lines(value);
    // Only these keys survive; any other member of the request's template object is dropped.
    return json{{std::string(side.party_key), party_id},
                {"currency", currency},
                {std::string(side.control_key), optional_trimmed(value, side.control_key)},
                {std::string(side.business_key), optional_trimmed(value, side.business_key)},
                {"attachment_ids", std::move(attachment_ids)},
                {"description", std::move(description)},
                {"due_in_days", due_in_days},
                {"posting_delay_days", posting_delay_days},
                {"lines", lines}};
}

// Builds the entry that an occurrence on the start date would give, has it checked by the
// journal's own preparation, and then returns the template form of it.
json entry_payload(db::Connection& conn, std::string_view book_id, std::string_view start_date, const json& value) {
    const std::uint32_t transaction_delay = offset_days(value, "transaction_delay_days", 0);
    // The posting delay follows the transaction delay unless it is given: a transaction delay of 3
    // alone puts both dates 3 days after the occurrence.
    const std::uint32_t posting_delay = offset_days(value, "posting_delay_days", transaction_delay);
    std::string post_mode = "posted";
    // A mode that is absent or not a string leaves "posted" in place, as does one that folds to
    // nothing. Only a string with some other word reaches the refusal below.
    if (const json* mode = payload_field(value, "post_mode"); mode != nullptr && mode->is_string())
        post_mode = folded_choice(mode->get<std::string>()).value_or("posted");
    if (post_mode != "draft" && post_mode != "posted")
        throw validation_failed("post_mode must be draft or posted", "template.post_mode");
    // With a start on 2024-01-30 and a delay of 3 the trial entry is dated 2024-02-02.
    const std::string transaction_date = add_days_iso(start_date, transaction_delay);
    const std::string posting_date = add_days_iso(start_date, posting_delay);
    const std::optional<std::string> source_type = optional_string(value, "source_type");
    const std::optional<std::string> prefix = optional_string(value, "source_ref_prefix");
    const std::optional<std::string> description = optional_string(value, "description");
    // The fallback reference and description exist for the trial only: the result stores null for
    // them when the client gave none. The "manual" source type is different and is stored.
    json check{{"transaction_date", transaction_date},
               {"posting_date", posting_date},
               {"source_ref", prefix.value_or("recurring-template")},
               {"source_type", source_type.value_or("manual")},
               {"description", description.value_or("Recurring entry")}};
    check["attachment_ids"] = normalize_attachment_ids_value(payload_field(value, "attachment_ids"));
    check["external_doc_ids"] = optional_string_array(payload_field(value, "external_doc_ids"), "template.external_doc_ids");
    check["lines"] = non_empty_lines(value);
    // Called for its refusals, with the returned entry left unused. It has to come before the
    // return so that a template whose entry cannot be prepared is never handed back for storing.
    prepare_entry_with_reference_policy(conn, book_id, check, false);
    // The trial dates are left out and the two delays kept, since the dates hold for the start
    // date alone.
    return json{{"attachment_ids", check["attachment_ids"]},
                {"description", optional_text_json(description)},
                {"external_doc_ids", check["external_doc_ids"]},
                {"lines", check["lines"]},
                {"post_mode", post_mode},
                {"posting_delay_days", posting_delay},
                {"source_ref_prefix", optional_text_json(prefix)},
                {"source_type", source_type.value_or("manual")},
                {"transaction_delay_days", transaction_delay}};
}

}  // namespace

// Four spellings lead to the entry kind. A text that folds to nothing matches none of the
// comparisons and ends in the same refusal as an unknown word.
RecurringTemplateKind RecurringTemplateKind::parse(std::string_view text, std::string_view field_path) {
    const std::optional<std::string> folded = folded_choice(std::string(text));
    if (folded == "invoice") return {Value::invoice};
    if (folded == "bill") return {Value::bill};
    if (folded == "entry" || folded == "journal" || folded == "journal_entry" || folded == "journal-entry")
        return {Value::entry};
    throw validation_failed("must be invoice, bill, or entry", std::string(field_path));
}

// The one spelling per kind used in the JSON: a template parsed from "journal" reads back as
// "entry".
std::string_view RecurringTemplateKind::text() const {
    switch (value) {
        case Value::invoice: return "invoice";
        case Value::bill: return "bill";
        case Value::entry: break;
    }
    return "entry";
}

// The anchor is not stored but derived anew from start_date on each call, so changing the start
// date moves the whole series. A stored text that is no calendar date throws here.
RecurringSchedule RecurringTemplateRecord::schedule() const {
    return recurring_schedule_from_fields(cadence, interval_count, start_date, end_date);
}

// The book is part of the condition, so a template id from another book is answered as not found.
RecurringTemplateRecord load_recurring_template_record(db::Connection& conn, std::string_view book_id,
                                                       std::string_view template_id) {
    static const std::string sql = std::string(kTemplateSelect) + " WHERE book_id = ?1 AND id = ?2";
    std::vector<RecurringTemplateRecord> rows =
        read_cached_rows<RecurringTemplateRecord>(conn, sql, &template_from_row, book_id, template_id);
    if (rows.empty()) throw ApiError::not_found("RECURRING_TEMPLATE_NOT_FOUND", "recurring template not found");
    return std::move(rows.front());
}

// No order is requested, so callers must not rely on the sequence of the rows.
std::vector<RecurringTemplateRecord> load_book_recurring_templates(db::Connection& conn, std::string_view book_id) {
    static const std::string sql = std::string(kTemplateSelect) + " WHERE book_id = ?1";
    return read_cached_rows<RecurringTemplateRecord>(conn, sql, &template_from_row, book_id);
}

// Dates are compared as text, which works because ISO dates sort like the days they name; `as_of`
// must have that form too. The day itself is included. The earliest due date comes first, and
// created_at and id settle ties so that the order is repeatable.
std::vector<RecurringTemplateRecord> load_due_recurring_templates(db::Connection& conn, std::string_view book_id,
                                                                  std::string_view as_of) {
    static const std::string sql = std::string(kTemplateSelect) +
                                   " WHERE book_id = ?1 AND status = 'active' AND next_run_date IS NOT NULL"
                                   " AND next_run_date <= ?2 ORDER BY next_run_date ASC, created_at ASC, id ASC";
    return read_cached_rows<RecurringTemplateRecord>(conn, sql, &template_from_row, book_id, as_of);
}

json recurring_template_record_to_json(db::Connection& conn, const RecurringTemplateRecord& record,
                                       bool include_runs) {
    // Stays an empty array when the runs are not asked for, so "recent_runs" is present either
    // way. Otherwise it holds at most the 20 latest occurrences, newest first, while run_count
    // comes from the template row and may be higher.
    json runs = json::array();
    if (include_runs)
        for_each_cached_row(
            conn,
            "SELECT id, occurrence_date, generated_resource_type, generated_resource_id, generated_journal_entry_id,"
            " created_at FROM recurring_template_runs WHERE book_id = ?1 AND template_id = ?2"
            " ORDER BY occurrence_date DESC, created_at DESC LIMIT ?3",
            [&](db::Statement& row) { runs.push_back(run_to_json(row, record.id)); }, record.book_id, record.id,
            std::int64_t{20});
    return json{{"book_id", record.book_id},
                {"cadence", record.cadence.text()},
                {"created_at", record.created_at},
                {"description", optional_text_json(record.description)},
                {"end_date", optional_text_json(record.end_date)},
                {"id", record.id},
                {"interval_count", record.interval_count},
                {"last_run_date", optional_text_json(record.last_run_date)},
                {"name", record.name},
                {"next_run_date", optional_text_json(record.next_run_date)},
                {"recent_runs", std::move(runs)},
                {"run_count", record.run_count},
                {"start_date", record.start_date},
                {"status", record.status},
                {"template", record.payload},
                {"template_kind", record.template_kind.text()},
                {"updated_at", record.updated_at}};
}

// Returns the object to store and writes nothing itself. The checks depend on start_date, so a
// template whose start date changes needs its payload validated again.
json validate_and_normalize_recurring_template_payload(db::Connection& conn, std::string_view book_id,
                                                       const HeaderList& headers, RecurringTemplateKind kind,
                                                       std::string_view start_date, const json& value,
                                                       TemplatePayloadSource source) {
    if (!value.is_object()) throw validation_failed("template must be an object", "template");
    static const DocumentTemplateSide kInvoice{"customer_id",        PartyKind::customer, "ar_account_id",
                                               kAccountsReceivableAccount, "revenue_account_id", "sales",
                                               DocumentAccountRules{{"revenue"}}};
    static const DocumentTemplateSide kBill{"vendor_id",  PartyKind::vendor, "ap_account_id", kAccountsPayableAccount,
                                            "expense_account_id", "purchase",
                                            DocumentAccountRules{{"expense", "asset"}}};
    // The kind entry leaves the switch and is handled after it. `source` and `headers` play no
    // part there: only the document path looks at them.
    switch (kind.value) {
        case RecurringTemplateKind::Value::invoice:
            return document_payload(conn, book_id, headers, start_date, value, kInvoice, source);
        case RecurringTemplateKind::Value::bill:
            return document_payload(conn, book_id, headers, start_date, value, kBill, source);
        case RecurringTemplateKind::Value::entry: break;
    }
    return entry_payload(conn, book_id, start_date, value);
}

}  // namespace corvane
