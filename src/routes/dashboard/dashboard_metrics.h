#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/dashboard/dashboard_window.h"

// The dashboard's figures, read from the kept day balances of the book's posted and reversed
// lines: the headline metrics of a window, the two trends, the largest expense accounts and
// the open receivables and payables. The dashboard rounds half to even.

namespace corvane {

namespace discovery {

// Optional sign, digits, at most one point; else 500 "invalid decimal in dashboard".
Decimal decimal_from_text(std::string_view text);
// Rounded half to even to `scale` digits and padded to exactly that many.
std::string decimal_to_scale_text(const Decimal& value, std::uint32_t scale);

}  // namespace discovery

struct DashboardMetricSnapshot {
    Decimal cash_on_hand;
    Decimal runway_months;
    Decimal revenue_total;
    Decimal expenses_total;
    Decimal net_profit;
    Decimal tax_estimate;
};

// Runway (rounded as the dashboard shows it) and tax estimate (exact, rounded where it is
// printed at the book's scale) from the window's sums.
DashboardMetricSnapshot metrics_from_sums(const Decimal& cash, const Decimal& revenue, const Decimal& expenses,
                                          std::uint64_t month_count);

// The ledger sums of one dashboard request, read through the reports' balance reader and
// kept for the request, so the trends, the snapshots and the comparison read each range once.
class DashboardLedger {
public:
    struct Sums {
        Decimal revenue;   // credit - debit of revenue accounts
        Decimal expenses;  // debit - credit of expense accounts
        Decimal cash;      // debit - credit of cash accounts
    };

    // `scale`: the places its money prints at (dashboard_money_scale).
    DashboardLedger(db::Connection& conn, std::string_view book_id, std::uint32_t scale)
        : conn_(conn), book_id_(book_id), scale_(scale) {}

    // The lines dated from `from` to `to`, both included.
    const Sums& within(const std::string& from, const std::string& to);
    // Cash of the lines dated on or before `date`.
    Decimal cash_up_to(const std::string& date);
    // Records a cash balance the caller summed from ranges that leave no day out.
    void know_cash_up_to(const std::string& date, const Decimal& cash) { cash_up_to_.emplace(date, cash); }

    db::Connection& conn() { return conn_; }
    const std::string& book_id() const { return book_id_; }
    std::uint32_t scale() const { return scale_; }
    // An amount as the dashboard prints it: half to even at the scale.
    std::string money(const Decimal& amount) const { return discovery::decimal_to_scale_text(amount, scale_); }

private:
    // Revenue, expenses and cash of one day's lines, in millionths.
    struct DayMicros {
        __int128 revenue = 0, expenses = 0, cash = 0;
    };
    // Until the kept day balances are trusted, the book's lines read once and summed by day,
    // so that every range and balance adds up days instead of reading the lines again; none
    // once they are, or when the lines cannot be summed so (see line_days).
    const std::map<std::string, DayMicros, std::less<>>* line_days();
    Sums days_within(std::string_view from, std::string_view to);

    db::Connection& conn_;
    std::string book_id_;
    std::uint32_t scale_;
    std::map<std::pair<std::string, std::string>, Sums> ranges_;
    std::map<std::string, Decimal> cash_up_to_;
    bool days_read_ = false;
    std::optional<std::map<std::string, DayMicros, std::less<>>> days_;
};

DashboardMetricSnapshot dashboard_metric_snapshot(DashboardLedger& ledger, const DashboardSummaryWindow& window);
nlohmann::json operating_trend_for_buckets(DashboardLedger& ledger, const std::vector<DashboardBucket>& buckets);
// Also tells the ledger the closing cash of every bucket reached without a gap.
nlohmann::json cash_trend_for_buckets(DashboardLedger& ledger, const std::vector<DashboardBucket>& buckets);
// The expense accounts with the largest positive line nets from `from` to `to`.
// Amounts printed as DashboardLedger::money prints them at `scale`.
nlohmann::json top_expenses(db::Connection& conn, std::string_view book_id, std::string_view from,
                            std::string_view to, std::size_t limit, std::uint32_t scale);
// The places the dashboard and the task list print money at, read once per request: the
// scale of the book's policy version in effect on `date`, else of the latest version that
// starts before it, else of its earliest; kDefaultPolicyScale for a book without versions.
std::uint32_t dashboard_money_scale(db::Connection& conn, std::string_view book_id, std::string_view date);

// Open invoices ("invoices") or bills ("bills") of the book, summed in the functional currency.
Decimal open_balance_total(db::Connection& conn, std::string_view table, std::string_view book_id,
                           std::uint32_t scale);

}  // namespace corvane
