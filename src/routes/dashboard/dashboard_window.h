#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"

// The dashboard's reporting window, cut from the book's accounting periods: a month, a
// quarter or a fiscal year around the latest posting date, the window it is compared with,
// and the run of buckets its trends cover.

namespace corvane {

enum class DashboardWindow { month, quarter, year };
enum class DashboardCompareMode { none, previous_period, same_period_last_year };

// Trimmed and case-folded; any other word reads as month / previous period.
DashboardWindow parse_dashboard_window(const std::optional<std::string>& text);
DashboardCompareMode parse_dashboard_compare_mode(const std::optional<std::string>& text);
std::string_view dashboard_window_name(DashboardWindow window);
std::string_view dashboard_compare_mode_name(DashboardCompareMode mode);

struct DashboardPeriodRow {
    std::string id;
    std::string fiscal_year_id;
    std::int64_t period_no = 0;
    std::string start_date;
    std::string end_date;
};

struct DashboardSummaryWindow {
    std::string label;
    std::string start_date;
    std::string end_date;
    std::uint64_t month_count = 0;
};

struct DashboardBucket {
    std::string key;          // the trend point's period
    std::string label;
    std::string short_label;  // the trend point's label
    std::string start_date;
    std::string end_date;
    std::string fiscal_year_id;
    std::uint64_t index = 0;  // position inside its fiscal year
    std::uint64_t month_count = 0;
};

struct DashboardWindowContext {
    DashboardSummaryWindow current;
    std::string compare_label;
    std::vector<DashboardBucket> trend_buckets;  // oldest first, ending with the current one
    std::optional<DashboardSummaryWindow> comparison;
    DashboardCompareMode compare_mode = DashboardCompareMode::none;
};

// "Mar 2025" for a date of March 2025; other text unchanged.
std::string month_label(std::string_view text);
// "Mar"; other text unchanged.
std::string month_tick_label(std::string_view text);

// The book's periods by start date, then period number.
std::vector<DashboardPeriodRow> load_dashboard_periods(db::Connection& conn, std::string_view book_id);

// With no periods the window is cut from the calendar around as_of, without comparison.
DashboardWindowContext resolve_dashboard_window_context(const std::vector<DashboardPeriodRow>& periods,
                                                        std::string_view as_of, DashboardWindow window,
                                                        DashboardCompareMode compare);

}  // namespace corvane
