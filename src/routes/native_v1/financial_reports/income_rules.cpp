/*
 * Classifies accounts for the income statement by account type first and then by keywords found in
 * their category, code and name. The section test is the shared base: the section totals and the
 * check for whether a section has accounts both go through it, so they agree on membership. Net
 * income is computed from account type alone and does not depend on the keywords. The functions
 * keep no state and work only on the balances passed in.
 */
#include "routes/native_v1/financial_reports/income_rules.h"

#include <algorithm>
#include <array>
#include <string>

#include "text/ascii.h"

namespace corvane {

namespace income_rules {

// Keywords must be written in lower case, because only the account's text is lower-cased before
// the search. Underscore and space spellings are separate entries since the match is literal.
constexpr std::array<std::string_view, 11> kCostOfSales = {
    "cogs",          "cost_of_sales", "cost of sales", "cost_of_goods_sold", "cost of goods sold", "cost_of_revenue",
    "cost of revenue", "direct_cost", "direct cost",   "direct_expense",     "direct expense"};
constexpr std::array<std::string_view, 12> kOtherExpense = {
    "other_expense", "other expense", "non_operating", "non-operating", "interest_expense",     "interest expense",
    "tax_expense",   "tax expense",   "fx_loss",       "fx loss",       "foreign_exchange_loss", "foreign exchange loss"};
// Shares "non_operating" and "non-operating" with the expense list, so a keyword match alone does
// not tell income from expense; callers also need the account type.
constexpr std::array<std::string_view, 10> kNonOperatingIncome = {
    "other_income", "other income", "non_operating", "non-operating",         "interest_income",
    "interest income", "fx_gain",   "fx gain",       "foreign_exchange_gain", "foreign exchange gain"};

template <std::size_t N>
bool matches_any(const std::array<std::string_view, N>& keywords, std::string_view category, std::string_view code,
                 std::string_view name) {
    // The space between fields stops the end of one from running into the start of the next:
    // category "co" and code "gs1" give "co gs1", which does not contain "cogs".
    std::string text = ascii_lower(category);
    text += ' ';
    text += ascii_lower(code);
    text += ' ';
    text += ascii_lower(name);
    return std::any_of(keywords.begin(), keywords.end(),
                       [&](std::string_view keyword) { return text.find(keyword) != std::string::npos; });
}

bool is_revenue(const AccountBalance& balance) { return balance.account_type == "revenue"; }
bool is_expense(const AccountBalance& balance) { return balance.account_type == "expense"; }

bool cost_of_sales(const AccountBalance& b) {
    return is_cost_of_sales_category(b.report_category, b.account_code, b.account_name);
}
bool other_expense(const AccountBalance& b) {
    return is_other_expense_category(b.report_category, b.account_code, b.account_name);
}

}  // namespace income_rules

bool is_cost_of_sales_category(std::string_view report_category, std::string_view code, std::string_view name) {
    return income_rules::matches_any(income_rules::kCostOfSales, report_category, code, name);
}

bool is_other_expense_category(std::string_view report_category, std::string_view code, std::string_view name) {
    return income_rules::matches_any(income_rules::kOtherExpense, report_category, code, name);
}

bool is_non_operating_income_category(std::string_view report_category, std::string_view code,
                                      std::string_view name) {
    return income_rules::matches_any(income_rules::kNonOperatingIncome, report_category, code, name);
}

// A revenue balance of -900 is reported as 900 and an expense balance of 300 stays 300; a revenue
// account with a debit balance of 50 gives -50 and lowers its section.
Decimal income_statement_amount(const AccountBalance& balance) {
    return income_rules::is_revenue(balance) ? -balance.balance : balance.balance;
}

bool income_statement_section_matches(const AccountBalance& balance, IncomeStatementSection section) {
    using namespace income_rules;
    // The three expense cases split the expense accounts without gap or overlap: cost of sales is
    // tested first, other expenses take what matches only their keywords, and operating expenses
    // take the rest. A new expense section has to be excluded from the existing ones to keep this.
    switch (section) {
        case IncomeStatementSection::Income:
            return is_revenue(balance);
        case IncomeStatementSection::CostOfSales:
            return is_expense(balance) && cost_of_sales(balance);
        case IncomeStatementSection::OperatingExpenses:
            return is_expense(balance) && !cost_of_sales(balance) && !other_expense(balance);
        case IncomeStatementSection::OtherExpenses:
            return is_expense(balance) && !cost_of_sales(balance) && other_expense(balance);
    }
    // Reached only for a value outside the four cases; such a section matches no account.
    return false;
}

// Looks for a matching account, not for an amount, so an account with a zero balance is enough.
// One found in either period counts, which covers a section used only in the previous one.
bool income_statement_has_section(const AccountBalanceMap& current, const AccountBalanceMap& previous,
                                  IncomeStatementSection section) {
    auto any = [&](const AccountBalanceMap& balances) {
        return std::any_of(balances.begin(), balances.end(),
                           [&](const auto& entry) { return income_statement_section_matches(entry.second, section); });
    };
    return any(current) || any(previous);
}

// Such revenue accounts still belong to the Income section as well; this only reports that some
// exist in either period.
bool income_statement_has_non_operating_income(const AccountBalanceMap& current, const AccountBalanceMap& previous) {
    auto any = [](const AccountBalanceMap& balances) {
        return std::any_of(balances.begin(), balances.end(), [](const auto& entry) {
            const AccountBalance& b = entry.second;
            return income_rules::is_revenue(b) &&
                   is_non_operating_income_category(b.report_category, b.account_code, b.account_name);
        });
    };
    return any(current) || any(previous);
}

// Amounts are signed before they are summed, so the Income total less the three expense totals
// equals the net income computed below for the same balances.
Decimal income_statement_section_total(const AccountBalanceMap& balances, IncomeStatementSection section) {
    Decimal total;
    for (const auto& [code, balance] : balances)
        if (income_statement_section_matches(balance, section)) total += income_statement_amount(balance);
    return total;
}

// Accounts of other types are skipped, so a full balance map can be passed. Revenue of -1000 and
// expenses of 600 give revenue 1000, expense 600 and net income 400; a loss comes out negative.
IncomeComponents income_components_from_balances(const AccountBalanceMap& balances) {
    IncomeComponents components;
    for (const auto& [code, balance] : balances) {
        if (income_rules::is_revenue(balance))
            components.revenue -= balance.balance;
        else if (income_rules::is_expense(balance))
            components.expense += balance.balance;
    }
    components.net_income = components.revenue - components.expense;
    return components;
}

}  // namespace corvane
