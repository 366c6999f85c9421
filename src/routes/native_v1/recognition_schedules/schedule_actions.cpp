/*
 * Carries out the state changes of a recognition schedule: pausing, resuming, cancelling, posting
 * due lines and reversing the latest posted one. Each action loads the schedule, refuses statuses
 * it can't work from, renders the before image, makes its changes and then audits the reloaded
 * result. Whenever line statuses change, the totals are recomputed from the lines, and that step
 * may also change the schedule's status. A line moves from pending to posted, from posted to
 * reversed and back to posted, while cancelling ends the cycle. The writes belong together, so a
 * throw halfway relies on the surrounding transaction to undo the earlier ones.
 */
#include "routes/native_v1/recognition_schedules/schedule_actions.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/recognition_schedules/schedule_records.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/timestamps.h"

namespace corvane {

using nlohmann::json;

namespace {

// Writes the status without looking at the current one; the callers have already decided that the
// change is allowed.
void set_schedule_status(db::Connection& conn, std::string_view book_id, std::string_view schedule_id,
                         std::string_view status) {
    run_cached(conn, "UPDATE recognition_schedules SET status = ?3, updated_at = ?4 WHERE book_id = ?1 AND id = ?2",
               book_id, schedule_id, status, now_rfc3339());
}

// The schedule after the change, audited beside the one before it.
json audited_after(db::Connection& conn, std::string_view book_id, std::string_view schedule_id,
                   std::string_view action, const HeaderList& headers, const json& before) {
    // The schedule is read again instead of patched, so the image includes what the totals sync
    // wrote, such as a status that became "completed". Call this after the last write of an
    // action.
    json after = recognition_schedule_json(conn, book_id, schedule_id);
    write_audit(conn, std::string(book_id), "recognition_schedule", schedule_id, action, headers, before, after);
    return after;
}

std::string cut_off_date(const json& payload) {
    const json* as_of = payload_field(payload, "as_of");
    // Without a value the cut-off is today, while a value of another type is refused and not
    // treated as missing.
    if (as_of == nullptr) return today_iso();
    if (!as_of->is_string()) throw validation_failed("must be a date string", "as_of");
    return checked_date(as_of->get_ref<const std::string&>(), "as_of");
}

// The entry of one line: the line's amount from the debit account to the credit account,
// dated the recognition date, in the functional currency at rate 1.
json line_entry_payload(db::Connection& conn, const RecognitionScheduleRecord& schedule,
                        const RecognitionScheduleLineRecord& line) {
    // The policy is looked up for the line's own recognition date, not for the day of posting, so
    // lines posted together may fall under different policies.
    const std::string currency = effective_policy_info(conn, schedule.book_id, line.recognition_date).functional_currency;
    const std::string amount = money_text(line.amount_total, schedule.scale);
    const std::string line_no = std::to_string(line.line_no);
    // side is the JSON key that receives the amount, "debit_source" or "credit_source". Both lines
    // carry the same text, so the entry balances.
    const auto entry_line = [&](int number, const std::string& account, const char* side) {
        return json{{"line_no", number},
                    {"account_id", account},
                    {"description", schedule.name},
                    {"source_currency", currency},
                    {"exchange_rate", "1"},
                    {side, amount},
                    {"dimensions", json(schedule.dimensions)}};
    };
    return json{{"transaction_date", line.recognition_date},
                {"posting_date", line.recognition_date},
                {"source_type", "recognition_schedule"},
                {"source_ref", "recognition-schedule:" + schedule.code + ":" + line_no},
                {"description", schedule.description.value_or("Recognition schedule " + schedule.code + " line " +
                                                              line_no)},
                {"lines", json::array({entry_line(1, schedule.debit_account_id, "debit_source"),
                                       entry_line(2, schedule.credit_account_id, "credit_source")})}};
}

// Posts the entry first, because the line can only be marked once the entry's id is known, and
// then brings the schedule's totals up to date. Callers audit the change themselves; nothing here
// writes a schedule audit row.
json post_recognition_schedule_line(db::Connection& conn, const RecognitionScheduleRecord& schedule,
                                    const RecognitionScheduleLineRecord& line, const HeaderList& headers) {
    // Guards against a second entry for the same line. It looks at the record as it was loaded, so
    // the caller must pass freshly read lines.
    if (line.status == "posted")
        throw ApiError::conflict("RECOGNITION_SCHEDULE_LINE_ALREADY_POSTED",
                                 "recognition schedule line is already posted");
    json entry = create_posted_entry(conn, schedule.book_id, line_entry_payload(conn, schedule, line), headers);
    const json* entry_id = payload_field(entry, "id");
    if (entry_id == nullptr || !entry_id->is_string())
        throw ApiError::internal("recognition schedule journal entry id missing");
    // The line may have been reversed before, so the old reversal id is cleared along with the new
    // entry id; otherwise a posted line would still point to a reversal.
    run_cached(conn,
               "UPDATE recognition_schedule_lines SET journal_entry_id = ?3, reversal_entry_id = NULL,"
               " status = 'posted', updated_at = ?4 WHERE book_id = ?1 AND id = ?2",
               schedule.book_id, line.id, entry_id->get_ref<const std::string&>(), now_rfc3339());
    sync_recognition_schedule_totals(conn, schedule.book_id, schedule.id);
    return entry;
}

}  // namespace

// Active and completed schedules can both be paused. The totals are not synced, since no line
// changes, and a sync with nothing remaining would turn "paused" straight back into "completed".
json pause_recognition_schedule(db::Connection& conn, std::string_view book_id, std::string_view reference,
                                const HeaderList& headers) {
    const RecognitionScheduleRecord schedule = load_recognition_schedule_record(conn, book_id, reference);
    if (schedule.status == "cancelled")
        throw ApiError::conflict("RECOGNITION_SCHEDULE_CANCELLED", "cancelled recognition schedules cannot be paused");
    if (schedule.status == "paused")
        throw ApiError::conflict("RECOGNITION_SCHEDULE_ALREADY_PAUSED", "recognition schedule is already paused");
    // Rendering reads the lines from the database, so it has to happen before any write for the
    // before image to be true.
    const json before = recognition_schedule_record_to_json(conn, schedule, true);
    set_schedule_status(conn, book_id, schedule.id, "paused");
    return audited_after(conn, book_id, schedule.id, "pause", headers, before);
}

json resume_recognition_schedule(db::Connection& conn, std::string_view book_id, std::string_view reference,
                                 const HeaderList& headers) {
    const RecognitionScheduleRecord schedule = load_recognition_schedule_record(conn, book_id, reference);
    if (schedule.status == "cancelled")
        throw ApiError::conflict("RECOGNITION_SCHEDULE_CANCELLED",
                                 "cancelled recognition schedules cannot be resumed");
    if (schedule.status != "paused" && schedule.status != "completed")
        throw ApiError::conflict("RECOGNITION_SCHEDULE_RESUME_NOT_ALLOWED",
                                 "only paused or completed recognition schedules may be resumed");
    const json before = recognition_schedule_record_to_json(conn, schedule, true);
    // The status must be "active" before the sync, because the sync keeps a stored "paused" while
    // an amount remains. If nothing remains, the sync makes it "completed", so resuming a fully
    // posted schedule leaves it completed.
    set_schedule_status(conn, book_id, schedule.id, "active");
    sync_recognition_schedule_totals(conn, book_id, schedule.id);
    return audited_after(conn, book_id, schedule.id, "resume", headers, before);
}

json cancel_recognition_schedule(db::Connection& conn, std::string_view book_id, std::string_view reference,
                                 const HeaderList& headers) {
    const RecognitionScheduleRecord schedule = load_recognition_schedule_record(conn, book_id, reference);
    if (schedule.status == "cancelled")
        throw ApiError::conflict("RECOGNITION_SCHEDULE_ALREADY_CANCELLED", "recognition schedule is already cancelled");
    // Posted lines have entries standing in the ledger, and the update below would overwrite their
    // status. Requiring none makes it certain that only unposted lines are cancelled.
    if (posted_recognition_schedule_line_count(conn, book_id, schedule.id) > 0)
        throw ApiError::conflict("RECOGNITION_SCHEDULE_CANCEL_NOT_ALLOWED",
                                 "reverse all posted recognition lines before cancelling the schedule");
    const json before = recognition_schedule_record_to_json(conn, schedule, true);
    // Pending and reversed lines alike become "cancelled", which takes them out of the due lines
    // and out of next_due_date.
    run_cached(conn,
               "UPDATE recognition_schedule_lines SET status = 'cancelled', updated_at = ?3"
               " WHERE book_id = ?1 AND schedule_id = ?2",
               book_id, schedule.id, now_rfc3339());
    // The sync keeps "cancelled" only when it is already stored, so this must come first; in the
    // other order the schedule would be audited with a status worked out from its amounts.
    set_schedule_status(conn, book_id, schedule.id, "cancelled");
    sync_recognition_schedule_totals(conn, book_id, schedule.id);
    return audited_after(conn, book_id, schedule.id, "cancel", headers, before);
}

json post_due_recognition_schedule_lines(db::Connection& conn, std::string_view book_id, std::string_view reference,
                                         const json& payload, const HeaderList& headers) {
    // A bad as_of is refused before the schedule is looked up, so it is reported even when the
    // reference is unknown.
    const std::string as_of = cut_off_date(payload);
    const RecognitionScheduleRecord schedule = load_recognition_schedule_record(conn, book_id, reference);
    if (schedule.status == "paused")
        throw ApiError::conflict("RECOGNITION_SCHEDULE_RUN_NOT_ALLOWED",
                                 "paused recognition schedules must be resumed before posting due lines");
    if (schedule.status == "cancelled")
        throw ApiError::conflict("RECOGNITION_SCHEDULE_CANCELLED",
                                 "cancelled recognition schedules cannot post due lines");
    const json before = recognition_schedule_record_to_json(conn, schedule, true);
    // Dates are ten-character texts, so they compare as dates.
    std::vector<RecognitionScheduleLineRecord> due;
    // Reversed lines count as due again beside the pending ones. With as_of 2024-03-31, a line
    // dated 2024-03-31 is taken and one dated 2024-04-01 is not.
    for (RecognitionScheduleLineRecord& line : load_recognition_schedule_lines(conn, book_id, schedule.id))
        if ((line.status == "pending" || line.status == "reversed") && line.recognition_date <= as_of)
            due.push_back(std::move(line));
    // The lines were loaded by line number, which need not be date order, so they are sorted by
    // date first and line number on ties.
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a.recognition_date != b.recognition_date ? a.recognition_date < b.recognition_date
                                                        : a.line_no < b.line_no;
    });
    // Having nothing to post is a conflict and not an empty success, and no audit row is written
    // for it.
    if (due.empty())
        throw ApiError::conflict("RECOGNITION_SCHEDULE_NOTHING_DUE", "recognition schedule has no due lines to post");
    json generated = json::array();
    for (const RecognitionScheduleLineRecord& line : due) {
        // The line is rendered from the record loaded before posting, so "generated" shows its
        // earlier status and ids, while the schedule in the same answer shows the lines as posted.
        json rendered = recognition_schedule_line_to_json(line, schedule.scale);
        json entry = post_recognition_schedule_line(conn, schedule, line, headers);
        generated.push_back(json{{"entry", std::move(entry)}, {"line", std::move(rendered)}});
    }
    // One audit row covers the whole batch, with the before image taken ahead of the first
    // posting.
    json after = audited_after(conn, book_id, schedule.id, "post_due", headers, before);
    return json{{"generated", std::move(generated)}, {"schedule", std::move(after)}};
}

