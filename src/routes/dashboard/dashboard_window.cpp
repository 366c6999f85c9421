/*
 * Turns the book's period rows into the window a dashboard reports on. Periods become buckets of
 * one month, one quarter or one fiscal year; the bucket around the as-of date becomes the current
 * one, and its position decides both the comparison bucket and the run of trend buckets. Dates
 * stay text throughout and are compared as text, which gives calendar order only for the
 * year-month-day form with leading zeros. Rows should come in the order load_dashboard_periods
 * gives, because month buckets and the choice of anchor period rely on it. Without periods, a
 * calendar window around the as-of date stands in.
 */
#include "routes/dashboard/dashboard_window.h"

#include <algorithm>
#include <map>

#include "error/api_error.h"

namespace corvane {

namespace {

// Trims ASCII blanks (space and tab through carriage return) at both ends and lowers A to Z,
// without using the locale. A missing text becomes empty, which matches no word in the parsers and
// so takes their default.
std::string folded(const std::optional<std::string>& text) {
    std::string value = text.value_or("");
    const auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!value.empty() && blank(value.back())) value.pop_back();
    std::size_t first = 0;
    while (first < value.size() && blank(value[first])) ++first;
    value.erase(0, first);
    for (char& c : value)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return value;
}

constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The month of a date text's sixth and seventh characters, 1 to 12; else 0.
int month_of(std::string_view text) {
    // Reads only characters six and seven, with no check of the year or the separators:
    // "2025-03-14" gives 3, while "2025-13-01" gives 0.
    if (text.size() < 7 || text[5] < '0' || text[5] > '9' || text[6] < '0' || text[6] > '9') return 0;
    const int month = (text[5] - '0') * 10 + (text[6] - '0');
    return month >= 1 && month <= 12 ? month : 0;
}

std::string year_of(std::string_view date) { return std::string(date.substr(0, 4)); }
// The size test is needed because substr throws when its start lies past the end of the text.
// "2025-03-31" gives "25".
std::string short_year_of(std::string_view date) { return std::string(date.size() >= 4 ? date.substr(2, 2) : ""); }

DashboardSummaryWindow summary_of(const DashboardBucket& bucket) {
    return {bucket.label, bucket.start_date, bucket.end_date, bucket.month_count};
}

// Periods grouped by fiscal year, each group ordered by start date then period number.
std::vector<std::vector<const DashboardPeriodRow*>> fiscal_year_groups(const std::vector<DashboardPeriodRow>& periods) {
    // Groups stand in the order their fiscal year first appears in periods. They hold pointers
    // into that vector, so it must outlive them and not change meanwhile.
    std::vector<std::vector<const DashboardPeriodRow*>> groups;
    std::map<std::string, std::size_t> group_of;
    for (const auto& period : periods) {
        // groups.size() is read before the new group is added, so it is already the index that
        // group will get.
        auto [it, inserted] = group_of.try_emplace(period.fiscal_year_id, groups.size());
        if (inserted) groups.emplace_back();
        groups[it->second].push_back(&period);
    }
    for (auto& group : groups)
        std::stable_sort(group.begin(), group.end(), [](const auto* a, const auto* b) {
            return a->start_date != b->start_date ? a->start_date < b->start_date : a->period_no < b->period_no;
        });
    return groups;
}

// Month buckets follow the order of periods as given; quarter and year buckets are sorted here by
// end date.
std::vector<DashboardBucket> buckets_of(const std::vector<DashboardPeriodRow>& periods, DashboardWindow window) {
    std::vector<DashboardBucket> buckets;
    if (window == DashboardWindow::month) {
        // The period number becomes the bucket's index, so "same month last year" matches period
        // numbers across fiscal years, not month names.
        for (const auto& p : periods)
            buckets.push_back({p.id, month_label(p.end_date), month_tick_label(p.start_date.substr(0, 7)),
                               p.start_date, p.end_date, p.fiscal_year_id, static_cast<std::uint64_t>(p.period_no), 1});
        return buckets;
    }
    for (const auto& group : fiscal_year_groups(periods)) {
        // A quarter is three consecutive periods of the fiscal year, whatever their dates. A year
        // takes the whole group, which has at least one period, so the step is never zero and the
        // loop runs once.
        const std::size_t chunk = window == DashboardWindow::quarter ? 3 : group.size();
        for (std::size_t first = 0, n = 1; first < group.size(); first += chunk, ++n) {
            // The last chunk may be short: with 14 periods the fifth quarter starts at 12 and ends
            // at min(15, 14) - 1 = 13, so its month_count is 2.
            const std::size_t last = std::min(first + chunk, group.size()) - 1;
            const std::string& end = group[last]->end_date;
            DashboardBucket bucket{group[first]->fiscal_year_id, "", "", group[first]->start_date, end,
                                   group[first]->fiscal_year_id, 1, last - first + 1};
            // Labels take their year from the end date. In a fiscal year from July 2024 to June
            // 2025 the first quarter reads "Q1 2024", the third "Q3 2025" and the year "FY 2025".
            // The ":q" suffix keeps the keys of one year's quarters apart.
            if (window == DashboardWindow::quarter) {
                const std::string q = std::to_string(n);
                bucket.key += ":q" + q;
                bucket.label = "Q" + q + " " + year_of(end);
                bucket.short_label = "Q" + q + " " + short_year_of(end);
                bucket.index = n;
            } else {
                bucket.label = "FY " + year_of(end);
                bucket.short_label = "FY" + short_year_of(end);
            }
            buckets.push_back(std::move(bucket));
        }
    }
    // Groups come in order of first appearance, so overlapping fiscal years could leave their
    // quarters out of order. Stepping back one position for the previous period and cutting the
    // trend both need end-date order.
    std::stable_sort(buckets.begin(), buckets.end(),
                     [](const auto& a, const auto& b) { return a.end_date < b.end_date; });
    return buckets;
}

// Picks the first period that contains as_of, else the last listed one that ended by then, else
// the last period of all. periods must not be empty, and the result refers into it.
const DashboardPeriodRow& anchor_period(const std::vector<DashboardPeriodRow>& periods, std::string_view as_of) {
    for (const auto& p : periods)
        if (p.start_date <= as_of && as_of <= p.end_date) return p;
    const DashboardPeriodRow* ended = nullptr;
    for (const auto& p : periods)
        if (p.end_date <= as_of) ended = &p;
    return ended ? *ended : periods.back();
}

// Returns the position of the bucket to compare with bucket w, or nothing when there is none.
std::optional<std::size_t> comparison_position(const std::vector<DashboardBucket>& buckets, std::size_t w,
                                               DashboardWindow window, DashboardCompareMode compare) {
    if (compare == DashboardCompareMode::none) return std::nullopt;
    if (compare == DashboardCompareMode::previous_period) {
        if (w == 0) return std::nullopt;
        return w - 1;
    }
    // A year bucket has no counterpart inside another year, so this mode gives no comparison for
    // the year window.
    if (window == DashboardWindow::year) return std::nullopt;
    const DashboardBucket& current = buckets[w];
    std::optional<std::size_t> best;
    // Looks for the same index in another fiscal year with an earlier end, and keeps the latest.
    // For the second quarter of 2025, the second quarter of 2024 wins over that of 2023.
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        const DashboardBucket& b = buckets[i];
        if (b.fiscal_year_id == current.fiscal_year_id || b.index != current.index || b.end_date >= current.end_date)
            continue;
        if (!best || b.end_date >= buckets[*best].end_date) best = i;
    }
    return best;
}

