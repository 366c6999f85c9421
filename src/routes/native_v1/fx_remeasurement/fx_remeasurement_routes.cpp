// The FX remeasurement routes: the preview, a run, and one run read back.
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/fx_remeasurement/fx_remeasurement_runs.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

// POST /v1/books/{book_id}/fx-remeasurements:preview
HttpResponse preview_fx_remeasurement(Request& req) {
    const std::string& book_id = req.param("book_id");
    db::PooledConnection conn = req.app().connection();
    // A preview writes nothing but still asks for the scope of a run. The scope comes before the
    // book, so a caller without it gets the same refusal whether or not the book exists.
    ensure_scope(*conn, req.headers, Scope::post);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, preview_fx_run(*conn, book_id, request_payload(req)));
}

// POST /v1/books/{book_id}/fx-remeasurements
HttpResponse create_fx_remeasurement(Request& req) {
    const std::string& book_id = req.param("book_id");
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/fx-remeasurements", Scope::post,
                                 [&](Tx& tx) -> WriteResult {
                                     // The book check, the entry, the run record and the audit all
                                     // use this one transaction, so a run is not measured on one
                                     // state of the ledger and posted on another.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_fx_run(tx, book_id, request_payload(req), tx.headers()));
                                 });
}

// GET /v1/books/{book_id}/fx-remeasurements/{run_id}
HttpResponse get_fx_remeasurement(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& run_id = req.param("run_id");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // The run is looked up by both ids: the id of another book's run answers 404 here.
    return json_body_response(200, get_fx_run(*conn, book_id, run_id));
}

}  // namespace corvane
