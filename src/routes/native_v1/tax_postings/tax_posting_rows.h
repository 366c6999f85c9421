#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"

// The rows of a tax posting: per tax code at most one "payable" row (sales tax to move
// out of the tax accounts) and one "receivable" row (claimable purchase tax), each
// against the one offset account the caller names. A row carries what is due: the
// cumulative figures up to as_of less what completed runs of the book already posted for
// the same code and kind, so each period's tax is posted once and a reversed run's tax
// is due again. The codes sharing a tax account and kind net (see the rows' reading), so a
// run moves exactly what the account holds. Only reads.

namespace corvane {

// One tax account's part of a row's tax, at the policy scale.
using TaxAccountShares = std::vector<std::pair<std::string, Decimal>>;

struct TaxPostingPreview {
    std::string as_of;
    std::string posting_date;
    std::string offset_account_id;
    std::string functional_currency;
    std::uint32_t scale = 0;  // the policy's, with the rows
    nlohmann::json rows = nlohmann::json::array();  // TaxPostingRow objects
    // Per row, in row order: the accounts the documents put its tax on and each one's part.
    std::vector<TaxAccountShares> row_tax_accounts;
};

// Reads as_of (required date), posting_date (a non-blank string, else as_of) and
// offset_account_id (required), checks the period of the posting date, the offset account
// and the policy, then builds the rows. Throws the validation, period, account, policy and
// "TAX_ACCOUNT_REQUIRED" errors.
TaxPostingPreview preview_tax_posting_rows(db::Connection& conn, std::string_view book_id,
                                           const nlohmann::json& payload);

// `due` split over the accounts in proportion to what each holds; the row's own account
// (or the last one) takes the rounding remainder. Without holdings the row's account takes
// all. Parts that round to zero are left out.
TaxAccountShares split_tax_over_accounts(const Decimal& due, const std::map<std::string, Decimal>& held,
                                         const std::string& row_account_id, std::uint32_t scale);

}  // namespace corvane
