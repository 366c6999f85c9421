#include "routes/native_v1/bank_reconciliation/account_activity_count.h"

#include <string>

#include "state/derived_trust.h"

namespace corvane {

std::optional<std::uint64_t> kept_account_activity_count(db::Connection& conn, const AccountActivityScope& scope,
                                                         std::string_view snapshot) {
    if (!derived_table_trusted(conn, "account_day_balances") || !derived_table_trusted(conn, "kept_row_counts"))
        return std::nullopt;
    // The day counts hold the posted and the reversed lines, as the activity lists them.
    // They keep no creation time, so the kept bound of the book's posted entries must lie
    // within the snapshot (a reversed entry is older than the reversal that stands posted).
    // A day whose net a REPLACE made NULL may have kept a wrong count: any NULL net sends
    // the caller to the lines.
    std::string kept_range;
    if (scope.date_from) kept_range += " AND d.posting_date >= ?3";
    if (scope.date_to) kept_range += " AND d.posting_date <= ?4";
    const std::string accounts = scope.account_id ? " AND id = ?2" : "";
    auto& count = conn.cached(R"(
        WITH statement_accounts AS (
            SELECT id FROM accounts WHERE book_id = ?1 AND statement_account_kind != 'none')" + accounts + R"(),
        kept AS (
            SELECT COALESCE(SUM(d.line_count), 0) AS lines, COUNT(*) - COUNT(d.net_micros) AS doubtful
            FROM account_day_balances d
            WHERE d.book_id = ?1 AND d.account_id IN statement_accounts)" + kept_range + R"()
        SELECT kept.lines, kept.doubtful FROM kept
        WHERE EXISTS (SELECT 1 FROM kept_row_counts WHERE table_name = 'journal_entries' AND book_id = ?1
                      AND row_group = 'posted' AND latest_created_at <= ?5))");
    count.bind(1, scope.book_id);
    if (scope.account_id) count.bind(2, *scope.account_id);
    if (scope.date_from) count.bind(3, *scope.date_from);
    if (scope.date_to) count.bind(4, *scope.date_to);
    count.bind(5, snapshot);
    std::optional<std::uint64_t> lines;
    if (count.step() && count.column_int64(1) == 0 && count.column_int64(0) >= 0)
        lines = static_cast<std::uint64_t>(count.column_int64(0));
    count.reset();
    return lines;
}

}  // namespace corvane
