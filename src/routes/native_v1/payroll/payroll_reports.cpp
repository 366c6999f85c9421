// The payroll reports: the components of posted runs in a pay-date range, filtered in
// memory, shown one by one (detail), per run (ledger) or summed per liability or employer
// burden group, each closed by one total row.
#include "routes/native_v1/payroll/payroll_reports.h"

#include <algorithm>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>

#include "error/api_error.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/financial_reports/report_dates.h"
#include "routes/native_v1/financial_reports/report_envelope.h"
#include "routes/native_v1/payroll/payroll_runs.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace payroll_reports {

constexpr std::string_view kAmountField = "payroll_run_components.amount";

// The fields of a run its component rows share.
struct RunFields {
    std::string id;
    std::string journal_entry_id;
    std::optional<std::string> employee_id;
    std::string employee_name;
    std::optional<std::string> employee_code;
    std::string pay_date;
};

// An account's code and name as the reports show them; the label is empty when both are.
struct AccountCaption {
    std::optional<std::string> code;
    std::optional<std::string> name;
    std::string label;
};

struct ComponentRow {
    std::shared_ptr<const RunFields> run;
    PayrollComponentKind kind = PayrollComponentKind::earning;
    std::optional<std::string> code;
    std::optional<std::string> label;
    Decimal amount;
    std::optional<std::string> expense_account_id;
    const AccountCaption* expense_account = nullptr;  // none: no account of that id
    std::optional<std::string> liability_account_id;
    const AccountCaption* liability_account = nullptr;
    std::string dimension_links_json;
};

// The captions of the accounts the rows name, read once per account.
class AccountCaptions {
public:
    explicit AccountCaptions(db::Connection& conn) : conn_(conn) {}

    const AccountCaption* find(const std::optional<std::string>& account_id) {
        if (!account_id) return nullptr;
        auto known = captions_.find(*account_id);
        if (known == captions_.end()) known = captions_.emplace(*account_id, load(*account_id)).first;
        return known->second ? &*known->second : nullptr;
    }

private:
    std::optional<AccountCaption> load(const std::string& account_id) {
        std::optional<AccountCaption> caption;
        for_each_cached_row(
            conn_, "SELECT code, name FROM accounts WHERE id = ?1",
            [&](const db::Statement& row) {
                caption = AccountCaption{row.column_optional_text(0), row.column_optional_text(1), {}};
                caption->label = payroll_report_account_label(caption->code, caption->name, "");
            },
            account_id);
        return caption;
    }

    db::Connection& conn_;
    std::unordered_map<std::string, std::optional<AccountCaption>> captions_;
};

std::string account_label(const AccountCaption* account, std::string_view fallback) {
    return account && !account->label.empty() ? account->label : std::string(fallback);
}

std::vector<ComponentRow> load_component_rows(db::Connection& conn, std::string_view book_id,
                                              std::string_view date_from, std::string_view date_to,
                                              AccountCaptions& accounts) {
    std::vector<ComponentRow> rows;
    std::shared_ptr<const RunFields> run;
    for_each_cached_row(
        conn, R"SQL(
            SELECT r.id, r.journal_entry_id, r.employee_id, r.employee_name, r.employee_code, r.pay_date,
                   c.component_kind, c.code, c.label, c.amount, c.expense_account_id, c.liability_account_id,
                   c.dimension_links_json
            FROM payroll_run_components c
            JOIN payroll_runs r ON r.id = c.payroll_run_id
            WHERE r.book_id = ?1 AND r.status = 'posted' AND r.pay_date >= ?2 AND r.pay_date <= ?3
            ORDER BY r.pay_date ASC, r.employee_name ASC, c.display_order ASC, c.id ASC)SQL",
        [&](const db::Statement& select) {
            const std::optional<PayrollComponentKind> kind = payroll_component_kind_from_db(select.column_text(6));
            if (!kind) return;
            // The rows of one run mostly follow each other: its fields are read once for them.
            if (!run || select.column_text_view(0) != std::optional<std::string_view>(run->id)) {
                run = std::make_shared<const RunFields>(
                    RunFields{select.column_text(0), select.column_text(1), select.column_optional_text(2),
                              select.column_text(3), select.column_optional_text(4), select.column_text(5)});
            }
            ComponentRow row;
            row.run = run;
            row.kind = *kind;
            row.code = select.column_optional_text(7);
            row.label = select.column_optional_text(8);
            row.amount = decimal_from_text(select.column_text(9), kAmountField);
            row.expense_account_id = select.column_optional_text(10);
            row.expense_account = accounts.find(row.expense_account_id);
            row.liability_account_id = select.column_optional_text(11);
            row.liability_account = accounts.find(row.liability_account_id);
            row.dimension_links_json = select.column_text(12);
            rows.push_back(std::move(row));
        },
        book_id, date_from, date_to);
    return rows;
}

