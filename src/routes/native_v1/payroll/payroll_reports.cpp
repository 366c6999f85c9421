// The payroll reports: the components of posted runs in a pay-date range, filtered in
// memory, shown one by one (detail), per run (ledger) or summed per liability or employer
// burden group, each closed by one total row.
#include "routes/native_v1/payroll/payroll_reports.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <unordered_map>

#include "decimal/money_total.h"
#include "error/api_error.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/chart_of_accounts/dimension_links.h"
#include "routes/native_v1/financial_reports/report_dates.h"
#include "routes/native_v1/financial_reports/report_envelope.h"
#include "routes/native_v1/payroll/payroll_report_components.h"
#include "routes/native_v1/payroll/payroll_runs.h"
#include "routes/native_v1/request_frame/canonical_json.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "text/ascii.h"

namespace corvane {

using nlohmann::json;

namespace payroll_reports {

// An exact sum of stored amounts: those written with two decimals as whole hundredths,
// any other as a decimal; a sum beyond the decimal's range is refused at the field.
class ExactSum {
public:
    explicit ExactSum(std::string_view field) : field_(field) {}

    void add_text(std::string_view amount) {
        if (!sum_.add_plain(amount)) add(decimal_from_text(amount, field_));
    }
    void add(const Decimal& amount) {
        try {
            sum_.add(amount);
        } catch (const DecimalOverflow&) {
            throw out_of_range();
        }
    }
    Decimal exact() const {
        try {
            return sum_.total();
        } catch (const DecimalOverflow&) {
            throw out_of_range();
        }
    }
    // The sum rounded to cents, as a report writes it.
    Decimal rounded() const { return sum_in_range(Decimal(), exact(), kMoneyPlaces, field_); }

private:
    ApiError out_of_range() const { return validation_failed("amount is out of range", std::string(field_)); }

    std::string_view field_;
    MoneyTotal sum_;
};

// The money form of a stored amount: whole hundredths written directly, any other text
// read as a decimal; both written as money_text writes the decimal ("0100.50" as "100.50").
void append_money(std::string& out, std::string_view amount, std::string_view field) {
    const std::optional<std::int64_t> cents = MoneyTotal::plain_cents(amount);
    if (!cents) {
        out += money_text(decimal_from_text(amount, field));
        return;
    }
    const std::uint64_t magnitude = *cents < 0 ? 0 - static_cast<std::uint64_t>(*cents) : *cents;
    char digits[24];
    char* end = std::to_chars(digits, digits + sizeof digits, magnitude / 100).ptr;
    if (*cents < 0) out += '-';
    out.append(digits, end);
    out += '.';
    out += static_cast<char>('0' + magnitude % 100 / 10);
    out += static_cast<char>('0' + magnitude % 10);
}

void money_member(JsonObjectText& object, std::string_view name, std::string_view amount, std::string_view field) {
    std::string& out = object.member(name);
    out += '"';
    append_money(out, amount, field);
    out += '"';
}

// The captions of the accounts the rows name, read once per account.
class AccountCaptions {
public:
    explicit AccountCaptions(db::Connection& conn) : conn_(conn) {}

    // The account's label, or the fallback when no account of that id has a code or name.
    std::string_view label(OptionalText account_id, std::string_view fallback) {
        if (!account_id) return fallback;
        auto known = labels_.find(*account_id);
        if (known == labels_.end()) known = labels_.emplace(std::string(*account_id), load(*account_id)).first;
        return known->second.empty() ? fallback : std::string_view(known->second);
    }

private:
    std::string load(std::string_view account_id) {
        std::string label;
        for_each_cached_row(
            conn_, "SELECT code, name FROM accounts WHERE id = ?1",
            [&](const db::Statement& row) {
                label = payroll_report_account_label(row.column_optional_text(0), row.column_optional_text(1), "");
            },
            account_id);
        return label;
    }

