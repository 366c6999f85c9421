// The read-only validation routes: answer whether entries would pass, never store them.
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/journal/entry_batch.h"
#include "routes/native_v1/journal/entry_validation.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

// POST /v1/books/{book_id}/entries:validate
HttpResponse validate_entry_request(Request& req) {
    const std::string& book_id = req.param("book_id");
    db::PooledConnection conn = req.app().connection();
    // The scope is checked before the book is looked up, so a caller without it is refused whether
    // or not the book exists.
    ensure_scope(*conn, req.headers, Scope::draft_write);
    ensure_book_exists(*conn, book_id);
    // An entry that fails validation is still a 200; the verdict is in the body's ok.
    return json_body_response(200, validation_result(*conn, book_id, request_payload(req)));
}

// POST /v1/books/{book_id}/entries:batchValidate
HttpResponse batch_validate_entries(Request& req) {
    const std::string& book_id = req.param("book_id");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::draft_write);
    ensure_book_exists(*conn, book_id);
    nlohmann::json results = nlohmann::json::array();
    // Results keep the order of the items, and a failing item does not stop the rest: if the
    // second of three fails, three results return and the second has ok false.
    for (const auto& item : read_batch_entry_items(request_payload(req)))
        results.push_back(validation_result(*conn, book_id, item));
    return json_body_response(200, nlohmann::json{{"items", std::move(results)}});
}

}  // namespace corvane
