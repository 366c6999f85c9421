// A run payload becomes a prepared run: employee defaults, dates, policy, cash account,
// then either the detailed components or the legacy summary totals, and the posting plan
// that turns them into one balanced entry payload.
#include "decimal/money.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/document_lines/document_lifecycle.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/payroll/employee_records.h"
#include "routes/native_v1/payroll/payroll_runs.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

using nlohmann::json;

namespace payroll_preparation {

// No record, a missing key, a null and a value that is not text all give nullopt, so a caller can
// fall back on this after a payload field without telling those cases apart. An empty text counts
// as a value.
std::optional<std::string> stored_text(const std::optional<json>& record, std::string_view key) {
    if (!record) return std::nullopt;
    const auto value = record->find(key);
    if (value == record->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The journal lines of a run, numbered as they are added, amounts at the book's scale.
class PlanLines {
public:
    PlanLines(std::string currency, std::uint32_t scale) : currency_(std::move(currency)), scale_(scale) {}

    // `debit` picks which of the two source keys the line gets; the other key is left out, not set
    // to zero. Without a dimension_json the line carries neither dimension key.
    void add(const std::string& account_id, bool debit, const Decimal& amount,
             const std::optional<std::string>& dimension_json, const std::optional<std::string>& description) {
        // The number is taken before the line is pushed, so it starts at 1 and has no gaps: with
        // one line held, the next gets 1 + 1 = 2.
        json line = {{"line_no", static_cast<int>(lines_.size()) + 1},
                     {"account_id", account_id},
                     {"source_currency", currency_},
                     {"exchange_rate", "1"},
                     {debit ? "debit_source" : "credit_source", money_text(amount, scale_)}};
        // The stored carrier text goes as the line's dimension_json; no links: an empty list.
        if (dimension_json && *dimension_json != "[]")
            line["dimension_json"] = *dimension_json;
        else if (dimension_json)
            line["dimensions"] = json::array();
        if (description) line["description"] = *description;
        lines_.push_back(std::move(line));
    }

    // The move leaves lines_ as a JSON null, so this belongs after the last add.
    json take() { return std::move(lines_); }

private:
    std::string currency_;
    std::uint32_t scale_;
    json lines_ = json::array();
};

// The entry balances when net pay is earnings less deductions. With earnings 5000, deductions 1200
// and contributions 400, the debits are 5000 + 400 = 5400 and the credits 1200 + 400 + 3800 =
// 5400. The account ids are dereferenced without a check, so a run must arrive with the expense
// account set on earnings, the liability account on deductions and both on contributions.
void plan_detailed(PlanLines& lines, const PreparedPayrollRunComponents& run, const std::string& cash_account) {
    for (const PreparedPayrollComponent& c : run.earnings)
        lines.add(*c.expense_account_id, true, c.amount, c.dimension_json, payroll_component_display_label(c));
    for (const PreparedPayrollComponent& c : run.deductions)
        lines.add(*c.liability_account_id, false, c.amount, c.dimension_json, payroll_component_display_label(c));
    // A contribution is a cost and a debt of the same amount, so its two lines balance each other
    // and leave net pay untouched.
    for (const PreparedPayrollComponent& c : run.employer_contributions) {
        lines.add(*c.expense_account_id, true, c.amount, c.dimension_json, payroll_component_display_label(c));
        lines.add(*c.liability_account_id, false, c.amount, c.dimension_json, payroll_component_display_label(c));
    }
    // When deductions use up all the earnings there is nothing to pay out, and the entry has no
    // cash line.
    if (run.net_pay.is_positive()) lines.add(cash_account, false, run.net_pay, std::nullopt, std::nullopt);
}

// Once read, net equals gross less withholding. The employer's tax stands apart: it comes on top
// of gross and does not lower net.
struct LegacyTotals {
    Decimal gross;
    Decimal withholding;
    Decimal employer;
    Decimal net;
};

// The order of the checks decides which field is named when several are wrong: gross, then
// withholding, employer tax and net.
LegacyTotals read_legacy_totals(const json& payload, std::uint32_t scale) {
    LegacyTotals totals;
    totals.gross = required_decimal_positive(payload, "gross_pay", scale);
    totals.withholding =
        optional_decimal(payload_field(payload, "withholding_tax"), "withholding_tax", scale).value_or(Decimal{});
    if (totals.withholding.is_negative())
        throw validation_failed("withholding_tax must be zero or positive", "withholding_tax");
    totals.employer =
        optional_decimal(payload_field(payload, "employer_tax"), "employer_tax", scale).value_or(Decimal{});
    if (totals.employer.is_negative()) throw validation_failed("employer_tax must be zero or positive", "employer_tax");
    // Gross 1000.00 less withholding 200.00 derives 800.00. Withholding of 1000.00 derives zero
    // and passes; 1000.01 derives -0.01 and is refused.
    const Decimal derived = round_money(totals.gross - totals.withholding, scale);
    if (derived.is_negative()) throw validation_failed("withholding_tax cannot exceed gross_pay", "withholding_tax");
    // A net_pay in the payload confirms the derived figure and cannot override it: with 800.00
    // derived, 800.01 is refused below, and an absent net_pay takes 800.00.
    totals.net = optional_decimal(payload_field(payload, "net_pay"), "net_pay", scale).value_or(derived);
    validate_remaining_balance(totals.gross, totals.net, "net_pay");
    if (totals.net != derived) throw validation_failed("net_pay must equal gross_pay minus withholding_tax", "net_pay");
    return totals;
}

// Gives a summary total the same shape as a detailed component, so both models are stored alike;
// the metadata tells them apart. The account ids stay unset here, because plan_legacy knows them
// and fills them in.
PreparedPayrollComponent legacy_component(const char* code, const char* label, PayrollComponentKind kind,
                                          std::int64_t display_order, const Decimal& amount,
                                          const std::string& dimension_json) {
    PreparedPayrollComponent component;
    component.code = code;
    component.label = label;
    component.kind = kind;
    component.display_order = display_order;
    component.amount = amount;
    component.dimension_json = dimension_json;
    component.metadata = {{"source_model", "legacy_summary"}};
    return component;
}

// The liability lines of a legacy run whose liability total is above zero; its breakdown.
json plan_legacy_liability(db::Connection& conn, std::string_view book_id, const json& payload, PlanLines& lines,
                           const Decimal& total, const std::string& liability_account,
                           const std::string& dimension_json, std::uint32_t scale) {
    const json* allocations = payload_field(payload, "liability_allocations");
    // An absent, empty or non-array value means no split: the whole total goes to the one
    // liability account.
    if (!allocations || !allocations->is_array() || allocations->empty()) {
        lines.add(liability_account, false, total, dimension_json, std::nullopt);
        // The outer braces are the array's list and the inner ones a single object, so the
        // breakdown has one element, with the keys an allocation also uses.
        return json::array(
            {{{"account_id", liability_account}, {"amount", money_text(total, scale)}}});
    }
    Decimal allocated;
    for (size_t i = 0; i < allocations->size(); ++i) {
        const json& allocation = (*allocations)[i];
        // The index counts from zero, so a bad amount in the second allocation is reported at
        // liability_allocations[1].amount.
        const std::string path = "liability_allocations[" + std::to_string(i) + "]";
        const std::optional<std::string> account_id = optional_string(allocation, "account_id");
        if (!account_id) throw validation_failed(path + ".account_id is required", path + ".account_id");
        const json* amount_value = payload_field(allocation, "amount");
        // An absent amount goes in as a JSON null, so one reader handles both absent and present
        // values under the same path.
        const Decimal amount =
            required_positive_decimal_value(amount_value ? *amount_value : json(nullptr), path + ".amount", scale);
        ensure_posting_accounts_with_policy(conn, book_id, {*account_id}, false);
        lines.add(*account_id, false, amount, dimension_json, optional_string(allocation, "label"));
        allocated = sum_in_range(allocated, amount, scale, "liability_allocations");
    }
    // The match is exact. For a total of 300.00, allocations of 180.00 and 120.00 pass, while
    // 180.00 and 119.99 are refused; otherwise the entry's credits would fall short of its debits
    // by 0.01.
    if (allocated != total)
        throw validation_failed("liability_allocations must sum to withholding_tax plus employer_tax",
                                "liability_allocations");
    // The payload's array is returned as it came, so labels and other keys stay in the breakdown
    // and amounts keep the form they were sent in.
    return *allocations;
}

// Debits are gross plus employer tax; credits are the liability total plus net. With gross 1000,
// withholding 200 and employer tax 100, that is 1000 + 100 = 1100 against 300 + 800 = 1100. Lines
// and draft components are filled side by side from the same totals.
void plan_legacy(db::Connection& conn, std::string_view book_id, const HeaderList& headers, const json& payload,
                 const std::optional<json>& employee, const std::string& cash_account, PlanLines& lines,
                 PreparedPayrollRunDraft& draft) {
    const LegacyTotals totals = read_legacy_totals(payload, draft.scale);
    const std::string wages_account =
        resolve_typed_account(conn, book_id, headers, optional_string(payload, "wages_expense_account_id"),
                              "wages_expense_account_id", kPayrollExpenseAccount);
    // Resolved even when the run has no employer tax to post.
    const std::string tax_account =
        resolve_typed_account(conn, book_id, headers, optional_string(payload, "tax_expense_account_id"),
                              "tax_expense_account_id", kEmployerPayrollTaxExpenseAccount);
    // The payload's account comes first, then the employee's default, and with neither the
    // reference stays empty and the resolver has the payroll tax payable account to go by.
    std::optional<std::string> liability_reference = optional_string(payload, "liability_account_id");
    if (!liability_reference) liability_reference = stored_text(employee, "default_liability_account_id");
    const std::string liability_account = resolve_typed_account(conn, book_id, headers, liability_reference,
                                                                "liability_account_id", kPayrollTaxPayableAccount);
    // One set of dimensions, read from the run itself, goes on the wages, employer tax and
    // liability lines; the cash line gets none.
    const std::string dimension_json =
        normalize_line_dimension_json(conn, book_id, payload, "dimensions").value_or("[]");

    lines.add(wages_account, true, totals.gross, dimension_json, std::nullopt);
    PreparedPayrollComponent gross =
        legacy_component("gross_pay", "Gross pay", PayrollComponentKind::earning, 0, totals.gross, dimension_json);
    gross.expense_account_id = wages_account;
    draft.components.push_back(std::move(gross));
    if (totals.employer.is_positive()) {
        lines.add(tax_account, true, totals.employer, dimension_json, std::nullopt);
        PreparedPayrollComponent employer =
            legacy_component("employer_tax", "Employer tax", PayrollComponentKind::employer_contribution, 20000,
                             totals.employer, dimension_json);
        employer.expense_account_id = tax_account;
        draft.components.push_back(std::move(employer));
    }
    // What was withheld and what the employer owes are one debt: 200 + 100 = 300. At zero the
    // breakdown stays an empty array and liability_allocations is not looked at.
    const Decimal liability_total = sum_in_range(totals.withholding, totals.employer, draft.scale, "withholding_tax");
    draft.liability_breakdown = json::array();
    if (liability_total.is_positive())
        draft.liability_breakdown =
            plan_legacy_liability(conn, book_id, payload, lines, liability_total, liability_account, dimension_json,
                                  draft.scale);
    // Added after the employer tax but with a lower display order, 10000 against 20000, so the
    // stored components read back as gross, withholding, employer tax.
    if (totals.withholding.is_positive())
        draft.components.push_back(legacy_component("withholding", "Withholding",
                                                    PayrollComponentKind::employee_deduction, 10000, totals.withholding,
                                                    dimension_json));
    // A component can name its liability account only if the whole total sits on one. With two
    // allocations nothing says which tax went to which account, so the id stays empty. The type
    // checks are needed because the breakdown may be the payload's own array.
    std::optional<std::string> single_liability;
    if (draft.liability_breakdown.size() == 1) {
        const json& only = draft.liability_breakdown[0];
        if (only.is_object() && only.contains("account_id") && only["account_id"].is_string())
            single_liability = only["account_id"].get<std::string>();
    }
    for (PreparedPayrollComponent& component : draft.components)
        if (component.kind != PayrollComponentKind::earning) component.liability_account_id = single_liability;
    if (totals.net.is_positive()) lines.add(cash_account, false, totals.net, std::nullopt, std::nullopt);
    draft.gross_pay = totals.gross;
    draft.withholding_tax = totals.withholding;
    draft.employer_tax = totals.employer;
    draft.net_pay = totals.net;
}

// Reads the draft's name, code, dates and description, so these must be set before the call. A
// period ending on the 31st and paid on the 28th is transacted on the 28th; paid in the following
// month, it is transacted on its last day.
json entry_payload(const PreparedPayrollRunDraft& draft, json lines) {
    json external = json::array();
    if (draft.payroll_batch_id) external.push_back(*draft.payroll_batch_id);
    if (draft.external_reference) external.push_back(*draft.external_reference);
    // An empty code counts as none here. Code E7 gives the source reference payroll:E7; without a
    // code the employee's name takes its place. The reference points into the draft, which
    // outlives it.
    const std::string& who =
        draft.employee_code && !draft.employee_code->empty() ? *draft.employee_code : draft.employee_name;
    return {{"attachment_ids", draft.attachment_ids},
            {"description", draft.description.value_or("Payroll run for " + draft.employee_name)},
            {"external_doc_ids", std::move(external)},
            {"lines", std::move(lines)},
            {"posting_date", draft.pay_date},
            {"source_ref", "payroll:" + who},
            {"source_type", "payroll"},
            // A salary paid inside its period is transacted on its pay date: the journal
            // refuses a posting date before the transaction date.
            {"transaction_date", std::min(draft.pay_period_end, draft.pay_date)}};
}

}  // namespace payroll_preparation

// The steps build on each other: the employee record backs the name and code, the pay date picks
// the policy, and the policy gives the scale and currency for the amounts. Moving a step up would
// make it read a value not yet set.
PreparedPayrollRunDraft prepare_payroll_run_draft(db::Connection& conn, std::string_view book_id,
                                                  const HeaderList& headers, const json& payload) {
    namespace prep = payroll_preparation;
    PreparedPayrollRunDraft draft;
    // Stays empty without an employee_id, so the fallbacks below find nothing and the payload must
    // carry the name itself.
    std::optional<json> employee;
    if (const auto employee_id = optional_string(payload, "employee_id")) {
        employee = get_employee(conn, book_id, *employee_id);
        draft.employee_id = *employee_id;
    }
    std::optional<std::string> name = optional_present_string(payload, "employee_name");
    if (!name) name = prep::stored_text(employee, "display_name");
    if (!name) throw validation_failed("employee_name is required", "employee_name");
    draft.employee_name = *name;
    draft.employee_code = optional_string(payload, "employee_code");
    if (!draft.employee_code) draft.employee_code = prep::stored_text(employee, "code");
    draft.payroll_batch_id = optional_string(payload, "payroll_batch_id");
    draft.external_reference = optional_string(payload, "external_reference");
    draft.pay_period_start = required_common_era_date(payload, "pay_period_start");
    draft.pay_period_end = required_date(payload, "pay_period_end");
    draft.pay_date = required_date(payload, "pay_date");
    // The dates are compared as text, which orders them correctly as long as they are written year
    // first at fixed width. A period of one day is allowed.
    if (draft.pay_period_end < draft.pay_period_start)
        throw validation_failed("pay_period_end must be on or after pay_period_start", "pay_period_end");
    // Measured against the start of the period, not its end, so pay within the period is accepted.
    if (draft.pay_date < draft.pay_period_start)
        throw validation_failed("pay_date must be on or after pay_period_start", "pay_date");
    // The pay date is also the entry's posting date, so the run's amounts are at the scale in
    // force on the day they are posted.
    const PolicyInfo policy = effective_policy_info(conn, book_id, draft.pay_date);
    draft.scale = policy.scale;
    const std::string cash_account =
        resolve_cash_account(conn, book_id, headers, optional_string(payload, "cash_account_id"));
    for (std::string& id : optional_string_array(payload_field(payload, "attachment_ids"), "attachment_ids"))
        draft.attachment_ids.push_back(std::move(id));
    draft.description = optional_string(payload, "description");

    // The lines are in the functional currency, which is why PlanLines can write an exchange rate
    // of 1.
    prep::PlanLines lines(policy.functional_currency, draft.scale);
    // One model or the other, not a mix. Both branches must fill the lines, the components, the
    // breakdown and the four totals, as the code after them does not ask which one ran.
    if (payload_uses_payroll_component_detail(payload)) {
        PreparedPayrollRunComponents run =
            parse_payroll_component_run(conn, book_id, headers, payload, employee, draft.scale);
        // Must come before the loop below, which moves the components out of the run and would
        // leave their accounts and labels empty for the plan.
        prep::plan_detailed(lines, run, cash_account);
        for (auto* group : {&run.earnings, &run.deductions, &run.employer_contributions})
            for (PreparedPayrollComponent& component : *group) draft.components.push_back(std::move(component));
        draft.liability_breakdown = std::move(run.liability_breakdown);
        draft.gross_pay = run.gross_pay;
        draft.withholding_tax = run.withholding_tax;
        draft.employer_tax = run.employer_tax;
        draft.net_pay = run.net_pay;
    } else {
        prep::plan_legacy(conn, book_id, headers, payload, employee, cash_account, lines, draft);
    }
    draft.entry_payload = prep::entry_payload(draft, lines.take());
    return draft;
}

}  // namespace corvane
