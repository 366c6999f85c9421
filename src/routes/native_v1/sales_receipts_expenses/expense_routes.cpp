// The expense routes: the list paged in SQL, one expense, creation, and the five
// actions of one expense.
#include "routes/handlers.h"
#include "routes/native_v1/sales_receipts_expenses/cash_document_routes.h"
#include "routes/native_v1/sales_receipts_expenses/expense_records.h"
#include "routes/native_v1/sales_receipts_expenses/expense_service.h"

namespace corvane {

namespace expense_routes {

const SqlResourceListSpec& expense_list_spec() {
    using Kind = SqlResourceFieldKind;
    static const SqlResourceListSpec spec{
        "e.created_at",
        "e.id",
        "expense_date",
        {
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
        },
        {"e.expense_number", "e.expense_date", "v.name", "v.code", "e.status", "e.amount_total", "e.currency",
         "e.description", "e.id", "e.vendor_id", "e.journal_entry_id", "e.funding_account_id",
         // The texts of the lines, which the expense shows too.
         "(SELECT group_concat(COALESCE(l.description, '') || ' ' || COALESCE(l.item_code, '') || ' ' || "
         "COALESCE(l.item_name, '') || ' ' || l.amount_total, ' ') FROM document_source_lines l "
         "WHERE l.book_id = e.book_id AND l.owner_kind = 'expense' AND l.owner_id = e.id)"},
        true,
    };
    return spec;
}

const CashDocumentRoutes kRoutes{&expense_document_kind, kExpenseTable, &expense_list_spec, "expenses", "expense_target"};

}  // namespace expense_routes

// GET /v1/books/{book_id}/expenses
HttpResponse list_expenses(Request& req) { return list_cash_documents_route(req, expense_routes::kRoutes); }

// GET /v1/books/{book_id}/expenses/{expense_target}
HttpResponse get_expense_detail(Request& req) { return get_cash_document_route(req, expense_routes::kRoutes); }

// POST /v1/books/{book_id}/expenses
HttpResponse create_expense(Request& req) { return create_cash_document_route(req, expense_routes::kRoutes); }

// POST /v1/books/{book_id}/expenses/{id}:{action}
HttpResponse mutate_expense(Request& req) { return mutate_cash_document_route(req, expense_routes::kRoutes); }

}  // namespace corvane
