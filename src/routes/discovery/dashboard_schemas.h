#pragma once

// The shapes of the desktop home screen: the book's task list and the dashboard snapshot
// with its comparison, trend points and top expenses.
#include <string>

namespace corvane::dashboard_shapes {

std::string task_item();
std::string task_list();

std::string dashboard_snapshot();
std::string dashboard_comparison_snapshot();
std::string dashboard_trend_point();
std::string dashboard_cash_trend_point();
std::string dashboard_expense_point();

}  // namespace corvane::dashboard_shapes