    db::Connection& conn_;
    std::map<std::string, std::string, std::less<>> labels_;
};

std::string folded(OptionalText text) { return text ? ascii_lower(trim_white_space(*text)) : std::string(); }

// The account, kind, code and dimension tests, shared by component rows and stored components.
class ComponentTests {
public:
    explicit ComponentTests(const PayrollReportFilters& filters) : filters_(filters), dimensions_(filters.dimensions) {
        if (filters.component_kind) kind_ = payroll_component_kind_from_db(*filters.component_kind);
        if (filters.component_code) code_ = ascii_lower(trim_white_space(*filters.component_code));
    }

    bool any() const {
        return filters_.account_id || filters_.component_kind || filters_.component_code ||
               !filters_.dimensions.empty();
    }

    bool pass(OptionalText expense_account, OptionalText liability_account, PayrollComponentKind component_kind,
              OptionalText component_code, OptionalText component_label, std::string_view dimension_json) {
        if (filters_.account_id && expense_account != filters_.account_id &&
            liability_account != filters_.account_id)
            return false;
        if (filters_.component_kind && (!kind_ || *kind_ != component_kind)) return false;
        if (filters_.component_code && code_ != folded(component_code) && code_ != folded(component_label))
            return false;
        return dimensions_.matches(dimension_json);
    }

    // The employee filter, then the others.
    bool pass(const ComponentView& row) {
        if (filters_.employee_id && row.run->employee_id != filters_.employee_id) return false;
        return pass(row.expense_account_id, row.liability_account_id, row.kind, row.code, row.label,
                    row.dimension_links_json);
    }

private:
    const PayrollReportFilters& filters_;
    DimensionFilterMatcher dimensions_;
    std::optional<PayrollComponentKind> kind_;
    std::string code_;
};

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

// The envelope's text with the rows written straight into it, member by member, without a
// JSON tree per row. The opening text is written first and rewritten in place when the
// rows are done, so that the generated time is that of the finished envelope and the
// rows, which may be many megabytes, are not copied.
class EnvelopeText {
public:
    EnvelopeText(std::string_view name, const Opening& opening)
        : name_(name), restated_(opening.restated), text_(opening_text()), opening_size_(text_.size()) {}

    void reserve(std::size_t row_bytes) { text_.reserve(text_.size() + row_bytes); }

    JsonObjectText row() {
        if (rows_++) text_ += ',';
        return JsonObjectText(text_);
    }
    void add(const json& row) {
        if (rows_++) text_ += ',';
        append_json_text(text_, row);
    }

    std::string finish() {
        const std::string opening = opening_text();
        if (opening.size() == opening_size_)
            text_.replace(0, opening.size(), opening);
        else
            text_ = opening + text_.substr(opening_size_);
        text_ += "]}";
        return std::move(text_);
    }

private:
    // The envelope up to its rows: "rows" is its last key in byte order.
    std::string opening_text() const {
        std::string text =
            write_json_text(report_envelope(name_, {}, restated_, ReportBasis::accrual, ReportBasis::accrual));
        constexpr std::string_view kEmptyRows = "\"rows\":[]}";
        if (!text.ends_with(kEmptyRows)) throw ApiError::internal("report envelope must end with its rows");
        text.resize(text.size() - 2);
        return text;
    }

