#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// Recognition schedules seen from the cash documents they were started from (receipts,
// payments): while a schedule that is not cancelled names a document as its source, the
// document's cash-moving actions are refused and its JSON lists the schedule.

namespace corvane {

// The book's schedules whose source is (kind, id) and whose status is not "cancelled",
// oldest created_at first, each as its schedule JSON without lines; `exclude_id` leaves one out.
std::vector<nlohmann::json> load_active_source_linked_recognition_schedules(
    db::Connection& conn, std::string_view book_id, std::string_view source_kind, std::string_view source_id,
    const std::optional<std::string>& exclude_id = std::nullopt);

// Sets linked_recognition_schedule_count and linked_recognition_schedules on every
// document object from its "id".
void attach_source_linked_recognition_schedule_fields(db::Connection& conn, std::string_view book_id,
                                                      std::string_view source_kind,
                                                      std::vector<nlohmann::json>& documents);

// The link of a schedule being created or patched (`exclude_id` is the patched one): a kind
// needs an id and an id a kind (400 at the other's path), a "receipt" or "payment" must
// exist (404), and no other live schedule may hold the document: 409
// "RECOGNITION_SCHEDULE_SOURCE_ALREADY_LINKED". Neither given: nothing to check.
void ensure_recognition_schedule_source_link_available(db::Connection& conn, std::string_view book_id,
                                                       const std::optional<std::string>& source_kind,
                                                       const std::optional<std::string>& source_id,
                                                       const std::optional<std::string>& exclude_id,
                                                       std::string_view kind_path, std::string_view id_path);

// 409 `code` "{text}; reverse or cancel recognition schedule {code or id} first" naming
// the oldest live schedule of the document; nothing when it has none.
void ensure_document_without_active_recognition_schedule(db::Connection& conn, std::string_view book_id,
                                                         std::string_view source_kind, std::string_view document_id,
                                                         std::string_view code, std::string_view text);

}  // namespace corvane
