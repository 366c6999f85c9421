/*
 * Turns draft journal entries into posted ones, singly or as a batch behind one approval, and
 * fingerprints an entry's content. The batch route reads the ids, settles the approval for the
 * whole set and then runs post_entry on each id, all on the same transaction object. post_entry
 * reads the draft, prepares it, settles its number, updates the row, and only then refreshes the
 * search text and writes the audit record from the stored result. The content hash and the
 * approval target are both built in a fixed order, so equal input gives equal text.
 */
#include "routes/native_v1/journal/entry_posting.h"

#include <sqlite3.h>

#include <algorithm>
#include <optional>
#include <set>

#include "crypto/crypto.h"
#include "error/api_error.h"
#include "routes/handlers.h"
#include "routes/native_v1/audit_log/audit_service.h"
#include "routes/native_v1/book_policies/approval_gate.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/books/profile_fields.h"
#include "routes/native_v1/journal/document_numbering.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/journal/entry_search_text.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/request_context.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

// The draft's own number as stored when it has one (checked free of every other entry),
// else the next journal number: numbers of drafts posted here follow the posting order.
std::string posting_document_number(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                                    const JournalEntry& draft) {
    const std::string number = string_member_or(draft, "document_number");
    // An empty stored number counts as no number, so the entry's document_number is never posted
    // as "".
    if (number.empty()) return next_document_number(conn, book_id, entry_id);
    ensure_document_number_available(conn, book_id, number, entry_id);
    return number;
}

ApiError entry_ids_error(std::string message) { return validation_failed(std::move(message), "entry_ids"); }

// The row's columns as JSON values, NULL as null, so that NULL and "" differ.
json row_values(const db::Statement& row) {
    // The storage type shows in the result as well: an integer 5 becomes 5 and the text "5"
    // becomes "5", so the two hash differently. Every type other than NULL and integer is read as
    // text.
    json values = json::array();
    for (int column = 0; column < row.column_count(); ++column) {
        if (row.is_null(column)) values.push_back(nullptr);
        else if (row.column_type(column) == SQLITE_INTEGER) values.push_back(row.column_int64(column));
        else values.push_back(row.column_text(column));
    }
    return values;
}

}  // namespace

// Opens no transaction of its own although it makes several writes, so the caller's transaction
// has to hold the update, the search text and the audit record together.
JournalEntry post_entry(db::Connection& conn, std::string_view book_id, std::string_view entry_id,
                        const HeaderList& headers) {
    ensure_scope(conn, headers, Scope::post);
    const JournalEntry draft = get_entry_from_conn(conn, book_id, entry_id);
    // This also stops a second posting: once the update below has run, the status is "posted" and
    // the same id is refused here.
    if (string_member_or(draft, "status") != "draft")
        throw ApiError::bad_request("VALIDATION_FAILED", "only draft entries can be posted");

    // Preparation and numbering come before the update, so an exception from either leaves the
    // entry still a draft.
    const PreparedEntry prepared = prepare_entry_with_reference_policy(conn, book_id, draft, false);
    const std::string number = posting_document_number(conn, book_id, entry_id, draft);
    const std::string now = now_or_internal();
    try {
        auto& update = conn.cached(R"(
            UPDATE journal_entries SET status = 'posted', policy_id = ?1, document_number = ?2, entry_no = ?3,
                posted_at = ?4, updated_at = ?5, request_id = ?6, agent_id = ?7
            WHERE id = ?8 AND book_id = ?9)");
        // The number fills both document_number and entry_no, and one timestamp fills both
        // posted_at and updated_at, so each pair is equal after posting.
        update.bind_all(prepared.policy_id, number, number, now, now, request_id(headers), agent_id(headers), entry_id,
                        book_id);
        update.run();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }

    // Read again because the draft in hand still lacks the new status, number and timestamps; the
    // search text, the audit record and the answer all need the stored values.
    JournalEntry posted = get_entry_from_conn(conn, book_id, entry_id);
    keep_entry_search_text(conn, posted);
    write_audit(conn, std::string(book_id), "journal_entry", entry_id, "post", headers, std::nullopt, posted);
    return posted;
}