    std::string_view name_;
    bool restated_;
    std::string text_;
    std::size_t opening_size_;
    std::size_t rows_ = 0;
};

json total_row(const char* label, const Decimal& amount) {
    return {{"amount", money_text(amount)}, {"label", label}, {"line", "total"}, {"row_kind", "total"}};
}

std::string_view summary_text(const ComponentView& row, std::string_view fallback) {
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

// The display label of a component, as payroll_component_display_label gives it.
std::string_view display_label(const ComponentView& row) {
    return summary_text(row, payroll_component_kind_label(row.kind));
}

// Exact sums per group of the texts a summary groups by. The components are summed first
// per distinct set of the stored values the labels derive from (a few per book), and only
// those sums are labelled and merged.
template <std::size_t N>
class GroupSums {
public:
    using Key = std::array<std::string, N>;

    // The sum of the components whose stored values read `parts` (absent told apart from empty).
    ExactSum& sum_of(const std::array<OptionalText, N>& parts) {
        scratch_.clear();
        for (const OptionalText& part : parts) {
            scratch_ += part ? '+' : '-';
            const std::size_t size = part ? part->size() : 0;
            scratch_.append(reinterpret_cast<const char*>(&size), sizeof size);
            if (part) scratch_ += *part;
        }
        auto found = stored_.find(std::string_view(scratch_));
        if (found == stored_.end())
            found = stored_.emplace(scratch_, Stored{parts_of(parts), ExactSum(kAmountField)}).first;
        return found->second.sum;
    }

    // The labelled groups in ascending key order, each the exact sum rounded to cents.
    template <typename LabelOf>
    std::map<Key, Decimal> labelled(LabelOf&& label_of) const {
        std::map<Key, ExactSum> merged;
        for (const auto& [ignored, stored] : stored_) {
            std::array<OptionalText, N> parts;
            for (std::size_t i = 0; i < N; ++i) parts[i] = view_of(stored.parts[i]);
            auto group = merged.try_emplace(label_of(parts), kAmountField).first;
            group->second.add(stored.sum.exact());
        }
        std::map<Key, Decimal> groups;
        for (const auto& [key, sum] : merged) groups.emplace(key, sum.rounded());
        return groups;
    }

private:
    struct Stored {
        std::array<std::optional<std::string>, N> parts;
        ExactSum sum;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };

    static std::array<std::optional<std::string>, N> parts_of(const std::array<OptionalText, N>& parts) {
        std::array<std::optional<std::string>, N> owned;
        for (std::size_t i = 0; i < N; ++i)
            if (parts[i]) owned[i].emplace(*parts[i]);
        return owned;
    }

    std::string scratch_;
    std::unordered_map<std::string, Stored, TextHash, std::equal_to<>> stored_;
};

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

namespace payroll_reports {

// The detail rows written as the components come, with their exact total.
class DetailRows {
public:
    DetailRows(db::Connection& conn, const PayrollReportFilters& filters, const Opening& opening)
        : envelope_("payroll-detail", opening), tests_(filters), accounts_(conn) {}

    void add(const ComponentView& row) {
        if (!tests_.pass(row)) return;
        total_.add_text(row.amount);
        if (!employee_known_ || row.run->id != run_id_) {  // the rows of one run mostly follow each other
            employee_known_ = true;
            run_id_.assign(row.run->id);
            const OptionalText code = row.run->employee_code;
            employee_ = payroll_report_employee_label(code ? std::optional<std::string>(*code) : std::nullopt,
                                                      std::string(row.run->employee_name));
        }
        JsonObjectText object = envelope_.row();
        money_member(object, "amount", row.amount, kAmountField);
        object.text("component", display_label(row));
        object.text("dimensions", dimensions(row.dimension_links_json));
        object.text("employee", employee_);
        object.text("expense_account", accounts_.label(row.expense_account_id, "No expense account"));
        object.text("journal_entry_id", row.run->journal_entry_id);
        object.text("kind", kind_caption(row.kind));
        object.text("liability_account", accounts_.label(row.liability_account_id, "No liability account"));
        line_.assign("payroll-detail:").append(row.run->id).append(":");
        char digits[24];
        line_.append(digits, std::to_chars(digits, digits + sizeof digits, count_++).ptr);
        object.text("line", line_);
        object.text("pay_date", row.run->pay_date);
        object.text("row_kind", "account");
        object.close();
    }

    // Room for the rows of that many components, so that the text grows without copies.
    void expect(std::size_t components) { envelope_.reserve(components * kExpectedRowSize); }

    std::string finish() {
        envelope_.add(total_row("Total Components", total_.rounded()));
        return envelope_.finish();
    }

private:
    std::string_view dimensions(std::string_view links) {
        if (links == "[]") return "No dimensions";
        auto known = summaries_.find(links);
        if (known == summaries_.end())
            known = summaries_.emplace(std::string(links), payroll_report_dimension_summary(std::string(links))).first;
        return known->second;
    }

    static constexpr std::size_t kExpectedRowSize = 384;

    EnvelopeText envelope_;
    ComponentTests tests_;
    AccountCaptions accounts_;
    ExactSum total_{kAmountField};
    std::size_t count_ = 0;
    bool employee_known_ = false;
    std::string run_id_;
    std::string employee_;
    std::string line_;
    std::map<std::string, std::string, std::less<>> summaries_;
};

constexpr const char* kTotalKeys[] = {"gross_pay", "withholding_tax", "employer_tax", "net_pay"};

}  // namespace payroll_reports

std::string payroll_detail_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                  std::string_view date_to, const PayrollReportFilters& filters,
                                  PayrollComponentRead read) {
    namespace pr = payroll_reports;
    const pr::Opening opening = pr::open_report(conn, book_id, date_from, date_to);
    std::optional<pr::DetailRows> rows(std::in_place, conn, filters, opening);
    pr::for_each_component_in_order(
        conn, book_id, opening.range, read, [&](const pr::ComponentView& row) { rows->add(row); },
        [&](std::size_t components) { rows->expect(components); }, [&] { rows.emplace(conn, filters, opening); });
    return rows->finish();
}

std::string employee_payroll_ledger_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                           std::string_view date_to, const PayrollReportFilters& filters) {
    namespace pr = payroll_reports;
    const pr::Opening opening = pr::open_report(conn, book_id, date_from, date_to);
    pr::ComponentTests tests(filters);
    std::vector<pr::ExactSum> totals;
    for (const char* key : pr::kTotalKeys) totals.emplace_back(key);
    pr::EnvelopeText envelope("employee-payroll-ledger", opening);
    std::string employee, period, line;
    for_each_cached_row(
        conn, R"SQL(
            SELECT id, journal_entry_id, employee_id, employee_name, employee_code, pay_date, pay_period_start,
                   pay_period_end, gross_pay, withholding_tax, employer_tax, net_pay
            FROM payroll_runs
            WHERE book_id = ?1 AND status = 'posted' AND pay_date >= ?2 AND pay_date <= ?3
            ORDER BY pay_date ASC, employee_name ASC, created_at ASC, id ASC)SQL",
        [&](const db::Statement& run) {
            if (filters.employee_id && run.column_text_view(2) != filters.employee_id) return;
            const std::string_view run_id = pr::text_at(run, 0);
            // A run without components stays; one with components needs one that passes.
            if (tests.any()) {
                const std::vector<PreparedPayrollComponent> components =
                    load_prepared_payroll_run_components(conn, run_id);
                const auto passes = [&](const PreparedPayrollComponent& c) {
                    return tests.pass(pr::view_of(c.expense_account_id), pr::view_of(c.liability_account_id), c.kind,
                                      pr::view_of(c.code), pr::view_of(c.label), c.dimension_json);
                };
                const bool kept = components.empty() || std::any_of(components.begin(), components.end(), passes);
                if (!kept) return;
            }
            std::string_view amounts[4];
            for (int i = 0; i < 4; ++i) {
                amounts[i] = pr::text_at(run, 8 + i);
                totals[i].add_text(amounts[i]);
            }
            employee = payroll_report_employee_label(run.column_optional_text(4), run.column_text(3));
            period.assign(pr::text_at(run, 6)).append(" to ").append(pr::text_at(run, 7));
            line.assign("employee-payroll-ledger:").append(run_id);
            JsonObjectText object = envelope.row();
            pr::money_member(object, "deductions", amounts[1], pr::kTotalKeys[1]);
            object.text("employee", employee);
            pr::money_member(object, "employer_burden", amounts[2], pr::kTotalKeys[2]);
            pr::money_member(object, "gross_pay", amounts[0], pr::kTotalKeys[0]);
            object.text("journal_entry_id", pr::text_at(run, 1));
            object.text("line", line);
            pr::money_member(object, "net_pay", amounts[3], pr::kTotalKeys[3]);
            object.text("pay_date", pr::text_at(run, 5));
            object.text("period", period);
            object.text("row_kind", "account");
            object.close();
        },
        book_id, opening.range.from_text, opening.range.to_text);
    envelope.add({{"deductions", money_text(totals[1].rounded())},
                  {"employer_burden", money_text(totals[2].rounded())},
                  {"gross_pay", money_text(totals[0].rounded())},
                  {"label", "Total Payroll"},
                  {"line", "total"},
                  {"net_pay", money_text(totals[3].rounded())},
                  {"row_kind", "total"}});
    return envelope.finish();
}

