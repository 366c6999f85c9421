/*
 * Changes which attachments a journal entry carries by inserting and deleting document_links rows
 * on the caller's transaction. Adding and removing follow one pattern: the entry is read, its
 * links change, it is read again, its search text is refreshed from that second reading, and an
 * audit row takes both states. Removing several ids runs the single removal for each, so each gets
 * its own audit row. The payload readers only check and shape the request.
 */
#include "routes/native_v1/attachments/attachment_links.h"

#include <algorithm>
#include <unordered_set>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/native_v1/attachments/attachment_records.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/journal/entry_search_text.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

// The attachment ids an entry lists, as stored.
std::unordered_set<std::string> linked_attachment_ids(const json& entry) {
    // An absent list or one of another kind gives an empty set, and elements that are not strings
    // are skipped, so an oddly stored entry counts as having no such links instead of failing
    // here.
    std::unordered_set<std::string> ids;
    if (const json* list = payload_field(entry, "attachment_ids"); list && list->is_array())
        for (const json& id : *list)
            if (id.is_string()) ids.insert(id.get<std::string>());
    return ids;
}

// Each id once, in its first position.
std::vector<std::string> without_repeats(const std::vector<std::string>& ids) {
    // The insert tells whether an id is new, so a, b, a gives a, b.
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const std::string& id : ids)
        if (seen.insert(id).second) out.push_back(id);
    return out;
}

// Counts entries, not rows: two links from one entry to the attachment count as 1. Zero is what
// lets the caller delete the attachment.
std::int64_t linking_entry_count(db::Connection& conn, std::string_view book_id, std::string_view attachment_id) {
    try {
        auto& count = conn.cached(
            "SELECT COUNT(DISTINCT entry_id) FROM document_links WHERE book_id = ?1 AND attachment_id = ?2");
        count.bind_all(book_id, attachment_id);
        count.step();
        const std::int64_t entries = count.column_int64(0);
        count.reset();
        return entries;
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

}  // namespace

std::vector<std::string> required_attachment_link_ids(const json& payload) {
    std::vector<std::string> ids = optional_string_array(payload_field(payload, "attachment_ids"), "attachment_ids");
    if (ids.empty()) throw validation_failed("attachment_ids must contain at least one attachment id", "attachment_ids");
    return ids;
}

AttachmentUnlinkRequest required_attachment_unlink_request(const json& payload) {
    AttachmentUnlinkRequest request;
    request.attachment_ids = required_attachment_link_ids(payload);
    request.reason = required_string(payload, "reason");
    return request;
}

json add_attachment_links_to_entry(Tx& tx, std::string_view book_id, std::string_view entry_id,
                                   const std::vector<std::string>& attachment_ids) {
    const json before = get_entry_from_conn(tx, book_id, entry_id);
    ensure_attachment_ids(tx, book_id, attachment_ids);

    // The set starts with the stored links and grows with each accepted id, so one insert filters
    // out both stored links and repeats: an entry with a, asked for a, b, b, gets only b.
    std::unordered_set<std::string> linked = linked_attachment_ids(before);
    std::vector<std::string> new_ids;
    for (const std::string& id : attachment_ids)
        if (linked.insert(id).second) new_ids.push_back(id);
    if (new_ids.empty()) return before;

    std::string source_ref = trim_unicode(string_member_or(before, "source_ref"));
    if (source_ref.empty()) source_ref = std::string(entry_id);
    // One time stamp for the whole call: the new links follow the entry's earlier ones.
    const std::string now = now_or_internal();
    for (const std::string& id : new_ids)
        run_cached(tx, R"(
            INSERT INTO document_links (id, book_id, entry_id, attachment_id, external_doc_id, source_ref, created_at)
            VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6))",
                   crypto::uuid_v4(), book_id, entry_id, id, source_ref, now);

    // Read after the inserts, so that the search text and the audit row show the new links.
    json after = get_entry_from_conn(tx, book_id, entry_id);
    keep_entry_search_text(tx, after);
    write_audit(tx, std::string(book_id), "journal_entry", entry_id, "add_attachment", tx.headers(), before, after);
    return after;
}

json remove_attachment_links_from_entry(Tx& tx, std::string_view book_id, std::string_view entry_id,
                                        const std::vector<std::string>& attachment_ids,
                                        const HeldFolder& evidence_dir) {
    // Repeats are dropped first, because the second turn of an id would find its link gone and end
    // the call with a 404.
    for (const std::string& id : without_repeats(attachment_ids))
        delete_entry_attachment_from_entry(tx, book_id, entry_id, id, evidence_dir);
    return get_entry_from_conn(tx, book_id, entry_id);
}

void delete_entry_attachment_from_entry(Tx& tx, std::string_view book_id, std::string_view entry_id,
                                        std::string_view attachment_id, const HeldFolder& evidence_dir) {
    const json before = get_entry_from_conn(tx, book_id, entry_id);
    const std::string id = trim_unicode(string_member_or(before, "id"));
    if (id.empty()) throw ApiError::internal("entry id missing");
    // Checked before the delete, because a DELETE that matches no row succeeds silently.
    if (!linked_attachment_ids(before).contains(std::string(attachment_id)))
        throw ApiError::not_found("ATTACHMENT_LINK_NOT_FOUND", "attachment is not linked to this entry");

    // Must come before the count, which then sees only the links that remain. With entries A and B
    // linked, unlinking A counts 1 and keeps the attachment; unlinking B then counts 0 and deletes
    // it.
    run_cached(tx, "DELETE FROM document_links WHERE book_id = ?1 AND entry_id = ?2 AND attachment_id = ?3", book_id,
               id, attachment_id);
    // Evidence that supports no entry does not outlive its last link.
    if (linking_entry_count(tx, book_id, attachment_id) == 0)
        delete_attachment_records(tx, book_id, {std::string(attachment_id)}, evidence_dir);

    const json after = get_entry_from_conn(tx, book_id, entry_id);
    keep_entry_search_text(tx, after);
    write_audit(tx, std::string(book_id), "journal_entry", id, "remove_attachment", tx.headers(), before, after);
}

json normalize_attachment_ids_value(const json* value) {
    return optional_string_array(value, "template.attachment_ids");
}

}  // namespace corvane
