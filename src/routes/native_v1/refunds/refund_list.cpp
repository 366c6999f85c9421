#include "routes/native_v1/refunds/refund_list.h"

#include <array>
#include <string>
#include <vector>

#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_list_paging.h"
#include "routes/native_v1/refunds/refund_records.h"
#include "state/cash_list_orders.h"
#include "state/list_row_counts.h"

namespace corvane {

using nlohmann::json;

namespace refund_list {

// The side's list in SQL: its fields over "r" (the refund) and "p" (the party), and the
// fields whose values in a book may make SQL order or compare otherwise than the rule.
// The expressions are kept here, as the spec holds only views of them.
struct RefundListSql {
    explicit RefundListSql(const RefundSide& side);

    std::string number_column;
    std::string party_column;
    std::vector<std::string> expressions;
    SqlResourceListSpec spec;
    std::array<RuleOrderedSortField, 6> rule_ordered_sorts;
};

RefundListSql::RefundListSql(const RefundSide& side)
    : number_column("r." + quote_sql_identifier(side.document->numbering.number_column)),
      party_column("r." + quote_sql_identifier(side.document->party_column)) {
    using Kind = SqlResourceFieldKind;
    // Texts trimmed as the list rule trims them. Reserved first: the views must not move.
    const char* const trimmed[] = {"r.refund_date", number_column.c_str(), "p.name", "r.refund_mode", "r.status",
                                   "r.amount_total", "p.code", "r.currency", "r.description"};
    expressions.reserve(std::size(trimmed) + 6);
    for (const char* column : trimmed) expressions.push_back(sql_trim_white_space(column));
    // The refund dates the rule may read as decimals are found by an index of their own.
    for (const char* column : {"r.refund_date", number_column.c_str(), "p.name", "r.refund_mode", "r.status"})
        expressions.push_back(sql_text_may_read_as_decimal(column));
    expressions.push_back(sql_amount_beyond_double("r.amount_total"));
    const std::vector<std::string>& e = expressions;
    spec = SqlResourceListSpec{
        "r.created_at",
        "r.id",
        "refund_date",
        {
            {"refund_date", e[0], Kind::text, true},
            {side.document->numbering.number_column, e[1], Kind::text, true},
            {side.party_name_key, e[2], Kind::text, true},
            {"refund_mode", e[3], Kind::text, true},
            {"status", e[4], Kind::text, true},
            {"amount_total", e[5], Kind::number, true},
            {"created_at", "r.created_at", Kind::timestamp, true},
            {"updated_at", "r.updated_at", Kind::timestamp, true},
            {"id", "r.id", Kind::text, false},
            {"book_id", "r.book_id", Kind::text, false},
            {side.document->party_column, party_column, Kind::text, false},
            {"journal_entry_id", "r.journal_entry_id", Kind::text, false},
            {"funding_account_id", "r.funding_account_id", Kind::text, false},
            {"refund_account_id", "r.refund_account_id", Kind::text, false},
            {side.party_code_key, e[6], Kind::text, false},
            {"currency", e[7], Kind::text, false},
            {"description", e[8], Kind::text, false},
        },
        {"r.id"},  // searches run the list rule
        true,
    };
    rule_ordered_sorts = {{
        {"refund_date", e[9]},
        {side.document->numbering.number_column, e[10]},
        {side.party_name_key, e[11]},
        {"refund_mode", e[12]},
        {"status", e[13]},
        {"amount_total", e[14]},
    }};
}

const RefundListSql& list_sql(const RefundSide& side) {
    static const RefundListSql customer(customer_refund_side());
    static const RefundListSql vendor(vendor_refund_side());
    return &side == &vendor_refund_side() ? vendor : customer;
}

}  // namespace refund_list

json list_refund_page(db::Connection& conn, const RefundSide& side, std::string_view book_id,
                      const CursorPageQuery& query) {
    const refund_list::RefundListSql& sql = refund_list::list_sql(side);
    const std::string_view table = side.document->numbering.table;
    const SqlResourceListSource source{
        refund_select_list(side), refund_from_clause(side),
        [&side](const SqlRow& row) { return refund_to_json(side, row.statement()); },
        [table, book_id](db::Connection& counted, const std::string& snapshot) {
            return kept_row_count_up_to(counted, table, book_id, snapshot);
        }};
    const DocumentListPaging list{sql.spec,
                                  source,
                                  "r.book_id",
                                  refund_row_members(side),
                                  [&side](db::Connection& c, std::string_view book, std::vector<json>& refunds) {
                                      enrich_refunds(c, side, book, refunds);
                                  },
                                  nullptr,
                                  sql.rule_ordered_sorts};
    return list_posted_documents(conn, list, book_id, query);
}

}  // namespace corvane
