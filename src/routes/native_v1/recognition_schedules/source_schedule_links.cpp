#include "routes/native_v1/recognition_schedules/source_schedule_links.h"

#include "error/api_error.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

using nlohmann::json;

namespace source_schedule_links {

constexpr std::string_view kScheduleColumns[] = {
    "id",           "book_id",          "code",           "name",
    "schedule_kind", "recognition_method", "cadence",      "interval_count",
    "start_date",   "period_count",     "amount_total",   "recognized_amount",
    "remaining_amount", "debit_account_id", "credit_account_id", "dimension_json",
    "description",  "source_document_kind", "source_document_id", "status",
    "created_at",   "updated_at"};

json schedule_to_json(const db::Statement& row) {
    json schedule = json::object();
    for (int i = 0; i < static_cast<int>(std::size(kScheduleColumns)); ++i) {
        const std::string key(kScheduleColumns[i]);
        if (row.is_null(i)) {
            schedule[key] = nullptr;
        } else if (key == "interval_count" || key == "period_count") {
            schedule[key] = row.column_int64(i);
        } else {
            schedule[key] = row.column_text(i);
        }
    }
    return schedule;
}

const std::string& select_sql() {
    static const std::string sql = [] {
        std::string columns;
        for (std::string_view column : kScheduleColumns) columns += (columns.empty() ? "" : ", ") + std::string(column);
        return "SELECT " + columns +
               " FROM recognition_schedules WHERE book_id = ?1 AND source_document_kind = ?2"
               " AND source_document_id = ?3 AND status <> 'cancelled' AND (?4 IS NULL OR id <> ?4)"
               " ORDER BY created_at ASC";
    }();
    return sql;
}

}  // namespace source_schedule_links

std::vector<json> load_active_source_linked_recognition_schedules(db::Connection& conn, std::string_view book_id,
                                                                  std::string_view source_kind,
                                                                  std::string_view source_id,
                                                                  const std::optional<std::string>& exclude_id) {
    return read_json_rows(conn, source_schedule_links::select_sql(), source_schedule_links::schedule_to_json, book_id,
                          source_kind, source_id, exclude_id);
}

void attach_source_linked_recognition_schedule_fields(db::Connection& conn, std::string_view book_id,
                                                      std::string_view source_kind, std::vector<json>& documents) {
    for (json& document : documents) {
        const json* id = payload_field(document, "id");
        std::vector<json> schedules;
        if (id != nullptr && id->is_string())
            schedules = load_active_source_linked_recognition_schedules(conn, book_id, source_kind,
                                                                        id->get_ref<const std::string&>());
        document["linked_recognition_schedule_count"] = static_cast<std::int64_t>(schedules.size());
        document["linked_recognition_schedules"] = std::move(schedules);
    }
}

void ensure_document_without_active_recognition_schedule(db::Connection& conn, std::string_view book_id,
                                                         std::string_view source_kind, std::string_view document_id,
                                                         std::string_view code, std::string_view text) {
    const std::vector<json> schedules =
        load_active_source_linked_recognition_schedules(conn, book_id, source_kind, document_id);
    if (schedules.empty()) return;
    const json& oldest = schedules.front();
    const std::string schedule_code = string_member_or(oldest, "code");
    const std::string reference =
        trim_white_space(schedule_code).empty() ? string_member_or(oldest, "id") : schedule_code;
    throw ApiError::conflict(std::string(code), std::string(text) + "; reverse or cancel recognition schedule " +
                                                    reference + " first");
}

}  // namespace corvane
