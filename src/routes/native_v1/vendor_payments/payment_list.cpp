#include "routes/native_v1/vendor_payments/payment_list.h"

#include <string>

#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_list_paging.h"
#include "routes/native_v1/vendor_payments/payment_records.h"
#include "state/cash_list_orders.h"
#include "state/list_row_counts.h"

namespace corvane {

using nlohmann::json;

namespace payment_list {

// The sort keys in the order a refused sort_by names them, then the other row members
// filters may name. Texts are trimmed as the list rule trims them; a payment without a
// funding account sorts before every one with one, even a blank one.
const SqlResourceListSpec& payment_list_spec() {
    using Kind = SqlResourceFieldKind;
    static const std::string payment_date = sql_trim_white_space("p.payment_date");
    static const std::string payment_number = sql_trim_white_space("p.payment_number");
    static const std::string vendor_name = sql_trim_white_space("v.name");
    static const std::string status = sql_trim_white_space("p.status");
    static const std::string amount_total = sql_trim_white_space("p.amount_total");
    static const std::string unapplied_amount = sql_trim_white_space("p.unapplied_amount");
    static const std::string funding_account = sql_trim_white_space("p.funding_account");
    static const std::string funding_account_order =
        "CASE WHEN p.funding_account IS NULL THEN NULL ELSE char(1) || " + funding_account + " END";
    static const std::string vendor_code = sql_trim_white_space("v.code");
    static const std::string currency = sql_trim_white_space("p.currency");
    static const std::string description = sql_trim_white_space("p.description");
    static const SqlResourceListSpec spec{
        "p.created_at",
        "p.id",
        "created_at",
        {
            {"created_at", "p.created_at", Kind::timestamp, true},
            {"updated_at", "p.updated_at", Kind::timestamp, true},
            {"payment_date", payment_date, Kind::text, true},
            {"payment_number", payment_number, Kind::text, true},
            {"vendor_name", vendor_name, Kind::text, true},
            {"status", status, Kind::text, true},
            {"amount_total", amount_total, Kind::number, true},
            {"unapplied_amount", unapplied_amount, Kind::number, true},
            {"funding_account", funding_account, Kind::text, true, funding_account_order},
            {"id", "p.id", Kind::text, false},
            {"book_id", "p.book_id", Kind::text, false},
            {"vendor_id", "p.vendor_id", Kind::text, false},
            {"journal_entry_id", "p.journal_entry_id", Kind::text, false},
            {"vendor_code", vendor_code, Kind::text, false},
            {"currency", currency, Kind::text, false},
            {"description", description, Kind::text, false},
        },
        {"p.payment_number"},  // searches run the list rule
        false,
    };
    return spec;
}

// The members the row itself answers; the control accounts, attachments and schedules
// come from the completion.
constexpr std::string_view kPaymentRowMembers[] = {
    "id",           "book_id",  "vendor_id",    "journal_entry_id", "vendor_code",      "vendor_name",
    "payment_number", "payment_date", "currency", "amount_total",   "unapplied_amount", "status",
    "funding_account", "description", "created_at", "updated_at"};

// Texts the rule may order as numbers, and amounts SQL may order or compare otherwise.
std::span<const RuleOrderedSortField> rule_ordered_sorts() {
    static const std::string payment_date = sql_text_may_read_as_decimal("p.payment_date");
    static const std::string payment_number = sql_text_may_read_as_decimal("p.payment_number");
    static const std::string vendor_name = sql_text_may_read_as_decimal("v.name");
    static const std::string status = sql_text_may_read_as_decimal("p.status");
    static const std::string funding_account = sql_text_may_read_as_decimal("p.funding_account");
    static const std::string amounts =
        sql_amount_beyond_double("p.amount_total") + " OR " + sql_amount_beyond_double("p.unapplied_amount");
    static const RuleOrderedSortField sorts[] = {
        {"payment_date", payment_date}, {"payment_number", payment_number}, {"vendor_name", vendor_name},
        {"status", status},             {"funding_account", funding_account}, {"amount_total", amounts},
        {"unapplied_amount", amounts},
    };
    return sorts;
}

}  // namespace payment_list

json list_payment_page(db::Connection& conn, std::string_view book_id, const CursorPageQuery& query) {
    const SqlResourceListSource source{
        kPaymentColumns, "payments p JOIN vendors v ON v.id = p.vendor_id",
        [](const SqlRow& row) { return payment_to_json(row.statement()); },
        [book_id](db::Connection& counted, const std::string& snapshot) {
            return kept_row_count_up_to(counted, "payments", book_id, snapshot);
        }};
    const DocumentListPaging list{payment_list::payment_list_spec(),
                                  source,
                                  "p.book_id",
                                  payment_list::kPaymentRowMembers,
                                  &enrich_payments,
                                  nullptr,
                                  payment_list::rule_ordered_sorts()};
    return list_posted_documents(conn, list, book_id, query);
}

}  // namespace corvane