namespace payroll_reports {

// Summed groups in ascending key order; the total adds the rounded row amounts as shown.
template <typename Key, typename WriteRow>
std::string grouped_report(std::string_view name, const Opening& opening, const std::map<Key, Decimal>& groups,
                           const char* total_label, WriteRow write_row) {
    EnvelopeText envelope(name, opening);
    Decimal total;
    for (const auto& [key, shown] : groups) {
        total = sum_in_range(total, shown, kMoneyPlaces, kAmountField);
        JsonObjectText object = envelope.row();
        write_row(object, key, money_text(shown));
        object.close();
    }
    envelope.add(total_row(total_label, total));
    return envelope.finish();
}

}  // namespace payroll_reports

std::string payroll_liability_summary_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                             std::string_view date_to, const PayrollReportFilters& filters,
                                             PayrollComponentRead read) {
    namespace pr = payroll_reports;
    const pr::Opening opening = pr::open_report(conn, book_id, date_from, date_to);
    pr::ComponentTests tests(filters);
    pr::GroupSums<2> sums;
    pr::for_each_component(conn, book_id, opening.range, read, [&](const pr::ComponentView& row) {
        if (!row.liability_account_id || !tests.pass(row)) return;
        sums.sum_of({row.liability_account_id, pr::summary_text(row, pr::kind_caption(row.kind))}).add_text(row.amount);
    });
    pr::AccountCaptions accounts(conn);
    const auto groups = sums.labelled([&](const std::array<pr::OptionalText, 2>& parts) {
        return std::array<std::string, 2>{std::string(accounts.label(parts[0], "Payroll liability")),
                                          std::string(*parts[1])};
    });
    return pr::grouped_report(
        "payroll-liability-summary", opening, groups, "Total Payroll Liability",
        [](JsonObjectText& row, const std::array<std::string, 2>& key, const std::string& amount) {
            const auto& [account, component] = key;
            row.text("amount", amount);
            row.text("component", component);
            row.text("liability_account", account);
            row.text("line", "liability:" + account + ":" + component);
            row.text("row_kind", "account");
        });
}