std::string folded(const std::optional<std::string>& text) {
    return text ? ascii_lower(trim_white_space(*text)) : std::string();
}

// The account, kind, code and dimension tests, shared by component rows and stored components.
struct ComponentTests {
    explicit ComponentTests(const PayrollReportFilters& filters) : filters(filters) {
        if (filters.component_kind) kind = payroll_component_kind_from_db(*filters.component_kind);
        if (filters.component_code) code = ascii_lower(trim_white_space(*filters.component_code));
    }

    bool any() const {
        return filters.account_id || filters.component_kind || filters.component_code || !filters.dimensions.empty();
    }

    bool pass(const std::optional<std::string>& expense_account, const std::optional<std::string>& liability_account,
              PayrollComponentKind component_kind, const std::optional<std::string>& component_code,
              const std::optional<std::string>& component_label, const std::string& dimension_json) const {
        if (filters.account_id && expense_account != filters.account_id && liability_account != filters.account_id)
            return false;
        if (filters.component_kind && (!kind || *kind != component_kind)) return false;
        if (filters.component_code && code != folded(component_code) && code != folded(component_label)) return false;
        return matches_dimension_filters(dimension_json, filters.dimensions);
    }

    const PayrollReportFilters& filters;
    std::optional<PayrollComponentKind> kind;
    std::string code;
};

bool row_passes(const ComponentRow& row, const PayrollReportFilters& filters, const ComponentTests& tests) {
    if (filters.employee_id && row.run->employee_id != filters.employee_id) return false;
    return tests.pass(row.expense_account_id, row.liability_account_id, row.kind, row.code, row.label,
                      row.dimension_links_json);
}

// The rows of the range that pass every filter, in loaded order.
std::vector<ComponentRow> matching_rows(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                                        const PayrollReportFilters& filters, AccountCaptions& accounts) {
    const ComponentTests tests(filters);
    std::vector<ComponentRow> rows = load_component_rows(conn, book_id, range.from_text, range.to_text, accounts);
    std::erase_if(rows, [&](const ComponentRow& row) { return !row_passes(row, filters, tests); });
    return rows;
}

// The common opening: the range checked, one policy in effect at each end, the restated flag.
struct Opening {
    ReportRange range;
    bool restated = false;
};

Opening open_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                    std::string_view date_to) {
    Opening opening{parse_report_range(date_from, date_to), false};
    effective_policy_info(conn, book_id, opening.range.from_text);
    effective_policy_info(conn, book_id, opening.range.to_text);
    opening.restated = report_restatement_flag(conn, book_id, opening.range.to_text);
    return opening;
}

// The envelope's text around rows already written (comma-separated objects): the report
// rows are written member by member, without a JSON tree per row.
std::string envelope_text(std::string_view name, const std::string& rows, const Opening& opening) {
    std::string text =
        write_json_text(report_envelope(name, {}, opening.restated, ReportBasis::accrual, ReportBasis::accrual));
    // "rows" is the envelope's last key in byte order.
    constexpr std::string_view kEmptyRows = "\"rows\":[]}";
    if (!text.ends_with(kEmptyRows)) throw ApiError::internal("report envelope must end with its rows");
    text.resize(text.size() - 2);
    text += rows;
    text += "]}";
    return text;
}

