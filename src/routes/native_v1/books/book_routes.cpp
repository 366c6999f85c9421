// The book routes: create, list, read.
#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/book_presets.h"
#include "routes/native_v1/books/book_records.h"
#include "routes/native_v1/books/company_records.h"
#include "routes/native_v1/books/preset_application.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/lists/cursor_page.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"

namespace corvane {

using nlohmann::json;

// GET /v1/books
HttpResponse list_books(Request& req) {
    // The page query is read before a connection is taken, so a failure there does not occupy one.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    // Every book is loaded first and the page is cut from the full list in memory. The page key
    // created_at matches the oldest-first order of load_books.
    return json_body_response(
        200, maybe_paginated_items_response(load_books(*conn), query, PagedItemKey::creation_time("created_at")));
}

// GET /v1/books/{book_target}
HttpResponse get_book(Request& req) {
    // The GET route takes the whole segment as the id. An action suffix such as ":replace" is not
    // stripped here and would count as part of it.
    const std::string book_id = req.param("book_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    return json_body_response(200, get_book_json(*conn, book_id));
}

// POST /v1/books
HttpResponse create_book(Request& req) {
    return idempotent_json_write(req, "POST /v1/books", Scope::admin, [&](Tx& tx) -> WriteResult {
        tx.ensure_caller();
        const json& payload = request_payload(req);
        const std::string code = resolve_book_code(tx, optional_present_string(payload, "code"));
        const std::string name = required_string(payload, "name");
        json book = json::object();
        // Each profile key is set, with null where no text was given, so the record has its full
        // set of keys for the insert and the audit image.
        for (std::string_view key : kProfileKeys)
            book[std::string(key)] = optional_to_json(create_profile_text(payload, key));

        // Without a usage scenario the book is "small_business", and without a language its
        // reports are in "en". A value that is given must pass its normalizer.
        auto usage = optional_string(payload, "usage_scenario");
        const std::string usage_scenario = usage ? normalize_usage_scenario(*usage) : std::string("small_business");
        auto language = optional_string(payload, "report_export_language");
        const std::string report_export_language =
            language ? normalize_book_report_export_language(*language) : std::string("en");
        std::optional<std::string> preset_id;
        // The preset id is checked here, before the first write, although the preset is applied
        // only once the book exists.
        if (auto named = optional_string(payload, "preset_id")) preset_id = normalize_book_preset_id(*named);
        // Needs the canonical usage scenario from above, since that picks the level when none is
        // given explicitly.
        const std::string approval_level =
            resolve_new_book_approval_level(optional_string(payload, "approval_level"), usage_scenario);
        const std::string now = now_or_internal();
        const std::string company_id = required_string(payload, "company_id");
        ensure_company_exists(tx, company_id);

        const std::string id = crypto::uuid_v4();
        book["id"] = id;
        book["company_id"] = company_id;
        book["code"] = code;
        book["name"] = name;
        book["usage_scenario"] = usage_scenario;
        book["approval_level"] = approval_level;
        book["report_export_language"] = report_export_language;
        book["status"] = "active";
        book["created_at"] = now;
        book["updated_at"] = now;
        try {
            insert_book(tx, book);
        } catch (const db::DbError& e) {
            throw internal_db(e);
        }
        // Written before the preset is applied, so the "create" image is the bare book, without
        // applied_presets.
        write_audit(tx, id, "book", id, "create", tx.headers(), std::nullopt, book);
        if (preset_id) apply_book_preset_to_book(tx, id, *preset_id, tx.headers(), "book.create");
        // Read back instead of returning the local object, so the response has applied_presets and
        // the effects of the preset on the row.
        return Created(get_book_json(tx, id));
    });
}

}  // namespace corvane
