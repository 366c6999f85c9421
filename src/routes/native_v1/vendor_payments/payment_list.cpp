#include "routes/native_v1/vendor_payments/payment_list.h"

#include <string>
#include <vector>

#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_list_paging.h"
#include "routes/native_v1/vendor_payments/payment_records.h"
#include "state/list_row_counts.h"

namespace corvane {

using nlohmann::json;

namespace payment_list {

using Kind = SqlResourceFieldKind;

// The sort keys in the order a refused sort_by names them, then the other row members a
// filter may name. A payment without a funding account sorts before every one with one,
// even a blank one.
constexpr SqlListColumn kPaymentListColumns[] = {
    {"created_at", "p.created_at", Kind::timestamp, true},
    {"updated_at", "p.updated_at", Kind::timestamp, true},
    {"payment_date", "p.payment_date", Kind::text, true},
    {"payment_number", "p.payment_number", Kind::text, true},
    {"vendor_name", "v.name", Kind::text, true},
    {"status", "p.status", Kind::text, true},
    {"amount_total", "p.amount_total", Kind::number, true},
    {"unapplied_amount", "p.unapplied_amount", Kind::number, true},
    {"funding_account", "p.funding_account", Kind::text, true, true},
    {"id", "p.id", Kind::text, false},
    {"book_id", "p.book_id", Kind::text, false},
    {"vendor_id", "p.vendor_id", Kind::text, false},
    {"journal_entry_id", "p.journal_entry_id", Kind::text, false},
    {"vendor_code", "v.code", Kind::text, false},
    {"currency", "p.currency", Kind::text, false},
    {"description", "p.description", Kind::text, false},
};

// The list in SQL, with the sorts (and number filters) a book may need the rule for.
// Searches run the list rule, so the search column is never read.
const TrimmedColumnListSpec& list_sql() {
    static const TrimmedColumnListSpec spec("p.created_at", "p.id", "created_at", kPaymentListColumns,
                                            {"p.payment_number"}, false);
    return spec;
}

// The members the row itself answers; the control accounts, attachments and schedules
// come from the completion.
constexpr std::string_view kPaymentRowMembers[] = {
    "id",           "book_id",  "vendor_id",    "journal_entry_id", "vendor_code",      "vendor_name",
    "payment_number", "payment_date", "currency", "amount_total",   "unapplied_amount", "status",
    "funding_account", "description", "created_at", "updated_at"};

}  // namespace payment_list

json list_payment_page(db::Connection& conn, std::string_view book_id, const CursorPageQuery& query) {
    const SqlResourceListSource source{
        kPaymentColumns, "payments p JOIN vendors v ON v.id = p.vendor_id",
        [](const SqlRow& row) { return payment_to_json(row.statement()); },
        kept_row_count_of("payments", book_id)};
    const TrimmedColumnListSpec& spec = payment_list::list_sql();
    const DocumentListPaging list{spec.spec(), source,  "p.book_id", payment_list::kPaymentRowMembers,
                                  &enrich_payments, nullptr, spec.doubtful_orders(), "payments"};
    return list_posted_documents(conn, list, book_id, query);
}

}  // namespace corvane
