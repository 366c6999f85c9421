/*
 * Answers one page of a book's bills or of its purchase receipts by handing the shared document
 * pager a description of the list. Each description joins three parts: the columns a caller may
 * sort or filter by, the SQL source with the function that turns a row into JSON, and the
 * enrichment that completes the rows. The SQL texts share table aliases, so column tables, list
 * specs and FROM clauses must change together. The column tables and specs are the same for every
 * request.
 */
#include "routes/native_v1/bills_and_purchase_receipts/bill_list.h"

#include <string>
#include <vector>

#include "routes/native_v1/bills_and_purchase_receipts/bill_records.h"
#include "routes/native_v1/bills_and_purchase_receipts/purchase_receipt_records.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_list_paging.h"
#include "state/list_row_counts.h"

namespace corvane {

using nlohmann::json;

namespace bill_list {

using Kind = SqlResourceFieldKind;

// The sort keys in the order a refused sort_by names them, then the other row members a
// filter may name (the receipt ids are an array: only the rule reads them).
constexpr SqlListColumn kBillListColumns[] = {
    {"created_at", "b.created_at", Kind::timestamp, true},
    {"updated_at", "b.updated_at", Kind::timestamp, true},
    {"issue_date", "b.issue_date", Kind::text, true},
    {"due_date", "b.due_date", Kind::text, true},
    {"bill_number", "b.bill_number", Kind::text, true},
    {"vendor_name", "v.name", Kind::text, true},
    {"status", "b.status", Kind::text, true},
    {"amount_total", "b.amount_total", Kind::number, true},
    {"amount_due", "b.amount_due", Kind::number, true},
    {"id", "b.id", Kind::text, false},
    {"book_id", "b.book_id", Kind::text, false},
    {"vendor_id", "b.vendor_id", Kind::text, false},
    {"vendor_code", "v.code", Kind::text, false},
    {"journal_entry_id", "b.journal_entry_id", Kind::text, false},
    {"currency", "b.currency", Kind::text, false},
    {"description", "b.description", Kind::text, false},
};

// The first seven, flagged true, are the sort keys; the rest can only be filtered on. Alias b is
// here the bill a receipt is linked to, not the listed row, so kPurchaseReceiptSources has to
// supply pr, v and b.
constexpr SqlListColumn kPurchaseReceiptListColumns[] = {
    {"created_at", "pr.created_at", Kind::timestamp, true},
    {"updated_at", "pr.updated_at", Kind::timestamp, true},
    {"receipt_date", "pr.receipt_date", Kind::text, true},
    {"purchase_receipt_number", "pr.purchase_receipt_number", Kind::text, true},
    {"vendor_name", "v.name", Kind::text, true},
    {"status", "pr.status", Kind::text, true},
    {"amount_total", "pr.amount_total", Kind::number, true},
    {"id", "pr.id", Kind::text, false},
    {"book_id", "pr.book_id", Kind::text, false},
    {"vendor_id", "pr.vendor_id", Kind::text, false},
    {"vendor_code", "v.code", Kind::text, false},
    {"journal_entry_id", "pr.journal_entry_id", Kind::text, false},
    {"accrual_account_id", "pr.accrual_account_id", Kind::text, false},
    {"linked_bill_id", "pr.linked_bill_id", Kind::text, false},
    {"linked_bill_number", "b.bill_number", Kind::text, false},
    {"currency", "pr.currency", Kind::text, false},
    {"exchange_rate", "pr.exchange_rate", Kind::text, false},
    {"description", "pr.description", Kind::text, false},
};

// The members the row itself answers; the control account, tax figures, attachments and
// lines come from the enrichments.
constexpr std::string_view kBillRowMembers[] = {
    "id",         "book_id",  "vendor_id", "journal_entry_id", "vendor_code", "vendor_name", "bill_number",
    "issue_date", "due_date", "currency",  "amount_total",     "amount_due",  "status",      "description",
    "created_at", "updated_at", "purchase_receipt_ids"};

// Searches run the list rule, so the search columns are never read.
const TrimmedColumnListSpec& bill_list() {
    // Built on the first call and kept until the program ends, so the references handed out stay
    // valid for later requests.
    static const TrimmedColumnListSpec spec("b.created_at", "b.id", "created_at", kBillListColumns, {"b.bill_number"},
                                            false);
    return spec;
}

const TrimmedColumnListSpec& purchase_receipt_list() {
    static const TrimmedColumnListSpec spec("pr.created_at", "pr.id", "created_at", kPurchaseReceiptListColumns,
                                            {"pr.purchase_receipt_number"}, false);
    return spec;
}

}  // namespace bill_list

json list_bill_page(db::Connection& conn, std::string_view book_id, const CursorPageQuery& query) {
    // The select list and the row reader form a pair: bill_to_json reads by position, so another
    // column order would put values under the wrong keys. The inner join drops a bill without a
    // vendor row, just as the single read does.
    const SqlResourceListSource source{
        kBillColumns, "bills b JOIN vendors v ON v.id = b.vendor_id",
        [](const SqlRow& row) { return bill_to_json(row.statement()); },
        kept_row_count_of("bills", book_id)};
    const TrimmedColumnListSpec& spec = bill_list::bill_list();
    // The fields are filled by position. enrich_bills adds what the row lacks, and kBillRowMembers
    // names the members that are there before it has run.
    const DocumentListPaging list{spec.spec(), source, "b.book_id", bill_list::kBillRowMembers,
                                  &enrich_bills, nullptr, spec.doubtful_orders(), "bills"};
    return list_posted_documents(conn, list, book_id, query);
}

json list_purchase_receipt_page(db::Connection& conn, std::string_view book_id, const CursorPageQuery& query) {
    const SqlResourceListSource source{
        kPurchaseReceiptColumns, kPurchaseReceiptSources,
        [](const SqlRow& row) { return purchase_receipt_to_json(row.statement()); },
        kept_row_count_of("purchase_receipts", book_id)};
    const TrimmedColumnListSpec& spec = bill_list::purchase_receipt_list();
    // Same shape as the bill list, but the book condition must name pr.book_id: the linked bill
    // has a book_id too, so the bare name would be ambiguous.
    const DocumentListPaging list{spec.spec(), source, "pr.book_id", kPurchaseReceiptRowKeys,
                                  &enrich_purchase_receipts, nullptr, spec.doubtful_orders(), "purchase_receipts"};
    return list_posted_documents(conn, list, book_id, query);
}

}  // namespace corvane
