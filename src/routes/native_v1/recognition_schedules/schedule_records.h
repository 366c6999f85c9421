#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/recurring_templates/recurring_cadence.h"

// Recognition schedules and their lines as stored, their JSON, and the totals that
// follow the lines. Everything runs on the caller's connection, inside its transaction
// when it has one. A stored value its reader refuses fails the read as a database error.

namespace corvane {

struct RecognitionScheduleRecord {
    std::string id, book_id, code, name, schedule_kind, recognition_method;
    RecurringCadence cadence;
    std::uint32_t interval_count = 0;
    std::string start_date;
    std::uint32_t period_count = 0;
    Decimal amount_total, recognized_amount, remaining_amount;
    // The book's scale on the start date, which the amounts are kept at: the places the
    // stored amount_total was written with.
    std::uint32_t scale = 0;
    std::string debit_account_id, credit_account_id;
    DimensionLinkList dimensions;
    std::optional<std::string> description, source_document_kind, source_document_id;
    std::string status, created_at, updated_at;
};

struct RecognitionScheduleLineRecord {
    std::string id, book_id, schedule_id;
    std::int64_t line_no = 0;
    std::string recognition_date;
    Decimal amount_total;
    std::optional<std::string> journal_entry_id, reversal_entry_id;
    std::string status, created_at, updated_at;
};

// The one schedule of the book whose id is `target` or whose code is it ignoring ASCII
// case: 404 "RECOGNITION_SCHEDULE_NOT_FOUND"; two of them: 400
// "RECOGNITION_SCHEDULE_REFERENCE_AMBIGUOUS" at "schedule_target".
RecognitionScheduleRecord load_recognition_schedule_record(db::Connection& conn, std::string_view book_id,
                                                           std::string_view target);

// Every schedule of the book, by start date, creation time and id.
std::vector<RecognitionScheduleRecord> load_book_recognition_schedules(db::Connection& conn, std::string_view book_id);

// The schedules that are not cancelled and whose source is (kind, id), oldest first;
// `exclude_id` leaves one out.
std::vector<RecognitionScheduleRecord> load_source_linked_recognition_schedule_records(
    db::Connection& conn, std::string_view book_id, std::string_view source_kind, std::string_view source_id,
    const std::optional<std::string>& exclude_id);

// The schedule's lines by line number, then date.
std::vector<RecognitionScheduleLineRecord> load_recognition_schedule_lines(db::Connection& conn,
                                                                           std::string_view book_id,
                                                                           std::string_view schedule_id);

// The choices of a payload; `value` is the payload's text when it holds a JSON string.
// Absent or blank take the default; the text is trimmed and ASCII-lower-cased.
std::string normalize_recognition_schedule_kind(const std::optional<std::string>& value, std::string_view field_path);
std::string normalize_recognition_method(const std::optional<std::string>& value, std::string_view field_path);
// "active" or "paused", and "completed" when allowed; the recurring templates share it.
std::string normalize_recognition_schedule_status(const std::optional<std::string>& value,
                                                  std::string_view field_path, bool allow_completed);
// The payload's `key` when it holds a JSON string, else none.
std::optional<std::string> payload_string_value(const nlohmann::json& payload, std::string_view key);

nlohmann::json recognition_schedule_line_to_json(const RecognitionScheduleLineRecord& line, std::uint32_t scale);
// The schedule JSON; its line counts and next due date come from the stored lines, which
// it writes under "lines" when asked.
nlohmann::json recognition_schedule_record_to_json(db::Connection& conn, const RecognitionScheduleRecord& record,
                                                   bool with_lines);

// The schedule with that id (or code) loaded again and written with its lines.
nlohmann::json recognition_schedule_json(db::Connection& conn, std::string_view book_id, std::string_view schedule_id);

std::int64_t posted_recognition_schedule_line_count(db::Connection& conn, std::string_view book_id,
                                                    std::string_view schedule_id);

// Recognised = the posted lines' sum, remaining = total less that (never below zero), and
// the status that follows: cancelled stays, nothing remaining completes, paused stays,
// else active.
void sync_recognition_schedule_totals(db::Connection& conn, std::string_view book_id, std::string_view schedule_id);

}  // namespace corvane
