#include "routes/native_v1/journal/entry_list_routes.h"

#include <vector>

#include "error/api_error.h"
#include "http/query_fields.h"
#include "routes/handlers.h"
#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/journal/journal_entry.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "text/ascii.h"
#include "text/unicode.h"

namespace corvane {

using nlohmann::json;

namespace {

using Kind = SqlResourceFieldKind;

// The entry's scalar fields; only the first seven may be sorted on.
const SqlResourceListSpec kEntryListSpec{
    "journal_entries.created_at",
    "journal_entries.id",
    "created_at",
    {
        {"created_at", "journal_entries.created_at", Kind::timestamp, true},
        {"posting_date", "journal_entries.posting_date", Kind::text, true},
        {"document_number", "journal_entries.document_number", Kind::text, true},
        {"entry_no", "journal_entries.entry_no", Kind::text, true},
        {"status", "journal_entries.status", Kind::text, true},
        {"source_type", "journal_entries.source_type", Kind::text, true},
        {"source_ref", "journal_entries.source_ref", Kind::text, true},
        {"id", "journal_entries.id", Kind::text, false},
        {"transaction_date", "journal_entries.transaction_date", Kind::text, false},
        {"description", "journal_entries.description", Kind::text, false},
        {"policy_id", "journal_entries.policy_id", Kind::text, false},
        {"reverses_entry_id", "journal_entries.reverses_entry_id", Kind::text, false},
        {"reversed_by_entry_id", "journal_entries.reversed_by_entry_id", Kind::text, false},
        {"request_id", "journal_entries.request_id", Kind::text, false},
        {"agent_id", "journal_entries.agent_id", Kind::text, false},
        {"posted_at", "journal_entries.posted_at", Kind::timestamp, false},
    },
    {
        "journal_entries.id",
        "journal_entries.document_number",
        "journal_entries.entry_no",
        "journal_entries.description",
        "journal_entries.source_type",
        "journal_entries.source_ref",
        "journal_entries.status",
        "journal_entries.posting_date",
        "journal_entries.transaction_date",
        // The search reaches into the lines and the links as well, as it would searching
        // the whole resource: accounts, amounts, currencies, tax codes, line texts.
        "(SELECT group_concat(l.account_id || ' ' || COALESCE(l.description, '') || ' ' || l.source_currency || "
        "' ' || l.debit_source || ' ' || l.credit_source || ' ' || l.debit_functional || ' ' || "
        "l.credit_functional || ' ' || COALESCE(l.tax_code_id, ''), ' ') "
        "FROM journal_lines l WHERE l.entry_id = journal_entries.id)",
        "(SELECT group_concat(COALESCE(d.attachment_id, '') || ' ' || COALESCE(d.external_doc_id, ''), ' ') "
        "FROM document_links d WHERE d.entry_id = journal_entries.id AND d.book_id = journal_entries.book_id)",
    },
    false,
};

const SqlResourceListSource kEntryListSource{
    "journal_entries.id AS id",
    "journal_entries",
    [](const SqlRow& row) { return json{{"id", row.text("id")}}; },
};

}  // namespace

EntryListQuery read_entry_list_query(std::string_view raw_query) {
    QueryFields fields(raw_query,
                       {"limit", "cursor", "page_mode", "status", "search", "filters", "sort_by", "sort_dir"});
    EntryListQuery query;
    query.page = read_cursor_page_fields(fields);
    query.status = fields.text("status");
    return query;
}

std::optional<std::string> resolve_entry_status_filter(const std::optional<std::string>& status) {
    if (!status) return std::nullopt;
    std::string_view trimmed = trim_unicode_view(*status);
    if (trimmed.empty()) return std::nullopt;
    std::string lowered = ascii_lower(trimmed);
    if (lowered != "draft" && lowered != "posted" && lowered != "reversed")
        throw validation_failed("status must be draft, posted, or reversed", "status");
    return lowered;
}

json list_book_entries_page(db::Connection& conn, std::string_view book_id, const EntryListQuery& query) {
    const std::optional<std::string> status = resolve_entry_status_filter(query.status);
    std::vector<std::string> conditions{"journal_entries.book_id = ?"};
    std::vector<SqlValue> parameters{std::string(book_id)};
    if (status) {
        conditions.emplace_back("journal_entries.status = ?");
        parameters.emplace_back(*status);
    }
    json page = sql_paginated_resource_list_response(conn, query.page, kEntryListSpec, kEntryListSource, conditions,
                                                     parameters);
    // The page is chosen on the entry rows alone; only its own entries are read in full.
    for (json& item : page["items"]) item = get_entry_from_conn(conn, book_id, item["id"].get<std::string>());
    return page;
}

std::string find_entry_id_by_document_number(db::Connection& conn, std::string_view book_id,
                                             std::string_view document_number) {
    std::optional<std::string> id;
    try {
        auto& select = conn.cached("SELECT id FROM journal_entries WHERE book_id = ?1 AND document_number = ?2");
        select.bind(1, book_id);
        select.bind(2, document_number);
        if (select.step()) id = select.column_text(0);
        select.reset();
    } catch (const db::DbError& e) {
        throw internal_db(e);
    }
    if (!id) throw ApiError::not_found("ENTRY_NOT_FOUND", "entry not found");
    return *id;
}

// GET /v1/books/{book_id}/entries
HttpResponse list_entries(Request& req) {
    const std::string& book_id = req.param("book_id");
    const EntryListQuery query = read_entry_list_query(req.query);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // One read snapshot for the page query and the entries it names.
    db::Transaction snapshot(*conn, db::Transaction::Mode::Deferred);
    json page = list_book_entries_page(*conn, book_id, query);
    snapshot.commit();
    return json_body_response(200, page);
}

// GET /v1/books/{book_id}/entries/{entry_target}
HttpResponse get_entry(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& entry_target = req.param("entry_target");
    // A colon suffix names an action, which only POST serves.
    if (entry_target.find(':') != std::string::npos)
        throw validation_failed("GET entry route does not accept action suffix", "entry_target");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_entry_from_conn(*conn, book_id, entry_target));
}

// GET /v1/books/{book_id}/documents/{document_number}
HttpResponse get_document_entry(Request& req) {
    const std::string& book_id = req.param("book_id");
    const std::string& document_number = req.param("document_number");
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_entry_from_conn(*conn, book_id, find_entry_id_by_document_number(
                                                                           *conn, book_id, document_number)));
}

}  // namespace corvane
