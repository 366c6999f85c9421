/*
 * Creates and patches recognition schedules: the schedule row, its planned lines and an audit
 * entry, all written through the caller's connection. Create reads and checks the whole payload
 * and builds the plan before its own first insert; patch loads the stored schedule, lays the sent
 * keys over it and writes the row back. A patch that sends a structural key also replaces the
 * lines, which is refused once a line is posted. Both return the JSON as read back after the
 * writes. No transaction is opened here, so the caller's must span the call if row, lines and
 * audit are to stand or fall together.
 */
#include "routes/native_v1/recognition_schedules/schedule_service.h"

#include <optional>
#include <vector>

#include "crypto/crypto.h"
#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/document_lines/document_business_accounts.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/recognition_schedules/recognition_plan.h"
#include "routes/native_v1/recognition_schedules/schedule_records.h"
#include "routes/native_v1/recognition_schedules/source_schedule_links.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/timestamps.h"

namespace corvane {

using nlohmann::json;

namespace {

// A schedule may move an amount between accounts of any type, but never through tax control accounts.
const DocumentAccountRules kRecognitionAccounts{{"asset", "liability", "equity", "revenue", "expense"}, false};

// Each serves both as the payload key and as the field path of an error, so a refusal names the
// very key that was read.
constexpr std::string_view kKindPath = "source_document_kind";
constexpr std::string_view kIdPath = "source_document_id";

// "period_count": absent, null and 0 are refused alike.
std::uint32_t required_period_count(const json& payload) {
    const std::optional<std::uint32_t> count = optional_u32_field(payload_field(payload, "period_count"), "period_count");
    if (!count || *count == 0) throw validation_failed("period_count must be greater than 0", "period_count");
    return *count;
}

// Checks the pair together and throws on the first failure. The accounts themselves are checked
// before the comparison, so one bad account sent on both sides is reported as a bad account, not
// as a pair that must differ. The comparison is on the exact text. Patch calls this even when
// neither account was sent, so a stored account that no longer passes stops an edit of the name
// too.
void ensure_distinct_accounts(db::Connection& conn, std::string_view book_id, const std::string& debit,
                              const std::string& credit) {
    ensure_posting_accounts_with_policy(conn, book_id, {debit, credit}, false);
    if (debit == credit)
        throw validation_failed("debit_account_id and credit_account_id must differ", "credit_account_id");
}

// The links of a "dimensions" array, validated against the book.
DimensionLinkList dimension_links_of(db::Connection& conn, std::string_view book_id, const json& links) {
    // The caller has to make sure `links` is an array first. Create takes anything else as no
    // links, while patch refuses it.
    return normalize_dimension_links(conn, book_id, links.get<DimensionLinkList>(), "dimensions");
}

// Writes one pending row per plan line, with no journal entry yet and `now` as both timestamps.
// `scale` must be the one the plan was generated with, as it fixes the decimal places of the
// stored text: at scale 2 an amount of 50 is kept as "50.00". The schedule row has to be written
// before its lines.
void insert_plan_lines(db::Connection& conn, std::string_view book_id, std::string_view schedule_id,
                       const std::vector<RecognitionPlanLine>& plan, std::uint32_t scale, const std::string& now) {
    for (const RecognitionPlanLine& line : plan)
        run_cached(conn,
                   "INSERT INTO recognition_schedule_lines (id, book_id, schedule_id, line_no, recognition_date,"
                   " amount_total, journal_entry_id, reversal_entry_id, status, created_at, updated_at)"
                   " VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, NULL, 'pending', ?7, ?7)",
                   crypto::uuid_v4(), book_id, schedule_id, static_cast<std::int64_t>(line.line_no), line.recognition_date,
                   money_text(line.amount, scale), now);
}

// The keys whose change reshapes the plan, in the order the lock checks them.
constexpr std::string_view kStructuralKeys[] = {
    "recognition_method", "cadence", "interval_count", "start_date", "period_count", "amount_total",
    "debit_account_id", "credit_account_id", "source_document_kind", "source_document_id"};

}  // namespace

// Turns a reference into the account's own id. An unknown account is refused first, then one that
// kRecognitionAccounts does not admit; both errors carry `field_path`, so a caller can use this
// for either side of the schedule.
std::string resolve_recognition_schedule_account_reference(db::Connection& conn, std::string_view book_id,
                                                           std::string_view reference, std::string_view field_path) {
    const std::optional<json> account = find_account_by_reference(conn, book_id, reference);
    const std::string path(field_path);
    if (!account) throw ApiError::validation(path, "ACCOUNT_NOT_FOUND", path + " must reference an existing account");
    validate_document_business_account(*account, field_path, kRecognitionAccounts);
    return string_member_or(*account, "id");
}

// Fields are read in a fixed order, and the first one refused decides the error the caller sees.
// The start date has to come before the amount, because it selects the scale the amount is read
// at.
json create_recognition_schedule_record(db::Connection& conn, std::string_view book_id, const json& payload,
                                        const HeaderList& headers) {
    // Upper-cased before the check for an existing code, so "rent-1" and "RENT-1" count as the
    // same code. Lookups by code ignore ASCII case as well.
    std::optional<std::string> requested_code = optional_present_string(payload, "code");
    if (requested_code) requested_code = uppercase_code(*requested_code);
    const std::string code =
        resolve_book_scoped_entity_code(conn, "recognition_schedules", "code", book_id, requested_code,
                                        "RECOGNITION_SCHEDULE_CODE_EXISTS", "code already exists",
                                        "recognition_schedule", "SCH");
    const std::string name = required_string(payload, "name");
    // A value that is not a JSON string reads as none, so a number sent here takes the default
    // just as an absent key does. The method and the status below behave the same way.
    const std::string kind = normalize_recognition_schedule_kind(payload_string_value(payload, "schedule_kind"),
                                                                 "schedule_kind");
    const std::string method =
        normalize_recognition_method(payload_string_value(payload, "recognition_method"), "recognition_method");
    const std::optional<std::string> cadence_text = payload_string_value(payload, "cadence");
    // With no cadence text the default-constructed cadence applies; text that is present has to
    // parse.
    const RecurringCadence cadence =
        cadence_text ? RecurringCadence::parse(*cadence_text, "cadence") : RecurringCadence{};
    const std::uint32_t interval = required_recurring_interval(payload);
    const std::string start_date = required_common_era_date(payload, "start_date");
    const std::uint32_t period_count = required_period_count(payload);
    // The schedule keeps its amounts at the book's scale on its start date.
    const std::uint32_t scale = scale_in_effect_or_newest(conn, book_id, start_date);
    const Decimal amount = required_decimal_positive(payload, "amount_total", scale);
    const std::string debit = required_string(payload, "debit_account_id");
    const std::string credit = required_string(payload, "credit_account_id");
    ensure_distinct_accounts(conn, book_id, debit, credit);
    const json* links = payload_field(payload, "dimensions");
    const DimensionLinkList dimensions =
        links != nullptr && links->is_array() ? dimension_links_of(conn, book_id, *links) : DimensionLinkList{};
    const std::optional<std::string> description = optional_string(payload, "description");
    const std::optional<std::string> source_kind = optional_string(payload, kKindPath);
    const std::optional<std::string> source_id = optional_string(payload, kIdPath);
    // Nothing is excluded from the check, since the new schedule has no row yet. Patch passes its
    // own id here so that it does not collide with itself.
    ensure_recognition_schedule_source_link_available(conn, book_id, source_kind, source_id, std::nullopt, kKindPath,
                                                      kIdPath);
    // The false keeps "completed" out of the payload: that status is left to follow from the
    // posted lines.
    const std::string status =
        normalize_recognition_schedule_status(payload_string_value(payload, "status"), "status", false);
    // Generated before the insert, so a plan that is refused leaves no schedule row behind,
    // whatever the caller does with its transaction.
    const std::vector<RecognitionPlanLine> plan =
        generate_recognition_schedule_plan(cadence, interval, start_date, period_count, amount, scale);

    const std::string now = now_rfc3339();
    const std::string id = crypto::uuid_v4();
    const std::string amount_text = money_text(amount, scale);
    // The placeholders are not in column order. ?11 fills both the total and the remaining amount,
    // ?20, bound last, is the recognised zero, and ?19 fills both timestamps. At scale 2 a total
    // of 1200 is stored as total "1200.00", recognised "0.00" and remaining "1200.00".
    run_cached(conn,
               "INSERT INTO recognition_schedules (id, book_id, code, name, schedule_kind, recognition_method, cadence,"
               " interval_count, start_date, period_count, amount_total, recognized_amount, remaining_amount,"
               " debit_account_id, credit_account_id, dimension_json, description, source_document_kind,"
               " source_document_id, status, created_at, updated_at)"
               " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?20, ?11, ?12, ?13, ?14, ?15, ?16, ?17,"
               " ?18, ?19, ?19)",
               id, book_id, code, name, kind, method, std::string(cadence.text()), static_cast<std::int64_t>(interval),
               start_date, static_cast<std::int64_t>(period_count), amount_text, debit, credit,
               serialize_dimension_links(dimensions), description, source_kind, source_id, status, now,
               money_text(Decimal(), scale));
    insert_plan_lines(conn, book_id, id, plan, scale, now);
    // Read back from the tables, so the response and the audit entry show what was stored, lines
    // included. The audit gets no earlier state, as there was none.
    json created = recognition_schedule_json(conn, book_id, id);
    write_audit(conn, std::string(book_id), "recognition_schedule", id, "create", headers, std::nullopt, created);
    return created;
}

// `schedule` is a working copy: the stored values are loaded, sent keys overwrite them, and the
// merged result is checked and written. The target may be an id or a code; after the load only
// schedule.id is used.
json patch_recognition_schedule_record(db::Connection& conn, std::string_view book_id,
                                       std::string_view schedule_target, const json& payload,
                                       const HeaderList& headers) {
    RecognitionScheduleRecord schedule = load_recognition_schedule_record(conn, book_id, schedule_target);
    if (schedule.status == "cancelled")
        throw ApiError::conflict("RECOGNITION_SCHEDULE_PATCH_NOT_ALLOWED",
                                 "cancelled recognition schedules cannot be edited");
    // Taken before the first overwrite below, because the audit entry needs the state as it was.
    const json before = recognition_schedule_record_to_json(conn, schedule, true);
    const std::int64_t posted = posted_recognition_schedule_line_count(conn, book_id, schedule.id);
    bool structural = false;
    // It is the presence of a key that counts, not a changed value: sending the stored start_date
    // again still makes the patch structural, and so brings the lock and a new plan.
    for (std::string_view key : kStructuralKeys) structural = structural || payload_field(payload, key) != nullptr;
    // Replanning deletes all lines of the schedule, and a posted line holds the id of its journal
    // entry. Name, kind, dimensions, description and status stay open to change after posting.
    if (structural && posted > 0)
        throw ApiError::conflict("RECOGNITION_SCHEDULE_LOCKED",
                                 "structural schedule fields cannot change after any recognition line has been "
                                 "posted; reverse posted lines and create a new schedule instead");

    if (const std::optional<std::string> name = optional_string(payload, "name")) schedule.name = *name;
    if (payload_field(payload, "schedule_kind"))
        schedule.schedule_kind =
            normalize_recognition_schedule_kind(payload_string_value(payload, "schedule_kind"), "schedule_kind");
    if (payload_field(payload, "recognition_method"))
        schedule.recognition_method =
            normalize_recognition_method(payload_string_value(payload, "recognition_method"), "recognition_method");
    if (payload_field(payload, "cadence"))
        schedule.cadence = RecurringCadence::parse(payload_string_value(payload, "cadence").value_or(""), "cadence");
    if (payload_field(payload, "interval_count")) schedule.interval_count = required_recurring_interval(payload);
    // Has to be assigned before the scale is chosen below, which looks the scale up by this date.
    if (payload_field(payload, "start_date")) schedule.start_date = required_common_era_date(payload, "start_date");
    if (payload_field(payload, "period_count")) schedule.period_count = required_period_count(payload);
    // A new plan is made at the book's scale on its (new) start date; otherwise the
    // schedule keeps the scale its amounts were stored at.
    const std::uint32_t scale =
        structural ? scale_in_effect_or_newest(conn, book_id, schedule.start_date) : schedule.scale;
    if (payload_field(payload, "amount_total"))
        schedule.amount_total = required_decimal_positive(payload, "amount_total", scale);
    // Needed when the start date moves but no amount is sent: the stored amount still has the
    // places of the old scale. Going from 2 places to 3, 100.25 is written as "100.250"; going to
    // fewer places it is rounded, so the row and the new plan use the same total.
    schedule.amount_total = round_money(schedule.amount_total, scale);
    if (payload_field(payload, "debit_account_id"))
        schedule.debit_account_id = required_string(payload, "debit_account_id");
    if (payload_field(payload, "credit_account_id"))
        schedule.credit_account_id = required_string(payload, "credit_account_id");
    ensure_distinct_accounts(conn, book_id, schedule.debit_account_id, schedule.credit_account_id);
    if (const json* links = payload_field(payload, "dimensions")) {
        if (!links->is_array()) throw validation_failed("must be an array", "dimensions");
        schedule.dimensions = dimension_links_of(conn, book_id, *links);
    }
    // For these three optional texts a key that is not found leaves the loaded value in place, and
    // the update writes it back unchanged.
    if (const json* value = payload_field(payload, "description")) schedule.description = nullable_json_text(value);
    if (const json* value = payload_field(payload, kKindPath)) schedule.source_document_kind = nullable_json_text(value);
    if (const json* value = payload_field(payload, kIdPath)) schedule.source_document_id = nullable_json_text(value);
    // Tests the merged pair, not just what was sent: a payload with only source_document_id is
    // checked together with the stored kind. Passing schedule.id leaves this schedule out of the
    // search for others on the same source.
    ensure_recognition_schedule_source_link_available(conn, book_id, schedule.source_document_kind,
                                                      schedule.source_document_id, schedule.id, kKindPath, kIdPath);
    // This is not yet the final status, since the sync below derives it again. "active" sent for a
    // schedule with nothing remaining ends as "completed", while "paused" holds as long as
    // something remains.
    if (payload_field(payload, "status"))
        schedule.status = normalize_recognition_schedule_status(payload_string_value(payload, "status"), "status", false);

    // One stamp for the row and for any new lines.
    const std::string now = now_rfc3339();
    // Writes back the editable columns whether or not they were sent. The code is not among them,
    // so a "code" in the payload changes nothing, and the recognised and remaining amounts are
    // left to the sync.
    run_cached(conn,
               "UPDATE recognition_schedules SET name = ?3, schedule_kind = ?4, recognition_method = ?5, cadence = ?6,"
               " interval_count = ?7, start_date = ?8, period_count = ?9, amount_total = ?10, debit_account_id = ?11,"
               " credit_account_id = ?12, dimension_json = ?13, description = ?14, source_document_kind = ?15,"
               " source_document_id = ?16, status = ?17, updated_at = ?18 WHERE book_id = ?1 AND id = ?2",
               book_id, schedule.id, schedule.name, schedule.schedule_kind, schedule.recognition_method,
               std::string(schedule.cadence.text()), static_cast<std::int64_t>(schedule.interval_count),
               schedule.start_date, static_cast<std::int64_t>(schedule.period_count),
               money_text(schedule.amount_total, scale), schedule.debit_account_id, schedule.credit_account_id,
               serialize_dimension_links(schedule.dimensions), schedule.description, schedule.source_document_kind,
               schedule.source_document_id, schedule.status, now);
    // The lock above means no line is posted here. The new plan is generated in full before the
    // old lines are deleted, and the delete has to precede the insert, or the schedule would hold
    // both sets.
    if (structural) {
        const std::vector<RecognitionPlanLine> plan =
            generate_recognition_schedule_plan(schedule.cadence, schedule.interval_count, schedule.start_date,
                                               schedule.period_count, schedule.amount_total, scale);
        run_cached(conn, "DELETE FROM recognition_schedule_lines WHERE book_id = ?1 AND schedule_id = ?2", book_id,
                   schedule.id);
        insert_plan_lines(conn, book_id, schedule.id, plan, scale, now);
    }
    // Must follow both the row update and the new lines, as it works from the two. With nothing
    // posted and the total raised from 100 to 120, recognised is 0 and remaining becomes 120;
    // without this call remaining would still say 100.
    sync_recognition_schedule_totals(conn, book_id, schedule.id);
    // Read after the sync, so the response and the audit carry the derived amounts and status. It
    // includes the lines, as `before` does, which makes the two audit states comparable.
    json after = recognition_schedule_json(conn, book_id, schedule.id);
    write_audit(conn, std::string(book_id), "recognition_schedule", schedule.id, "update", headers, before, after);
    return after;
}

}  // namespace corvane
