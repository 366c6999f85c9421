/*
 * Judges single cells of the books' tables against a fixed list of rules, and words the reason
 * when a stored value does not fit its column. The rules are built once, as one entry per table
 * that pairs column names with kinds, and are then only read. A caller finds a table's entry with
 * `row_rules_of` and passes each rule with its cell to `column_problem`, together with the money
 * scale that `book_money_places` works out. Decimal kinds share one path driven by a small
 * description of places and sign, while dates, timestamps and fixed word lists are checked apart.
 * Nothing here compares one column with another or touches the database.
 */
#include "routes/backups/book_row_rules.h"

#include <algorithm>

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"

namespace corvane {

namespace {

using enum ColumnKind;

// The ledger keeps a line's sides with six places (its rates with kStoredRateDigits), the
// largest scale a policy may set.
constexpr std::uint32_t kLedgerPlaces = 6;

// The values the records answer with.
constexpr std::string_view kPartyStatuses[] = {"active", "inactive", "archived"};
// Kept apart from the party list because "archived" is refused here: customers, vendors and items
// may carry it, accounts, dimensions, dimension values, employees and tax codes may not.
constexpr std::string_view kRecordStatuses[] = {"active", "inactive"};
constexpr std::string_view kAccountTypes[] = {"asset", "liability", "equity", "revenue", "expense"};
constexpr std::string_view kNormalBalances[] = {"debit", "credit"};
constexpr std::string_view kPeriodStatuses[] = {"open", "soft_closed", "closed"};
constexpr std::string_view kItemTypes[] = {"service", "non_inventory", "inventory"};
constexpr std::string_view kPostedStatuses[] = {"posted", "reversed"};
// Shared by sales receipts, customer refunds, expenses and vendor refunds, so a word added here
// becomes valid in all four tables.
constexpr std::string_view kCancellableStatuses[] = {"posted", "cancelled"};
constexpr std::string_view kEntryStatuses[] = {"draft", "posted", "reversed"};
constexpr std::string_view kMovementTypes[] = {"adjust", "receive", "issue", "revalue"};
constexpr std::string_view kDepreciationMethods[] = {"straight_line"};
constexpr std::string_view kDisposalTypes[] = {"sale", "scrap", "write_off"};
// The status words are not the disposal words: a row may hold disposal type "scrap" beside status
// "scrapped", so the two lists cannot stand in for each other.
constexpr std::string_view kAssetStatuses[] = {"active", "archived", "fully_depreciated",
                                               "sold",   "scrapped", "disposed"};
// The disposal words appear here again beside "depreciation", since a run's type may name a
// disposal as well. A new disposal word needs adding to both lists if runs are to carry it.
constexpr std::string_view kDepreciationRunTypes[] = {"depreciation", "sale", "scrap", "write_off"};
constexpr std::string_view kScheduleLineStatuses[] = {"pending", "posted", "reversed", "cancelled"};
constexpr std::string_view kCadences[] = {"daily", "weekly", "monthly", "yearly"};
constexpr std::string_view kScheduleStatuses[] = {"active", "paused", "completed", "cancelled"};
// Unlike a recognition schedule, a template has no "cancelled" status; the two lists differ in
// that word only.
constexpr std::string_view kTemplateStatuses[] = {"active", "paused", "completed"};
// Used for a template's own kind and for the kind of resource a run of it generated.
constexpr std::string_view kTemplateKinds[] = {"invoice", "bill", "entry"};
// Invoices accept "issued" on top of the words bills accept, which is why the two lists are not
// one.
constexpr std::string_view kInvoiceStatuses[] = {"issued", "open", "overdue", "partial", "paid", "credited", "void"};
constexpr std::string_view kBillStatuses[] = {"open", "overdue", "partial", "paid", "credited", "void"};
constexpr std::string_view kPurchaseReceiptStatuses[] = {"received", "billed", "void"};
constexpr std::string_view kRefundModes[] = {"document", "balance"};
constexpr std::string_view kCashStatuses[] = {"unapplied", "partial", "applied", "cancelled", "void"};
constexpr std::string_view kTaxDirections[] = {"sales", "purchase", "both"};
constexpr std::string_view kRunStatuses[] = {"preview", "completed", "reversed"};
constexpr std::string_view kTaxReturnStatuses[] = {"draft", "filed"};
// "reviewed_exception" is both a line status and an exception kind; the two columns are checked
// separately, so one holding it does not require the other to.
constexpr std::string_view kBankLineStatuses[] = {"unmatched", "matched", "ignored", "reviewed_exception"};
constexpr std::string_view kBankLineExceptions[] = {"reviewed_exception", "timing_difference",
                                                    "net_settlement_exception", "processor_settlement_exception"};
constexpr std::string_view kReconciliationStatuses[] = {"open", "completed"};
constexpr std::string_view kSettlementStatuses[] = {"posted", "reversed", "replaced"};

// The rule keeps a view of `values`, not a copy. The lists passed in are constants that live as
// long as the program; a temporary array here would leave the rule pointing at freed memory.
ColumnRule one_of(std::string_view column, std::span<const std::string_view> values) {
    return {column, choice, values};
}

// The table's own rules, and its row times.
TableRowRules table(std::string_view name, std::vector<ColumnRule> columns) {
    // The vector is taken by value, so the two time columns are appended to the table's own copy.
    // A table listed with no columns, such as "bank_line_matches", still ends up with these two
    // rules.
    for (std::string_view time : {"created_at", "updated_at"}) columns.push_back({time, timestamp});
    return {name, std::move(columns)};
}

// Builds the whole list. Each rule stands for one column by itself: an `end_date` earlier than its
// `start_date` breaks no rule here. The kind follows how the value is kept and not the column's
// name: the `rate` of a payroll component is a `quantity`, while the `rate` of a tax code is a
// `rate`, and the two differ in places.
std::vector<TableRowRules> make_rules() {
    std::vector<TableRowRules> rules = {
        table("book_policies", {{"effective_from", date}, {"effective_to", date}}),
        table("fiscal_years", {{"start_date", date}, {"end_date", date}}),
        table("periods", {{"start_date", date}, {"end_date", date}, one_of("status", kPeriodStatuses),
                          {"closed_at", timestamp}}),
        table("close_runs", {{"signed_off_at", timestamp}}),
        table("accounts", {one_of("type", kAccountTypes), one_of("normal_balance", kNormalBalances),
                           one_of("status", kRecordStatuses)}),
        table("dimensions", {one_of("status", kRecordStatuses)}),
        table("dimension_values", {one_of("status", kRecordStatuses)}),
        table("customers", {one_of("status", kPartyStatuses)}),
        table("vendors", {one_of("status", kPartyStatuses)}),
        table("tax_codes", {{"rate", rate}, one_of("direction", kTaxDirections), one_of("status", kRecordStatuses)}),
        table("inventory_items",
              {{"quantity_on_hand", signed_quantity}, {"unit_cost", quantity}, {"on_hand_value", signed_money}}),
        table("items", {one_of("item_type", kItemTypes), one_of("status", kPartyStatuses), {"sales_unit_price", money},
                        {"purchase_unit_cost", quantity}}),
        table("recurring_templates", {one_of("template_kind", kTemplateKinds), one_of("cadence", kCadences),
                                      {"start_date", date}, {"end_date", date}, {"next_run_date", date},
                                      {"last_run_date", date}, one_of("status", kTemplateStatuses)}),
        table("recurring_template_runs",
              {{"occurrence_date", date}, one_of("generated_resource_type", kTemplateKinds)}),
        table("journal_entries", {one_of("status", kEntryStatuses), {"transaction_date", date}, {"posting_date", date},
                                  {"posted_at", timestamp}}),
        table("journal_lines", {{"exchange_rate", exchange_rate}, {"debit_source", ledger_amount},
                                {"credit_source", ledger_amount}, {"debit_functional", ledger_amount},
                                {"credit_functional", ledger_amount}, {"tax_amount_override", ledger_amount},
                                {"tax_claimable_ratio", rate}}),
        table("recognition_schedules", {one_of("cadence", kCadences), {"start_date", date}, {"amount_total", money},
                                        {"recognized_amount", money}, {"remaining_amount", money},
                                        one_of("status", kScheduleStatuses)}),
        table("recognition_schedule_lines", {{"recognition_date", date}, {"amount_total", money},
                                             one_of("status", kScheduleLineStatuses)}),
        table("inventory_adjustments", {{"adjustment_date", date}, {"posting_date", date},
                                        one_of("movement_type", kMovementTypes), {"quantity_delta", signed_quantity},
                                        {"unit_cost", quantity}, {"amount_total", signed_money},
                                        one_of("status", kPostedStatuses)}),
        table("employees", {one_of("status", kRecordStatuses)}),
        table("payroll_runs", {{"pay_period_start", date}, {"pay_period_end", date}, {"pay_date", date},
                               {"gross_pay", money}, {"withholding_tax", money}, {"employer_tax", money},
                               {"net_pay", money}, one_of("status", kPostedStatuses)}),
        table("payroll_run_components", {{"amount", money}, {"quantity", quantity}, {"rate", quantity}}),
        // Asset amounts are kept at the book's scale, with at least two places.
        table("fixed_assets", {{"acquisition_date", date}, {"in_service_date", date}, {"cost", ledger_amount},
                               {"residual_value", ledger_amount}, one_of("depreciation_method", kDepreciationMethods),
                               {"accumulated_depreciation", ledger_amount}, one_of("status", kAssetStatuses),
                               one_of("disposal_type", kDisposalTypes)}),
        table("fixed_asset_depreciation_runs", {{"as_of", date}, {"posting_date", date},
                                                {"depreciation_amount", ledger_amount},
                                                one_of("run_type", kDepreciationRunTypes),
                                                {"proceeds_amount", ledger_amount},
                                                {"carrying_amount", ledger_amount},
                                                {"gain_loss_amount", signed_ledger_amount},
                                                one_of("status", kPostedStatuses)}),
        table("invoices", {{"issue_date", date}, {"due_date", date}, {"amount_total", money}, {"amount_due", money},
                           one_of("status", kInvoiceStatuses)}),
        table("bills", {{"issue_date", date}, {"due_date", date}, {"amount_total", money}, {"amount_due", money},
                        one_of("status", kBillStatuses)}),
        table("purchase_receipts", {{"receipt_date", date}, {"exchange_rate", exchange_rate}, {"amount_total", money},
                                    one_of("status", kPurchaseReceiptStatuses)}),
        table("sales_receipts", {{"sale_date", date}, {"amount_total", money}, one_of("status", kCancellableStatuses)}),
        table("customer_refunds", {one_of("refund_mode", kRefundModes), {"refund_date", date}, {"amount_total", money},
                                   one_of("status", kCancellableStatuses)}),
        table("receipts", {{"receipt_date", date}, {"amount_total", money}, {"unapplied_amount", money},
                           one_of("status", kCashStatuses)}),
        table("expenses", {{"expense_date", date}, {"amount_total", money}, one_of("status", kCancellableStatuses)}),
        table("vendor_refunds", {one_of("refund_mode", kRefundModes), {"refund_date", date}, {"amount_total", money},
                                 one_of("status", kCancellableStatuses)}),
        table("payments", {{"payment_date", date}, {"amount_total", money}, {"unapplied_amount", money},
                           one_of("status", kCashStatuses)}),
        // One row per application, or per unapplication with its amount negative, dated on the
        // day it took effect.
        table("receipt_applications", {{"amount_applied", signed_money}, {"applied_at", date}}),
        table("payment_applications", {{"amount_applied", signed_money}, {"applied_at", date}}),
        // A line's amounts may be kept at the book's scale.
        table("document_source_lines", {{"quantity", signed_quantity}, {"unit_price", signed_quantity},
                                        {"amount_total", signed_ledger_amount}, {"tax_amount_override", ledger_amount},
                                        {"tax_claimable_ratio", rate}}),
        table("bank_statement_lines", {{"statement_date", date}, {"amount", signed_money},
                                       one_of("status", kBankLineStatuses),
                                       one_of("exception_kind", kBankLineExceptions),
                                       {"matched_at", timestamp}, {"reviewed_at", timestamp}}),
        table("settlements", {{"gross_amount", money}, {"tax_amount", money}, {"fee_amount", money},
                              {"refund_amount", money}, {"reserve_amount", money}, {"net_amount", signed_money},
                              one_of("status", kSettlementStatuses)}),
        table("bank_line_matches", {}),
        table("bank_reconciliations", {{"statement_date", date}, one_of("status", kReconciliationStatuses),
                                       {"statement_ending_balance", signed_money}, {"ledger_balance", signed_money},
                                       {"adjusted_statement_balance", signed_money}, {"difference", signed_money},
                                       {"reviewed_exception_amount", signed_money}, {"completed_at", timestamp}}),
        table("fx_remeasurement_runs", {{"as_of", date}, one_of("status", kRunStatuses)}),
        table("tax_posting_runs", {{"as_of", date}, {"posting_date", date}, one_of("status", kRunStatuses)}),
        table("tax_returns", {{"period_start", date}, {"period_end", date}, {"as_of", date}, {"posting_date", date},
                              {"filing_date", date}, one_of("status", kTaxReturnStatuses), {"net_tax", signed_money}}),
        table("audit_log", {{"performed_at", timestamp}}),
    };
    return rules;
}

// One wording covers malformed text, too many places and a value out of range, because
// `stored_decimal` gives no value in each case and does not say why. For column "cost" and 6
// places it reads "cost is not a decimal amount of at most 6 places within the ledger's range".
std::string decimal_problem(std::string_view column, std::uint32_t places) {
    return std::string(column) + " is not a decimal amount of at most " + std::to_string(places) +
           " places within the ledger's range";
}

// What a decimal kind allows. `places` and `may_be_negative` go into the parse itself, whereas
// `above_zero` is tested on the parsed value, since zero is a readable amount that only some
// columns refuse.
struct DecimalRule {
    std::uint32_t places;
    bool may_be_negative;
    bool above_zero;
};

// Gives no rule for the kinds that are not decimals, which is how `column_problem` knows to go on
// to its other checks. A new decimal kind needs a case here; without one it would reach the
// default there and pass unchecked.
std::optional<DecimalRule> decimal_rule(ColumnKind kind, std::uint32_t money_places) {
    switch (kind) {
        // Only the two money kinds follow the caller's scale. With `money_places` 2, "12.345" is
        // refused in a `money` column, yet has few enough places for a `ledger_amount`, which
        // takes six whatever the caller passes.
        case money: return DecimalRule{money_places, false, false};
        case signed_money: return DecimalRule{money_places, true, false};
        case ledger_amount: return DecimalRule{kLedgerPlaces, false, false};
        case signed_ledger_amount: return DecimalRule{kLedgerPlaces, true, false};
        // The one kind that refuses zero as well as negative values.
        case exchange_rate: return DecimalRule{kStoredRateDigits, false, true};
        case rate: return DecimalRule{kRatePlaces, false, false};
        // Unit costs and some prices use this kind too, so their places come from the unit scale
        // and not from the money scale.
        case quantity: return DecimalRule{kUnitPlaces, false, false};
        case signed_quantity: return DecimalRule{kUnitPlaces, true, false};
        default: return std::nullopt;
    }
}

// Puts the separator before each value except the first: "active" and "inactive" become "active,
// inactive". An empty list gives an empty text.
std::string joined(std::span<const std::string_view> values) {
    std::string text;
    for (std::string_view value : values) text.append(text.empty() ? "" : ", ").append(value);
    return text;
}

}  // namespace

std::span<const TableRowRules> book_row_rules() {
    // Built on the first call, which the language makes safe when several threads arrive together.
    // The vector is constant and never resized, so the returned span and pointers into it stay
    // valid while the program runs.
    static const std::vector<TableRowRules> rules = make_rules();
    return rules;
}

// Compares names exactly, case included, and walks the list from the start. The pointer leads into
// the shared list, so the caller must not free it; null means that the table has no entry.
const TableRowRules* row_rules_of(std::string_view table) {
    for (const TableRowRules& rules : book_row_rules())
        if (rules.table == table) return &rules;
    return nullptr;
}

std::uint32_t book_money_places(std::optional<std::int64_t> largest_scale) {
    // Clamped while still 64 bits wide, so a negative or huge scale cannot wrap when it is
    // narrowed below: -1 becomes 0 and 9 becomes 6. No scale at all counts as 0.
    const std::int64_t scale = std::clamp<std::int64_t>(largest_scale.value_or(0), 0, kLedgerPlaces);
    // The result never drops below `kLargestMinorUnits`, so a book with a small scale or none
    // still accepts amounts in currencies with the most minor digits.
    return std::max(static_cast<std::uint32_t>(scale), kLargestMinorUnits);
}

// Gives nothing when the cell fits, otherwise a sentence starting with the column's name.
// `money_places` matters only to the money kinds, but must come from the same book as the cell, or
// good amounts may be refused.
std::optional<std::string> column_problem(const ColumnRule& rule, const StoredCell& cell, std::uint32_t money_places) {
    // Null passes for every kind, so a missing value is no problem here, even in a status or
    // amount column; whether a column may be null is not judged.
    if (cell.type == StoredCell::Type::null) return std::nullopt;
    const std::string column(rule.column);
    if (const std::optional<DecimalRule> decimal = decimal_rule(rule.kind, money_places)) {
        // A number of the bundle has been through a double: its text is not the amount meant.
        if (cell.type != StoredCell::Type::text) return column + " must be a decimal text";
        // The parse applies the places and the sign together, so a failure alone does not show
        // which of them was broken.
        const std::optional<Decimal> value = stored_decimal(cell.text, decimal->places, decimal->may_be_negative);
        if (!value) {
            // A second parse with negatives allowed tells the two apart. For a `money` column with
            // 2 places, "-5.00" fails first and then parses, giving "is below zero"; "-5.001"
            // fails both times and gets the general message.
            if (!decimal->may_be_negative && stored_decimal(cell.text, decimal->places, true))
                return column + " is below zero";
            return decimal_problem(rule.column, decimal->places);
        }
        // Reached only with a readable value. An exchange rate of "0" parses, as it is not
        // negative, and is turned down here.
        if (decimal->above_zero && !value->is_positive()) return column + " is not above zero";
        return std::nullopt;
    }
    // The date and timestamp checks report bad text by throwing `ApiError`. It is caught here so
    // that the caller gets a sentence as for the other kinds; other exceptions pass through.
    try {
        switch (rule.kind) {
            case date:
                if (cell.type != StoredCell::Type::text) return column + " is not a calendar date";
                // Called only for its throw; the result is dropped. The type is tested first so
                // that the text of a number cell is never read as a date.
                checked_date(cell.text, column);
                return std::nullopt;
            case timestamp:
                if (cell.type != StoredCell::Type::text) return column + " is not a timestamp";
                checked_timestamp(cell.text, column);
                return std::nullopt;
            case choice:
                // The match is exact, so "Active" is refused where "active" is allowed. A cell
                // that is not text falls through to the same message as an unknown word, which
                // lists the allowed ones.
                if (cell.type == StoredCell::Type::text && std::ranges::find(rule.choices, cell.text) != rule.choices.end())
                    return std::nullopt;
                return column + " is not one of " + joined(rule.choices);
            // The decimal kinds have already returned above, so this is met only by a kind that
            // neither switch handles, and such a cell passes.
            default: return std::nullopt;
        }
    } catch (const ApiError&) {
        // Only the date and timestamp cases call a checking function that throws, so a kind other
        // than `date` is taken to be a timestamp. The error's own text is replaced by the wording
        // used for a wrong cell type.
        return column + (rule.kind == date ? " is not a calendar date" : " is not a timestamp");
    }
}

}  // namespace corvane
