// The close-run read routes.
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/fiscal_periods/close_run_records.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

// GET /v1/books/{book_id}/close-runs
HttpResponse list_close_runs(Request& req) {
    const std::string& book_id = req.param("book_id");
    // Read before a connection is taken, so a query refused here does not occupy one.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The book's runs are all loaded, and the page is then cut from that list. The paging key
    // names created_at, the column the list is sorted by first, so the two have to stay in step.
    return json_body_response(
        200, maybe_paginated_items_response(load_book_close_runs(*conn, book_id), query,
                                            PagedItemKey::creation_time("created_at")));
}

// GET /v1/books/{book_id}/close-runs/{run_id}
HttpResponse get_close_run(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& run_id = req.param("run_id");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    // Checked apart from the run, so an unknown book is reported as such and not as a missing run.
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_close_run_json(*conn, book_id, run_id));
}

}  // namespace corvane
