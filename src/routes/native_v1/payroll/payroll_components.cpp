/*
 * Turns the detailed model of a payroll run payload into checked components, the run's totals and
 * its liability breakdown, and maps component kinds between stored text, enum and display label.
 * parse_payroll_component_run drives the reading: it collects the run-level account defaults,
 * parses each group's elements in turn, sums the groups, compares the sums with totals the payload
 * gives, and last groups the liabilities by account. Refusals are thrown at the first problem met,
 * so the order of the steps decides which error a caller sees. No state is kept between calls.
 */
#include "routes/native_v1/payroll/payroll_components.h"

#include <map>

#include "decimal/money.h"

#include "routes/native_v1/chart_of_accounts/account_service.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace payroll_components {

struct KindName {
    std::string_view text;
    PayrollComponentKind kind;
};

// Entries must be lower case and without outer spaces, because the second lookup compares them
// with folded text. Several spellings may share a kind; payroll_component_kind_text gives the
// single spelling written back.
constexpr KindName kKindNames[] = {
    {"earning", PayrollComponentKind::earning},
    {"earnings", PayrollComponentKind::earning},
    {"deduction", PayrollComponentKind::employee_deduction},
    {"deductions", PayrollComponentKind::employee_deduction},
    {"employee_deduction", PayrollComponentKind::employee_deduction},
    {"employee-deduction", PayrollComponentKind::employee_deduction},
    {"contribution", PayrollComponentKind::employer_contribution},
    {"contributions", PayrollComponentKind::employer_contribution},
    {"employer_contribution", PayrollComponentKind::employer_contribution},
    {"employer-contribution", PayrollComponentKind::employer_contribution},
};

// One component group of the payload and what its components resolve.
struct Group {
    // Both the payload member that holds the group's array and the start of its elements' error
    // paths.
    std::string_view key;
    PayrollComponentKind kind;
    // Added to an element's index, so that sorting by display order puts earnings before
    // deductions before employer contributions. The ranges stay apart for groups of up to 10000
    // elements.
    std::int64_t display_order_base;
};

// The order must match the array of result vectors in parse_payroll_component_run, which walks
// both with one index.
constexpr Group kGroups[] = {
    {"earnings", PayrollComponentKind::earning, 0},
    {"deductions", PayrollComponentKind::employee_deduction, 10000},
    {"employer_contributions", PayrollComponentKind::employer_contribution, 20000},
};

// The run-level account references the components fall back to.
struct RunDefaults {
    // Used by earnings, while tax_expense serves employer contributions and liability serves both
    // deductions and employer contributions.
    std::optional<std::string> wages_expense;
    std::optional<std::string> tax_expense;
    std::optional<std::string> liability;
};

// A component's quantity and rate only describe its amount; they are read at two places,
// as they always were, whatever the book's scale.
constexpr std::uint32_t kComponentFactorPlaces = 2;

// An absent value stays absent, but a given zero or negative one is refused at the element's path.
std::optional<Decimal> optional_positive(const json& element, std::string_view key, const std::string& path) {
    const std::optional<Decimal> value = optional_decimal(payload_field(element, key), path, kComponentFactorPlaces);
    if (value && !value->is_positive()) throw validation_failed("must be greater than 0 when provided", path);
    return value;
}

// The first source that yields a value wins whole: links of the element and of the run are not
// merged. A problem in the run-level links is reported at "dimensions", not under the element.
std::string component_dimensions(db::Connection& conn, std::string_view book_id, const json& payload,
                                 const json& element, const std::string& element_path) {
    if (auto own = normalize_line_dimension_json(conn, book_id, element, element_path + ".dimensions")) return *own;
    if (auto run = normalize_line_dimension_json(conn, book_id, payload, "dimensions")) return *run;
    return "[]";
}