// Comma-separated row objects.
class RowsText {
public:
    JsonObjectText row() {
        if (!text_.empty()) text_ += ',';
        return JsonObjectText(text_);
    }
    void add(const json& row) {
        if (!text_.empty()) text_ += ',';
        append_json_text(text_, row);
    }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

json total_row(const char* label, const Decimal& amount) {
    return {{"amount", money_text(amount)}, {"label", label}, {"line", "total"}, {"row_kind", "total"}};
}

std::string summary_text(const ComponentRow& row, const char* fallback) {
    if (row.label && !row.label->empty()) return *row.label;
    if (row.code) return *row.code;
    return fallback;
}

const char* kind_caption(PayrollComponentKind kind) {
    switch (kind) {
        case PayrollComponentKind::earning:
            return "Earning";
        case PayrollComponentKind::employee_deduction:
            return "Deduction";
        case PayrollComponentKind::employer_contribution:
            return "Employer Contribution";
    }
    return "Earning";
}

std::string display_label(const ComponentRow& row) {
    PreparedPayrollComponent component;
    component.kind = row.kind;
    component.code = row.code;
    component.label = row.label;
    return payroll_component_display_label(component);
}

// Summed groups in ascending key order; the total adds the rounded row amounts as shown.
template <typename Key, typename MakeRow>
std::string grouped_rows(const std::map<Key, Decimal>& groups, const char* total_label, MakeRow make_row) {
    RowsText rows;
    Decimal total;
    for (const auto& [key, sum] : groups) {
        const Decimal shown = sum.round_dp(kMoneyPlaces);
        total = sum_in_range(total, shown, kMoneyPlaces, kAmountField);
        rows.add(make_row(key, shown));
    }
    rows.add(total_row(total_label, total));
    return rows.text();
}

// The columns of a posted run the ledger shows.
struct LedgerRun {
    std::string id;
    std::string journal_entry_id;
    std::optional<std::string> employee_id;
    std::string employee_name;
    std::optional<std::string> employee_code;
    std::string pay_date;
    std::string period;
    std::string totals[4];  // gross_pay, withholding_tax, employer_tax, net_pay
};

constexpr const char* kTotalKeys[] = {"gross_pay", "withholding_tax", "employer_tax", "net_pay"};

std::vector<LedgerRun> load_ledger_runs(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                        std::string_view date_to) {
    return read_cached_rows<LedgerRun>(
        conn, R"SQL(
            SELECT id, journal_entry_id, employee_id, employee_name, employee_code, pay_date, pay_period_start,
                   pay_period_end, gross_pay, withholding_tax, employer_tax, net_pay
            FROM payroll_runs
            WHERE book_id = ?1 AND status = 'posted' AND pay_date >= ?2 AND pay_date <= ?3
            ORDER BY pay_date ASC, employee_name ASC, created_at ASC)SQL",
        [](const db::Statement& row) {
            LedgerRun run;
            run.id = row.column_text(0);
            run.journal_entry_id = row.column_text(1);
            run.employee_id = row.column_optional_text(2);
            run.employee_name = row.column_text(3);
            run.employee_code = row.column_optional_text(4);
            run.pay_date = row.column_text(5);
            run.period = row.column_text(6) + " to " + row.column_text(7);
            for (int i = 0; i < 4; ++i) run.totals[i] = row.column_text(8 + i);
            return run;
        },
        book_id, date_from, date_to);
}

}  // namespace payroll_reports

std::string payroll_report_account_label(const std::optional<std::string>& code, const std::optional<std::string>& name,
                                         std::string_view fallback) {
    const std::string_view c = code ? trim_white_space(*code) : std::string_view();
    const std::string_view n = name ? trim_white_space(*name) : std::string_view();
    if (!c.empty() && !n.empty()) return std::string(c) + " \u00b7 " + std::string(n);
    if (!c.empty()) return std::string(c);
    if (!n.empty()) return std::string(n);
    return std::string(fallback);
}

