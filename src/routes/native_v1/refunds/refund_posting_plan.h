#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/posted_documents/document_stock.h"
#include "routes/native_v1/refunds/refund_side.h"

// How a refund becomes one journal entry, the same at creation and at replacement.
//   balance   customer: Dr refund account / Cr funding; vendor the mirror;
//   document  customer: business debits, output tax debits, the returned goods' cost
//             pairs (Dr inventory / Cr cost of goods), the funding credit last;
//             vendor: the funding debit first, business credits carrying the tax that
//             cannot be claimed, claimable tax credits; goods leave stock at what the
//             entry credits to inventory.
// The plan only reads (the stock plan); posting and applying the movements are the
// caller's.

namespace corvane {

// What every refund entry is built on, whatever its mode.
struct RefundEntryHeader {
    std::string number;
    std::string refund_date;
    std::string posting_date;
    std::string currency;
    Decimal exchange_rate;
    std::string functional_currency;  // of the cost pairs
    std::string funding_account_id;
};

struct RefundPostingInput {
    RefundMode mode = RefundMode::balance;
    RefundEntryHeader header;
    std::optional<std::string> description;
    nlohmann::json attachment_ids;
    // Balance mode.
    std::string refund_account_id;
    Decimal refund_amount;
    // Document mode.
    std::vector<DocumentInputLine> lines;
};

struct RefundPostingPlan {
    nlohmann::json entry_payload;
    DocumentStockPlan stock;
    Decimal amount_total;     // 2 places
    std::string description;  // the entry's
};

RefundPostingPlan build_refund_posting_plan(db::Connection& conn, const RefundSide& side, std::string_view book_id,
                                            const RefundPostingInput& input);

}  // namespace corvane