// Builds one component from one array element. The path names the element in its errors: the third
// deduction has index 2 and gives "deductions[2]", its amount "deductions[2].amount".
PreparedPayrollComponent parse_component(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                         const json& payload, const json& element, const Group& group, size_t index,
                                         const RunDefaults& defaults, std::uint32_t scale) {
    const std::string path = std::string(group.key) + "[" + std::to_string(index) + "]";
    if (!element.is_object()) throw validation_failed("must be an object", path);
    PreparedPayrollComponent component;
    component.kind = group.kind;
    component.code = optional_value_string(payload_field(element, "code"), path + ".code");
    component.label = optional_value_string(payload_field(element, "label"), path + ".label");
    // A missing amount is passed on as JSON null, so that absent and null meet the same
    // required-value reader under the same path.
    const json* amount = payload_field(element, "amount");
    component.amount = required_positive_decimal_value(amount ? *amount : json(nullptr), path + ".amount", scale);
    component.quantity = optional_positive(element, "quantity", path + ".quantity");
    component.rate = optional_positive(element, "rate", path + ".rate");
    component.tags = optional_string_array(payload_field(element, "tags"), path + ".tags");
    // An explicit null counts as absent and leaves the default empty object in place.
    if (const json* metadata = payload_field(element, "metadata"); metadata && !metadata->is_null()) {
        if (!metadata->is_object()) throw validation_failed("must be an object", path + ".metadata");
        component.metadata = *metadata;
    }
    component.dimension_json = component_dimensions(conn, book_id, payload, element, path);
    const std::string expense_path = path + ".expense_account_id";
    const std::string liability_path = path + ".liability_account_id";
    // Both account references are read whatever the kind, but the switch below uses only those its
    // kind needs: a liability account on an earning is read and not stored.
    const std::optional<std::string> expense =
        optional_value_string(payload_field(element, "expense_account_id"), expense_path);
    const std::optional<std::string> liability =
        optional_value_string(payload_field(element, "liability_account_id"), liability_path);
    // The element's own account goes before the run's default. The path passed along is the
    // element's even when the default is used, so an unsuitable wages_expense_account_id is
    // reported at, say, "earnings[0].expense_account_id".
    switch (group.kind) {
        case PayrollComponentKind::earning:
            component.expense_account_id =
                resolve_typed_account(conn, book_id, headers, expense ? expense : defaults.wages_expense, expense_path,
                                      kPayrollExpenseAccount);
            break;
        case PayrollComponentKind::employee_deduction:
            component.liability_account_id =
                resolve_typed_account(conn, book_id, headers, liability ? liability : defaults.liability,
                                      liability_path, kPayrollTaxPayableAccount);
            break;
        // The employer's contribution is both a cost and a debt, hence the only kind that resolves
        // two accounts.
        case PayrollComponentKind::employer_contribution:
            component.expense_account_id =
                resolve_typed_account(conn, book_id, headers, expense ? expense : defaults.tax_expense, expense_path,
                                      kEmployerPayrollTaxExpenseAccount);
            component.liability_account_id =
                resolve_typed_account(conn, book_id, headers, liability ? liability : defaults.liability,
                                      liability_path, kPayrollTaxPayableAccount);
            break;
    }
    // The third deduction, index 2, gets 10000 + 2 = 10002.
    component.display_order = group.display_order_base + static_cast<std::int64_t>(index);
    return component;
}

// The exact sum of the amounts, refused at the group's key when it leaves the decimal's range.
Decimal group_total(const std::vector<PreparedPayrollComponent>& components, std::string_view key,
                    std::uint32_t scale) {
    Decimal total;
    for (const PreparedPayrollComponent& component : components)
        total = sum_in_range(total, component.amount, scale, key);
    return total;
}

// A total the payload also gives must be the derived one.
void ensure_given_total(const json& payload, std::string_view key, const Decimal& derived, std::uint32_t scale) {
    // Only a total that is present is compared, by value, and one that differs is refused rather
    // than replaced. With earnings adding up to 1000.00, a given gross_pay of 999.99 fails and the
    // message names 1000.00.
    const std::optional<Decimal> given = optional_decimal(payload_field(payload, key), key, scale);
    if (given && *given != derived)
        throw validation_failed(std::string(key) + " is derived from payroll components and must equal " +
                                    money_text(derived, scale),
                                std::string(key));
}

}  // namespace payroll_components

// " Earnings " misses the exact pass, folds to "earnings" and is found in the second. The first
// pass needs no new string, which keeps the usual case cheap.
std::optional<PayrollComponentKind> payroll_component_kind_from_db(std::string_view text) {
    // The stored spellings first: the reports read a kind for every component row.
    for (const auto& name : payroll_components::kKindNames)
        if (name.text == text) return name.kind;
    const std::string folded = ascii_lower(trim_white_space(text));
    for (const auto& name : payroll_components::kKindNames)
        if (name.text == folded) return name.kind;
    return std::nullopt;
}

std::string_view payroll_component_kind_text(PayrollComponentKind kind) {
    switch (kind) {
        case PayrollComponentKind::earning:
            return "earning";
        case PayrollComponentKind::employee_deduction:
            return "employee_deduction";
        case PayrollComponentKind::employer_contribution:
            return "employer_contribution";
    }
    // Reached only by a value outside the enumerators; the switch covers each of them.
    return "earning";
}

std::string_view payroll_component_kind_label(PayrollComponentKind kind) {
    switch (kind) {
        case PayrollComponentKind::earning:
            return "Payroll earning";
        case PayrollComponentKind::employee_deduction:
            return "Employee deduction";
        case PayrollComponentKind::employer_contribution:
            return "Employer contribution";
    }
    return "Payroll earning";
}

// An empty label is passed over like a missing one, whereas a code is used whenever it is present.
std::string payroll_component_display_label(const PreparedPayrollComponent& component) {
    if (component.label && !component.label->empty()) return *component.label;
    if (component.code) return *component.code;
    return std::string(payroll_component_kind_label(component.kind));
}

