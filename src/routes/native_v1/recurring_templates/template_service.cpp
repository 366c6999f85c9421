/*
 * Creates and changes recurring templates, and turns their occurrences into invoices, bills or
 * journal entries. Create and patch normalise the payload and work out the next run date from the
 * schedule before they store the row. A run takes that date, builds a request from the stored
 * payload, creates the document, records the run and then moves the template on; the single run
 * and the batch share this path. The row's last_run_date, next_run_date and status are the state
 * that links these calls. No transaction is opened here, so a caller that needs document, run row
 * and schedule to change together must supply one on the connection.
 */
#include "routes/native_v1/recurring_templates/template_service.h"

#include <optional>
#include <string>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/bills_and_purchase_receipts/bill_service.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/recognition_schedules/schedule_records.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/sales_invoices/invoice_service.h"
#include "state/timestamps.h"

namespace corvane {

using nlohmann::json;

namespace {

// The fallback is JSON, so a caller may pass null: the key then appears in the request with an
// explicit null instead of being left out.
json trimmed_or(const json& stored, std::string_view key, json fallback) {
    const std::optional<std::string> text = optional_string(stored, key);
    return text ? json(*text) : std::move(fallback);
}

// Copies the stored value whatever its JSON type. Lines and id lists pass through unchecked here,
// and judging them is left to the service that creates the document.
json stored_or(const json& stored, std::string_view key, json fallback) {
    const json* value = payload_field(stored, key);
    return value ? *value : std::move(fallback);
}

// The "template." prefix makes an error name the field by its path in the request, such as
// "template.due_in_days". An absent offset gives the fallback, which need not be zero:
// entry_request passes another offset.
std::uint32_t stored_offset(const json& stored, std::string_view key, std::uint32_t fallback) {
    return optional_u32_field(payload_field(stored, key), "template." + std::string(key)).value_or(fallback);
}

// The invoice or bill of one occurrence, built from the stored payload.
json document_request(const json& stored, std::string_view occurrence, std::string_view party_key,
                      std::string_view control_key, std::string_view business_key) {
    // Both offsets count from the occurrence, not from each other. With occurrence 2025-01-31,
    // due_in_days 30 and posting_delay_days 2, the issue date stays 2025-01-31, the due date is
    // 2025-03-02 and the posting date 2025-02-02.
    const std::uint32_t due_in_days = stored_offset(stored, "due_in_days", 0);
    const std::uint32_t posting_delay = stored_offset(stored, "posting_delay_days", 0);
    json request{{std::string(party_key), required_string(stored, party_key)},
                 {"issue_date", occurrence},
                 {"due_date", add_days_iso(occurrence, due_in_days)},
                 {"posting_date", add_days_iso(occurrence, posting_delay)}};
    request["currency"] = required_string(stored, "currency");
    // The caller names the two account keys, receivable and revenue for an invoice, payable and
    // expense for a bill, so one builder serves both kinds. An account missing from the payload is
    // sent as null.
    request[std::string(control_key)] = trimmed_or(stored, control_key, nullptr);
    request[std::string(business_key)] = trimmed_or(stored, business_key, nullptr);
    request["description"] = trimmed_or(stored, "description", nullptr);
    request["attachment_ids"] = stored_or(stored, "attachment_ids", json::array());
    // Missing lines become null, not an empty array, unlike attachment_ids above.
    request["lines"] = stored_or(stored, "lines", nullptr);
    return request;
}

// Builds the journal entry request. Unlike an invoice or bill it has no party or due date, and it
// fills in a source type and a description when the payload has none.
json entry_request(const RecurringTemplateRecord& record, std::string_view occurrence) {
    const json& stored = record.payload;
    const std::uint32_t transaction_delay = stored_offset(stored, "transaction_delay_days", 0);
    // Without its own delay, posting follows the transaction date. For occurrence 2025-04-01 and
    // transaction_delay_days 3, both dates are 2025-04-04; adding posting_delay_days 5 moves
    // posting to 2025-04-06, still counted from the occurrence.
    const std::uint32_t posting_delay = stored_offset(stored, "posting_delay_days", transaction_delay);
    const std::string prefix =
        optional_string(stored, "source_ref_prefix").value_or("recurring-template:" + record.id);
    json request{{"transaction_date", add_days_iso(occurrence, transaction_delay)},
                 {"posting_date", add_days_iso(occurrence, posting_delay)}};
    // Uses the occurrence, not the shifted dates, so changing a delay doesn't change the
    // reference. A template with id T1 and no prefix of its own gives
    // "recurring-template:T1:2025-04-01".
    request["source_ref"] = prefix + ":" + std::string(occurrence);
    request["source_type"] = optional_string(stored, "source_type").value_or("manual");
    request["description"] =
        optional_string(stored, "description").value_or("Recurring entry " + std::string(occurrence));
    request["attachment_ids"] = stored_or(stored, "attachment_ids", json::array());
    request["external_doc_ids"] = stored_or(stored, "external_doc_ids", json::array());
    request["lines"] = stored_or(stored, "lines", nullptr);
    return request;
}

// Creates the document for one occurrence and returns its JSON, whose id the caller records in the
// run. Dates and accounts come from the payload as stored now, so a patch affects later
// occurrences but not documents already generated.
json generate_document(db::Connection& conn, const RecurringTemplateRecord& record, std::string_view occurrence,
                       const HeaderList& headers) {
    // The template route has checked the "post" scope already.
    const CallerCheckStep checked = [] {};
    switch (record.template_kind.value) {
        case RecurringTemplateKind::Value::invoice:
            return create_invoice_in_tx(
                conn, record.book_id, headers,
                document_request(record.payload, occurrence, "customer_id", "ar_account_id", "revenue_account_id"),
                checked);
        case RecurringTemplateKind::Value::bill:
            return create_bill_in_tx(
                conn, record.book_id, headers,
                document_request(record.payload, occurrence, "vendor_id", "ap_account_id", "expense_account_id"),
                checked);
        case RecurringTemplateKind::Value::entry: break;
    }
    const json request = entry_request(record, occurrence);
    // The mode is read for journal entries alone. Just the exact string "draft" makes a draft; an
    // absent field, another string or a value of another type posts the entry.
    const json* mode = payload_field(record.payload, "post_mode");
    if (mode != nullptr && *mode == "draft") return create_draft_entry(conn, record.book_id, request, headers);
    return create_posted_entry(conn, record.book_id, request, headers);
}

// Shared by the lookup before generation and the failed insert after it, so a client sees the same
// conflict whichever of them finds the duplicate.
ApiError occurrence_already_run() {
    return ApiError::conflict("RECURRING_TEMPLATE_OCCURRENCE_ALREADY_RUN",
                              "this recurring template occurrence has already been generated");
}

// Moves the template past the occurrence just run, counting from that date and not from today, so
// missed occurrences stay due one after another. When the schedule has no later date,
// next_run_date becomes null and the status "completed". Otherwise the status is set to "active"
// whatever it was, so callers must keep paused templates away: the single run refuses them and the
// batch loads active ones.
void update_recurring_template_after_run(db::Connection& conn, const RecurringTemplateRecord& record,
                                         std::string_view occurrence) {
    const std::optional<std::string> next =
        next_recurring_occurrence_after_last_run(record.schedule(), std::string(occurrence));
    run_cached(conn,
               "UPDATE recurring_templates SET last_run_date = ?3, next_run_date = ?4, status = ?5,"
               " run_count = run_count + 1, updated_at = ?6 WHERE book_id = ?1 AND id = ?2",
               record.book_id, record.id, occurrence, next, next ? "active" : "completed", now_rfc3339());
}

// Reads the row back after a write, so the response and the audit record show what was stored,
// including the latest runs.
json template_json(db::Connection& conn, std::string_view book_id, std::string_view template_id) {
    return recurring_template_record_to_json(conn, load_recurring_template_record(conn, book_id, template_id), true);
}

// Status and next run date change together because the run paths look at both. The last run date
// and the run count stay as they are, which lets a resume pick up from the last run.
void set_template_state(db::Connection& conn, std::string_view book_id, std::string_view template_id,
                        std::string_view status, const std::optional<std::string>& next_run_date) {
    run_cached(conn,
               "UPDATE recurring_templates SET status = ?3, next_run_date = ?4, updated_at = ?5"
               " WHERE book_id = ?1 AND id = ?2",
               book_id, template_id, status, next_run_date, now_rfc3339());
}

std::optional<std::string> string_field(const json& payload, std::string_view key) {
    return payload_string_value(payload, key);
}

}  // namespace

// Generates one occurrence and records it. The order matters: look for an earlier run, create the
// document, insert the run row, then advance the schedule. The record passed in is not updated, so
// a caller that goes on to another occurrence must load it again.
json run_recurring_template_occurrence(db::Connection& conn, const RecurringTemplateRecord& record,
                                       std::string_view occurrence_date, const HeaderList& headers) {
    // Looked up before anything is generated, so a repeated occurrence is normally refused without
    // creating a second document.
    bool already_run = false;
    for_each_cached_row(
        conn,
        "SELECT id FROM recurring_template_runs WHERE book_id = ?1 AND template_id = ?2 AND occurrence_date = ?3",
        [&](db::Statement&) { already_run = true; }, record.book_id, record.id, occurrence_date);
    if (already_run) throw occurrence_already_run();
    json document = generate_document(conn, record, occurrence_date, headers);
    const json* id = payload_field(document, "id");
    // The run row needs the id, and the document comes from another service here, not from the
    // client, so a missing id is an internal error and not a validation failure.
    if (id == nullptr || !id->is_string()) throw ApiError::internal("generated recurring resource id missing");
    // An invoice or bill may name the journal entry it produced, and that id is recorded. For the
    // entry kind the document is itself the entry, so its own id is used. A document of another
    // kind with no such field leaves the link null.
    std::optional<std::string> entry_id;
    if (const json* journal = payload_field(document, "journal_entry_id"); journal != nullptr && journal->is_string())
        entry_id = journal->get<std::string>();
    else if (record.template_kind.value == RecurringTemplateKind::Value::entry)
        entry_id = id->get<std::string>();
    // Built before the insert so that the returned JSON and the stored row share one id and one
    // creation time.
    json run{{"id", crypto::uuid_v4()},
             {"template_id", record.id},
             {"occurrence_date", occurrence_date},
             {"generated_resource_type", record.template_kind.text()},
             {"generated_resource_id", *id},
             {"generated_journal_entry_id", entry_id ? json(*entry_id) : json(nullptr)},
             {"created_at", now_rfc3339()}};
    try {
        conn.cached(
                "INSERT INTO recurring_template_runs (id, book_id, template_id, occurrence_date,"
                " generated_resource_type, generated_resource_id, generated_journal_entry_id, created_at)"
                " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")
            .bind_all(run["id"].get<std::string>(), record.book_id, record.id, occurrence_date,
                      record.template_kind.text(), id->get<std::string>(), entry_id,
                      run["created_at"].get<std::string>())
            .run();
    } catch (const db::DbError& e) {
        // SQLite puts the word UNIQUE in the message of a failed unique constraint. Here that is
        // taken to mean the occurrence was recorded after the lookup above, and it becomes the
        // same conflict; other database errors stay internal ones.
        if (std::string_view(e.what()).find("UNIQUE") != std::string_view::npos) throw occurrence_already_run();
        throw internal_db(e);
    }
    // Comes after the insert, so an occurrence refused as a duplicate neither moves the schedule
    // nor raises the run count.
    update_recurring_template_after_run(conn, record, occurrence_date);
    // The id pointer used above points into document, so the document may be moved out only now,
    // after its last use.
    return json{{"generated_resource", std::move(document)}, {"run", std::move(run)}};
}

json create_recurring_template_record(db::Connection& conn, std::string_view book_id, const json& payload,
                                      const HeaderList& headers) {
    const std::string name = required_string(payload, "name");
    const RecurringTemplateKind kind =
        RecurringTemplateKind::parse(required_string(payload, "template_kind"), "template_kind");
    const RecurringCadence cadence = RecurringCadence::parse(required_string(payload, "cadence"), "cadence");
    const std::uint32_t interval = required_recurring_interval(payload);
    const std::string start_date = required_date(payload, "start_date");
    const std::optional<std::string> end_date = parse_optional_date_field(payload, "end_date");
    // Compares the dates as text, which matches calendar order because year, month and day stand
    // in that order at fixed width. Equal dates pass, so a schedule may start and end on the same
    // day.
    if (end_date && *end_date < start_date)
        throw validation_failed("end_date must be on or after start_date", "end_date");
    const json* template_value = payload_field(payload, "template");
    if (template_value == nullptr) throw validation_failed("template is required", "template");
    // Needs the checked start date, and may itself create default accounts, so the cheaper checks
    // on name, kind, cadence and dates come first.
    const json stored =
        validate_and_normalize_recurring_template_payload(conn, book_id, headers, kind, start_date, *template_value,
                                                          TemplatePayloadSource::request);
    const std::string status = normalize_recognition_schedule_status(string_field(payload, "status"), "status", false);
    // With no last run, the schedule is asked for its first occurrence. The result may be empty,
    // in which case the column is stored as null.
    const std::optional<std::string> next_run_date = next_recurring_occurrence_after_last_run(
        recurring_schedule_from_fields(cadence, interval, start_date, end_date), std::nullopt);
    const std::string now = now_rfc3339();
    const std::string id = crypto::uuid_v4();
    // The last parameter fills both created_at and updated_at, so a new row has equal times. A new
    // template starts with no last run and a run count of 0.
    run_cached(conn,
               "INSERT INTO recurring_templates (id, book_id, name, template_kind, cadence, interval_count, start_date,"
               " end_date, next_run_date, last_run_date, status, description, payload_json, run_count, created_at,"
               " updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, ?10, ?11, ?12, 0, ?13, ?13)",
               id, book_id, name, kind.text(), cadence.text(), std::int64_t{interval}, start_date, end_date,
               next_run_date, status, optional_string(payload, "description"), stored.dump(), now);
    json after = template_json(conn, book_id, id);
    // A create has no earlier state, so the audit record gets no "before".
    write_audit(conn, std::string(book_id), "recurring_template", id, "create", headers, std::nullopt, after);
    return after;
}

// Merges the request over the stored row and writes the merged columns back together. The checks
// therefore run on the combined result, not just on the fields sent.
json patch_recurring_template_record(db::Connection& conn, std::string_view book_id, std::string_view template_id,
                                     const json& payload, const HeaderList& headers) {
    const RecurringTemplateRecord before = load_recurring_template_record(conn, book_id, template_id);
    // Sending the kind again is allowed as long as it parses to the same value: "journal" on an
    // entry template passes, "bill" is refused. The stored payload is shaped for its kind, with a
    // customer or a vendor for example, so it would not fit another one.
    if (const json* kind = payload_field(payload, "template_kind"); kind != nullptr && kind->is_string())
        if (RecurringTemplateKind::parse(kind->get<std::string>(), "template_kind").value != before.template_kind.value)
            throw validation_failed("template_kind cannot be changed after creation", "template_kind");
    const std::string name = optional_string(payload, "name").value_or(before.name);
    RecurringCadence cadence = before.cadence;
    if (const json* text = payload_field(payload, "cadence"); text != nullptr && text->is_string())
        cadence = RecurringCadence::parse(text->get<std::string>(), "cadence");
    const std::uint32_t interval =
        optional_u32_field(payload_field(payload, "interval_count"), "interval_count").value_or(before.interval_count);
    // Tested after the merge, so neither a given nor a stored interval of zero gets as far as the
    // schedule calculation.
    if (interval == 0) throw validation_failed("interval_count must be greater than 0", "interval_count");
    std::string start_date = before.start_date;
    if (const json* start = payload_field(payload, "start_date")) {
        if (!start->is_string()) throw validation_failed("must be a date string", "start_date");
        start_date = checked_date(start->get<std::string>(), "start_date");
    }
    // The presence of the field decides, not its parsed value: a field that is found but parses to
    // no date removes the end date, while a missing one keeps it.
    const std::optional<std::string> end_date =
        payload_field(payload, "end_date") ? parse_optional_date_field(payload, "end_date") : before.end_date;
    // Checks the merged pair, so changing one date can clash with the stored other. With a stored
    // end of 2025-06-30, a patch that only sets start_date to 2025-07-01 is refused.
    if (end_date && *end_date < start_date)
        throw validation_failed("end_date must be on or after start_date", "end_date");
    const json* given = payload_field(payload, "template");
    // Runs even when the patch brings no template, because the payload is checked as of the start
    // date and that may have moved. The source argument keeps the stricter currency rule for
    // payloads that a request brings.
    const json stored = validate_and_normalize_recurring_template_payload(
        conn, book_id, headers, before.template_kind, start_date, given ? *given : before.payload,
        given ? TemplatePayloadSource::request : TemplatePayloadSource::stored);
    const RecurringSchedule schedule = recurring_schedule_from_fields(cadence, interval, start_date, end_date);
    const std::string asked = normalize_recognition_schedule_status(
        string_field(payload, "status").value_or(before.status), "status", true);
    // Counts from the last run under the new schedule, so a changed cadence or interval takes
    // effect without starting the template over.
    const std::optional<std::string> next = next_recurring_occurrence_after_last_run(schedule, before.last_run_date);
    // Only "paused" is taken as asked; otherwise the schedule decides. Asking for "completed"
    // while a date remains gives "active", and asking for "active" with none left gives
    // "completed". Extending the end date of a completed template can thus make it active again.
    const std::string status = asked == "paused" ? "paused" : next ? "active" : "completed";
    std::optional<std::string> description = optional_string(payload, "description");
    // A patch that yields no description text keeps the stored one.
    if (!description) description = before.description;
    run_cached(conn,
               "UPDATE recurring_templates SET name = ?3, cadence = ?4, interval_count = ?5, start_date = ?6,"
               " end_date = ?7, next_run_date = ?8, status = ?9, description = ?10, payload_json = ?11,"
               " updated_at = ?12 WHERE book_id = ?1 AND id = ?2",
               book_id, template_id, name, cadence.text(), std::int64_t{interval}, start_date, end_date, next, status,
               description, stored.dump(), now_rfc3339());
    // Built after the update but from the record loaded before it, so the fields show the old
    // values. The runs are read now, which makes no difference because a patch adds none.
    const json before_json = recurring_template_record_to_json(conn, before, true);
    json after = template_json(conn, book_id, template_id);
    write_audit(conn, std::string(book_id), "recurring_template", template_id, "update", headers, before_json, after);
    return after;
}

json pause_recurring_template(db::Connection& conn, std::string_view book_id, std::string_view template_id,
                              const HeaderList& headers) {
    const RecurringTemplateRecord record = load_recurring_template_record(conn, book_id, template_id);
    // Only a second pause is refused; a completed template may be paused too.
    if (record.status == "paused")
        throw ApiError::conflict("RECURRING_TEMPLATE_ALREADY_PAUSED", "recurring template is already paused");
    const json before = recurring_template_record_to_json(conn, record, true);
    // The next run date is kept, so a paused row still shows where it stopped. It does not run
    // meanwhile: the batch loads active templates and the single run refuses paused ones.
    set_template_state(conn, book_id, template_id, "paused", record.next_run_date);
    json after = template_json(conn, book_id, template_id);
    write_audit(conn, std::string(book_id), "recurring_template", template_id, "pause", headers, before, after);
    return after;
}

json resume_recurring_template(db::Connection& conn, std::string_view book_id, std::string_view template_id,
                               const HeaderList& headers) {
    const RecurringTemplateRecord record = load_recurring_template_record(conn, book_id, template_id);
    if (record.status != "paused" && record.status != "completed")
        throw ApiError::conflict("RECURRING_TEMPLATE_RESUME_NOT_ALLOWED",
                                 "only paused or completed recurring templates may be resumed");
    // From the last run, not from today: a long pause resumes at its first missed occurrence.
    const std::optional<std::string> next =
        next_recurring_occurrence_after_last_run(record.schedule(), record.last_run_date);
    // Refused before anything is written, so the status and date stay as they were. A completed
    // template passes the status check above but stops here while its schedule has no date left.
    if (!next)
        throw ApiError::conflict("RECURRING_TEMPLATE_RESUME_NOT_ALLOWED",
                                 "this recurring template has no remaining future occurrences; patch the schedule first");
    const json before = recurring_template_record_to_json(conn, record, true);
    set_template_state(conn, book_id, template_id, "active", next);
    json after = template_json(conn, book_id, template_id);
    write_audit(conn, std::string(book_id), "recurring_template", template_id, "resume", headers, before, after);
    return after;
}

// Generates the next occurrence on request, one per call. The date is not compared with today, so
// a template whose next run date is 2025-09-01 generates that occurrence even when called in
// August.
json run_recurring_template(db::Connection& conn, std::string_view book_id, std::string_view template_id,
                            const HeaderList& headers) {
    const RecurringTemplateRecord record = load_recurring_template_record(conn, book_id, template_id);
    if (record.status == "paused")
        throw ApiError::conflict("RECURRING_TEMPLATE_RUN_NOT_ALLOWED",
                                 "paused recurring templates must be resumed before they can run");
    // A completed template is stopped here, by its missing date, and not by its status.
    if (!record.next_run_date)
        throw ApiError::conflict("RECURRING_TEMPLATE_RUN_NOT_ALLOWED",
                                 "this recurring template has no due occurrence to generate");
    json generated = run_recurring_template_occurrence(conn, record, *record.next_run_date, headers);
    // Read after the run, so the returned template already shows the new next date, the raised
    // count and the run itself.
    json after = template_json(conn, book_id, template_id);
    write_audit(conn, std::string(book_id), "recurring_template", template_id, "run", headers, std::nullopt, after);
    return json{{"generated", std::move(generated)}, {"template", std::move(after)}};
}

json run_due_recurring_templates_in_tx(db::Connection& conn, std::string_view book_id, const json& payload,
                                       const HeaderList& headers) {
    // Today is the default; a given date replaces it and may lie in the past or the future. The
    // response repeats the date used, so a caller that sent none can see it.
    std::string as_of = today_iso();
    if (const json* given = payload_field(payload, "as_of")) {
        if (!given->is_string()) throw validation_failed("must be a date string", "as_of");
        as_of = checked_common_era_date(given->get<std::string>(), "as_of");
    }
    json generated = json::array();
    // Each template catches up all its due occurrences before the next one starts.
    for (RecurringTemplateRecord record : load_due_recurring_templates(conn, book_id, as_of)) {
        // Inclusive, so an occurrence dated as_of itself is generated. With due dates 2025-01-01,
        // 2025-02-01 and 2025-03-01 and as_of 2025-02-15, the first two are generated and the
        // third stays next.
        while (record.next_run_date && *record.next_run_date <= as_of) {
            generated.push_back(run_recurring_template_occurrence(conn, record, *record.next_run_date, headers));
            // The run changes the row, not this copy. Without the reload the loop would try the
            // same date again and fail with the already-run conflict.
            record = load_recurring_template_record(conn, book_id, record.id);
            // A template that has just completed ends its own loop here, and the batch goes on
            // with the next one.
            if (record.status != "active") break;
        }
    }
    return json{{"as_of", as_of}, {"generated", std::move(generated)}};
}

}  // namespace corvane