std::string compare_caption(DashboardWindow window, DashboardCompareMode mode) {
    // Indexed by the enum's value, so these texts must keep the order month, quarter, year of
    // DashboardWindow.
    static const char* previous[] = {"Previous month", "Previous quarter", "Previous fiscal year"};
    if (mode == DashboardCompareMode::previous_period) return previous[static_cast<int>(window)];
    return window == DashboardWindow::month ? "Same month last year" : "Same quarter last year";
}

// The window starts at the beginning of the calendar month, quarter or year and ends at as_of
// itself, while month_count gives the full length of 1, 3 or 12. compare_mode keeps its default of
// none and the trend stays empty.
DashboardWindowContext fallback_dashboard_window_context(std::string_view as_of, DashboardWindow window) {
    // A text without a readable month counts as January, which keeps the quarter arithmetic within
    // 1 to 4.
    const int month = std::max(month_of(as_of), 1);
    const int quarter = (month - 1) / 3 + 1;
    const std::string year = year_of(as_of);
    DashboardWindowContext context;
    context.current.end_date = std::string(as_of);
    if (window == DashboardWindow::month) {
        context.current.label = month_label(as_of);
        context.current.start_date = std::string(as_of.substr(0, 7)) + "-01";
        context.current.month_count = 1;
    } else if (window == DashboardWindow::quarter) {
        // August gives quarter (8 - 1) / 3 + 1 = 3 and first month 3 * 2 + 1 = 7, so the start
        // ends in "-07-01". Only the fourth quarter, starting in month 10, needs no padding zero.
        const int first_month = 3 * (quarter - 1) + 1;
        context.current.label = "Q" + std::to_string(quarter) + " " + year;
        context.current.start_date = year + (first_month < 10 ? "-0" : "-") + std::to_string(first_month) + "-01";
        context.current.month_count = 3;
    } else {
        context.current.label = "FY " + year;
        context.current.start_date = year + "-01-01";
        context.current.month_count = 12;
    }
    context.compare_label = "No comparison";
    return context;
}

}  // namespace

