// The task list routes: reads on one pooled connection, no lock, no transaction.
#include "routes/dashboard/task_list.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/request_frame/auth.h"
#include "state/app_state.h"

namespace corvane {

// GET /v1/books/{book_id}/tasks
HttpResponse list_tasks(Request& req) {
    const std::string& book_id = req.param("book_id");
    db::PooledConnection conn = req.app().connection();
    // The scope check comes before the book lookup, so the book is looked up only for callers that
    // pass it.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    ActiveTasks tasks = build_active_task_items(*conn, book_id);
    // Adds the counts of the critical tasks, not the number of such tasks: 3 overdue invoices and
    // 2 unreconciled accounts give 5. This must run before the next loop moves the items away.
    std::int64_t urgent = 0;
    for (const auto& item : tasks.items)
        if (item["priority"] == "Critical") urgent += item["count"].get<std::int64_t>();
    // Starting from an explicit array makes an empty list go out as [] instead of null.
    nlohmann::json items = nlohmann::json::array();
    for (auto& item : tasks.items) items.push_back(std::move(item));
    return json_body_response(200, nlohmann::json{
                                       {"items", std::move(items)},
                                       {"summary", {{"close", tasks.closable_periods}, {"urgent", urgent}}}});
}

// GET /v1/books/{book_id}/tasks/{task_id}
HttpResponse get_task_detail(Request& req) {
    const std::string& book_id = req.param("book_id");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The same checks as in list_tasks come first, so an absent book is reported before an unknown
    // task.
    return json_body_response(200, get_task_from_conn(*conn, book_id, req.param("task_id")));
}

}  // namespace corvane