std::string payroll_report_employee_label(const std::optional<std::string>& employee_code,
                                          const std::string& employee_name) {
    const std::string_view code = employee_code ? trim_white_space(*employee_code) : std::string_view();
    if (code.empty()) return employee_name;
    return std::string(code) + " \u00b7 " + employee_name;
}

std::string payroll_report_dimension_summary(const std::optional<std::string>& dimension_links_json) {
    if (!dimension_links_json || *dimension_links_json == "[]") return "No dimensions";
    const auto text = [](const json& link, const char* key) -> std::string {
        const auto value = link.find(key);
        if (value == link.end() || !value->is_string()) return {};
        return std::string(trim_white_space(value->get_ref<const std::string&>()));
    };
    std::string summary;
    for (const json& link : extract_dimensions_from_text(dimension_links_json)) {
        if (!link.is_object()) continue;
        const std::string dimension = text(link, "dimension_code");
        const std::string value_code = text(link, "dimension_value_code");
        const std::string value_name = text(link, "dimension_value_name");
        if (value_code.empty()) continue;
        std::string part = dimension.empty() ? value_code : dimension + ":" + value_code;
        if (!value_name.empty()) part += " \u00b7 " + value_name;
        summary += (summary.empty() ? "" : ", ") + part;
    }
    return summary.empty() ? "No dimensions" : summary;
}

std::string payroll_detail_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                  std::string_view date_to, const PayrollReportFilters& filters) {
    namespace pr = payroll_reports;
    const pr::Opening opening = pr::open_report(conn, book_id, date_from, date_to);
    pr::AccountCaptions accounts(conn);
    const std::vector<pr::ComponentRow> kept = pr::matching_rows(conn, book_id, opening.range, filters, accounts);
    pr::RowsText rows;
    Decimal total;
    for (size_t i = 0; i < kept.size(); ++i) {
        const pr::ComponentRow& row = kept[i];
        total = sum_in_range(total, row.amount, kMoneyPlaces, pr::kAmountField);
        JsonObjectText object = rows.row();
        object.text("amount", money_text(row.amount));
        object.text("component", pr::display_label(row));
        object.text("dimensions", payroll_report_dimension_summary(row.dimension_links_json));
        object.text("employee", payroll_report_employee_label(row.run->employee_code, row.run->employee_name));
        object.text("expense_account", pr::account_label(row.expense_account, "No expense account"));
        object.text("journal_entry_id", row.run->journal_entry_id);
        object.text("kind", pr::kind_caption(row.kind));
        object.text("liability_account", pr::account_label(row.liability_account, "No liability account"));
        object.text("line", "payroll-detail:" + row.run->id + ":" + std::to_string(i));
        object.text("pay_date", row.run->pay_date);
        object.text("row_kind", "account");
        object.close();
    }
    rows.add(pr::total_row("Total Components", total));
    return pr::envelope_text("payroll-detail", rows.text(), opening);
}