json reverse_latest_recognition_schedule_line(db::Connection& conn, std::string_view book_id,
                                              std::string_view reference, const json& payload,
                                              const HeaderList& headers) {
    const RecognitionScheduleRecord schedule = load_recognition_schedule_record(conn, book_id, reference);
    if (schedule.status == "cancelled")
        throw ApiError::conflict("RECOGNITION_SCHEDULE_CANCELLED",
                                 "cancelled recognition schedules cannot reverse lines");
    const json before = recognition_schedule_record_to_json(conn, schedule, true);
    // The latest recognition date wins; on one date the higher line number.
    std::optional<RecognitionScheduleLineRecord> latest;
    for (RecognitionScheduleLineRecord& line : load_recognition_schedule_lines(conn, book_id, schedule.id)) {
        // Without a journal entry id there is nothing to reverse, so such a line is passed over
        // even when it is marked posted.
        if (line.status != "posted" || !line.journal_entry_id) continue;
        if (!latest || line.recognition_date > latest->recognition_date ||
            (line.recognition_date == latest->recognition_date && line.line_no > latest->line_no))
            latest = std::move(line);
    }
    if (!latest)
        throw ApiError::conflict("RECOGNITION_SCHEDULE_NOTHING_TO_REVERSE",
                                 "recognition schedule has no posted line to reverse");
    // The payload is read only after a line was found, so a schedule with nothing posted answers
    // with that conflict even if reversal_date is missing.
    const std::string reversal_date = checked_date(required_string(payload, "reversal_date"), "reversal_date");
    const std::optional<std::string> reason = optional_present_string(payload, "reason");
    const json reversal_input{
        {"reversal_date", reversal_date},
        {"reason", reason.value_or("Reverse recognition schedule " + schedule.code + " line " +
                                   std::to_string(latest->line_no))}};
    json reversal =
        reverse_entry_with_request_approval(conn, headers, book_id, *latest->journal_entry_id, payload, reversal_input);
    const json* reversal_id = payload_field(reversal, "id");
    if (reversal_id == nullptr || !reversal_id->is_string())
        throw ApiError::internal("recognition schedule reversal entry id missing");
    // journal_entry_id stays on the line beside the reversal id, so both entries can be traced
    // until the line is posted again.
    run_cached(conn,
               "UPDATE recognition_schedule_lines SET reversal_entry_id = ?3, status = 'reversed', updated_at = ?4"
               " WHERE book_id = ?1 AND id = ?2",
               book_id, latest->id, reversal_id->get_ref<const std::string&>(), now_rfc3339());
    // The line no longer counts as recognized, so a completed schedule becomes active again once
    // an amount remains; a paused one stays paused.
    sync_recognition_schedule_totals(conn, book_id, schedule.id);
    json after = audited_after(conn, book_id, schedule.id, "reverse_latest", headers, before);
    return json{{"reversed_entry", std::move(reversal)}, {"schedule", std::move(after)}};
}

}  // namespace corvane
