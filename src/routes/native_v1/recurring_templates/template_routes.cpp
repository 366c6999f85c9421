// The recurring template routes: list, read one, create, patch, run everything due, and
// the three actions.
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/recurring_templates/template_records.h"
#include "routes/native_v1/recurring_templates/template_service.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

using nlohmann::json;

namespace recurring_template_routes {

// The values travel as plain ints: the suffix table below stores them with a cast, the dispatcher
// hands one back, and mutate_recurring_template casts it to this type again. A new action needs an
// entry in the table and a case in that switch.
enum class TemplateAction { pause, resume, run };

// In the order the suffixes are tested.
constexpr ActionSuffix kTemplateActionSuffixes[] = {
    {":pause", static_cast<int>(TemplateAction::pause), Scope::post},
    {":resume", static_cast<int>(TemplateAction::resume), Scope::post},
    {":run", static_cast<int>(TemplateAction::run), Scope::post},
};

// Ties the suffix table to the path parameter that carries both id and action, as in
// "{template_id}:pause". The suffix list in the text is written by hand, so it has to be kept in
// step with the table.
const ActionRoute kTemplateActionRoute{"recurring template", "template_target", ":pause, :resume, or :run",
                                       kTemplateActionSuffixes};

const ResourceListSpec kTemplateListSpec{"created_at",
                                         "created_at",
                                         {"created_at", "updated_at", "name", "template_kind", "cadence", "status",
                                          "start_date", "next_run_date", "last_run_date", "run_count"}};

}  // namespace recurring_template_routes

// GET /v1/books/{book_id}/recurring-templates
HttpResponse list_recurring_templates(Request& req) {
    const std::string& book_id = req.param("book_id");
    // Read before a pooled connection is taken, so a page query that is refused ties up no
    // connection.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // Scope comes before the book lookup, so a caller refused here doesn't learn whether the book
    // exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    std::vector<json> items;
    // The whole book is loaded and turned into JSON before the list layer sorts and pages it, so
    // the cost grows with the number of templates, not with the page size. Passing false leaves
    // the runs out of each item.
    for (const RecurringTemplateRecord& record : load_book_recurring_templates(*conn, book_id))
        items.push_back(recurring_template_record_to_json(*conn, record, false));
    return json_body_response(200, maybe_paginated_resource_list_response(
                                       std::move(items), query, recurring_template_routes::kTemplateListSpec));
}

// GET /v1/books/{book_id}/recurring-templates/{template_target}
HttpResponse get_recurring_template_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("template_target");
    // The same path segment can carry an action suffix for POST. Refusing it here gives a GET on
    // "{id}:pause" its own error, where a lookup would search for a template with that whole text
    // as its id.
    refuse_get_action_suffix(target, "recurring template", "template_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // Passing true adds the recent runs, which the list leaves out.
    return json_body_response(
        200, recurring_template_record_to_json(*conn, load_recurring_template_record(*conn, book_id, target), true));
}

// POST /v1/books/{book_id}/recurring-templates
HttpResponse create_recurring_template(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The label holds the actual book id, not the route pattern, so creates in two books carry
    // different labels.
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/recurring-templates", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     // Runs on the write's own Tx, like the insert that follows.
                                     // The book is checked before the caller step, so when both
                                     // would refuse, the book's error is the one returned; the
                                     // other writes here keep the same order.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_recurring_template_record(tx, book_id, request_payload(req),
                                                                                     tx.headers()));
                                 });
}

// PATCH /v1/books/{book_id}/recurring-templates/{template_target}
HttpResponse patch_recurring_template(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("template_target");
    // The target goes into the label and is then used whole as the template id. No suffix is split
    // off, so "{id}:pause" is looked up as it stands and ends in the not-found error.
    return idempotent_json_write(req, "PATCH /v1/books/" + book_id + "/recurring-templates/" + target, Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Ok(patch_recurring_template_record(tx, book_id, target,
                                                                               request_payload(req), tx.headers()));
                                 });
}

// POST /v1/books/{book_id}/recurring-templates:runDue
HttpResponse run_due_recurring_templates(Request& req) {
    const std::string& book_id = req.param("book_id");
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/recurring-templates:runDue", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     // The whole batch runs inside this one callback. An error in
                                     // one occurrence leaves it as an exception, so the response
                                     // never lists a partly finished batch.
                                     return Ok(run_due_recurring_templates_in_tx(tx, book_id, request_payload(req),
                                                                                 tx.headers()));
                                 });
}

// POST /v1/books/{book_id}/recurring-templates/{template_id}:{action}
HttpResponse mutate_recurring_template(Request& req) {
    using recurring_template_routes::TemplateAction;
    const std::string book_id = req.param("book_id");
    // The dispatcher passes the action and the id separately, so the id used below no longer
    // carries its suffix. The body parameter is unnamed because none of the three actions reads
    // options from it.
    return dispatch_action_route(
        req, recurring_template_routes::kTemplateActionRoute, "/v1/books/" + book_id + "/recurring-templates",
        [&](Tx& tx, int action, const std::string& id, const json&) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            switch (static_cast<TemplateAction>(action)) {
                case TemplateAction::pause: return Ok(pause_recurring_template(tx, book_id, id, tx.headers()));
                case TemplateAction::resume: return Ok(resume_recurring_template(tx, book_id, id, tx.headers()));
                // Leaves the switch so that the lambda ends in a return on each path. An action
                // added to the enum without a case of its own would also end up there and run the
                // template.
                case TemplateAction::run: break;
            }
            return Ok(run_recurring_template(tx, book_id, id, tx.headers()));
        });
}

}  // namespace corvane
