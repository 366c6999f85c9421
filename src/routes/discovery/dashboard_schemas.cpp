/*
 * Writes the schema bodies of the task list and the dashboard as text, put together from the
 * shared pieces in schema_members. Larger shapes point to smaller ones by name through ref_to, so
 * a name quoted here has to match the one the shape is published under. The functions take no
 * input and share no state, so they can be called in any order.
 */
#include "routes/discovery/dashboard_schemas.h"

#include "routes/discovery/schema_members.h"

namespace corvane::dashboard_shapes {

using namespace schema_members;

// The members match the keys that the task list writes for an item, and the priority choices are
// the three used in its table of tasks; a change on one side needs the same change on the other.
std::string task_item() {
    return record({
        {"amount", kString},
        {"count", kInteger},
        {"detail", kString},
        {"fix_page", kString},
        {"id", kString},
        {"priority", one_of("Critical, Due Soon, Housekeeping")},
        {"review_page", kString},
        {"title", kString},
        {"type", kString},
    });
}

std::string task_list() {
    return record({
        {"items", array_of(ref_to("TaskItem"))},
        {"summary", record({{"close", kInteger}, {"urgent", kInteger}})},
    });
}

// Money figures are strings, so a client receives decimal text and not a floating-point number.
// Only comparison may be null; compare_mode has "none" among its values.
std::string dashboard_snapshot() {
    return record({
        {"accounts_payable", kString},
        {"accounts_receivable", kString},
        {"as_of", kString},
        {"book_name", kString},
        {"cash_on_hand", kString},
        {"cash_trend", array_of(ref_to("DashboardCashTrendPoint"))},
        {"compare_label", kString},
        {"compare_mode", one_of("none, previous_period, same_period_last_year")},
        {"comparison", or_null(ref_to("DashboardComparisonSnapshot"))},
        {"expenses_mtd", kString},
        {"expenses_total", kString},
        {"net_profit", kString},
        {"operating_trend", array_of(ref_to("DashboardTrendPoint"))},
        {"period_end", kString},
        {"period_label", kString},
        {"period_start", kString},
        {"revenue_mtd", kString},
        {"revenue_total", kString},
        {"runway_months", kString},
        {"tax_estimate", kString},
        {"top_expenses", array_of(ref_to("DashboardExpensePoint"))},
        {"window", one_of("month, quarter, year")},
    });
}

// Carries six of the snapshot's own figures under the same names, so a client can set the two side
// by side.
std::string dashboard_comparison_snapshot() {
    return record({
        {"cash_on_hand", kString},
        {"expenses_total", kString},
        {"net_profit", kString},
        {"revenue_total", kString},
        {"runway_months", kString},
        {"tax_estimate", kString},
    });
}

std::string dashboard_trend_point() {
    return record({{"expenses", kString}, {"label", kString}, {"period", kString}, {"revenue", kString}});
}

std::string dashboard_cash_trend_point() {
    return record({{"closing_balance", kString}, {"label", kString}, {"net_change", kString}, {"period", kString}});
}

std::string dashboard_expense_point() { return record({{"amount", kString}, {"label", kString}}); }

}  // namespace corvane::dashboard_shapes
