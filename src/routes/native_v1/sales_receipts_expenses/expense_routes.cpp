// The expense routes: the list paged in SQL, one expense, creation, and the five
// actions of one expense.
#include "routes/handlers.h"
#include "routes/native_v1/sales_receipts_expenses/cash_document_routes.h"
#include "routes/native_v1/sales_receipts_expenses/expense_records.h"
#include "routes/native_v1/sales_receipts_expenses/expense_service.h"

namespace corvane {

namespace expense_routes {

using Kind = SqlResourceFieldKind;

// The sort keys in the order a refused sort_by names them, then the other row members a
// filter may name.
constexpr SqlListColumn kExpenseListColumns[] = {
    {"expense_date", "e.expense_date", Kind::text, true},
    {"expense_number", "e.expense_number", Kind::text, true},
    {"vendor_name", "v.name", Kind::text, true},
    {"status", "e.status", Kind::text, true},
    {"amount_total", "e.amount_total", Kind::number, true},
    {"created_at", "e.created_at", Kind::timestamp, true},
    {"updated_at", "e.updated_at", Kind::timestamp, true},
    {"id", "e.id", Kind::text, false},
    {"book_id", "e.book_id", Kind::text, false},
    {"vendor_id", "e.vendor_id", Kind::text, false},
    {"vendor_code", "v.code", Kind::text, false},
    {"journal_entry_id", "e.journal_entry_id", Kind::text, false},
    {"funding_account_id", "e.funding_account_id", Kind::text, false},
    {"currency", "e.currency", Kind::text, false},
    {"description", "e.description", Kind::text, false},
};

// Searches read the kept search texts, so the search column is never read.
const TrimmedColumnListSpec& expense_list_spec() {
    static const TrimmedColumnListSpec spec("e.created_at", "e.id", "expense_date", kExpenseListColumns,
                                            {"e.expense_number"}, true);
    return spec;
}


}  // namespace expense_routes

const CashDocumentRoutes kExpenseRoutes{&expense_document_kind, kExpenseTable, &expense_routes::expense_list_spec, "expenses", "expense_target"};

// GET /v1/books/{book_id}/expenses
HttpResponse list_expenses(Request& req) { return list_cash_documents_route(req, kExpenseRoutes); }

// GET /v1/books/{book_id}/expenses/{expense_target}
HttpResponse get_expense_detail(Request& req) { return get_cash_document_route(req, kExpenseRoutes); }

// POST /v1/books/{book_id}/expenses
HttpResponse create_expense(Request& req) { return create_cash_document_route(req, kExpenseRoutes); }

// POST /v1/books/{book_id}/expenses/{id}:{action}
HttpResponse mutate_expense(Request& req) { return mutate_cash_document_route(req, kExpenseRoutes); }

}  // namespace corvane
