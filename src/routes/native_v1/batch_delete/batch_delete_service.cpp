/*
 * Deletes a list of rows from one table and reports what went. A single filter string serves both
 * the existence query and the DELETE, so the two address the same rows with the same parameter
 * order. After the existence check attachments take their own path, because files and entry links
 * are involved; other resources go on to the conflict report, the DELETE and the audit rows.
 * Failures leave as thrown errors, and the two builders at the end word the conflicts.
 */
#include "routes/native_v1/batch_delete/batch_delete_service.h"

#include <unordered_set>

#include "routes/native_v1/attachments/attachment_links.h"
#include "routes/native_v1/attachments/attachment_records.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/batch_delete/batch_delete_conflicts.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

namespace {

using nlohmann::json;

// Collects the ids the filter finds, then walks the request so that missing ones are named in
// request order: for a, b, c with only b found the message ends "a, c". The filter includes the
// book for book resources, so a row of another book counts as missing.
void ensure_batch_rows_exist(db::Connection& conn, const BatchDeleteRequest& request, const std::string& filter) {
    std::unordered_set<std::string> found;
    try {
        auto select = conn.prepare("SELECT id FROM " + quote_sql_identifier(request.target.table) + " WHERE " +
                                   filter + " ORDER BY id ASC");
        bind_batch_delete_parameters(select, request.book_id, request.ids);
        while (select.step()) found.insert(select.column_text(0));
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    std::string missing;
    for (const std::string& id : request.ids)
        if (!found.contains(id)) missing += (missing.empty() ? "" : ", ") + id;
    if (!missing.empty())
        throw validation_failed("some ids were not found for " + std::string(request.target.resource) + ": " + missing,
                                "ids");
}

void ensure_no_conflicts(db::Connection& conn, const BatchDeleteRequest& request) {
    std::vector<ErrorDetail> details =
        collect_batch_delete_conflict_details(conn, request.book_id, request.target, request.ids);
    if (!details.empty()) throw batch_delete_conflict_error(request.target.resource, std::move(details));
}

json batch_delete_result(const BatchDeleteRequest& request) {
    // The count is the number of requested ids, not of rows changed. It holds because
    // parse_batch_delete_ids rejects duplicates and ensure_batch_rows_exist has found each id.
    json result = {{"deleted_count", request.ids.size()},
                   {"deleted_ids", request.ids},
                   {"resource", request.target.resource}};
    return result;
}

json delete_attachments(Tx& tx, const BatchDeleteRequest& request) {
    // Both optionals are dereferenced on either path below, so they are checked before anything is
    // touched.
    if (!request.book_id || !request.evidence_dir)
        throw ApiError::internal("attachment batch delete requires a book id");
    json result = batch_delete_result(request);
    if (request.entry_id) {
        // Unlinking asks no conflict report: the link service deletes an attachment only
        // when no other entry keeps it, and its file only after the commit.
        for (const std::string& id : request.ids)
            delete_entry_attachment_from_entry(tx, *request.book_id, *request.entry_id, id, *request.evidence_dir);
        result["entry_id"] = *request.entry_id;
        return result;
    }
    // Without an entry_id the attachments themselves go, so rows still pointing at them must stop
    // the request before delete_attachment_records runs.
    ensure_no_conflicts(tx, request);
    delete_attachment_records(tx, *request.book_id, request.ids, *request.evidence_dir);
    return result;
}

}  // namespace

json execute_batch_delete(Tx& tx, const BatchDeleteRequest& request) {
    // A book-scoped filter begins with "book_id = ?1". Without a book id the first row id would be
    // bound in that place and the last parameter left unset.
    if (request.target.book_scoped && !request.book_id)
        throw ApiError::internal("batch delete target requires book scope");
    const std::string filter = build_batch_delete_filter_sql(request.target, request.ids.size());
    ensure_batch_rows_exist(tx, request, filter);
    // Attachments leave here, so neither the DELETE nor the audit loop below runs for them.
    if (request.target.resource == "attachments") return delete_attachments(tx, request);

    ensure_no_conflicts(tx, request);
    // The database can still refuse the DELETE after a clear report, through a constraint for
    // example, and that refusal is translated into an API error.
    try {
        auto remove = tx.conn().prepare("DELETE FROM " + quote_sql_identifier(request.target.table) + " WHERE " + filter);
        bind_batch_delete_parameters(remove, request.book_id, request.ids);
        remove.run();
    } catch (const db::DbError& e) {
        throw batch_delete_database_error(request.target.resource, e);
    }
    // Runs after the DELETE on the same transaction. The before image holds just the book id (null
    // for top-level resources), the id and the resource, not the row's columns.
    for (const std::string& id : request.ids) {
        const json before = {{"book_id", request.book_id ? json(*request.book_id) : json(nullptr)},
                             {"id", id},
                             {"resource", request.target.resource}};
        write_audit(tx, request.book_id, request.target.entity_type, id, "delete", tx.headers(), before, std::nullopt);
    }
    return batch_delete_result(request);
}

// Books get their own wording, which points to archiving. Others use the label, so "bank_lines"
// reads "Some selected Bank Lines rows cannot be deleted ...".
ApiError batch_delete_conflict_error(std::string_view resource, std::vector<ErrorDetail> details) {
    const std::string message =
        resource == "books"
            ? "Some selected Books cannot be hard-deleted because they are referenced or immutable. Archive the book "
              "and create a replacement instead."
            : "Some selected " + batch_delete_resource_label(resource) +
                  " rows cannot be deleted because they are referenced or immutable";
    return ApiError::conflict_with_details("DELETE_CONFLICT", message, std::move(details));
}

// Works by case-sensitive search in the error text, and the first match wins. The markers must
// stay in step with the messages the database raises: a reworded one falls through to the internal
// error instead of a conflict.
ApiError batch_delete_database_error(std::string_view resource, const db::DbError& error) {
    const std::string_view text = error.what();
    const auto holds = [&](std::string_view part) { return text.find(part) != std::string_view::npos; };
    if (holds("FOREIGN KEY constraint failed"))
        return ApiError::conflict("DELETE_CONFLICT",
                                  batch_delete_resource_label(resource) + " cannot be deleted because related records "
                                                                          "still exist");
    if (holds("JOURNAL_ENTRY_IMMUTABLE") || holds("JOURNAL_LINE_IMMUTABLE"))
        return ApiError::conflict("DELETE_CONFLICT", "Posted or reversed Journal Entries cannot be deleted");
    if (holds("AUDIT_LOG_APPEND_ONLY")) return ApiError::conflict("DELETE_CONFLICT", "Audit Log rows cannot be deleted");
    if (holds("COMPANY_HAS_BOOKS") || holds("company has related books"))
        return ApiError::conflict("DELETE_CONFLICT", "Company cannot be deleted while related Books still exist");
    return internal_db(error);
}

}  // namespace corvane
