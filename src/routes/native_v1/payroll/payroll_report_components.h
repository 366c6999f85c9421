#pragma once

// The components of the posted payroll runs of a pay-date range as the payroll reports read
// them: views of each component with its run's fields, handed over in the reports' order or
// in none. Only the payroll reports include this.

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "decimal/money_total.h"
#include "routes/native_v1/financial_reports/report_dates.h"
#include "routes/native_v1/payroll/payroll_components.h"
#include "routes/native_v1/payroll/payroll_reports.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"

namespace corvane::payroll_reports {

inline constexpr std::string_view kAmountField = "payroll_run_components.amount";

using OptionalText = std::optional<std::string_view>;

inline OptionalText view_of(const std::optional<std::string>& text) {
    return text ? OptionalText(*text) : std::nullopt;
}

// The fields of a run its component rows share.
struct RunView {
    std::string_view id;
    std::string_view journal_entry_id;
    OptionalText employee_id;
    std::string_view employee_name;
    OptionalText employee_code;
    std::string_view pay_date;
};

// One selected component; its texts live until the next one is handed over.
struct ComponentView {
    const RunView* run = nullptr;
    PayrollComponentKind kind = PayrollComponentKind::earning;
    OptionalText code;
    OptionalText label;
    std::string_view amount;
    OptionalText expense_account_id;
    OptionalText liability_account_id;
    std::string_view dimension_links_json;
};

// The components of the range in the reports' order, sorted by SQLite: the answer when a
// stored run id, name, display order or component id is not of its usual type.
inline constexpr std::string_view kSortedSelection = R"SQL(
    SELECT r.id, r.journal_entry_id, r.employee_id, r.employee_name, r.employee_code, r.pay_date,
           c.component_kind, c.code, c.label, c.amount, c.expense_account_id, c.liability_account_id,
           c.dimension_links_json
    FROM payroll_run_components c
    JOIN payroll_runs r ON r.id = c.payroll_run_id
    WHERE r.book_id = ?1 AND r.status = 'posted' AND r.pay_date >= ?2 AND r.pay_date <= ?3
    ORDER BY r.pay_date ASC, r.employee_name ASC, c.display_order ASC, c.id ASC)SQL";

inline std::string_view text_at(const db::Statement& row, int column) {
    return row.column_text_view(column).value_or(std::string_view());
}

// The component columns from `first` on: kind, code, label, amount, expense account,
// liability account, dimension links. Every amount read must be a decimal, whether or not
// its row is shown.
inline ComponentView read_component(const db::Statement& row, int first, PayrollComponentKind kind) {
    ComponentView component;
    component.kind = kind;
    component.code = row.column_text_view(first + 1);
    component.label = row.column_text_view(first + 2);
    component.amount = text_at(row, first + 3);
    if (!MoneyTotal::plain_cents(component.amount)) decimal_from_text(component.amount, kAmountField);
    component.expense_account_id = row.column_text_view(first + 4);
    component.liability_account_id = row.column_text_view(first + 5);
    component.dimension_links_json = text_at(row, first + 6);
    return component;
}

// Hands every component of a known kind to on_row in the sorted selection's order; a
// stored kind that names none is left out of every report.
template <typename OnRow>
void for_each_sorted_component(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                               OnRow&& on_row) {
    for_each_cached_row(
        conn, kSortedSelection,
        [&](const db::Statement& row) {
            const std::optional<PayrollComponentKind> kind = payroll_component_kind_from_db(text_at(row, 6));
            if (!kind) return;
            const RunView run{text_at(row, 0), text_at(row, 1), row.column_text_view(2),
                              text_at(row, 3), row.column_text_view(4), text_at(row, 5)};
            ComponentView component = read_component(row, 6, *kind);
            component.run = &run;
            on_row(component);
        },
        book_id, range.from_text, range.to_text);
}

// A stored value whose type the in-memory match or merge does not compare as SQLite would.
struct UnusualStoredOrder {};

