// The task list: eight fixed tasks, each counted from the book's own tables.
#include "routes/dashboard/task_list.h"

#include <optional>
#include <string>

#include "decimal/decimal.h"
#include "decimal/money.h"
#include "decimal/money_total.h"
#include "error/api_error.h"
#include "routes/dashboard/dashboard_metrics.h"
#include "routes/native_v1/cash_application/cash_on_offer.h"
#include "routes/native_v1/customer_receipts/receipt_cash_side.h"
#include "routes/native_v1/fiscal_periods/period_service.h"
#include "routes/native_v1/fx_remeasurement/document_exchange_rates.h"
#include "routes/native_v1/lists/sql_resource_list.h"
#include "routes/native_v1/journal/entry_validation.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/vendor_payments/payables_application.h"

namespace corvane {

namespace {

using nlohmann::json;

// One task's figures: how many things need attention and their total as money text at the
// dashboard's scale.
struct TaskSummary {
    std::int64_t count = 0;
    std::string amount;
};

// Stored amounts that do not parse stop the list.
Decimal stored_amount(std::string_view text) {
    // Throwing here ends the whole request, so one bad amount hides every task rather than giving
    // a total that leaves it out.
    const auto amount = Decimal::parse(text);
    if (!amount) throw ApiError::internal("invalid stored amount");
    return *amount;
}

// The table, index and column names are fixed texts of the callers below, never input;
// each index holds the rows of its condition with their amount. Documents in another
// currency count at their own rates. A document with nothing left due (a credit note that
// covered it whole) is not open, whatever its status says.
TaskSummary open_item_summary(db::Connection& conn, std::string_view table, std::string_view index,
                              std::string_view book_id, std::string_view due_condition, std::string_view due_bound,
                              const std::optional<std::string>& functional_currency, std::uint32_t scale) {
    // The rate columns start at result column 1, the position handed to document_rate_is_one and
    // functional_open_amount below. due_condition must contain ?2, because due_bound is bound
    // there. SQLite refuses a statement whose INDEXED BY index is absent or unusable, so renaming
    // an index means changing its name in build_active_task_items too.
    auto& rows = conn.cached("SELECT d.amount_due, " + document_rate_columns("d", "?3") + " FROM " +
                             std::string(table) + " AS d INDEXED BY " + std::string(index) +
                             " WHERE d.book_id = ?1 AND d." + std::string(due_condition) +
                             " AND d.status NOT IN ('paid', 'void')");
    rows.bind_all(book_id, due_bound, functional_currency);
    TaskSummary summary{0, money_text(Decimal(), scale)};
    MoneyTotal sum;
    while (rows.step()) {
        const std::string_view text = rows.column_text_view(0).value_or("");
        const std::optional<std::int64_t> cents = MoneyTotal::plain_cents(text);
        // Short path for the common row: an amount readable as plain cents, at a rate of one and a
        // scale with room for those places, is added as an integer. Other rows go through Decimal
        // and are converted at the document's rate.
        if (cents && scale >= MoneyTotal::kPlainPlaces && document_rate_is_one(rows, 1)) {
            if (*cents <= 0) continue;
            sum.add_cents(*cents);
        } else {
            const Decimal due = stored_amount(text);
            // The test is made on the document's own amount before conversion, and a skipped row
            // adds neither to the count nor to the sum, as on the short path.
            if (!due.is_positive()) continue;
            sum.add(functional_open_amount(due, rows, 1, scale));
        }
        ++summary.count;
    }
    summary.amount = money_text(sum.total(), scale);
    return summary;
}

// What the party can still apply, oldest document first: a balance refund that paid cash
// back leaves less to offer than the documents' unapplied amounts.
TaskSummary unapplied_cash_summary(db::Connection& conn, const CashApplicationSide& side, std::string_view index,
                                   std::string_view book_id, const std::optional<std::string>& functional_currency,
                                   std::uint32_t scale) {
    const std::string party = quote_sql_identifier(side.party_key);
    // Result columns are the unapplied amount at 0, the rate columns at 1 and 2, the party at 3
    // and the currency at 4. A change in the number of rate columns would shift the last two,
    // which the loop reads by position.
    auto& rows = conn.cached("SELECT d.unapplied_amount, " + document_rate_columns("d", "?2") + ", d." + party +
                             ", d.currency FROM " + quote_sql_identifier(side.cash_table) + " AS d INDEXED BY " +
                             std::string(index) +
                             " WHERE d.book_id = ?1 AND d.status IN ('unapplied', 'partial')"
                             " ORDER BY d.created_at, d.id");
    rows.bind_all(book_id, functional_currency);
    // One CashOnOffer serves the whole loop, since what a later document can offer may depend on
    // what earlier ones took. The rows must therefore reach it in the query's created_at order,
    // with id settling ties.
    CashOnOffer offers(conn, side, book_id);
    TaskSummary summary{0, money_text(Decimal(), scale)};
    MoneyTotal sum;
    while (rows.step()) {
        const Decimal offer = offers.take(rows.column_text(3), rows.column_text(4),
                                          stored_amount(rows.column_text_view(0).value_or("")));
        // A document with nothing left to offer is not counted, so the count can be lower than the
        // number of rows with an open status.
        if (!offer.is_positive()) continue;
        sum.add(functional_open_amount(offer, rows, 1, scale));
        ++summary.count;
    }
    summary.amount = money_text(sum.total(), scale);
    return summary;
}

// Counts statement accounts, not lines; the amount is the lines' absolute total. The index
// gives the lines by account, so each account starts where the previous one ends.
TaskSummary bank_line_task_summary(db::Connection& conn, std::string_view book_id, std::uint32_t scale) {
    // Line amounts are added as stored, with no exchange rate applied, unlike the document
    // summaries above.
    auto& rows = conn.cached(
        "SELECT account_id, amount FROM bank_statement_lines INDEXED BY idx_bank_statement_lines_unmatched_amounts "
        "WHERE book_id = ?1 AND status = 'unmatched' ORDER BY account_id");
    rows.bind_all(book_id);
    std::int64_t accounts = 0;
    std::string account;
    MoneyTotal sum;
    while (rows.step()) {
        const std::string_view id = rows.column_text_view(0).value_or("");
        // The test for zero makes the first row count even if its account id is empty and so
        // equals the initial value of account. Rows for accounts A, A, B give 2, but only because
        // ORDER BY keeps equal ids together.
        if (accounts == 0 || id != account) {
            ++accounts;
            // Copied into a string because the text SQLite hands out for a column does not survive
            // the next step.
            account.assign(id);
        }
        const std::string_view text = rows.column_text_view(1).value_or("");
        // A line that add_plain accepts is finished here; the rest are parsed and added without
        // their sign, so -50.00 and 30.00 add 80.00.
        if (sum.add_plain(text, true)) continue;
        const auto amount = Decimal::parse(text);
        if (!amount) throw validation_failed("invalid decimal", "bank_statement_lines.amount");
        sum.add(amount->abs());
    }
    return {accounts, money_text(sum.total(), scale)};
}

// A missing or wrongly typed member leaves its default, zero or the zero amount. A count stored as
// 3.0 is no integer in JSON terms, so it stays 0 and the task drops out of the list.
TaskSummary from_json_summary(const nlohmann::json& summary, std::uint32_t scale) {
    TaskSummary read{0, money_text(Decimal(), scale)};
    if (const auto count = summary.find("count"); count != summary.end() && count->is_number_integer())
        read.count = count->get<std::int64_t>();
    if (const auto amount = summary.find("amount"); amount != summary.end() && amount->is_string())
        read.amount = amount->get<std::string>();
    return read;
}

// The fixed part of a task, the same for every book; a TaskSummary supplies the changing part.
struct TaskKind {
    const char* id;
    const char* type;
    const char* priority;
    const char* title;
    const char* detail;
    const char* fix_page;
    const char* review_page;
};

// Row order is both the order of the list and the link to the figures: row i is paired with
// summaries[i] in build_active_task_items, so a row added or moved here needs the same change
// there. The priority text matters too, as list_tasks adds up the rows marked "Critical".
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
    // count goes out as a JSON integer and id as a string; list_tasks and get_task_from_conn read
    // them back as those types.
    return json{{"amount", summary.amount},     {"count", summary.count},
                        {"detail", kind.detail},        {"fix_page", kind.fix_page},
                        {"id", kind.id},                {"priority", kind.priority},
                        {"review_page", kind.review_page}, {"title", kind.title},
                        {"type", kind.type}};
}

}  // namespace

