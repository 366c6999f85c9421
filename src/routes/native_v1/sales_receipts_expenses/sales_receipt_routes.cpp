// The sales receipt routes: the list paged in SQL, one sales receipt, creation, and the five
// actions of one sales receipt.
#include "routes/handlers.h"
#include "routes/native_v1/sales_receipts_expenses/cash_document_routes.h"
#include "routes/native_v1/sales_receipts_expenses/sales_receipt_records.h"
#include "routes/native_v1/sales_receipts_expenses/sales_receipt_service.h"

namespace corvane {

namespace sales_receipt_routes {

using Kind = SqlResourceFieldKind;

// The sort keys in the order a refused sort_by names them, then the other row members a
// filter may name.
constexpr SqlListColumn kSalesReceiptListColumns[] = {
    {"sale_date", "s.sale_date", Kind::text, true},
    {"sales_receipt_number", "s.sales_receipt_number", Kind::text, true},
    {"customer_name", "c.name", Kind::text, true},
    {"status", "s.status", Kind::text, true},
    {"amount_total", "s.amount_total", Kind::number, true},
    {"created_at", "s.created_at", Kind::timestamp, true},
    {"updated_at", "s.updated_at", Kind::timestamp, true},
    {"id", "s.id", Kind::text, false},
    {"book_id", "s.book_id", Kind::text, false},
    {"customer_id", "s.customer_id", Kind::text, false},
    {"customer_code", "c.code", Kind::text, false},
    {"journal_entry_id", "s.journal_entry_id", Kind::text, false},
    {"cash_account_id", "s.cash_account_id", Kind::text, false},
    {"currency", "s.currency", Kind::text, false},
    {"description", "s.description", Kind::text, false},
};

// Searches read the kept search texts, so the search column is never read.
const TrimmedColumnListSpec& sales_receipt_list_spec() {
    static const TrimmedColumnListSpec spec("s.created_at", "s.id", "sale_date", kSalesReceiptListColumns,
                                            {"s.sales_receipt_number"}, true);
    return spec;
}


}  // namespace sales_receipt_routes

const CashDocumentRoutes kSalesReceiptRoutes{&sales_receipt_document_kind, kSalesReceiptTable, &sales_receipt_routes::sales_receipt_list_spec, "sales-receipts", "sales_receipt_target"};

// GET /v1/books/{book_id}/sales-receipts
HttpResponse list_sales_receipts(Request& req) { return list_cash_documents_route(req, kSalesReceiptRoutes); }

// GET /v1/books/{book_id}/sales-receipts/{sales_receipt_target}
HttpResponse get_sales_receipt_detail(Request& req) { return get_cash_document_route(req, kSalesReceiptRoutes); }

// POST /v1/books/{book_id}/sales-receipts
HttpResponse create_sales_receipt(Request& req) { return create_cash_document_route(req, kSalesReceiptRoutes); }

// POST /v1/books/{book_id}/sales-receipts/{id}:{action}
HttpResponse mutate_sales_receipt(Request& req) { return mutate_cash_document_route(req, kSalesReceiptRoutes); }

}  // namespace corvane