// The components of the posted runs of a range, read without letting SQLite sort them:
// the runs of the range first, in (pay date, employee name) order, then their components,
// either each run's through the component index or, when the range holds a large share of
// the table's runs, the whole index read through once in run id order and matched to the
// runs (a search of the index per run costs several times more than reading it through).
// The components of runs sharing a pay date and name are merged by (display order, id).
class RangeComponents {
public:
    // The runs of the range; throws UnusualStoredOrder when a run id or name is not text.
    RangeComponents(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                    PayrollComponentRead read)
        : conn_(conn) {
        for_each_cached_row(
            conn, R"SQL(
                SELECT id, journal_entry_id, employee_id, employee_name, employee_code, pay_date
                FROM payroll_runs
                WHERE book_id = ?1 AND status = 'posted' AND pay_date >= ?2 AND pay_date <= ?3
                ORDER BY pay_date, employee_name)SQL",
            [&](const db::Statement& row) {
                if (row.column_type(0) != SQLITE_TEXT || row.column_type(3) != SQLITE_TEXT) throw UnusualStoredOrder{};
                Run run;
                run.id = keep(run_texts_, row.column_text_view(0));
                run.journal_entry_id = keep(run_texts_, row.column_text_view(1));
                run.employee_id = keep(run_texts_, row.column_text_view(2));
                run.employee_name = keep(run_texts_, row.column_text_view(3));
                run.employee_code = keep(run_texts_, row.column_text_view(4));
                run.pay_date = keep(run_texts_, row.column_text_view(5));
                runs_.push_back(run);
            },
            book_id, range.from_text, range.to_text);
        whole_table_ = read == PayrollComponentRead::whole_table;
        if (read == PayrollComponentRead::chosen) {
            // The highest rowid stands for the table's size: it is found at once, and only
            // the speed of the answer depends on it.
            std::int64_t all_runs = 0;
            for_each_cached_row(conn, "SELECT max(rowid) FROM payroll_runs",
                                [&](const db::Statement& row) { all_runs = row.column_int64(0); });
            whole_table_ = static_cast<std::int64_t>(runs_.size()) * 4 >= all_runs;
        }
        views_.reserve(runs_.size());
        for (const Run& run : runs_) views_.push_back(view(run));
    }

    // Hands each component of a known kind to on_component(run index, component, row), the
    // components of each run in (display order, id) order.
    template <typename OnComponent>
    void read(OnComponent&& on_component) {
        const auto on_row = [&](std::size_t run, const db::Statement& row) {
            const std::optional<PayrollComponentKind> kind = payroll_component_kind_from_db(text_at(row, 1));
            if (!kind) return;
            ComponentView component = read_component(row, 1, *kind);
            component.run = &views_[run];
            on_component(run, component, row);
        };
        if (!whole_table_) {
            for (std::size_t run = 0; run < runs_.size(); ++run)
                for_each_cached_row(
                    conn_, R"SQL(
                        SELECT payroll_run_id, component_kind, code, label, amount, expense_account_id,
                               liability_account_id, dimension_links_json, display_order, id
                        FROM payroll_run_components
                        WHERE payroll_run_id = ?1
                        ORDER BY display_order, id)SQL",
                    [&](const db::Statement& row) { on_row(run, row); }, text(runs_[run].id));
            return;
        }
        // The runs in id order, walked alongside the index's components, which come in the
        // same (byte) order of their run ids.
        std::vector<std::pair<std::string_view, std::size_t>> by_id;
        by_id.reserve(runs_.size());
        for (std::size_t run = 0; run < runs_.size(); ++run) by_id.emplace_back(text(runs_[run].id), run);
        std::sort(by_id.begin(), by_id.end());
        std::size_t next = 0;
        for_each_cached_row(
            conn_, R"SQL(
                SELECT payroll_run_id, component_kind, code, label, amount, expense_account_id,
                       liability_account_id, dimension_links_json, display_order, id
                FROM payroll_run_components
                ORDER BY payroll_run_id, display_order, id)SQL",
            [&](const db::Statement& row) {
                // Only a text id equals a run's (text) id.
                if (row.column_type(0) != SQLITE_TEXT) return;
                const std::string_view run_id = text_at(row, 0);
                while (next < by_id.size() && by_id[next].first < run_id) ++next;
                if (next < by_id.size() && by_id[next].first == run_id) on_row(by_id[next].second, row);
            });
    }

    // Tells `expect` how many components follow, then hands every component to on_row in
    // the reports' order; throws UnusualStoredOrder when a display order is not an integer
    // or a component id not text.
    template <typename OnRow, typename Expect>
    void in_order(OnRow& on_row, Expect& expect) {
        read([&](std::size_t run, const ComponentView& component, const db::Statement& row) {
            // The types are read before the values, which may convert them.
            if (row.column_type(8) != SQLITE_INTEGER || row.column_type(9) != SQLITE_TEXT) throw UnusualStoredOrder{};
            store(run, component, row.column_int64(8), text_at(row, 9));
        });
        expect(components_.size());
        std::vector<std::size_t> order;
        for (std::size_t start = 0, end = 0; start < runs_.size(); start = end) {
            const std::string_view pay_date = text(runs_[start].pay_date), name = text(runs_[start].employee_name);
            for (end = start + 1; end < runs_.size(); ++end)
                if (text(runs_[end].pay_date) != pay_date || text(runs_[end].employee_name) != name) break;
            order.clear();
            for (std::size_t run = start; run < end; ++run)
                for (std::size_t i = 0; i < runs_[run].count; ++i) order.push_back(runs_[run].first + i);
            if (end - start > 1)
                std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
                    const Component& x = components_[a];
                    const Component& y = components_[b];
                    if (x.display_order != y.display_order) return x.display_order < y.display_order;
                    return component_text(x.id) < component_text(y.id);
                });
            for (const std::size_t index : order) {
                const Component& stored = components_[index];
                ComponentView component;
                component.run = &views_[stored.run];
                component.kind = stored.kind;
                component.code = optional_component_text(stored.code);
                component.label = optional_component_text(stored.label);
                component.amount = component_text(stored.amount);
                component.expense_account_id = optional_component_text(stored.expense_account_id);
                component.liability_account_id = optional_component_text(stored.liability_account_id);
                component.dimension_links_json = component_text(stored.dimension_links_json);
                on_row(component);
            }
        }
    }

