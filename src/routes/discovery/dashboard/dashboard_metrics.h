#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/discovery/dashboard/dashboard_window.h"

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

// Runway and tax estimate from the window's sums, each rounded as the dashboard shows it.
DashboardMetricSnapshot metrics_from_sums(const Decimal& cash, const Decimal& revenue, const Decimal& expenses,
                                          std::uint64_t month_count);

DashboardMetricSnapshot dashboard_metric_snapshot(db::Connection& conn, std::string_view book_id,
                                                  const DashboardSummaryWindow& window);
nlohmann::json operating_trend_for_buckets(db::Connection& conn, std::string_view book_id,
                                           const std::vector<DashboardBucket>& buckets);
nlohmann::json cash_trend_for_buckets(db::Connection& conn, std::string_view book_id,
                                      const std::vector<DashboardBucket>& buckets);
// The expense accounts with the largest positive line nets from `from` to `to`.
nlohmann::json top_expenses(db::Connection& conn, std::string_view book_id, std::string_view from,
                            std::string_view to, std::size_t limit);
// Open invoices ("invoices") or bills ("bills") of the book, summed.
Decimal open_balance_total(db::Connection& conn, std::string_view table, std::string_view book_id);

}  // namespace corvane
