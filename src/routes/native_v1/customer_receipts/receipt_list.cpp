#include "routes/native_v1/customer_receipts/receipt_list.h"

#include "routes/native_v1/customer_receipts/receipt_list_filters.h"
#include "routes/native_v1/customer_receipts/receipt_records.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_list_paging.h"
#include "state/list_row_counts.h"

namespace corvane {

using nlohmann::json;

namespace receipt_list {

// The sort keys in the order a refused sort_by names them. Texts are trimmed as the list
// rule trims them; a receipt without a deposit account
// sorts before every one with one, even a blank one.
const SqlResourceListSpec& receipt_list_spec() {
    using Kind = SqlResourceFieldKind;
    static const std::string receipt_date = sql_trim_white_space("r.receipt_date");
    static const std::string receipt_number = sql_trim_white_space("r.receipt_number");
    static const std::string customer_name = sql_trim_white_space("c.name");
    static const std::string status = sql_trim_white_space("r.status");
    static const std::string deposit_account =
        "CASE WHEN r.deposit_account IS NULL THEN NULL ELSE char(1) || " + sql_trim_white_space("r.deposit_account") +
        " END";
    static const SqlResourceListSpec spec{
        "r.created_at",
        "r.id",
        "created_at",
        {
            {"created_at", "r.created_at", Kind::timestamp, true},
            {"updated_at", "r.updated_at", Kind::timestamp, true},
            {"receipt_date", receipt_date, Kind::text, true},
            {"receipt_number", receipt_number, Kind::text, true},
            {"customer_name", customer_name, Kind::text, true},
            {"status", status, Kind::text, true},
            {"amount_total", "r.amount_total", Kind::number, true},
            {"unapplied_amount", "r.unapplied_amount", Kind::number, true},
            {"deposit_account", deposit_account, Kind::text, true},
        },
        {"r.receipt_number"},  // searches run the list rule
        false,
    };
    return spec;
}

// The members the row itself answers; the control accounts, attachments and schedules
// come from the enrichments.
constexpr std::string_view kReceiptRowMembers[] = {
    "id",           "book_id",          "customer_id",  "journal_entry_id", "customer_code",
    "customer_name", "receipt_number",  "receipt_date", "currency",         "amount_total",
    "unapplied_amount", "status",       "deposit_account", "description",   "created_at",
    "updated_at"};

constexpr OwnListFilters kReceiptFilters{&parse_receipt_list_filters, &receipt_filter_sql_condition,
                                         &filter_receipts, &receipt_filter_doubtful_rows};

// Free text the rule may order as numbers, and amounts SQL may order otherwise.
constexpr RuleOrderedSortField kRuleOrderedSorts[] = {
    {"customer_name", "c.name GLOB '*[0-9]*'"},
    {"deposit_account", "r.deposit_account GLOB '*[0-9]*'"},
    {"amount_total", kReceiptLongAmounts},
    {"unapplied_amount", kReceiptLongAmounts},
};

}  // namespace receipt_list

json list_receipt_page(db::Connection& conn, std::string_view book_id, const CursorPageQuery& query) {
    const SqlResourceListSource source{
        kReceiptColumns, "receipts r JOIN customers c ON c.id = r.customer_id",
        [](const SqlRow& row) { return receipt_to_json(row.statement()); },
        kept_row_count_of("receipts", book_id)};
    const DocumentListPaging list{receipt_list::receipt_list_spec(),
                                  source,
                                  "r.book_id",
                                  receipt_list::kReceiptRowMembers,
                                  &enrich_receipts,
                                  &receipt_list::kReceiptFilters,
                                  receipt_list::kRuleOrderedSorts,
                                  "receipts"};
    return list_posted_documents(conn, list, book_id, query);
}

}  // namespace corvane
