#pragma once

#include <string_view>

#include "decimal/decimal.h"
#include "routes/native_v1/financial_reports/account_balances.h"

// How the reports tell revenue from expense and sort them into income statement sections.

namespace corvane {

enum class IncomeStatementSection { Income, CostOfSales, OperatingExpenses, OtherExpenses };

struct IncomeComponents {
    Decimal revenue;
    Decimal expense;
    Decimal net_income;
};

// Keyword tests on the classification text: report category, code and name, ASCII
// lower-cased and joined by single spaces; a keyword may match anywhere in it.
bool is_cost_of_sales_category(std::string_view report_category, std::string_view code, std::string_view name);
bool is_other_expense_category(std::string_view report_category, std::string_view code, std::string_view name);
bool is_non_operating_income_category(std::string_view report_category, std::string_view code,
                                      std::string_view name);

// Credit minus debit for a revenue account, the balance as it stands otherwise.
Decimal income_statement_amount(const AccountBalance& balance);

// An expense account that matches both the cost-of-sales and the other-expense keywords
// belongs to cost of sales only, so that no account is listed or counted twice.
bool income_statement_section_matches(const AccountBalance& balance, IncomeStatementSection section);
bool income_statement_has_section(const AccountBalanceMap& current, const AccountBalanceMap& previous,
                                  IncomeStatementSection section);
bool income_statement_has_non_operating_income(const AccountBalanceMap& current, const AccountBalanceMap& previous);
Decimal income_statement_section_total(const AccountBalanceMap& balances, IncomeStatementSection section);

IncomeComponents income_components_from_balances(const AccountBalanceMap& balances);

}  // namespace corvane