std::string employer_burden_summary_report(db::Connection& conn, std::string_view book_id, std::string_view date_from,
                                           std::string_view date_to, const PayrollReportFilters& filters,
                                           PayrollComponentRead read) {
    namespace pr = payroll_reports;
    const pr::Opening opening = pr::open_report(conn, book_id, date_from, date_to);
    pr::ComponentTests tests(filters);
    pr::GroupSums<3> sums;
    pr::for_each_component(conn, book_id, opening.range, read, [&](const pr::ComponentView& row) {
        if (row.kind != PayrollComponentKind::employer_contribution || !tests.pass(row)) return;
        sums.sum_of({pr::summary_text(row, "Employer contribution"), row.expense_account_id, row.liability_account_id})
            .add_text(row.amount);
    });
    pr::AccountCaptions accounts(conn);
    const auto groups = sums.labelled([&](const std::array<pr::OptionalText, 3>& parts) {
        return std::array<std::string, 3>{std::string(*parts[0]),
                                          std::string(accounts.label(parts[1], "Employer burden expense")),
                                          std::string(accounts.label(parts[2], "Payroll liability"))};
    });
    return pr::grouped_report(
        "employer-burden-summary", opening, groups, "Total Employer Burden",
        [](JsonObjectText& row, const std::array<std::string, 3>& key, const std::string& amount) {
            const auto& [component, expense, liability] = key;
            row.text("amount", amount);
            row.text("component", component);
            row.text("expense_account", expense);
            row.text("liability_account", liability);
            row.text("line", "employer-burden:" + component + ":" + expense + ":" + liability);
            row.text("row_kind", "account");
        });
}

}  // namespace corvane

