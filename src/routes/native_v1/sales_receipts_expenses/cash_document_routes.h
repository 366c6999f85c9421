#pragma once

#include <string_view>

#include "http/message.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/posted_document_kind.h"
#include "routes/native_v1/sales_receipts_expenses/cash_document_records.h"

// The four routes of a document paid on the spot, over its collection
// (/v1/books/{book_id}/{collection}) and item path (.../{target}): the list paged in SQL,
// one document, creation in the write frame, and the action dispatcher.

namespace corvane {

struct CashDocumentRoutes {
    const PostedDocumentKind& (*kind)();
    const CashDocumentTable& table;
    const TrimmedColumnListSpec& (*list_spec)();
    std::string_view collection;    // "expenses": the path segment
    std::string_view target_param;  // "expense_target"
};

extern const CashDocumentRoutes kExpenseRoutes;
extern const CashDocumentRoutes kSalesReceiptRoutes;

// A page of the book's documents, as its response text: the list rule over the completed
// documents when the query searches or filters on a member the row lacks, else paged in
// SQL with only the page completed.
std::string list_cash_document_page(db::Connection& conn, const CashDocumentRoutes& routes,
                                    std::string_view book_id, const CursorPageQuery& query);

HttpResponse list_cash_documents_route(Request& req, const CashDocumentRoutes& routes);
HttpResponse get_cash_document_route(Request& req, const CashDocumentRoutes& routes);
HttpResponse create_cash_document_route(Request& req, const CashDocumentRoutes& routes);
HttpResponse mutate_cash_document_route(Request& req, const CashDocumentRoutes& routes);

}  // namespace corvane
