#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "routes/native_v1/financial_reports/account_balances.h"

// The readers the reports and the period close use on large books. They give what
// finalized_lines_with_filters and balance_by_account_with_filters give, but read the kept
// day balances or let SQLite apply the date bounds through the covering indexes of
// ensure_report_indexes, so a report reads only what lies inside its dates.

namespace corvane {

// The inclusive posting-date bounds of one read; any of them may be absent.
struct LedgerBounds {
    std::optional<std::string> as_of;
    std::optional<std::string> date_from;
    std::optional<std::string> date_to;

    static LedgerBounds up_to(std::string_view as_of) { return {std::string(as_of), std::nullopt, std::nullopt}; }
    static LedgerBounds range(std::string_view from, std::string_view to) {
        return {std::nullopt, std::string(from), std::string(to)};
    }
};

// Per-account balances of the posted and reversed lines inside the bounds that match the
// filters. Without filters they come from the kept day balances (account_day_balances); with
// filters, or where a kept net is not an exact integer, only account ids and functional sides
// of the lines are read (the book's entries in id order, their lines through a covering
// index). Sums are exact integers of millionths, and the account rows are looked up once per
// account afterwards.
// 500 "database error: ..."; a stored side that is not a decimal of at most six
// fractional digits is 400 "invalid decimal" at "debit_functional" / "credit_functional".
AccountBalanceMap sum_account_balances(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                                       const std::vector<ReportDimensionFilterSpec>& filters);

// Per account id, the unrounded balance of all the book's posted and reversed lines, of the
// one account when `account_id` is given, from the kept day balances (the lines where a kept
// net is not exact). Accounts without lines are absent. Errors as sum_account_balances.
std::map<std::string, Decimal, std::less<>> sum_account_balances_by_id(
    db::Connection& conn, std::string_view book_id, std::optional<std::string_view> account_id = std::nullopt);

// Per account id of `account_ids`, the sum of the nets above zero of its posted and reversed
// lines inside the bounds (a credit line takes nothing back), from the kept day balances;
// accounts without lines there are absent. Nothing while the kept balances cannot tell it
// exactly (not yet trusted after a start, or a kept total that is not an exact integer): the
// caller then reads the lines. 500 "database error: ...".
std::optional<std::map<std::string, Decimal, std::less<>>> kept_positive_nets_by_id(
    db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
    const std::vector<std::string>& account_ids);

// One posted or reversed line as the summing readers take it: its entry's id, posting date
// and source type, its account id and dimension text, and its net (debit - credit) in
// millionths. The texts are valid only during the visit.
struct LedgerLineNet {
    std::string_view entry_id;
    std::string_view posting_date;
    std::string_view source_type;
    std::string_view account_id;
    std::optional<std::string_view> dimension_json;
    __int128 net_micros = 0;
};

// Calls `visit` with each posted and reversed line inside the bounds, entry by entry in
// entry id order (the entries' report index and the covering lines index), reading nothing
// else of them. False, having visited some lines, when a stored side is not a decimal of at
// most six fractional digits: the caller then reads the lines the full way. 500 "database
// error: ...".
bool for_each_ledger_line_net(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                              const std::function<void(const LedgerLineNet&)>& visit);

// The order in which for_each_ledger_line visits lines: ledger order (see read_ledger_lines),
// or entry by entry, each entry's lines one after another, entries in id order.
enum class LedgerLineOrder { ledger, by_entry };

// Calls `visit` with each posted and reversed line inside the bounds that matches the
// filters, holding one line at a time. Errors as read_ledger_lines.
void for_each_ledger_line(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                          const std::vector<ReportDimensionFilterSpec>& filters, LedgerLineOrder order,
                          const std::function<void(const FinalizedLine&)>& visit);

// One read of the posted and reversed lines inside the bounds for many filter sets (the
// groups of a grouped report): `visit` gets each line that passes at least one set, with
// whether it passes each (`passes[i]` for `filter_sets[i]`). Errors as for_each_ledger_line.
void for_each_ledger_line_of_sets(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                                  const std::vector<std::vector<ReportDimensionFilterSpec>>& filter_sets,
                                  LedgerLineOrder order,
                                  const std::function<void(const FinalizedLine&, const std::vector<char>&)>& visit);

// The same lines' stored dimension texts in ledger order, reading nothing else of them.
void for_each_ledger_dimension_text(db::Connection& conn, std::string_view book_id, const LedgerBounds& bounds,
                                    const std::vector<ReportDimensionFilterSpec>& filters,
                                    const std::function<void(const std::optional<std::string>&)>& visit);

// The posted and reversed lines inside the bounds that match the filters, in ledger order
// (posting_date, document_number with none first, line_no) with the entry id breaking
// ties, so that the order never depends on the database's choice.
std::vector<FinalizedLine> read_ledger_lines(db::Connection& conn, std::string_view book_id,
                                             const LedgerBounds& bounds,
                                             const std::vector<ReportDimensionFilterSpec>& filters);

// The fixed SQL condition on `date_column` for the bounds, with its parameters numbered
// from `first_parameter`; the texts to bind are appended to `parameters` in that order.
std::string ledger_bounds_condition(const LedgerBounds& bounds, std::string_view date_column, int first_parameter,
                                    std::vector<std::string>& parameters);

// A fixed SQL condition on `l.dimension_json` that keeps at least every line the filters
// may pass, so that the exact test reads only the lines that name the filters' ids; its
// parameters are numbered from `first_parameter` on and appended to `parameters`.
std::string dimension_prefilter(const std::vector<ReportDimensionFilterSpec>& filters, int first_parameter,
                                std::vector<std::string>& parameters);

}  // namespace corvane
