#include "routes/native_v1/sales_invoices/invoice_list.h"

#include <string>
#include <vector>

#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_list_paging.h"
#include "routes/native_v1/sales_invoices/invoice_records.h"
#include "state/list_row_counts.h"

namespace corvane {

using nlohmann::json;

namespace invoice_list {

using Kind = SqlResourceFieldKind;

// The sort keys in the order a refused sort_by names them, then the other row members a
// filter may name.
constexpr SqlListColumn kInvoiceListColumns[] = {
    {"created_at", "i.created_at", Kind::timestamp, true},
    {"updated_at", "i.updated_at", Kind::timestamp, true},
    {"issue_date", "i.issue_date", Kind::text, true},
    {"due_date", "i.due_date", Kind::text, true},
    {"invoice_number", "i.invoice_number", Kind::text, true},
    {"customer_name", "c.name", Kind::text, true},
    {"status", "i.status", Kind::text, true},
    {"amount_total", "i.amount_total", Kind::number, true},
    {"amount_due", "i.amount_due", Kind::number, true},
    {"id", "i.id", Kind::text, false},
    {"book_id", "i.book_id", Kind::text, false},
    {"customer_id", "i.customer_id", Kind::text, false},
    {"customer_code", "c.code", Kind::text, false},
    {"journal_entry_id", "i.journal_entry_id", Kind::text, false},
    {"currency", "i.currency", Kind::text, false},
    {"description", "i.description", Kind::text, false},
};

// Searches run the list rule, so the search columns are never read.
const TrimmedColumnListSpec& invoice_list_spec() {
    static const TrimmedColumnListSpec spec("i.created_at", "i.id", "created_at", kInvoiceListColumns,
                                            {"i.invoice_number"}, false);
    return spec;
}

// The members the row itself answers; the control account, tax figures, attachments and
// lines come from the enrichments.
constexpr std::string_view kInvoiceRowMembers[] = {
    "id",             "book_id",    "customer_id", "journal_entry_id", "customer_code", "customer_name",
    "invoice_number", "issue_date", "due_date",    "currency",         "amount_total",  "amount_due",
    "status",         "description", "created_at", "updated_at"};

}  // namespace invoice_list

json list_invoice_page(db::Connection& conn, std::string_view book_id, const CursorPageQuery& query) {
    const SqlResourceListSource source{
        kInvoiceColumns, "invoices i JOIN customers c ON c.id = i.customer_id",
        [](const SqlRow& row) { return invoice_to_json(row.statement()); },
        kept_row_count_of("invoices", book_id)};
    const DocumentListPaging list{invoice_list::invoice_list_spec().spec(), source, "i.book_id",
                                  invoice_list::kInvoiceRowMembers, &enrich_invoices, nullptr,
                                  invoice_list::invoice_list_spec().doubtful_orders(), "invoices"};
    return list_posted_documents(conn, list, book_id, query);
}

}  // namespace corvane