DashboardWindow parse_dashboard_window(const std::optional<std::string>& text) {
    const std::string word = folded(text);
    if (word == "quarter") return DashboardWindow::quarter;
    if (word == "year") return DashboardWindow::year;
    return DashboardWindow::month;
}

DashboardCompareMode parse_dashboard_compare_mode(const std::optional<std::string>& text) {
    const std::string word = folded(text);
    if (word == "none") return DashboardCompareMode::none;
    if (word == "same_period_last_year") return DashboardCompareMode::same_period_last_year;
    return DashboardCompareMode::previous_period;
}

// These are the same words parse_dashboard_window reads, so a name parses back to its window.
std::string_view dashboard_window_name(DashboardWindow window) {
    switch (window) {
        case DashboardWindow::quarter: return "quarter";
        case DashboardWindow::year: return "year";
        default: return "month";
    }
}

std::string_view dashboard_compare_mode_name(DashboardCompareMode mode) {
    switch (mode) {
        case DashboardCompareMode::none: return "none";
        case DashboardCompareMode::same_period_last_year: return "same_period_last_year";
        default: return "previous_period";
    }
}

std::string month_label(std::string_view text) {
    const int month = month_of(text);
    if (month == 0) return std::string(text);
    return std::string(kMonthNames[month - 1]) + " " + std::string(text.substr(0, 4));
}

std::string month_tick_label(std::string_view text) {
    const int month = month_of(text);
    return month == 0 ? std::string(text) : std::string(kMonthNames[month - 1]);
}

std::vector<DashboardPeriodRow> load_dashboard_periods(db::Connection& conn, std::string_view book_id) {
    // The column order must match the fields of DashboardPeriodRow, which are filled by position
    // below.
    auto& rows = conn.cached(R"(
        SELECT id, fiscal_year_id, period_no, start_date, end_date FROM periods
        WHERE book_id = ?1 ORDER BY start_date ASC, period_no ASC)");
    rows.bind_all(book_id);
    std::vector<DashboardPeriodRow> periods;
    while (rows.step())
        periods.push_back({rows.column_text(0), rows.column_text(1), rows.column_int64(2), rows.column_text(3),
                           rows.column_text(4)});
    return periods;
}

DashboardWindowContext resolve_dashboard_window_context(const std::vector<DashboardPeriodRow>& periods,
                                                        std::string_view as_of, DashboardWindow window,
                                                        DashboardCompareMode compare) {
    if (periods.empty()) return fallback_dashboard_window_context(as_of, window);
    const DashboardPeriodRow& anchor = anchor_period(periods, as_of);
    std::vector<DashboardBucket> buckets = buckets_of(periods, window);
    // Guards the subtraction on the next line, which would wrap around for an empty list.
    if (buckets.empty()) throw ApiError::internal("missing dashboard window bucket");
    std::size_t w = buckets.size() - 1;
    // Walks from the newest bucket down and stops at the first that shares a day with the anchor
    // period, so the latest wins where buckets overlap. Testing before the decrement lets the
    // unsigned index reach 0 without wrapping.
    for (std::size_t i = buckets.size(); i-- > 0;)
        if (buckets[i].start_date <= anchor.end_date && anchor.start_date <= buckets[i].end_date) {
            w = i;
            break;
        }

    DashboardWindowContext context;
    context.current = summary_of(buckets[w]);
    // compare_mode reports what was found, not what was asked: a request for the previous period
    // on the first bucket comes back as none.
    if (const auto position = comparison_position(buckets, w, window, compare)) {
        context.comparison = summary_of(buckets[*position]);
        context.compare_label = compare_caption(window, compare);
        context.compare_mode = compare;
    } else {
        context.compare_label = "No comparison";
    }
    const std::size_t trend_length = window == DashboardWindow::month ? 12 : window == DashboardWindow::quarter ? 8 : 4;
    // For months with w = 14 the run starts at 15 - 12 = 3 and holds buckets 3 to 14. With w = 5
    // it starts at 0 and holds six, as the test keeps the unsigned subtraction from wrapping.
    const std::size_t first = w + 1 >= trend_length ? w + 1 - trend_length : 0;
    context.trend_buckets.assign(buckets.begin() + static_cast<std::ptrdiff_t>(first),
                                 buckets.begin() + static_cast<std::ptrdiff_t>(w) + 1);
    return context;
}

}  // namespace corvane
