#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"

// The earnings, employee deductions and employer contributions of a payroll run: their
// kinds, the checked component a run stores, and the reading of the detailed run model
// (its three component groups, accounts, derived totals and liability breakdown).

namespace corvane {

enum class PayrollComponentKind { earning, employee_deduction, employer_contribution };

// Trimmed and ASCII lower-cased, with the plural and hyphenated synonyms; none otherwise.
std::optional<PayrollComponentKind> payroll_component_kind_from_db(std::string_view text);
// The stored spelling: "earning", "employee_deduction" or "employer_contribution".
std::string_view payroll_component_kind_text(PayrollComponentKind kind);

struct PreparedPayrollComponent {
    std::string dimension_json = "[]";  // the normalised dimension text, "[]" without links
    std::vector<std::string> tags;
    std::optional<std::string> code;
    std::optional<std::string> label;
    std::optional<std::string> expense_account_id;
    std::optional<std::string> liability_account_id;
    nlohmann::json metadata = nlohmann::json::object();
    Decimal amount;  // at the book's scale
    std::int64_t display_order = 0;
    std::optional<Decimal> quantity;
    std::optional<Decimal> rate;
    PayrollComponentKind kind = PayrollComponentKind::earning;
};

// The label, else the code, else "Payroll earning", "Employee deduction" or "Employer contribution".
std::string payroll_component_display_label(const PreparedPayrollComponent& component);
// "Payroll earning", "Employee deduction" or "Employer contribution": the label of a component
// without label or code.
std::string_view payroll_component_kind_label(PayrollComponentKind kind);

struct PreparedPayrollRunComponents {
    std::vector<PreparedPayrollComponent> earnings;
    std::vector<PreparedPayrollComponent> deductions;
    std::vector<PreparedPayrollComponent> employer_contributions;
    Decimal gross_pay;
    Decimal withholding_tax;
    Decimal employer_tax;
    Decimal net_pay;
    nlohmann::json liability_breakdown = nlohmann::json::array();
};

// True when the payload object has "earnings", "deductions" or "employer_contributions",
// whatever the value.
bool payload_uses_payroll_component_detail(const nlohmann::json& payload);

// The detailed model of a run payload; `employee` is the employee JSON when the run names
// one (its default liability account is the last fallback of liability lines). Amounts are
// read and summed at `scale`, the book's on the pay date. Every refusal is 400 with the
// element's field path, or the account resolver's error.
PreparedPayrollRunComponents parse_payroll_component_run(db::Connection& conn, std::string_view book_id,
                                                         const HeaderList& headers, const nlohmann::json& payload,
                                                         const std::optional<nlohmann::json>& employee,
                                                         std::uint32_t scale);

// One object {account_id, amount} per liability account of the deductions, then the
// employer contributions, in order of first use; amounts summed exactly, written at `scale`.
nlohmann::json aggregate_payroll_liability_breakdown(const std::vector<PreparedPayrollComponent>& deductions,
                                                     const std::vector<PreparedPayrollComponent>& contributions,
                                                     std::uint32_t scale);

}  // namespace corvane
