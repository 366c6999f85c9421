// Hand-written drafts: create one, or replace the content of one.
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/request_frame/write_frame.h"

namespace corvane {

// POST /v1/books/{book_id}/entries
HttpResponse create_entry(Request& req) {
    const std::string book_id = req.param("book_id");
    // The operation string carries the actual book id, so for book "b1" it is "POST
    // /v1/books/b1/entries".
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/entries", Scope::draft_write,
                                 [&](Tx& tx) -> WriteResult {
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     // The result starts with a null JSON value; the created entry
                                     // arrives as finished text and goes into body_text, so no
                                     // json value of it is built here.
                                     WriteResult created = Created(nlohmann::json());
                                     created.body_text =
                                         create_draft_entry_text(tx, book_id, request_payload(req), tx.headers());
                                     return created;
                                 });
}

// PATCH /v1/books/{book_id}/entries/{entry_target}
HttpResponse patch_entry(Request& req) {
    const std::string book_id = req.param("book_id");
    const std::string entry_id = req.param("entry_target");
    // The entry id is part of the operation string, so equal bodies sent to two entries stay
    // distinct operations.
    return idempotent_json_write(
        req, "PATCH /v1/books/" + book_id + "/entries/" + entry_id, Scope::draft_write, [&](Tx& tx) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            // The path's entry_target is passed on whole as the entry id; no action suffix is
            // split off here.
            return Ok(update_draft_entry(tx, book_id, entry_id, request_payload(req), tx.headers()));
        });
}

}  // namespace corvane
