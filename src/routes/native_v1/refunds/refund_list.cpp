#include "routes/native_v1/refunds/refund_list.h"

#include <array>
#include <string>
#include <vector>

#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/posted_documents/document_list_paging.h"
#include "routes/native_v1/refunds/refund_records.h"
#include "state/list_row_counts.h"

namespace corvane {

using nlohmann::json;

namespace refund_list {

using Kind = SqlResourceFieldKind;

// The side's list in SQL over "r" (the refund) and "p" (the party): the sort keys in the
// order a refused sort_by names them, then the other row members a filter may name; and
// the sorts (and number filters) a book may need the rule for. Searches run the list rule,
// so the search column is never read.
struct RefundListSql {
    explicit RefundListSql(const RefundSide& side);

    std::string number_column;
    std::string party_column;
    std::array<SqlListColumn, 17> columns;
    TrimmedColumnListSpec spec;
};

RefundListSql::RefundListSql(const RefundSide& side)
    : number_column("r." + quote_sql_identifier(side.document->numbering.number_column)),
      party_column("r." + quote_sql_identifier(side.document->party_column)),
      columns{{
          {"refund_date", "r.refund_date", Kind::text, true},
          {side.document->numbering.number_column, number_column, Kind::text, true},
          {side.party_name_key, "p.name", Kind::text, true},
          {"refund_mode", "r.refund_mode", Kind::text, true},
          {"status", "r.status", Kind::text, true},
          {"amount_total", "r.amount_total", Kind::number, true},
          {"created_at", "r.created_at", Kind::timestamp, true},
          {"updated_at", "r.updated_at", Kind::timestamp, true},
          {"id", "r.id", Kind::text, false},
          {"book_id", "r.book_id", Kind::text, false},
          {side.document->party_column, party_column, Kind::text, false},
          {"journal_entry_id", "r.journal_entry_id", Kind::text, false},
          {"funding_account_id", "r.funding_account_id", Kind::text, false},
          {"refund_account_id", "r.refund_account_id", Kind::text, false},
          {side.party_code_key, "p.code", Kind::text, false},
          {"currency", "r.currency", Kind::text, false},
          {"description", "r.description", Kind::text, false},
      }},
      // The refund dates the rule may read as decimals are found by an index of their own.
      spec("r.created_at", "r.id", "refund_date", columns, {"r.id"}, true) {}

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
        kept_row_count_of(table, book_id)};
    const DocumentListPaging list{sql.spec.spec(),
                                  source,
                                  "r.book_id",
                                  refund_row_members(side),
                                  [&side](db::Connection& c, std::string_view book, std::vector<json>& refunds) {
                                      enrich_refunds(c, side, book, refunds);
                                  },
                                  nullptr,
                                  sql.spec.doubtful_orders(),
                                  table};
    return list_posted_documents(conn, list, book_id, query);
}

}  // namespace corvane