// Computes the eight summaries in the order of kTaskKinds, then keeps those with a count above
// zero.
ActiveTasks build_active_task_items(db::Connection& conn, std::string_view book_id) {
    const std::string today = today_iso();
    // With today at 2025-03-10 the bound is 2025-04-09, and a bill due on that day still counts.
    const std::string due_soon_bound = add_days_iso(today, 30);
    TaskSummary summaries[8];
    const std::optional<std::string> functional_currency = book_functional_currency(conn, book_id);
    const std::uint32_t scale = dashboard_money_scale(conn, book_id, today);
    // Strictly before today, so an invoice due today is not yet overdue.
    summaries[0] = open_item_summary(conn, "invoices", "idx_invoices_open_currency_amounts", book_id, "due_date < ?2",
                                     today, functional_currency, scale);
    // There is no lower bound, so bills already past their due date are counted here as well.
    summaries[1] = open_item_summary(conn, "bills", "idx_bills_open_currency_amounts", book_id, "due_date <= ?2",
                                     due_soon_bound, functional_currency, scale);
    summaries[2] = unapplied_cash_summary(conn, receipt_cash_side(), "idx_receipts_unapplied_amounts", book_id,
                                          functional_currency, scale);
    summaries[3] = unapplied_cash_summary(conn, payables_application_side(), "idx_payments_unapplied_amounts", book_id,
                                          functional_currency, scale);
    summaries[4] = bank_line_task_summary(conn, book_id, scale);
    summaries[5] = from_json_summary(draft_entry_summary(conn, book_id, scale), scale);
    summaries[6] = from_json_summary(draft_entry_validation_summary(conn, book_id, scale), scale);
    ActiveTasks tasks;
    // Kept outside the list too, so callers get the number even when it is zero and the task
    // itself is left out.
    tasks.closable_periods = closable_period_count(conn, book_id, today);
    summaries[7] = {tasks.closable_periods, money_text(Decimal(), scale)};
    for (std::size_t i = 0; i < std::size(kTaskKinds); ++i)
        if (summaries[i].count > 0) tasks.items.push_back(task_item(kTaskKinds[i], summaries[i]));
    return tasks;
}

// Builds the full list to find one task, so a known id whose count is zero gives the same 404 as
// an unknown id.
json get_task_from_conn(db::Connection& conn, std::string_view book_id, std::string_view task_id) {
    // Binding the loop to the items member keeps the temporary ActiveTasks alive until the loop
    // ends, so the matching item can be moved out of it.
    for (json& item : build_active_task_items(conn, book_id).items)
        if (item["id"].get<std::string>() == task_id) return std::move(item);
    throw ApiError::not_found("TASK_NOT_FOUND", "task not found");
}

}  // namespace corvane
