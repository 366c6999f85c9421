/*
 * Maps the schedule and line tables to records, renders those records as JSON and keeps the stored
 * totals in step with the lines. Lookups select by book as well as by id, so a reference does not
 * reach into another book. Amounts are stored as text and rendered at the scale of the schedule's
 * own total. The recognized and remaining amounts are derived data: after a change of line status,
 * sync_recognition_schedule_totals recomputes them and settles the schedule's status.
 */
#include "routes/native_v1/recognition_schedules/schedule_records.h"

#include <algorithm>
#include <initializer_list>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/timestamps.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace {

// schedule_from_row reads these columns by position, so a change in their order or number has to
// be made in both places. The text ends after the table name so that each loader can append its
// own WHERE.
constexpr std::string_view kScheduleSelect = R"SQL(
    SELECT id, book_id, code, name, schedule_kind, recognition_method, cadence, interval_count, start_date,
           period_count, amount_total, recognized_amount, remaining_amount, debit_account_id, credit_account_id,
           dimension_json, description, source_document_kind, source_document_id, status, created_at, updated_at
    FROM recognition_schedules)SQL";

// The column order is tied to the indexes in line_from_row in the same way.
constexpr std::string_view kLineSelect = R"SQL(
    SELECT id, book_id, schedule_id, line_no, recognition_date, amount_total, journal_entry_id, reversal_entry_id,
           status, created_at, updated_at
    FROM recognition_schedule_lines)SQL";

// Clamps instead of wrapping: -1 becomes 0 and 5000000000 becomes 4294967295, where a plain cast
// would give unrelated numbers.
std::uint32_t stored_count(std::int64_t value) {
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(value, 0, UINT32_MAX));
}

// A stored row that its readers refuse is a database failure carrying the reader's text.
template <typename Read>
auto read_stored(Read&& read) {
    // The readers used on rows also serve requests and throw ApiError for bad input. From a stored
    // row the same error would blame the caller, so it is turned into an internal one; other
    // exception types pass through.
    try {
        return read();
    } catch (const ApiError& e) {
        throw ApiError::internal("database error: " + e.message());
    }
}

// Builds one record from a row of kScheduleSelect. Cadence, amounts and dimensions are parsed, so
// a damaged value in them fails the whole load and not just its own field.
RecognitionScheduleRecord schedule_from_row(const db::Statement& row) {
    return read_stored([&] {
        RecognitionScheduleRecord record;
        record.id = row.column_text(0);
        record.book_id = row.column_text(1);
        record.code = row.column_text(2);
        record.name = row.column_text(3);
        record.schedule_kind = row.column_text(4);
        record.recognition_method = row.column_text(5);
        record.cadence = RecurringCadence::parse(row.column_text(6), "cadence");
        record.interval_count = stored_count(row.column_int64(7));
        record.start_date = row.column_text(8);
        record.period_count = stored_count(row.column_int64(9));
        record.amount_total = decimal_from_text(row.column_text(10), "amount_total");
        // The scale has no column of its own: it is taken from the stored total and then used to
        // render the schedule's amounts and those of its lines.
        record.scale = record.amount_total.scale();
        record.recognized_amount = decimal_from_text(row.column_text(11), "recognized_amount");
        record.remaining_amount = decimal_from_text(row.column_text(12), "remaining_amount");
        record.debit_account_id = row.column_text(13);
        record.credit_account_id = row.column_text(14);
        record.dimensions = extract_dimensions_from_text(row.column_optional_text(15));
        record.description = row.column_optional_text(16);
        record.source_document_kind = row.column_optional_text(17);
        record.source_document_id = row.column_optional_text(18);
        record.status = row.column_text(19);
        record.created_at = row.column_text(20);
        record.updated_at = row.column_text(21);
        return record;
    });
}

// A line record carries no scale, so whoever renders it must bring the schedule's.
RecognitionScheduleLineRecord line_from_row(const db::Statement& row) {
    return read_stored([&] {
        RecognitionScheduleLineRecord line;
        line.id = row.column_text(0);
        line.book_id = row.column_text(1);
        line.schedule_id = row.column_text(2);
        line.line_no = row.column_int64(3);
        line.recognition_date = row.column_text(4);
        line.amount_total = decimal_from_text(row.column_text(5), "amount_total");
        line.journal_entry_id = row.column_optional_text(6);
        line.reversal_entry_id = row.column_optional_text(7);
        line.status = row.column_text(8);
        line.created_at = row.column_text(9);
        line.updated_at = row.column_text(10);
        return line;
    });
}

