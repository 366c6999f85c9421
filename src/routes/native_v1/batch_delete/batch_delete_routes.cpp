/*
 * Turns three POST requests into batch deletes, each run in a callback that receives the write's
 * transaction. The company and book endpoints share one helper and differ in target and scope
 * string, while the per-book endpoint reads its target, and the scope the caller needs, from the
 * payload. Each path hands its parsed ids to execute_batch_delete, which does the checks and the
 * deletion.
 */
#include <string>

#include "routes/handlers.h"
#include "routes/native_v1/attachments/attachment_files.h"
#include "routes/native_v1/batch_delete/batch_delete_service.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "text/ascii.h"

namespace corvane {

namespace {

HttpResponse batch_delete_top_level(Request& req, const BatchDeleteTarget& target, std::string scope) {
    return idempotent_json_write(req, std::move(scope), Scope::admin, [&](Tx& tx) {
        tx.ensure_caller();
        const std::vector<std::string> ids = parse_batch_delete_ids(request_payload(req), "ids");
        return Ok(execute_batch_delete(tx, {std::nullopt, target, ids, std::nullopt, std::nullopt}));
    });
}

// Unlinking attachments from an entry is an editing step; every other batch delete is an
// administrator's.
Scope book_resource_scope(const nlohmann::json& payload) {
    // Runs before the resource is resolved, so it matches the name as loosely as
    // resolve_book_batch_delete_target does: " Attachments " with an entry_id needs draft_write,
    // and without one needs admin.
    const nlohmann::json* resource = payload_field(payload, "resource");
    const bool attachments = resource != nullptr && resource->is_string() &&
                             ascii_iequals(trim_white_space(resource->get_ref<const std::string&>()), "attachments");
    return attachments && optional_string(payload, "entry_id") ? Scope::draft_write : Scope::admin;
}

}  // namespace

// POST /v1/companies:batchDelete
HttpResponse batch_delete_companies(Request& req) {
    return batch_delete_top_level(req, companies_batch_delete_target(), "POST /v1/companies:batchDelete");
}

// POST /v1/books:batchDelete
HttpResponse batch_delete_books(Request& req) {
    return batch_delete_top_level(req, books_batch_delete_target(), "POST /v1/books:batchDelete");
}

// POST /v1/books/{book_id}/resources:batchDelete
HttpResponse batch_delete_book_resources(Request& req) {
    const std::string book_id = req.param("book_id");
    const nlohmann::json& payload = request_payload(req);
    return run_idempotent_write(
        {req.app(), req.headers, "POST /v1/books/" + book_id + "/resources:batchDelete", payload, book_id,
         scope_check(book_resource_scope(payload))},
        [&](Tx& tx) {
            // The book check comes first, so an unknown book is reported ahead of a bad resource
            // or ids list.
            ensure_book_exists(tx, book_id);
            const std::string resource = required_string(payload, "resource");
            const std::optional<std::string> entry_id = optional_string(payload, "entry_id");
            tx.ensure_caller();
            const BatchDeleteTarget& target = resolve_book_batch_delete_target(resource);
            std::vector<std::string> ids = parse_batch_delete_ids(payload, "ids");
            std::optional<HeldFolder> evidence_dir;
            // The resolved target carries the table's own spelling, so an exact comparison is
            // enough here. Other resources leave the folder empty; delete_attachments refuses to
            // run without it.
            if (target.resource == "attachments") evidence_dir = request_evidence_folder(req);
            return Ok(execute_batch_delete(tx, {book_id, target, std::move(ids), entry_id, std::move(evidence_dir)}));
        });
}

}  // namespace corvane
