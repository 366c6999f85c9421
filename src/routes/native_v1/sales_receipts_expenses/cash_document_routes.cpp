/*
 * Serves the list, read, create and action requests of a cash document, with everything specific
 * to the document taken from the CashDocumentRoutes passed in. The two reads take a pooled
 * connection, check the read scope, then the book, and only then call the record functions.
 * Creation and actions hand the whole request to the shared posted-document flows.
 */
#include "routes/native_v1/sales_receipts_expenses/cash_document_routes.h"

#include <string>

#include "routes/native_v1/books/book_service.h"
#include "routes/native_v1/lists/list_query.h"
#include "routes/native_v1/posted_documents/document_action_route.h"
#include "routes/native_v1/posted_documents/document_creation.h"
#include "routes/native_v1/request_frame/action_suffixes.h"
#include "routes/native_v1/request_frame/auth.h"
#include "routes/native_v1/request_frame/write_frame.h"
#include "state/app_state.h"
#include "state/list_row_counts.h"
#include "state/trust_arrival.h"

namespace corvane {

using nlohmann::json;

// Works from a connection and a parsed query alone and opens no snapshot; the route below does
// that around it.
std::string list_cash_document_page(db::Connection& conn, const CashDocumentRoutes& routes, std::string_view book_id,
                                    const CursorPageQuery& query) {
    const CashDocumentTable& table = routes.table;
    const SqlResourceListSource source{
        table.select_list, table.from_clause, [&table](const SqlRow& row) { return cash_document_row_to_json(row, table); },
        kept_row_count_of(routes.kind().numbering.table, book_id)};
    return list_cash_documents(conn, table, routes.list_spec(), source, book_id, query);
}

HttpResponse list_cash_documents_route(Request& req, const CashDocumentRoutes& routes) {
    const std::string& book_id = req.param("book_id");
    // Parsed before a connection is taken, so a query refused here does not occupy one from the
    // pool.
    const CursorPageQuery query = read_cursor_page_query(req.query);
    db::PooledConnection conn = req.app().connection();
    // The scope is checked before the book, so a caller without read access is refused before the
    // book is looked up.
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    // One read snapshot for the page, its documents' completion and the kept texts.
    TrustSnapshot snapshot(*conn);
    std::string page = list_cash_document_page(*conn, routes, book_id, query);
    // The page is already finished text by now, so nothing is read after the snapshot ends.
    snapshot.commit();
    return json_text_response(200, std::move(page));
}

HttpResponse get_cash_document_route(Request& req, const CashDocumentRoutes& routes) {
    const std::string& book_id = req.param("book_id");
    const std::string& target = req.param(std::string(routes.target_param));
    // Item paths share their shape with actions, "{id}:{action}", so a GET with an action suffix
    // is turned away before any connection is taken.
    refuse_get_action_suffix(target, routes.kind().word, routes.target_param);
    db::PooledConnection conn = req.app().connection();
    ensure_scope(*conn, req.headers, Scope::read);
    ensure_book_exists(*conn, book_id);
    return json_body_response(200, get_cash_document(*conn, routes.table, book_id, target));
}

HttpResponse create_cash_document_route(Request& req, const CashDocumentRoutes& routes) {
    return create_posted_document_route(req, routes.kind(), routes.collection);
}

HttpResponse mutate_cash_document_route(Request& req, const CashDocumentRoutes& routes) {
    // Passes the collection's own path along, for example "/v1/books/b1/expenses" for book "b1".
    return dispatch_posted_document_action(req, routes.kind(), routes.target_param,
                                           "/v1/books/" + req.param("book_id") + "/" + std::string(routes.collection));
}

}  // namespace corvane
