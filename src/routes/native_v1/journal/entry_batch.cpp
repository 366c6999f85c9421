#include "routes/native_v1/journal/entry_batch.h"

#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/journal/entry_writer.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"

namespace corvane {

using nlohmann::json;

const json& read_batch_entry_items(const json& body) {
    const json* items = payload_field(body, "items");
    if (!items || !items->is_array() || items->empty())
        throw validation_failed("items must be a non-empty array", "items");
    return *items;
}

// POST /v1/books/{book_id}/entries:batchCreate
HttpResponse batch_create_entries(Request& req) {
    const std::string book_id = req.param("book_id");
    return idempotent_json_write(
        req, "POST /v1/books/" + book_id + "/entries:batchCreate", Scope::draft_write, [&](Tx& tx) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            // An element's error leaves with its own field paths: the position in items
            // is not added, and the frame's rollback drops the drafts made before it.
            json created = json::array();
            for (const json& item : read_batch_entry_items(request_payload(req)))
                created.push_back(create_draft_entry(tx, book_id, item, tx.headers()));
            return Created(json{{"items", std::move(created)}});
        });
}

}  // namespace corvane