private:
    // Texts are kept in one buffer per kind of record, as offsets into it.
    struct Span {
        std::size_t offset = 0;
        std::uint32_t size = 0;
        bool present = false;
    };
    struct Run {
        Span id, journal_entry_id, employee_id, employee_name, employee_code, pay_date;
        std::size_t first = 0;  // its components, which follow each other
        std::size_t count = 0;
    };
    struct Component {
        std::size_t run = 0;
        PayrollComponentKind kind = PayrollComponentKind::earning;
        std::int64_t display_order = 0;
        Span code, label, amount, expense_account_id, liability_account_id, dimension_links_json, id;
    };

    void store(std::size_t run_index, const ComponentView& component, std::int64_t display_order,
               std::string_view id) {
        Run& run = runs_[run_index];
        if (run.count == 0) run.first = components_.size();
        if (run.first + run.count != components_.size()) throw UnusualStoredOrder{};
        ++run.count;
        Component stored;
        stored.run = run_index;
        stored.kind = component.kind;
        stored.display_order = display_order;
        stored.code = keep(component_texts_, component.code);
        stored.label = keep(component_texts_, component.label);
        stored.amount = keep(component_texts_, component.amount);
        stored.expense_account_id = keep(component_texts_, component.expense_account_id);
        stored.liability_account_id = keep(component_texts_, component.liability_account_id);
        stored.dimension_links_json = keep(component_texts_, component.dimension_links_json);
        stored.id = keep(component_texts_, id);
        components_.push_back(stored);
    }

    static Span keep(std::string& texts, OptionalText value) {
        if (!value) return Span{};
        Span span{texts.size(), static_cast<std::uint32_t>(value->size()), true};
        texts.append(*value);
        return span;
    }
    static std::string_view text_of(const std::string& texts, const Span& span) {
        return std::string_view(texts).substr(span.offset, span.size);
    }
    std::string_view text(const Span& span) const { return text_of(run_texts_, span); }
    OptionalText optional_text(const Span& span) const {
        return span.present ? OptionalText(text(span)) : std::nullopt;
    }
    std::string_view component_text(const Span& span) const { return text_of(component_texts_, span); }
    OptionalText optional_component_text(const Span& span) const {
        return span.present ? OptionalText(component_text(span)) : std::nullopt;
    }
    RunView view(const Run& run) const {
        return RunView{text(run.id),        text(run.journal_entry_id),       optional_text(run.employee_id),
                       text(run.employee_name), optional_text(run.employee_code), text(run.pay_date)};
    }

    db::Connection& conn_;
    bool whole_table_ = false;
    // The runs' texts are complete before any view of them is taken; the components' apart.
    std::string run_texts_;
    std::string component_texts_;
    std::vector<Run> runs_;
    std::vector<RunView> views_;
    std::vector<Component> components_;
};

// Hands every component of the range to on_row, in no particular order (the summaries).
template <typename OnRow>
void for_each_component(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                        PayrollComponentRead read, OnRow&& on_row) {
    std::optional<RangeComponents> components;
    try {
        components.emplace(conn, book_id, range, read);
    } catch (const UnusualStoredOrder&) {
        for_each_sorted_component(conn, book_id, range, on_row);
        return;
    }
    components->read([&](std::size_t, const ComponentView& component, const db::Statement&) { on_row(component); });
}

// Hands every component of the range to on_row in the reports' order: pay date, employee
// name, display order, component id; `expect` is told their number first when it is known.
// When a stored value is not of its usual type, `restart` is called and SQLite sorts the
// selection instead.
template <typename OnRow, typename Expect, typename Restart>
void for_each_component_in_order(db::Connection& conn, std::string_view book_id, const ReportRange& range,
                                 PayrollComponentRead read, OnRow&& on_row, Expect&& expect, Restart&& restart) {
    try {
        RangeComponents(conn, book_id, range, read).in_order(on_row, expect);
    } catch (const UnusualStoredOrder&) {
        restart();
        for_each_sorted_component(conn, book_id, range, on_row);
    }
}

}  // namespace corvane::payroll_reports