// Returns nullopt when the book has no such entry. Status, policy and timestamps stay out of the
// hash, but document_number is in it, so a draft without a number hashes differently once posting
// has given it one.
std::optional<std::string> entry_posting_content_hash(db::Connection& conn, std::string_view book_id,
                                                      std::string_view entry_id) {
    json content = json::array();
    try {
        auto& entry = conn.cached(R"(
            SELECT transaction_date, posting_date, source_ref, source_type, document_number, description
            FROM journal_entries WHERE id = ?1 AND book_id = ?2)");
        entry.bind_all(entry_id, book_id);
        const bool found = entry.step();
        if (found) content.push_back(row_values(entry));
        // Reset ahead of the early return, so that a missing entry does not leave the cached
        // statement mid-read.
        entry.reset();
        if (!found) return std::nullopt;
        // Filtering by entry_id alone is enough, since the first query has already tied the entry
        // to the book. The order by line_no keeps the hash independent of the order in which rows
        // are found.
        auto& lines = conn.cached(R"(
            SELECT line_no, account_id, description, source_currency, exchange_rate, debit_source, credit_source,
                   debit_functional, credit_functional, tax_code_id, tax_amount_override, tax_override_reason,
                   tax_claimable_ratio, tax_detail_json, dimension_json
            FROM journal_lines WHERE entry_id = ?1 ORDER BY line_no)");
        lines.bind(1, entry_id);
        while (lines.step()) content.push_back(row_values(lines));
        lines.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // With the replace handler, invalid UTF-8 in a stored text becomes the replacement character;
    // the default handler would throw here.
    return crypto::sha256_hex(content.dump(-1, ' ', false, json::error_handler_t::replace));
}

// Keeps the ids in request order, which is the order they are posted in.
std::vector<std::string> read_batch_entry_ids(const json& body) {
    const json* ids = payload_field(body, "entry_ids");
    if (!ids || !ids->is_array() || ids->empty()) throw entry_ids_error("entry_ids must be a non-empty array");
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const json& element : *ids) {
        // A non-string element becomes an empty view, so it gets the same rejection as a blank
        // string.
        std::string_view id = element.is_string() ? trim_unicode_view(element.get_ref<const std::string&>()) : "";
        if (id.empty()) throw entry_ids_error("entry_ids must contain strings");
        // Compared after trimming, so "e1" and " e1 " count as duplicates.
        if (!seen.emplace(id).second) throw entry_ids_error("entry_ids cannot contain duplicates");
        out.emplace_back(id);
    }
    return out;
}

// Sorts its own copy, so the target depends on the set and not on the request order: ["b", "a"]
// and ["a", "b"] both give "a,b".
std::string batch_post_approval_target(std::vector<std::string> entry_ids) {
    std::sort(entry_ids.begin(), entry_ids.end());
    std::string target;
    for (const std::string& id : entry_ids) target += (target.empty() ? "" : ",") + id;
    return target;
}

// POST /v1/books/{book_id}/entries:batchPost
HttpResponse batch_post_entries(Request& req) {
    const std::string book_id = req.param("book_id");
    return idempotent_json_write(
        req, "POST /v1/books/" + book_id + "/entries:batchPost", Scope::post, [&](Tx& tx) -> WriteResult {
            ensure_book_exists(tx, book_id);
            tx.ensure_caller();
            const json& body = request_payload(req);
            // Dropped from the payload given to the approval gate, so a request repeated with an
            // approval id presents the same payload as the one without it.
            const std::optional<std::string> approval_id = optional_present_string(body, "approval_id");
            const std::vector<std::string> entry_ids = read_batch_entry_ids(body);
            // One approval covers the whole set; it also records the per-entry consumptions
            // that the schema asks of each draft's change to posted.
            consume_or_auto_approval(tx, tx.headers(), book_id, approval_id, "entry.batch_post",
                                     batch_post_approval_target(entry_ids), payload_without_keys(body, {"approval_id"}));
            json items = json::array();
            // An exception from one entry leaves the loop and the whole callback, so no answer
            // lists only part of the batch.
            for (const std::string& id : entry_ids) items.push_back(post_entry(tx, book_id, id, tx.headers()));
            return Ok(json{{"items", std::move(items)}});
        });
}

}  // namespace corvane