// Presence of a key is enough: {"earnings": null} selects the detailed model and is then refused
// there for having no earnings line.
bool payload_uses_payroll_component_detail(const json& payload) {
    return payload.is_object() && (payload.contains("earnings") || payload.contains("deductions") ||
                                   payload.contains("employer_contributions"));
}

PreparedPayrollRunComponents parse_payroll_component_run(db::Connection& conn, std::string_view book_id,
                                                         const HeaderList& headers, const json& payload,
                                                         const std::optional<json>& employee,
                                                         std::uint32_t scale) {
    namespace pc = payroll_components;
    pc::RunDefaults defaults{optional_string(payload, "wages_expense_account_id"),
                             optional_string(payload, "tax_expense_account_id"),
                             optional_string(payload, "liability_account_id")};
    // The employee's account only fills a gap: a liability account given on the run goes first. A
    // stored value that is not a string, such as null, leaves the default unset.
    if (!defaults.liability && employee) {
        const auto stored = employee->find("default_liability_account_id");
        if (stored != employee->end() && stored->is_string()) defaults.liability = stored->get<std::string>();
    }
    PreparedPayrollRunComponents run;
    // Same order as kGroups, since g indexes both.
    std::vector<PreparedPayrollComponent>* groups[] = {&run.earnings, &run.deductions, &run.employer_contributions};
    for (size_t g = 0; g < 3; ++g) {
        const pc::Group& group = pc::kGroups[g];
        const json* elements = payload_field(payload, group.key);
        // A missing or null group is an empty one; for earnings that is refused after the loop.
        if (!elements || elements->is_null()) continue;
        if (!elements->is_array()) throw validation_failed("must be an array", std::string(group.key));
        for (size_t i = 0; i < elements->size(); ++i)
            groups[g]->push_back(
                pc::parse_component(conn, book_id, headers, payload, (*elements)[i], group, i, defaults, scale));
    }
    // Tested after all groups are parsed, so a faulty deduction is reported before missing
    // earnings. It covers an absent, null or empty array alike.
    if (run.earnings.empty()) throw validation_failed("earnings must contain at least one line", "earnings");
    // The key alone is refused, even with a null value, because the breakdown here is derived from
    // the components.
    if (payload.contains("liability_allocations"))
        throw validation_failed("liability_allocations is only supported with legacy summary payroll payloads",
                                "liability_allocations");
    run.gross_pay = pc::group_total(run.earnings, "earnings", scale);
    run.withholding_tax = pc::group_total(run.deductions, "deductions", scale);
    run.employer_tax = pc::group_total(run.employer_contributions, "employer_contributions", scale);
    // Employer contributions do not lower net pay: earnings of 1000.00, deductions of 200.00 and
    // contributions of 76.50 leave 800.00. Deductions equal to gross pay give zero, which is
    // accepted.
    run.net_pay = round_money(run.gross_pay - run.withholding_tax, scale);
    if (run.net_pay.is_negative()) throw validation_failed("deductions cannot exceed gross pay", "deductions");
    pc::ensure_given_total(payload, "gross_pay", run.gross_pay, scale);
    pc::ensure_given_total(payload, "withholding_tax", run.withholding_tax, scale);
    pc::ensure_given_total(payload, "employer_tax", run.employer_tax, scale);
    pc::ensure_given_total(payload, "net_pay", run.net_pay, scale);
    // Earnings are left out because parse_component gives them no liability account.
    run.liability_breakdown = aggregate_payroll_liability_breakdown(run.deductions, run.employer_contributions, scale);
    return run;
}

json aggregate_payroll_liability_breakdown(const std::vector<PreparedPayrollComponent>& deductions,
                                           const std::vector<PreparedPayrollComponent>& contributions,
                                           std::uint32_t scale) {
    // A list searched from the front rather than a map, which would order the accounts by id and
    // lose the order of first use.
    std::vector<std::pair<std::string, Decimal>> groups;
    auto add = [&](const PreparedPayrollComponent& component) {
        if (!component.liability_account_id) return;
        for (auto& [account, total] : groups)
            if (account == *component.liability_account_id) {
                // A sum that leaves the decimal's range is refused under "liability_breakdown", as
                // it belongs to no single element.
                total = sum_in_range(total, component.amount, scale, "liability_breakdown");
                return;
            }
        groups.emplace_back(*component.liability_account_id, component.amount);
    };
    // Deductions of 100.00 to account A and 50.00 to B, then a contribution of 76.50 to A, give A
    // 176.50 followed by B 50.00. Swapping the two loops could change the order of the accounts
    // but not their amounts.
    for (const PreparedPayrollComponent& component : deductions) add(component);
    for (const PreparedPayrollComponent& component : contributions) add(component);
    json breakdown = json::array();
    for (const auto& [account, total] : groups)
        breakdown.push_back({{"account_id", account}, {"amount", money_text(total, scale)}});
    return breakdown;
}

}  // namespace corvane
