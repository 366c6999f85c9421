// The recognition schedule routes: list, read one, create, patch, and the five actions.
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/recognition_schedules/schedule_actions.h"
#include "routes/native_v1/recognition_schedules/schedule_records.h"
#include "routes/native_v1/recognition_schedules/schedule_service.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

using nlohmann::json;

namespace recognition_schedule_routes {

// The values travel as plain ints through the suffix table and are cast back in
// mutate_recognition_schedule. A new action needs a row in that table and a case in that switch;
// without the case it would fall through to the cancel that follows the switch.
enum class ScheduleAction { pause, resume, post_due, reverse_latest, cancel };

// In the order the suffixes are tested.
constexpr ActionSuffix kScheduleActionSuffixes[] = {
    {":pause", static_cast<int>(ScheduleAction::pause), Scope::post},
    {":resume", static_cast<int>(ScheduleAction::resume), Scope::post},
    {":postDue", static_cast<int>(ScheduleAction::post_due), Scope::post},
    {":reverseLatest", static_cast<int>(ScheduleAction::reverse_latest), Scope::post},
    {":cancel", static_cast<int>(ScheduleAction::cancel), Scope::post},
};

// The suffix list in words and the table are two separate copies of the same five names, so a
// suffix added to one has to be added to the other by hand.
const ActionRoute kScheduleActionRoute{"recognition schedule", "schedule_target",
                                       ":pause, :resume, :postDue, :reverseLatest, or :cancel",
                                       kScheduleActionSuffixes};

const ResourceListSpec kScheduleListSpec{
    "created_at", "start_date", {"code", "name", "schedule_kind", "status", "start_date", "created_at", "updated_at"}};

}  // namespace recognition_schedule_routes

// GET /v1/books/{book_id}/recognition-schedules
HttpResponse list_recognition_schedules(Request& req) {
    // The page query is read before a connection is taken, so a query it refuses never occupies
    // one. The scope check comes ahead of the book check, so a caller refused for scope is not
    // told whether the book exists.
    const std::string& book_id = req.param("book_id");
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    std::vector<json> items;
    // The whole book is loaded and turned into JSON before the page is cut, and each conversion
    // uses the connection again for the line counts and next due date. The cost therefore grows
    // with the number of schedules in the book, not with the page size.
    for (const RecognitionScheduleRecord& schedule : load_book_recognition_schedules(*conn, book_id))
        items.push_back(recognition_schedule_record_to_json(*conn, schedule, false));
    return json_body_response(200, maybe_paginated_resource_list_response(
                                       std::move(items), query, recognition_schedule_routes::kScheduleListSpec));
}

// GET /v1/books/{book_id}/recognition-schedules/{schedule_target}
HttpResponse get_recognition_schedule_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("schedule_target");
    // This runs before any database work, so a target such as "SCH-1:pause" is refused as an
    // action and not looked up as a code.
    refuse_get_action_suffix(target, "recognition schedule", "schedule_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(
        200, recognition_schedule_record_to_json(*conn, load_recognition_schedule_record(*conn, book_id, target), true));
}

// POST /v1/books/{book_id}/recognition-schedules
HttpResponse create_recognition_schedule(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The operation text carries the actual book id, so the same body sent to two books gives two
    // different texts. The book check, the inserts and the audit entry all run on the one Tx
    // handed to the lambda.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/recognition-schedules", Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_recognition_schedule_record(tx, book_id, request_payload(req),
                                                                                       tx.headers()));
                                 });
}

// PATCH /v1/books/{book_id}/recognition-schedules/{schedule_target}
HttpResponse patch_recognition_schedule(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("schedule_target");
    // The same refusal as the read: a colon names an action, which only POST takes.
    refuse_get_action_suffix(target, "recognition schedule", "schedule_target");
    // The target goes into the operation text as the caller wrote it: patching one schedule by its
    // id and then by its code gives two different texts.
    return idempotent_json_write(req, "PATCH /v1/books/" + book_id + "/recognition-schedules/" + target, Scope::admin,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Ok(patch_recognition_schedule_record(tx, book_id, target,
                                                                                 request_payload(req), tx.headers()));
                                 });
}

// POST /v1/books/{book_id}/recognition-schedules/{schedule_id}:{action}
HttpResponse mutate_recognition_schedule(Request& req) {
    using recognition_schedule_routes::ScheduleAction;
    const std::string book_id = req.param("book_id");
    return dispatch_action_route(
        req, recognition_schedule_routes::kScheduleActionRoute, "/v1/books/" + book_id + "/recognition-schedules",
        [&](Tx& tx, int action, const std::string& reference, const json& payload) -> WriteResult {
            // These two checks sit ahead of the switch so that all five actions share them.
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            // Only postDue and reverseLatest are handed the payload; for the other three a body
            // changes nothing in the action itself.
            switch (static_cast<ScheduleAction>(action)) {
                case ScheduleAction::pause:
                    return Ok(pause_recognition_schedule(tx, book_id, reference, tx.headers()));
                case ScheduleAction::resume:
                    return Ok(resume_recognition_schedule(tx, book_id, reference, tx.headers()));
                case ScheduleAction::post_due:
                    return Ok(post_due_recognition_schedule_lines(tx, book_id, reference, payload, tx.headers()));
                case ScheduleAction::reverse_latest:
                    return Ok(reverse_latest_recognition_schedule_line(tx, book_id, reference, payload, tx.headers()));
                // Cancel leaves the switch for the return below it. That gives the lambda a result
                // on every path without a default label, which would keep a compiler from warning
                // about an enum value that has no case.
                case ScheduleAction::cancel:
                    break;
            }
            return Ok(cancel_recognition_schedule(tx, book_id, reference, tx.headers()));
        });
}

}  // namespace corvane