std::string employee_payroll_ledger_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                           std::string_view date_to, const PayrollReportFilters& filters) {
    namespace pr = payroll_reports;
    const pr::Opening opening = pr::open_report(conn, book_id, date_from, date_to);
    const pr::ComponentTests tests(filters);
    Decimal totals[4];
    pr::RowsText rows;
    for (const pr::LedgerRun& run :
         pr::load_ledger_runs(conn, book_id, opening.range.from_text, opening.range.to_text)) {
        if (filters.employee_id && run.employee_id != filters.employee_id) continue;
        // A run without components stays; one with components needs one that passes.
        if (tests.any()) {
            const std::vector<PreparedPayrollComponent> components = load_prepared_payroll_run_components(conn, run.id);
            const bool kept = components.empty() ||
                              std::any_of(components.begin(), components.end(), [&](const PreparedPayrollComponent& c) {
                                  return tests.pass(c.expense_account_id, c.liability_account_id, c.kind, c.code,
                                                    c.label, c.dimension_json);
                              });
            if (!kept) continue;
        }
        Decimal values[4];
        for (int i = 0; i < 4; ++i) {
            values[i] = decimal_from_text(run.totals[i], pr::kTotalKeys[i]);
            totals[i] = sum_in_range(totals[i], values[i], kMoneyPlaces, pr::kTotalKeys[i]);
        }
        JsonObjectText object = rows.row();
        object.text("deductions", money_text(values[1]));
        object.text("employee", payroll_report_employee_label(run.employee_code, run.employee_name));
        object.text("employer_burden", money_text(values[2]));
        object.text("gross_pay", money_text(values[0]));
        object.text("journal_entry_id", run.journal_entry_id);
        object.text("line", "employee-payroll-ledger:" + run.id);
        object.text("net_pay", money_text(values[3]));
        object.text("pay_date", run.pay_date);
        object.text("period", run.period);
        object.text("row_kind", "account");
        object.close();
    }
    rows.add({{"deductions", money_text(totals[1])},
              {"employer_burden", money_text(totals[2])},
              {"gross_pay", money_text(totals[0])},
              {"label", "Total Payroll"},
              {"line", "total"},
              {"net_pay", money_text(totals[3])},
              {"row_kind", "total"}});
    return pr::envelope_text("employee-payroll-ledger", rows.text(), opening);
}

std::string payroll_liability_summary_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                             std::string_view date_to, const PayrollReportFilters& filters) {
    namespace pr = payroll_reports;
    const pr::Opening opening = pr::open_report(conn, book_id, date_from, date_to);
    std::map<std::pair<std::string, std::string>, Decimal> groups;
    pr::AccountCaptions accounts(conn);
    for (const pr::ComponentRow& row : pr::matching_rows(conn, book_id, opening.range, filters, accounts)) {
        if (!row.liability_account_id) continue;
        Decimal& sum = groups[{pr::account_label(row.liability_account, "Payroll liability"),
                               pr::summary_text(row, pr::kind_caption(row.kind))}];
        sum = sum_in_range(sum, row.amount, kMoneyPlaces, pr::kAmountField);
    }
    const std::string rows =
        pr::grouped_rows(groups, "Total Payroll Liability", [](const auto& key, const Decimal& amount) {
            return json{{"amount", money_text(amount)},
                        {"component", key.second},
                        {"liability_account", key.first},
                        {"line", "liability:" + key.first + ":" + key.second},
                        {"row_kind", "account"}};
        });
    return pr::envelope_text("payroll-liability-summary", rows, opening);
}

std::string employer_burden_summary_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                           std::string_view date_to, const PayrollReportFilters& filters) {
    namespace pr = payroll_reports;
    const pr::Opening opening = pr::open_report(conn, book_id, date_from, date_to);
    std::map<std::tuple<std::string, std::string, std::string>, Decimal> groups;
    pr::AccountCaptions accounts(conn);
    for (const pr::ComponentRow& row : pr::matching_rows(conn, book_id, opening.range, filters, accounts)) {
        if (row.kind != PayrollComponentKind::employer_contribution) continue;
        Decimal& sum = groups[{pr::summary_text(row, "Employer contribution"),
                               pr::account_label(row.expense_account, "Employer burden expense"),
                               pr::account_label(row.liability_account, "Payroll liability")}];
        sum = sum_in_range(sum, row.amount, kMoneyPlaces, pr::kAmountField);
    }
    const std::string rows =
        pr::grouped_rows(groups, "Total Employer Burden", [](const auto& key, const Decimal& amount) {
            const auto& [component, expense, liability] = key;
            return json{{"amount", money_text(amount)},
                        {"component", component},
                        {"expense_account", expense},
                        {"liability_account", liability},
                        {"line", "employer-burden:" + component + ":" + expense + ":" + liability},
                        {"row_kind", "account"}};
        });
    return pr::envelope_text("employer-burden-summary", rows, opening);
}

}  // namespace corvane