// Shared by the kind, method and status readers. The comparison uses the folded value, so the
// accepted words must be written in folded form, and the folded word is what gets returned.
std::string normalized_choice(const std::optional<std::string>& value, std::string_view field_path,
                              std::string_view default_value, std::initializer_list<std::string_view> accepted,
                              std::string_view message) {
    const std::optional<std::string> folded = folded_choice(value);
    // No choice means the default, which is returned without being checked against the accepted
    // list.
    if (!folded) return std::string(default_value);
    if (std::find(accepted.begin(), accepted.end(), *folded) == accepted.end())
        throw validation_failed(std::string(message), std::string(field_path));
    return *folded;
}

json optional_text_json(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

}  // namespace

// Works in two steps: the first query settles which schedule the reference means, the second reads
// the full row by its id. The id must match exactly, while the code matches in any ASCII letter
// case.
RecognitionScheduleRecord load_recognition_schedule_record(db::Connection& conn, std::string_view book_id,
                                                           std::string_view target) {
    std::vector<std::string> ids;
    try {
        // Two rows are enough to tell a unique match from an ambiguous one, for example when the
        // target is one schedule's id and also another's code. A row that matches on both id and
        // code still comes back once.
        db::Statement& select = conn.cached(
            "SELECT id FROM recognition_schedules WHERE book_id = ?1 AND (id = ?2 OR lower(code) = lower(?2))"
            " ORDER BY created_at ASC LIMIT 2");
        select.bind_all(book_id, target);
        while (select.step()) ids.push_back(select.column_text(0));
        // The statement is cached and shared, so it is reset once read and not left open on a row.
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // Nothing matched in this book; a schedule of that id in another book gives the same answer.
    if (ids.empty()) throw ApiError::not_found("RECOGNITION_SCHEDULE_NOT_FOUND", "recognition schedule not found");
    if (ids.size() > 1)
        throw ApiError::validation("schedule_target", "RECOGNITION_SCHEDULE_REFERENCE_AMBIGUOUS",
                                   "schedule target must resolve to one recognition schedule id or code");
    // Being static, the text is built on the first call only; the values that change are bound
    // parameters.
    static const std::string sql = std::string(kScheduleSelect) + " WHERE book_id = ?1 AND id = ?2";
    std::vector<RecognitionScheduleRecord> rows = read_cached_rows<RecognitionScheduleRecord>(conn, sql, &schedule_from_row, book_id, ids.front());
    if (rows.empty()) throw ApiError::not_found("RECOGNITION_SCHEDULE_NOT_FOUND", "recognition schedule not found");
    return std::move(rows.front());
}

std::vector<RecognitionScheduleRecord> load_book_recognition_schedules(db::Connection& conn,
                                                                       std::string_view book_id) {
    // The id comes last as a tie-break, so schedules with equal start and creation times keep the
    // same order from call to call.
    static const std::string sql =
        std::string(kScheduleSelect) + " WHERE book_id = ?1 ORDER BY start_date ASC, created_at ASC, id ASC";
    return read_cached_rows<RecognitionScheduleRecord>(conn, sql, &schedule_from_row, book_id);
}

std::vector<RecognitionScheduleRecord> load_source_linked_recognition_schedule_records(
    db::Connection& conn, std::string_view book_id, std::string_view source_kind, std::string_view source_id,
    const std::optional<std::string>& exclude_id) {
    // When ?4 is null the last condition holds for each row; otherwise it leaves out that one
    // schedule, so a schedule can be compared with the others of its source document without
    // meeting itself. Cancelled schedules don't count as linked.
    static const std::string sql = std::string(kScheduleSelect) +
                                   " WHERE book_id = ?1 AND source_document_kind = ?2 AND source_document_id = ?3"
                                   " AND status != 'cancelled' AND (?4 IS NULL OR id != ?4) ORDER BY created_at ASC";
    return read_cached_rows<RecognitionScheduleRecord>(conn, sql, &schedule_from_row, book_id, source_kind, source_id, exclude_id);
}

std::vector<RecognitionScheduleLineRecord> load_recognition_schedule_lines(db::Connection& conn,
                                                                           std::string_view book_id,
                                                                           std::string_view schedule_id) {
    // Line number comes first, and the search for the next due date depends on this order.
    static const std::string sql = std::string(kLineSelect) +
                                   " WHERE book_id = ?1 AND schedule_id = ?2 ORDER BY line_no ASC, recognition_date ASC";
    return read_cached_rows<RecognitionScheduleLineRecord>(conn, sql, &line_from_row, book_id, schedule_id);
}

// A missing kind becomes "other", which is also a value that can be sent.
std::string normalize_recognition_schedule_kind(const std::optional<std::string>& value, std::string_view field_path) {
    return normalized_choice(value, field_path, "other",
                             {"prepaid_expense", "deferred_revenue", "accrued_expense", "accrued_revenue",
                              "amortization", "other"},
                             "schedule_kind must be prepaid_expense, deferred_revenue, accrued_expense, "
                             "accrued_revenue, amortization, or other");
}

// There is a single method so far, so this either returns "straight_line" or refuses.
std::string normalize_recognition_method(const std::optional<std::string>& value, std::string_view field_path) {
    return normalized_choice(value, field_path, "straight_line", {"straight_line"},
                             "recognition_method must be straight_line");
}

// "completed" is let through the shared check and then refused unless the caller allows it, with
// the same message either way. "cancelled" is refused in both cases, so it can't be set through
// this reader.
std::string normalize_recognition_schedule_status(const std::optional<std::string>& value,
                                                  std::string_view field_path, bool allow_completed) {
    const std::string status =
        normalized_choice(value, field_path, "active", {"active", "paused", "completed"}, "status must be active or paused");
    if (status == "completed" && !allow_completed)
        throw validation_failed("status must be active or paused", std::string(field_path));
    return status;
}

// A value of another type is treated like a missing one, without an error, so use this only where
// that difference does not matter.
std::optional<std::string> payload_string_value(const json& payload, std::string_view key) {
    const json* value = payload_field(payload, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

json recognition_schedule_line_to_json(const RecognitionScheduleLineRecord& line, std::uint32_t scale) {
    return json{{"amount_total", money_text(line.amount_total, scale)},
                {"book_id", line.book_id},
                {"created_at", line.created_at},
                {"id", line.id},
                {"journal_entry_id", optional_text_json(line.journal_entry_id)},
                {"line_no", line.line_no},
                {"recognition_date", line.recognition_date},
                {"reversal_entry_id", optional_text_json(line.reversal_entry_id)},
                {"schedule_id", line.schedule_id},
                {"status", line.status},
                {"updated_at", line.updated_at}};
}

// The lines are loaded even when with_lines is false, because line_count, posted_line_count and
// next_due_date are counted from them and not stored. The amounts and status come from the record
// passed in, so a record loaded before a write gives stale ones.
json recognition_schedule_record_to_json(db::Connection& conn, const RecognitionScheduleRecord& record,
                                         bool with_lines) {
    const std::vector<RecognitionScheduleLineRecord> lines =
        load_recognition_schedule_lines(conn, record.book_id, record.id);
    std::int64_t posted = 0;
    json next_due = nullptr;
    for (const RecognitionScheduleLineRecord& line : lines) {
        if (line.status == "posted") ++posted;
        if (next_due.is_null() && (line.status == "pending" || line.status == "reversed"))
            next_due = line.recognition_date;
    }
    json schedule{{"amount_total", money_text(record.amount_total, record.scale)},
                  {"book_id", record.book_id},
                  {"cadence", record.cadence.text()},
                  {"code", record.code},
                  {"created_at", record.created_at},
                  {"credit_account_id", record.credit_account_id},
                  {"debit_account_id", record.debit_account_id},
                  {"description", optional_text_json(record.description)},
                  {"dimensions", json(record.dimensions)},
                  {"id", record.id},
                  {"interval_count", record.interval_count},
                  {"line_count", static_cast<std::int64_t>(lines.size())},
                  {"name", record.name},
                  {"next_due_date", next_due},
                  {"period_count", record.period_count},
                  {"posted_line_count", posted},
                  {"recognition_method", record.recognition_method},
                  {"recognized_amount", money_text(record.recognized_amount, record.scale)},
                  {"remaining_amount", money_text(record.remaining_amount, record.scale)},
                  {"schedule_kind", record.schedule_kind},
                  {"source_document_id", optional_text_json(record.source_document_id)},
                  {"source_document_kind", optional_text_json(record.source_document_kind)},
                  {"start_date", record.start_date},
                  {"status", record.status},
                  {"updated_at", record.updated_at}};
    if (with_lines) {
        json rendered = json::array();
        for (const RecognitionScheduleLineRecord& line : lines)
            rendered.push_back(recognition_schedule_line_to_json(line, record.scale));
        schedule["lines"] = std::move(rendered);
    }
    return schedule;
}

// Loads the record afresh, so a caller that has just written gets the stored state.
json recognition_schedule_json(db::Connection& conn, std::string_view book_id, std::string_view schedule_id) {
    return recognition_schedule_record_to_json(conn, load_recognition_schedule_record(conn, book_id, schedule_id),
                                               true);
}

// Reversed lines don't count, so a schedule whose postings were each reversed gives 0 and may be
// cancelled.
std::int64_t posted_recognition_schedule_line_count(db::Connection& conn, std::string_view book_id,
                                                    std::string_view schedule_id) {
    return count_cached(conn,
                        "SELECT COUNT(*) FROM recognition_schedule_lines WHERE book_id = ?1 AND schedule_id = ?2"
                        " AND status = 'posted'",
                        book_id, schedule_id);
}

// Recomputes from the posted lines instead of adding or subtracting one amount, so calling it
// again without a change gives the same amounts and status. It must run after the line update it
// is meant to reflect. With a total of 100.00 and lines of 33.34 and 33.33 posted, recognized is
// 66.67, remaining is 33.33 and an active schedule stays active.
void sync_recognition_schedule_totals(db::Connection& conn, std::string_view book_id, std::string_view schedule_id) {
    std::optional<std::pair<std::string, std::string>> stored;
    std::vector<std::string> posted_amounts;
    try {
        db::Statement& select =
            conn.cached("SELECT amount_total, status FROM recognition_schedules WHERE book_id = ?1 AND id = ?2");
        select.bind_all(book_id, schedule_id);
        // The values are copied out as text, so they outlive the reset of the statement. The
        // optional stays empty when there is no such row.
        if (select.step()) stored.emplace(select.column_text(0), select.column_text(1));
        select.reset();
        db::Statement& lines = conn.cached(
            "SELECT amount_total FROM recognition_schedule_lines WHERE book_id = ?1 AND schedule_id = ?2"
            " AND status = 'posted'");
        lines.bind_all(book_id, schedule_id);
        while (lines.step()) posted_amounts.push_back(lines.column_text(0));
        lines.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // The callers work on a schedule they have already loaded, so a missing row is reported as a
    // database failure and not as a 404.
    if (!stored) throw ApiError::internal("database error: recognition schedule row is missing");
    const Decimal total = decimal_from_text(stored->first, "amount_total");
    const std::uint32_t scale = total.scale();
    // With no posted lines the sum stays zero, so the whole total remains.
    Decimal sum;
    for (const std::string& amount : posted_amounts) sum += decimal_from_text(amount, "recognized_amount");
    const Decimal recognized = round_money(sum, scale);
    Decimal remaining = total - recognized;
    // If the lines add up to more than the total, the remainder is held at zero, which then counts
    // as completed.
    if (remaining.is_negative()) remaining = Decimal();
    remaining = round_money(remaining, scale);
    const std::string& status = stored->second;
    // The order of the cases decides. "cancelled" stays whatever the amounts say; nothing
    // remaining gives "completed" even for a paused schedule; "paused" survives only while
    // something remains. Everything else becomes "active", which is how a completed schedule
    // reopens after a reversal.
    const std::string next_status = status == "cancelled" ? "cancelled"
                                    : remaining.is_zero() ? "completed"
                                    : status == "paused"  ? "paused"
                                                          : "active";
    // Both amounts and the status go into one UPDATE, so a reader never finds new amounts beside
    // an old status. updated_at moves even when the values stay the same.
    run_cached(conn,
               "UPDATE recognition_schedules SET recognized_amount = ?3, remaining_amount = ?4, status = ?5,"
               " updated_at = ?6 WHERE book_id = ?1 AND id = ?2",
               book_id, schedule_id, money_text(recognized, scale), money_text(remaining, scale), next_status, now_rfc3339());
}

}  // namespace corvane
