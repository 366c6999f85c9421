/*
 * Answers which live schedules hold a given cash document, and refuses work that would clash with
 * them. One query, load_source_linked_recognition_schedule_records, feeds both the JSON listings
 * and the two checks, so they agree on what counts as linked. The listings turn the records into
 * JSON, while the checks only need to know whether there is one and how to name the first. Nothing
 * is written here: the checks hold for a later write only when they run on the same transaction as
 * that write.
 */
#include "routes/native_v1/recognition_schedules/source_schedule_links.h"

#include "error/api_error.h"
#include "routes/native_v1/customer_receipts/receipt_records.h"
#include "routes/native_v1/recognition_schedules/schedule_records.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/vendor_payments/payment_records.h"

namespace corvane {

using nlohmann::json;

namespace {

// How messages name a schedule: its code, or its id when the code is blank.
std::string schedule_reference(const RecognitionScheduleRecord& schedule) {
    // Only the test trims; a code that is not blank is shown as stored.
    return trim_white_space(schedule.code).empty() ? schedule.id : schedule.code;
}

// Absent, empty and all-blank texts become the same "none", so a link part sent as spaces counts
// as not sent.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    const std::string_view trimmed = trim_white_space(*text);
    return trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
}

}  // namespace

std::vector<json> load_active_source_linked_recognition_schedules(db::Connection& conn, std::string_view book_id,
                                                                  std::string_view source_kind,
                                                                  std::string_view source_id,
                                                                  const std::optional<std::string>& exclude_id) {
    std::vector<json> schedules;
    for (const RecognitionScheduleRecord& schedule :
         load_source_linked_recognition_schedule_records(conn, book_id, source_kind, source_id, exclude_id))
        schedules.push_back(recognition_schedule_record_to_json(conn, schedule, false));
    return schedules;
}

void attach_source_linked_recognition_schedule_fields(db::Connection& conn, std::string_view book_id,
                                                      std::string_view source_kind, std::vector<json>& documents) {
    // Runs one schedule query per document, so the cost grows with the length of the list.
    for (json& document : documents) {
        const json* id = payload_field(document, "id");
        std::vector<json> schedules;
        // A document whose id is missing or not a string is not looked up; it still gets both
        // fields, with a count of 0 and an empty array.
        if (id != nullptr && id->is_string())
            schedules = load_active_source_linked_recognition_schedules(conn, book_id, source_kind,
                                                                        id->get_ref<const std::string&>());
        // The count has to be taken before the next line moves the vector away.
        document["linked_recognition_schedule_count"] = static_cast<std::int64_t>(schedules.size());
        document["linked_recognition_schedules"] = std::move(schedules);
    }
}

// Works in three steps: the pair must be complete, the document must exist, and no other schedule
// may hold it. The trimmed values are used throughout, so " receipt " is treated as "receipt" in
// the lookup and in the search for links.
void ensure_recognition_schedule_source_link_available(db::Connection& conn, std::string_view book_id,
                                                       const std::optional<std::string>& source_kind,
                                                       const std::optional<std::string>& source_id,
                                                       const std::optional<std::string>& exclude_id,
                                                       std::string_view kind_path, std::string_view id_path) {
    const std::optional<std::string> kind = trimmed_or_none(source_kind);
    const std::optional<std::string> id = trimmed_or_none(source_id);
    if (!kind && !id) return;
    if (!kind)
        throw validation_failed("source_document_kind is required when source_document_id is supplied",
                                std::string(kind_path));
    if (!id)
        throw validation_failed("source_document_id is required when source_document_kind is supplied",
                                std::string(id_path));
    // Only the two cash documents are looked up; the read proves the document exists.
    if (*kind == "receipt") get_receipt(conn, book_id, *id);
    // Any other kind skips both reads but is still held to the rule of one live schedule per
    // source below.
    if (*kind == "payment") get_payment(conn, book_id, *id);
    // When a schedule is patched, exclude_id keeps it from being reported as a conflict with
    // itself.
    const std::vector<RecognitionScheduleRecord> linked =
        load_source_linked_recognition_schedule_records(conn, book_id, *kind, *id, exclude_id);
    if (!linked.empty())
        throw ApiError::conflict("RECOGNITION_SCHEDULE_SOURCE_ALREADY_LINKED",
                                 "source document is already linked to recognition schedule " +
                                     schedule_reference(linked.front()));
}

// Asked on behalf of the document and not of a schedule, so no schedule is excluded from the
// search.
void ensure_document_without_active_recognition_schedule(db::Connection& conn, std::string_view book_id,
                                                         std::string_view source_kind, std::string_view document_id,
                                                         std::string_view code, std::string_view text) {
    const std::vector<RecognitionScheduleRecord> linked =
        load_source_linked_recognition_schedule_records(conn, book_id, source_kind, document_id, std::nullopt);
    if (linked.empty()) return;
    // With the text "receipt is already linked to an active recognition schedule" and a schedule
    // coded RS-1, the message ends in "; reverse or cancel recognition schedule RS-1 first".
    throw ApiError::conflict(std::string(code), std::string(text) + "; reverse or cancel recognition schedule " +
                                                    schedule_reference(linked.front()) + " first");
}

}  // namespace corvane
