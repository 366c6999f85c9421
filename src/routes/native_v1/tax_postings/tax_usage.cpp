#include "routes/native_v1/tax_postings/tax_usage.h"

#include <optional>

#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/frame_errors.h"
#include "routes/native_v1/tax_engine/document_tax_summaries.h"
#include "routes/native_v1/tax_engine/tax_detail.h"

namespace corvane {

namespace {

constexpr std::string_view kUsageLinesSql = R"(
    SELECT jl.tax_code_id, tc.direction, a.type, jl.tax_detail_json, jl.tax_amount_override,
           jl.tax_claimable_ratio, jl.debit_functional, jl.credit_functional
    FROM journal_lines jl
    JOIN journal_entries je ON je.id = jl.entry_id
    JOIN tax_codes tc ON tc.id = jl.tax_code_id
    JOIN accounts a ON a.id = jl.account_id
    WHERE je.book_id = ?1
      AND je.status IN ('posted', 'reversed')
      AND je.posting_date <= ?2
      AND jl.tax_code_id IS NOT NULL
      AND lower(COALESCE(je.source_type, '')) != 'tax_posting')";

std::optional<Decimal> optional_column_decimal(const db::Statement& row, int col, std::string_view field) {
    const std::optional<std::string_view> text = row.column_text_view(col);
    if (!text) return std::nullopt;
    return decimal_from_text(*text, field);
}

// What the line's components put on their accounts, in the sense the role's tax counts.
void add_component_tax(std::map<std::string, Decimal>& by_account, const DocumentTaxBreakdown& breakdown,
                       TaxUsageRole role, int sign) {
    for (const ResolvedTaxRuleComponent& component : breakdown.components) {
        Decimal amount;
        if (role == TaxUsageRole::sales) {
            if (component.settlement_effect == "add") amount = component.tax_amount;
            else if (component.settlement_effect == "deduct") amount = -component.tax_amount;
        } else if (component.account_type == "asset") {
            amount = component.claimable_amount;
        }
        if (amount.is_zero()) continue;
        Decimal& held = by_account[component.account_id];
        held += sign < 0 ? -amount : amount;
    }
}

}  // namespace

TaxCodeUsageMap load_tax_code_usage_totals(db::Connection& conn, std::string_view book_id, std::string_view as_of) {
    TaxCodeUsageMap totals;
    for_each_cached_row(
        conn, kUsageLinesSql,
        [&](const db::Statement& line) {
            const Decimal debit = decimal_from_text(line.column_text_view(6).value_or(""), "debit_functional");
            const Decimal credit = decimal_from_text(line.column_text_view(7).value_or(""), "credit_functional");
            const std::string tax_code_id = line.column_text(0);
            TaxCodeUsageTotals& code = totals[tax_code_id];
            code.line_count += 1;
            code.debit_total += debit;
            code.credit_total += credit;

            const TaxUsageRole role =
                tax_usage_role(line.column_text_view(1).value_or(""), line.column_text_view(2).value_or(""));
            if (role == TaxUsageRole::none) return;
            const Decimal base = signed_tax_base_for_role(role, debit, credit, kMoneyPlaces);
            const std::optional<Decimal> tax_override = optional_column_decimal(line, 4, "tax_amount_override");
            const std::optional<Decimal> claimable_ratio = optional_column_decimal(line, 5, "tax_claimable_ratio");
            const DocumentTaxBreakdown breakdown = stored_document_tax_detail_or_rebuild(
                conn, book_id, tax_code_id, line.column_optional_text(3),
                role == TaxUsageRole::sales ? "sales" : "purchase", base.abs(), tax_override, std::nullopt,
                claimable_ratio, "journal_lines.tax_detail_json");
            const int sign = base.is_negative() ? -1 : 1;
            if (role == TaxUsageRole::sales) {
                const Decimal tax = breakdown.tax_amount.round_dp(kMoneyPlaces);
                code.sales_base += base;
                code.sales_tax += sign < 0 ? -tax : tax;
                add_component_tax(code.sales_tax_by_account, breakdown, role, sign);
            } else {
                const Decimal tax = breakdown.claimable_tax_amount.round_dp(kMoneyPlaces);
                code.purchase_base += base;
                code.purchase_tax += sign < 0 ? -tax : tax;
                add_component_tax(code.purchase_tax_by_account, breakdown, role, sign);
            }
        },
        book_id, as_of);
    return totals;
}

std::vector<BookTaxCodeRow> load_book_tax_code_rows(db::Connection& conn, std::string_view book_id) {
    std::vector<BookTaxCodeRow> rows;
    for_each_cached_row(
        conn, R"(
            SELECT id, code, name, direction, rate, status, tax_payable_account_id, tax_receivable_account_id
            FROM tax_codes WHERE book_id = ?1 ORDER BY code ASC)",
        [&](const db::Statement& row) {
            rows.push_back({row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3),
                            row.column_text(4), row.column_text(5), row.column_optional_text(6),
                            row.column_optional_text(7)});
        },
        book_id);
    return rows;
}

std::pair<Decimal, Decimal> tax_code_usage_bases(const TaxCodeUsageTotals& totals, std::uint32_t places) {
    return {totals.sales_base.round_dp(places), totals.purchase_base.round_dp(places)};
}

}  // namespace corvane
