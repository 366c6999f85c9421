#include "routes/native_v1/tax_postings/tax_posting_rows.h"

#include <optional>

#include "decimal/money.h"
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
    std::string posting_date = checked_date(trimmed, "posting_date");
    // The run's entry is dated as_of: the journal refuses it posted earlier, so the preview does.
    if (posting_date < as_of)
        throw validation_failed("posting_date cannot be earlier than transaction_date", "posting_date");
    return posting_date;
}

struct RowSide {
    std::string_view kind;
    std::string_view account_key;
    std::string_view needs;  // the refusal's wording
};

constexpr RowSide kPayable{"payable", "tax_payable_account_id", "for sales postings"};
constexpr RowSide kReceivable{"receivable", "tax_receivable_account_id", "for purchase postings"};

// What one code owes in one kind: its cumulative figures less what runs posted for it.
struct DueRow {
    const BookTaxCodeRow* code;
    const RowSide* side;
    Decimal rate;
    Decimal base;
    Decimal tax;
    std::map<std::string, Decimal> held;  // where the documents put the tax
    const std::optional<std::string>& account() const {
        return side->kind == "payable" ? code->tax_payable_account_id : code->tax_receivable_account_id;
    }
};

// What runs posted is known per code, but the tax sits on the code's account, and a credit
// note or a replaced code can leave one code owing back what another owes. So the codes of
// one tax account and kind net: their dues are summed, and the account's tax is due when the
// sum's base and tax are both above zero. When every code of the account owes on both, each
// keeps its own row; else the whole sum goes on one row, of the code owing the most tax
// (the first in code order on a tie), so that what runs post per code always adds up to what
// the account holds and no part of it is left behind.
std::vector<DueRow> net_due_by_tax_account(std::vector<DueRow> due) {
    using Account = std::pair<std::string_view, std::string>;
    struct Group {
        Decimal base, tax;
        bool each_owes = true;
        std::size_t carrier = 0;  // the row the netted sum goes on
        std::map<std::string, Decimal> held;
    };
    std::map<Account, Group> groups;
    for (std::size_t i = 0; i < due.size(); ++i) {
        const DueRow& row = due[i];
        auto [found, added] = groups.try_emplace(Account{row.side->kind, row.account().value_or("")});
        Group& group = found->second;
        group.base += row.base;
        group.tax += row.tax;
        group.each_owes = group.each_owes && row.base.is_positive() && row.tax.is_positive();
        if (added || row.tax > due[group.carrier].tax) group.carrier = i;
        for (const auto& [account, amount] : row.held) group.held[account] += amount;
    }
    std::vector<DueRow> rows;
    for (std::size_t i = 0; i < due.size(); ++i) {
        const Group& group = groups.at(Account{due[i].side->kind, due[i].account().value_or("")});
        if (!group.base.is_positive() || !group.tax.is_positive()) continue;
        if (group.each_owes) {
            rows.push_back(std::move(due[i]));
        } else if (group.carrier == i) {
            DueRow netted = std::move(due[i]);
            netted.base = group.base;
            netted.tax = group.tax;
            netted.held = group.held;
            rows.push_back(std::move(netted));
        }
    }
    return rows;
}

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

    // What is due per code and kind: the cumulative figures less what runs posted for them.
    const std::vector<BookTaxCodeRow> codes = load_book_tax_code_rows(conn, book_id);
    std::vector<DueRow> due;
    for (const BookTaxCodeRow& code : codes) {
        // A code whose lines all went to another code still owes back what runs posted for it.
        const auto found = usage.find(code.id);
        const bool posted_for_code = posted.contains({code.id, std::string(kPayable.kind)}) ||
                                     posted.contains({code.id, std::string(kReceivable.kind)});
        if (found == usage.end() && !posted_for_code) continue;
        static const TaxCodeUsageTotals kNoUsage;
        const TaxCodeUsageTotals& totals = found == usage.end() ? kNoUsage : found->second;
        const Decimal rate = decimal_from_text(code.rate, "rate");
        const auto [sales_base, purchase_base] = tax_code_usage_bases(totals, policy.scale);
        auto add_due = [&](const RowSide& side, const Decimal& cumulative_base, const Decimal& cumulative_tax,
                           const std::map<std::string, Decimal>& held) {
            DueRow row{&code, &side, rate, cumulative_base, round_money(cumulative_tax, policy.scale), held};
            if (const auto prior = posted.find({code.id, std::string(side.kind)}); prior != posted.end()) {
                row.base -= prior->second.base;
                row.tax -= prior->second.tax;
            }
            due.push_back(row);
        };
        if (code.direction == "sales" || code.direction == "both")
            add_due(kPayable, sales_base, totals.sales_tax, totals.sales_tax_by_account);
        if (code.direction == "purchase" || code.direction == "both")
            add_due(kReceivable, purchase_base, totals.purchase_tax, totals.purchase_tax_by_account);
    }
    for (const DueRow& row_due : net_due_by_tax_account(std::move(due))) {
        const BookTaxCodeRow& code = *row_due.code;
        const RowSide& side = *row_due.side;
        const std::optional<std::string>& account = row_due.account();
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
        row["base_amount"] = decimal_to_scale_text(row_due.base, policy.scale);
        row["tax_amount"] = decimal_to_scale_text(row_due.tax, policy.scale);
        row["rate"] = decimal_to_scale_text(row_due.rate, kRatioPlaces);
        row["tax_account_id"] = *account;
        row["offset_account_id"] = preview.offset_account_id;
        row["source_currency"] = policy.functional_currency;
        preview.rows.push_back(std::move(row));
        preview.row_tax_accounts.push_back(split_tax_over_accounts(row_due.tax, row_due.held, *account, policy.scale));
    }
    return preview;
}

}  // namespace corvane
