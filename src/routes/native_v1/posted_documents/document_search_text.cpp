/*
 * Works out the search text of a completed document and stores it with a digest, so that a later
 * search need not complete the document again. A text is stored only when the document's
 * completion depends on nothing beyond its own row, its entry's source and its stored lines;
 * otherwise no text is written. All the entry points lead to one routine, which can also run a
 * caller's other work while a large text is being built. Texts can be kept as a document is
 * answered or filled in for a whole book.
 */
#include "routes/native_v1/posted_documents/document_search_text.h"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/work_beside.h"
#include "error/api_error.h"
#include "routes/native_v1/document_lines/document_source_lines.h"
#include "routes/native_v1/lists/resource_list.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "state/document_search_texts.h"

namespace corvane {

namespace document_search_text {

// Whether the completed form of a document on `entry_id` reads only its entry's source and,
// for a kind with lines, its stored lines with their stored tax details, as the texts'
// triggers watch.
bool completion_reads_watched_sources(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                                      std::string_view entry_id, std::optional<bool> tax_details_stored) {
    // An entry missing from this book gives no row and counts the same as one with a foreign
    // source: the answer is no.
    db::Statement& source = conn.cached("SELECT source_type FROM journal_entries WHERE id = ?1 AND book_id = ?2");
    source.bind(1, entry_id).bind(2, book_id);
    const bool own_source = source.step() && source.column_text(0) == kind.source_type;
    source.reset();
    if (!own_source) return false;
    if (kind.line_accounts == nullptr) return true;
    // A caller that already knows about the tax details spares the scan of the lines.
    if (tax_details_stored) return *tax_details_stored;
    db::Statement& lines = conn.cached(R"(
        SELECT tax_code_id IS NOT NULL, tax_detail_json FROM document_source_lines
        WHERE book_id = ?1 AND journal_entry_id = ?2)");
    lines.bind(1, book_id).bind(2, entry_id);
    // An entry without stored lines must fail too, hence two flags. Three lines of which one has a
    // tax code and a blank detail give stored true and details false, so the answer is no; a line
    // without a tax code needs no detail.
    bool stored = false, details = true;
    while (lines.step()) {
        stored = true;
        if (lines.column_int64(0) != 0 && trim_white_space(lines.column_optional_text(1).value_or("")).empty())
            details = false;
    }
    lines.reset();
    return stored && details;
}

// Whether the document's row holds every account its completed form would otherwise infer.
bool accounts_stored(db::Connection& conn, const PostedDocumentKind& kind, std::string_view document_id) {
    // A null or blank column, or a missing row, means the account would be inferred on completion.
    // A kind that lists no such columns passes at once.
    for (std::string_view column : kind.inferred_account_columns) {
        // The table and column come from the kind's fixed descriptor; the id is bound.
        db::Statement& stored = conn.cached("SELECT trim(coalesce(" + std::string(column) + ", '')) <> '' FROM " +
                                            quote_sql_identifier(kind.numbering.table) + " WHERE id = ?1");
        stored.bind(1, document_id);
        const bool held = stored.step() && stored.column_int64(0) != 0;
        stored.reset();
        if (!held) return false;
    }
    return true;
}

}  // namespace document_search_text

namespace {

// See keep_document_search_text; `let_go`, when given, is emptied once the text is worked out.
void keep_search_text(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                      const nlohmann::json& document, const std::vector<DocumentInputLine>* lines,
                      std::optional<bool> tax_details_stored, const std::function<void()>& meanwhile,
                      std::vector<DocumentInputLine>* let_go) {
    // `meanwhile` is the caller's own work, so it runs even on the paths that keep no text.
    if (!kind.keeps_search_text) return meanwhile();
    const std::optional<std::string> id = document_string(document, "id");
    if (!id) throw ApiError::internal(std::string(kind.word) + " id missing");
    const std::optional<std::string> entry = document_string(document, "journal_entry_id");
    // A blank entry id is treated as no entry: the source check is skipped and the row is stored
    // with a null entry.
    const std::optional<std::string> entry_id =
        entry && !trim_white_space(*entry).empty() ? std::optional<std::string>(trim_white_space(*entry)) : std::nullopt;
    try {
        // A text resting on other sources could go stale without a trigger noticing, so none is
        // written.
        if ((entry_id && !document_search_text::completion_reads_watched_sources(conn, kind, book_id, *entry_id,
                                                                                     tax_details_stored)) ||
            !document_search_text::accounts_stored(conn, kind, *id))
            return meanwhile();
        const std::optional<std::string> party_id = document_string(document, kind.party_column);
        // The document and lines are captured by reference and may be read on another thread, so
        // `meanwhile` must not change either of them.
        const auto work_out = [&] {
            return lines ? document_search_blob_with_lines(document, *lines) : value_search_blob(document);
        };
        std::string text;
        // From this many lines on, the text is built beside the caller's work; a smaller document
        // does the two in turn. `get` waits for the text and rethrows whatever building it threw.
        if (lines && lines->size() >= kWorkBesideFromLines) {
            std::future<std::string> beside = work_beside(work_out);
            meanwhile();
            text = beside.get();
        } else {
            meanwhile();
            text = work_out();
        }
        // Swapping with an empty vector releases the memory, which `clear` would not. It has to
        // wait until the text is complete, since building it reads these lines.
        if (let_go) std::vector<DocumentInputLine>().swap(*let_go);
        // The digest covers the same values that are bound below, so a column added to one must be
        // considered for the other.
        const std::int64_t digest = document_search_text_digest(*id, book_id, kind.numbering.table, party_id,
                                                                entry_id, text);
        // When a row conflicts on a unique key, the older text gives way to the new one.
        db::Statement& insert = conn.cached(R"(
            INSERT OR REPLACE INTO document_search_texts (document_id, book_id, document_table, party_id, entry_id,
                search_text, text_digest)
            VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7))");
        // A large document's text is megabytes: SQLite reads it in place.
        insert.bind_all(*id, book_id, kind.numbering.table, party_id, entry_id).bind_kept(6, text).bind(7, digest);
        // The text is bound without a copy, so it must stay alive and unchanged until the
        // statement has run.
        insert.run();
        insert.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
}

}  // namespace

// The lines are only read here and stay with the caller. Without lines, the text comes from the
// document's JSON alone.
void keep_document_search_text(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                               const nlohmann::json& document, const std::vector<DocumentInputLine>* lines,
                               std::optional<bool> tax_details_stored) {
    keep_search_text(conn, kind, book_id, document, lines, tax_details_stored, [] {}, nullptr);
}

// The lines are emptied only if a text was worked out; when none is kept they stay as they were,
// so a caller must not count on their content afterwards.
void keep_document_search_text(db::Connection& conn, const PostedDocumentKind& kind, std::string_view book_id,
                               const nlohmann::json& document, std::vector<DocumentInputLine>* lines,
                               std::optional<bool> tax_details_stored, const std::function<void()>& meanwhile) {
    keep_search_text(conn, kind, book_id, document, lines, tax_details_stored, meanwhile, lines);
}

std::size_t keep_missing_document_search_texts(db::Connection& conn, const PostedDocumentKind& kind,
                                               std::string_view book_id) {
    if (!kind.keeps_search_text) return 0;
    // The ids are gathered in full before anything is written, so the query is never stepped while
    // rows are added to the table it tests.
    std::vector<std::string> missing;
    try {
        // The table comes from the kind's fixed descriptor; the book is bound.
        db::Statement select = conn.prepare("SELECT d.id FROM " + quote_sql_identifier(kind.numbering.table) +
                                            " d WHERE d.book_id = ?1 AND NOT EXISTS (SELECT 1 FROM "
                                            "document_search_texts t WHERE t.document_id = d.id)");
        select.bind(1, book_id);
        while (select.step()) missing.push_back(select.column_text(0));
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    // The result counts documents found without a text, not texts written: one whose accounts are
    // not all stored is counted and still has none afterwards.
    for (const std::string& id : missing) keep_document_search_text(conn, kind, book_id, kind.read(conn, book_id, id));
    return missing.size();
}

void keep_answered_document_search_text(db::Connection& conn, const PostedDocumentKind& kind,
                                        std::string_view book_id, std::string_view document_id,
                                        const nlohmann::json& answer) {
    // An answer with another id, or with none, is passed over, so its text cannot be filed under
    // the wrong document.
    if (document_string(answer, "id") == document_id) keep_document_search_text(conn, kind, book_id, answer);
}

}  // namespace corvane
