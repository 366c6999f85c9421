#include "routes/native_v1/tax_postings/tax_posting_rows.h"

#include <optional>

#include "error/api_error.h"
#include "routes/native_v1/book_policies/effective_policy.h"
#include "routes/native_v1/fiscal_periods/posting_period_lock.h"
#include "routes/native_v1/journal/entry_preparation.h"
#include "routes/native_v1/posting_runs/posting_runs.h"
#include "routes/native_v1/request_frame/dates.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_postings/tax_usage.h"

namespace corvane {

using nlohmann::json;

namespace {

struct PostedTax {
    Decimal base;
    Decimal tax;
};

// (tax code id, kind) -> what completed runs posted for it.
using PostedTaxByRow = std::map<std::pair<std::string, std::string>, PostedTax>;

PostedTaxByRow load_posted_tax(db::Connection& conn, std::string_view book_id) {
    PostedTaxByRow posted;
    for (const json& row : completed_run_rows(conn, kTaxPostingRunKind, book_id)) {
        if (!row.is_object()) continue;
        PostedTax& sums = posted[{string_member_or(row, "tax_code_id"), string_member_or(row, "kind")}];
        sums.base += decimal_from_value(payload_field(row, "base_amount"), "rows[].base_amount", true);
        sums.tax += decimal_from_value(payload_field(row, "tax_amount"), "rows[].tax_amount", true);
    }
    return posted;
}

std::string read_posting_date(const json& payload, const std::string& as_of) {
    const json* value = payload_field(payload, "posting_date");
    if (!value || !value->is_string()) return as_of;
    const std::string_view trimmed = trim_white_space(value->get_ref<const std::string&>());
    if (trimmed.empty()) return as_of;
    return checked_date(trimmed, "posting_date");
}

struct RowSide {
    std::string_view kind;
    std::string_view account_key;
    std::string_view needs;  // the refusal's wording
};

constexpr RowSide kPayable{"payable", "tax_payable_account_id", "for sales postings"};
constexpr RowSide kReceivable{"receivable", "tax_receivable_account_id", "for purchase postings"};

}  // namespace

TaxAccountShares split_tax_over_accounts(const Decimal& due, const std::map<std::string, Decimal>& held,
                                         const std::string& row_account_id, std::uint32_t scale) {
    Decimal total;
    std::vector<std::pair<std::string, Decimal>> weights;
    for (const auto& [account, amount] : held)
        if (!amount.is_zero()) {
            weights.emplace_back(account, amount);
            total += amount;
        }
    if (weights.size() <= 1 || !total.is_positive())
        return {{weights.size() == 1 && total.is_positive() ? weights.front().first : row_account_id, due}};

    size_t remainder_at = weights.size() - 1;
    for (size_t i = 0; i < weights.size(); ++i)
        if (weights[i].first == row_account_id) remainder_at = i;
    TaxAccountShares shares;
    Decimal given;
    for (size_t i = 0; i < weights.size(); ++i) {
        if (i == remainder_at) continue;
        const Decimal share = divide_rounded(due * weights[i].second, total, scale);
        given += share;
        if (!share.is_zero()) shares.emplace_back(weights[i].first, share);
    }
    const Decimal rest = due - given;
    if (!rest.is_zero()) shares.emplace_back(weights[remainder_at].first, rest);
    return shares;
}

TaxPostingPreview preview_tax_posting_rows(db::Connection& conn, std::string_view book_id, const json& payload) {
    TaxPostingPreview preview;
    preview.as_of = checked_date(required_string(payload, "as_of"), "as_of");
    preview.posting_date = read_posting_date(payload, preview.as_of);
    ensure_posting_period_open(conn, book_id, preview.posting_date, false);
    preview.offset_account_id = required_string(payload, "offset_account_id");
    ensure_posting_accounts_with_policy(conn, book_id, {preview.offset_account_id}, false);
    const PolicyInfo policy = effective_policy_info(conn, book_id, preview.posting_date);
    preview.functional_currency = policy.functional_currency;
    preview.scale = policy.scale;

    const TaxCodeUsageMap usage = load_tax_code_usage_totals(conn, book_id, preview.as_of);
    if (usage.empty()) return preview;
    const PostedTaxByRow posted = load_posted_tax(conn, book_id);

    for (const BookTaxCodeRow& code : load_book_tax_code_rows(conn, book_id)) {
        const auto totals = usage.find(code.id);
        if (totals == usage.end()) continue;
        const Decimal rate = decimal_from_text(code.rate, "rate");
        const auto [sales_base, purchase_base] = tax_code_usage_bases(totals->second, policy.scale);

        auto add_row = [&](const RowSide& side, const Decimal& cumulative_base, const Decimal& cumulative_tax,
                           const std::map<std::string, Decimal>& held) {
            Decimal due_base = cumulative_base;
            Decimal due_tax = cumulative_tax.round_dp(policy.scale);
            if (const auto prior = posted.find({code.id, std::string(side.kind)}); prior != posted.end()) {
                due_base -= prior->second.base;
                due_tax -= prior->second.tax;
            }
            if (!due_base.is_positive() || !due_tax.is_positive()) return;
            const std::optional<std::string>& account =
                side.kind == kPayable.kind ? code.tax_payable_account_id : code.tax_receivable_account_id;
            if (!account)
                throw ApiError::validation(std::string(side.account_key), "TAX_ACCOUNT_REQUIRED",
                                           "tax code " + code.code + " needs " + std::string(side.account_key) + " " +
                                               std::string(side.needs));
            ensure_posting_accounts_with_policy(conn, book_id, {*account}, false);
            json row = json::object();
            row["tax_code_id"] = code.id;
            row["code"] = code.code;
            row["name"] = code.name;
            row["status"] = code.status;
            row["kind"] = side.kind;
            row["direction"] = code.direction;
            row["base_amount"] = decimal_to_scale_text(due_base, policy.scale);
            row["tax_amount"] = decimal_to_scale_text(due_tax, policy.scale);
            row["rate"] = decimal_to_scale_text(rate, kRatioPlaces);
            row["tax_account_id"] = *account;
            row["offset_account_id"] = preview.offset_account_id;
            row["source_currency"] = policy.functional_currency;
            preview.rows.push_back(std::move(row));
            preview.row_tax_accounts.push_back(split_tax_over_accounts(due_tax, held, *account, policy.scale));
        };

        const bool payable = code.direction == "sales" || code.direction == "both";
        const bool receivable = code.direction == "purchase" || code.direction == "both";
        if (payable) add_row(kPayable, sales_base, totals->second.sales_tax, totals->second.sales_tax_by_account);
        if (receivable)
            add_row(kReceivable, purchase_base, totals->second.purchase_tax, totals->second.purchase_tax_by_account);
    }
    return preview;
}

}  // namespace corvane
