// The task list: eight fixed tasks, each counted from the book's own tables.
#include "routes/discovery/dashboard/task_list.h"

#include <optional>
#include <set>
#include <string>

#include "decimal/decimal.h"
#include "error/api_error.h"
#include "routes/discovery/dashboard/plain_cents_sum.h"
#include "routes/native_v1/fiscal_periods/period_service.h"
#include "routes/native_v1/journal/entry_validation.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/payload_readers.h"

namespace corvane {

namespace {

using nlohmann::json;

// The defaults are the values of a task with nothing to count, and a count of zero keeps the task
// out of the list.
struct TaskSummary {
    std::int64_t count = 0;
    std::string amount = "0.00";
};

// Derived amounts round half away from zero, like stored ones.
std::string money_text(const Decimal& sum) { return sum.round_dp(2).to_fixed(2); }

// The count and the total of the rows a task counts, added up in SQL when it can be.
template <typename... Params>
std::optional<TaskSummary> summary_in_cents(db::Connection& conn, std::string_view count, std::string_view key,
                                            std::string_view amount, bool absolute, const std::string& source,
                                            const Params&... params) {
    // Nothing comes back when one amount is not written plainly or the cents overflow, and the
    // caller must then add the rows up itself. Both ways end in money_text, so the text has the
    // same form whichever one ran.
    const auto sum = sum_plain_cents(conn, count, key, amount, absolute, source, params...);
    if (!sum) return std::nullopt;
    return TaskSummary{sum->count, money_text(sum->total)};
}

// Sums the second column of every row; the first only counts the row.
TaskSummary summed_amounts(db::Statement& rows) {
    // Expects rows whose second column is the amount as text; both callers select a document
    // number first to keep that position.
    TaskSummary summary;
    Decimal sum;
    while (rows.step()) {
        const auto amount = Decimal::parse(rows.column_text(1));
        // One unreadable amount fails the whole request, so a total never silently leaves a row
        // out.
        if (!amount) throw ApiError::internal("invalid stored amount");
        sum += *amount;
        ++summary.count;
    }
    summary.amount = money_text(sum);
    return summary;
}

// The table and column names are fixed texts of the callers below, never input.
TaskSummary open_item_summary(db::Connection& conn, std::string_view table, std::string_view number_column,
                              std::string_view book_id, std::string_view due_condition, std::string_view due_bound) {
    // Both ways of summing share this text, so they select the same rows. A row whose due_date or
    // status is NULL fails the comparison in SQL and is not counted.
    const std::string source = "FROM " + std::string(table) + " WHERE book_id = ?1 AND " +
                               std::string(due_condition) + " AND status NOT IN ('paid', 'void')";
    // COUNT(*) needs no key, so the constant 1 fills that column. The two arguments after the
    // source bind in order: the book as ?1, the due bound as ?2.
    if (auto summary = summary_in_cents(conn, "COUNT(*)", "1", "amount_due", false, source, book_id, due_bound))
        return *summary;
    auto& rows = conn.cached("SELECT " + std::string(number_column) + ", amount_due " + source);
    rows.bind_all(book_id, due_bound);
    return summed_amounts(rows);
}

// Works like open_item_summary but without a due date, so the book is the only parameter. A
// partial row adds its unapplied_amount, not the full amount of the document.
TaskSummary unapplied_cash_summary(db::Connection& conn, std::string_view table, std::string_view number_column,
                                   std::string_view book_id) {
    const std::string source =
        "FROM " + std::string(table) + " WHERE book_id = ?1 AND status IN ('unapplied', 'partial')";
    if (auto summary = summary_in_cents(conn, "COUNT(*)", "1", "unapplied_amount", false, source, book_id))
        return *summary;
    auto& rows = conn.cached("SELECT " + std::string(number_column) + ", unapplied_amount " + source);
    rows.bind_all(book_id);
    return summed_amounts(rows);
}

// Counts statement accounts, not lines; the amount is the lines' absolute total.
TaskSummary bank_line_task_summary(db::Connection& conn, std::string_view book_id) {
    // The amounts may carry either sign, so both ways below add absolute values; otherwise money
    // in and money out would cancel. Lines of 40.00 and -15.00 on one account and -5.00 on another
    // give a count of 2 and an amount of 60.00.
    const std::string source = "FROM bank_statement_lines WHERE book_id = ?1 AND status = 'unmatched'";
    // The helper names the key column k, which is why the count is over k and account_id is passed
    // as the key.
    if (auto summary = summary_in_cents(conn, "COUNT(DISTINCT k)", "account_id", "amount", true, source, book_id))
        return *summary;
    auto& rows = conn.cached("SELECT account_id, amount " + source);
    rows.bind_all(book_id);
    // The set keeps one copy of each account, which gives the same count as the DISTINCT above.
    std::set<std::string> accounts;
    Decimal sum;
    while (rows.step()) {
        accounts.insert(rows.column_text(0));
        const auto amount = Decimal::parse(rows.column_text(1));
        // Unlike summed_amounts, this reports the failure as a validation error that names the
        // column.
        if (!amount) throw validation_failed("invalid decimal", "bank_statement_lines.amount");
        sum += amount->abs();
    }
    return {static_cast<std::int64_t>(accounts.size()), money_text(sum)};
}

// A member that is absent or of another type leaves its default in place. Without a whole-number
// count the task therefore counts as zero and is not listed, and nothing is thrown.
TaskSummary from_json_summary(const nlohmann::json& summary) {
    TaskSummary read;
    if (const auto count = summary.find("count"); count != summary.end() && count->is_number_integer())
        read.count = count->get<std::int64_t>();
    if (const auto amount = summary.find("amount"); amount != summary.end() && amount->is_string())
        read.amount = amount->get<std::string>();
    return read;
}

// The fixed part of a task; the count and the amount come from the TaskSummary at the same
// position.
struct TaskKind {
    const char* id;
    const char* type;
    const char* priority;
    const char* title;
    const char* detail;
    const char* fix_page;
    const char* review_page;
};

// The position of a row is its only link to its figures: build_active_task_items puts the summary
// for row i into summaries[i]. It also sets the order of the answer, so moving or adding a row
// means changing the assignments there, and the array size as well when the number of rows
// changes.
constexpr TaskKind kTaskKinds[] = {
    {"overdue-receivables", "AR", "Critical", "Overdue Receivables", "Open Invoices filtered to overdue items.",
     "invoices", "customers"},
    {"bills-due-soon", "AP", "Due Soon", "Bills Due Soon", "Open Bills filtered to items due in the next 30 days.",
     "bills", "vendors"},
    {"unapplied-receipts", "AR", "Critical", "Unapplied Receipts",
     "Open the AR Apply workspace with unapplied receipts.", "apply_ar", "receipts"},
    {"unapplied-payments", "AP", "Due Soon", "Unapplied Payments",
     "Open the AP Apply workspace with unapplied payments.", "apply_ap", "payments"},
    {"reconciliation-needed", "Reconcile", "Critical", "Reconciliation Needed",
     "Open Statement Lines for unmatched bank or card statement lines.", "bank_account_statement_lines",
     "bank_account_statement_lines"},
    {"drafts-ready-to-post", "Draft", "Housekeeping", "Drafts Ready to Post",
     "Open Journal Entries filtered to draft status.", "journal_entries", "journal_entries"},
    {"validation-errors", "Validation", "Critical", "Validation Errors",
     "Review draft entries that still need correction.", "journal_entries", "journal_entries"},
    {"period-close-recommended", "Period Close", "Due Soon", "Period Close Recommended",
     "Open Period Close for ended open periods.", "closing_workspace", "fiscal_years_periods"},
};

// Keys in byte order.
json task_item(const TaskKind& kind, const TaskSummary& summary) {
    return json{{"amount", summary.amount},     {"count", summary.count},
                        {"detail", kind.detail},        {"fix_page", kind.fix_page},
                        {"id", kind.id},                {"priority", kind.priority},
                        {"review_page", kind.review_page}, {"title", kind.title},
                        {"type", kind.type}};
}

}  // namespace

// Fills one summary per row of kTaskKinds, then turns those with a count above zero into items.
ActiveTasks build_active_task_items(db::Connection& conn, std::string_view book_id) {
    // The day is read once, so the overdue, due-soon and period tasks agree on it even when
    // midnight passes during the request.
    const std::string today = today_iso();
    // ISO dates sort as text in date order, so SQL can compare them directly. With today at
    // 2023-01-15 the bound is 2023-02-14, and a bill due on that day still counts.
    const std::string due_soon_bound = add_days_iso(today, 30);
    TaskSummary summaries[8];
    // The comparison is strict, so an invoice due today is not overdue yet.
    summaries[0] = open_item_summary(conn, "invoices", "invoice_number", book_id, "due_date < ?2", today);
    // There is no lower bound, so bills already past due are counted here too.
    summaries[1] = open_item_summary(conn, "bills", "bill_number", book_id, "due_date <= ?2", due_soon_bound);
    summaries[2] = unapplied_cash_summary(conn, "receipts", "receipt_number", book_id);
    summaries[3] = unapplied_cash_summary(conn, "payments", "payment_number", book_id);
    summaries[4] = bank_line_task_summary(conn, book_id);
    summaries[5] = from_json_summary(draft_entry_summary(conn, book_id));
    summaries[6] = from_json_summary(draft_entry_validation_summary(conn, book_id));
    ActiveTasks tasks;
    // Returned beside the items as well, so callers get the number even when it is zero and the
    // task is not listed.
    tasks.closable_periods = closable_period_count(conn, book_id, today);
    // Periods have no amount to add up, so the text is fixed.
    summaries[7] = {tasks.closable_periods, "0.00"};
    for (std::size_t i = 0; i < std::size(kTaskKinds); ++i)
        if (summaries[i].count > 0) tasks.items.push_back(task_item(kTaskKinds[i], summaries[i]));
    return tasks;
}

// Builds the whole list to find one task. A known id whose count is zero is not in that list, so
// it is answered as not found, just like an unknown id.
json get_task_from_conn(db::Connection& conn, std::string_view book_id, std::string_view task_id) {
    // The loop keeps the temporary result alive until it ends, and the match can be moved out
    // because the list is dropped afterwards.
    for (json& item : build_active_task_items(conn, book_id).items)
        if (item["id"].get<std::string>() == task_id) return std::move(item);
    throw ApiError::not_found("TASK_NOT_FOUND", "task not found");
}

}  // namespace corvane
