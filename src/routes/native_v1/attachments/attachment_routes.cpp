/*
 * Serves the create, list and get requests for a book's attachments and gives the names of the
 * list's filter fields. The write runs inside the idempotent write frame and leaves the file and
 * the row to create_attachment_record. The two reads borrow a pooled connection, check the read
 * scope, then the book, and only then query. Both select kAttachmentColumns and build their JSON
 * through attachment_row_to_json, so an attachment has the same shape in either answer.
 */
#include <nlohmann/json.hpp>
#include <string>

#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/attachments/attachment_records.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/list_row_counts.h"
#include "routes/native_v1/lists/list_filter_fields.h"

namespace corvane {

using nlohmann::json;

namespace {

using Kind = SqlResourceFieldKind;

constexpr std::string_view kLinkCount = kAttachmentLinkCountSql;
// The alias must stay linked_document_count: attachment_row_to_json looks the count up by that
// name and gives 0 when the column is absent.
const std::string kAttachmentColumns = "attachments.*, " + std::string(kLinkCount) + " AS linked_document_count";

// The six sortable fields first, in the order of the refusal message.
const SqlResourceListSpec kAttachmentListSpec{
    "attachments.created_at",
    "attachments.id",
    "created_at",
    {
        {"created_at", "attachments.created_at", Kind::timestamp, true},
        {"name", "attachments.name", Kind::text, true},
        {"mime", "attachments.mime", Kind::text, true},
        {"size", "attachments.size", Kind::number, true},
        {"retention_status", "attachments.retention_status", Kind::text, true},
        {"linked_document_count", kLinkCount, Kind::number, true},
        {"id", "attachments.id", Kind::text, false},
        {"book_id", "attachments.book_id", Kind::text, false},
        {"uri", "attachments.uri", Kind::text, false},
        {"source_uri", "attachments.source_uri", Kind::text, false},
        {"sha256", "attachments.sha256", Kind::text, false},
    },
    {
        "attachments.id",
        "attachments.book_id",
        "attachments.name",
        "attachments.uri",
        "attachments.source_uri",
        "attachments.sha256",
        "attachments.mime",
        "attachments.size",
        "attachments.retention_status",
        "attachments.created_at",
        kLinkCount,
    },
    false,
};


}  // namespace

// POST /v1/books/{book_id}/attachments
HttpResponse create_attachment(Request& req) {
    const std::string& book_id = req.param("book_id");
    // Before the frame: a service that cannot find its evidence folder takes no lock.
    const EvidencePlaces places = request_evidence_places(req);
    return idempotent_json_write(req, "POST /v1/books/" + book_id + "/attachments", Scope::draft_write,
                                 [&](Tx& tx) -> WriteResult {
                                     // The book and the caller are checked first because
                                     // create_attachment_record relies on both and repeats
                                     // neither; an unknown book is thus refused before the
                                     // payload's file is handled.
                                     ensure_book_exists(tx, book_id);
                                     tx.ensure_caller();
                                     return Created(create_attachment_record(tx, book_id, places, request_payload(req)));
                                 });
}

// GET /v1/books/{book_id}/attachments
HttpResponse list_attachments(Request& req) {
    const std::string& book_id = req.param("book_id");
    // The query is read before a connection is borrowed, so reading it holds nothing from the
    // pool.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // Scope comes before the book, so a caller without it is not told whether the book exists.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    const SqlResourceListSource source{
        kAttachmentColumns, "attachments", [](const SqlRow& row) { return attachment_row_to_json(row); },
        kept_row_count_of("attachments", book_id)};
    // The one placeholder in the condition list takes the one value in the list after it; a
    // further condition needs its value added at the same position.
    return json_body_response(200, sql_paginated_resource_list_response(*conn, query, kAttachmentListSpec, source,
                                                                        {"attachments.book_id = ?"}, {book_id}));
}

// GET /v1/books/{book_id}/attachments/{attachment_id}
HttpResponse get_attachment(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& attachment_id = req.param("attachment_id");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    std::optional<json> attachment;
    try {
        // Matching on the book as well as the id makes an attachment of another book look the same
        // as one that does not exist: no row, then the 404 below.
        auto& select = conn->cached("SELECT " + kAttachmentColumns + " FROM attachments WHERE id = ?1 AND book_id = ?2");
        select.bind_all(attachment_id, book_id);
        if (select.step()) attachment = attachment_row_to_json(SqlRow(select));
        // The statement is a cached one that outlives this call, so it is reset once the row has
        // been turned into JSON.
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!attachment) throw ApiError::not_found("ATTACHMENT_NOT_FOUND", "attachment not found");
    return json_body_response(200, *attachment);
}

// Derived from the list's own spec, so a field added there shows up here without a second list to
// maintain.
ListFilterFields attachment_list_filter_fields() { return filter_field_names(kAttachmentListSpec); }

}  // namespace corvane
