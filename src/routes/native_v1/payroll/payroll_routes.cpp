// The employee directory (list, create, read, change) and payroll runs (list, create,
// read, and the ":reverse" and ":replace" actions).
#include <string>
#include <vector>

#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/record_list.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/payroll/employee_records.h"
#include "routes/native_v1/payroll/payroll_runs.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

using nlohmann::json;

namespace payroll_routes {

// Filled by position, so the entries must keep the order in which ResourceListSpec declares its
// fields. list_employees passes it on with the parsed query; the field names have to match the
// ones the employee records are listed under.
const ResourceListSpec kEmployeeListSpec{
    "created_at",
    "display_name",
    {"code", "display_name", "status", "default_liability_account_id", "created_at", "updated_at"},
    false,
};

// The counterpart for payroll runs, used by list_payroll_runs. It differs from the employee spec
// in its names and in the closing flag, which is true here and false there.
const ResourceListSpec kRunListSpec{
    "created_at",
    "pay_date",
    {"pay_date", "employee_name", "gross_pay", "net_pay", "withholding_tax", "employer_tax", "status", "created_at"},
    true,
};

// The values travel through the action dispatch as plain ints: cast to int in kRunActions, cast
// back in mutate_payroll_run.
enum class RunAction { reverse, replace };

// Ties each suffix to its action number and to the scope it needs, the same post scope that
// creating a run takes. A further action needs a row here, a branch in mutate_payroll_run and a
// mention in that route's wording.
constexpr ActionSuffix kRunActions[] = {
    {":reverse", static_cast<int>(RunAction::reverse), Scope::post},
    {":replace", static_cast<int>(RunAction::replace), Scope::post},
};

// Both list handlers read their query through this, so employees and runs take the same seven
// fields.
CursorPageQuery list_query(const Request& req) {
    const QueryFields fields(req.query, {"limit", "cursor", "page_mode", "search", "filters", "sort_by", "sort_dir"});
    return read_cursor_page_fields(fields);
}

}  // namespace payroll_routes

// GET /v1/books/{book_id}/employees
HttpResponse list_employees(Request& req) {
    const std::string& book_id = req.param("book_id");
    // Parsed before a connection is taken, so a query that is refused here costs the pool nothing.
    const CursorPageQuery query = payroll_routes::list_query(req);
    db::PooledConnection conn = req.app().connection();
    // The scope check comes before the book check, so a caller without read scope is turned away
    // before learning whether the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // Loads the book's employees without passing the query on; searching, sorting and paging work
    // on the loaded records. The named local also keeps the vector alive while the list source
    // built from it is in use.
    const std::vector<EmployeeRecord> employees = load_book_employees(*conn, book_id);
    return json_body_response(
        200, maybe_paginated_resource_list_response(RecordListSource(employees, employee_record_fields()), query,
                                                    payroll_routes::kEmployeeListSpec));
}

// POST /v1/books/{book_id}/employees
HttpResponse create_employee(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The operation text carries the book id, so the same request sent to two books counts as two
    // operations. Changing employees takes the admin scope, while payroll runs are written with
    // post.
    return idempotent_json_write(
        req, "POST /v1/books/" + book_id + "/employees", Scope::admin, [&](Tx& tx) -> WriteResult {
            // The four writes in this file keep this order: the book, then the caller, then the
            // record, all on the one Tx.
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            return Created(create_employee_record(tx, book_id, tx.headers(), request_payload(req)));
        });
}

// GET /v1/books/{book_id}/employees/{employee_id}
HttpResponse get_employee_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& employee_id = req.param("employee_id");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_employee(*conn, book_id, employee_id));
}

// PATCH /v1/books/{book_id}/employees/{employee_id}
HttpResponse patch_employee(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& employee_id = req.param("employee_id");
    // The employee id is part of the operation text too, which keeps changes to two employees of
    // one book apart.
    return idempotent_json_write(
        req, "PATCH /v1/books/" + book_id + "/employees/" + employee_id, Scope::admin, [&](Tx& tx) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            return Ok(patch_employee_record(tx, book_id, employee_id, tx.headers(), request_payload(req)));
        });
}

// GET /v1/books/{book_id}/payroll-runs
HttpResponse list_payroll_runs(Request& req) {
    const std::string& book_id = req.param("book_id");
    const CursorPageQuery query = payroll_routes::list_query(req);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // As with employees, the load is given the book alone, and the query is applied to what it
    // returns.
    return json_body_response(200, maybe_paginated_resource_list_response(load_book_payroll_runs(*conn, book_id), query,
                                                                          payroll_routes::kRunListSpec));
}

// POST /v1/books/{book_id}/payroll-runs
HttpResponse create_payroll_run(Request& req) {
    const std::string& book_id = req.param("book_id");
    return idempotent_json_write(
        req, "POST /v1/books/" + book_id + "/payroll-runs", Scope::post, [&](Tx& tx) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            return Created(create_payroll_run_record(tx, book_id, tx.headers(), request_payload(req)));
        });
}

// GET /v1/books/{book_id}/payroll-runs/{payroll_target}
HttpResponse get_payroll_run_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param("payroll_target");
    // The path segment is shared with the POST actions, so a target such as "run7:reverse" is
    // checked for a suffix before it can be looked up as a run id.
    refuse_get_action_suffix(target, "payroll run", "payroll_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_payroll_run(*conn, book_id, target));
}

// POST /v1/books/{book_id}/payroll-runs/{payroll_run_id}:reverse and :replace
HttpResponse mutate_payroll_run(Request& req) {
    using payroll_routes::RunAction;
    // The third entry is wording for people and is not derived from kRunActions, so the two have
    // to be changed together.
    const ActionRoute route{"payroll", "payroll_target", ":reverse or :replace", payroll_routes::kRunActions};
    const std::string& book_id = req.param("book_id");
    // The dispatcher hands over the target already split: "run7:reverse" arrives as the id "run7"
    // and the number of RunAction::reverse. The path given here stops before the target.
    return dispatch_action_route(req, route, "/v1/books/" + book_id + "/payroll-runs",
                                 [&](Tx& tx, int action, const std::string& id, const json& payload) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     // A two-way choice: whatever is not reverse runs replace, so
                                     // a new RunAction value without its own branch would replace
                                     // the run.
                                     if (static_cast<RunAction>(action) == RunAction::reverse)
                                         return Ok(reverse_payroll_run(tx, book_id, tx.headers(), payload, id));
                                     return Ok(replace_payroll_run(tx, book_id, tx.headers(), payload, id));
                                 });
}

}  // namespace corvane
