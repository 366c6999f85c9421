#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "decimal/decimal.h"
#include "routes/native_v1/document_lines/document_input_lines.h"
#include "routes/native_v1/tax_engine/tax_breakdown.h"

// The tax side of a document's journal entry: the tax fields on each business line, the
// unclaimable part of purchase tax that becomes cost, and one tax line per tax account,
// side and dimensions after the entry's other lines. Nothing here reads the database.

namespace corvane {

// The key of one tax line; ordered by account, then "credit" before "debit", then lines
// without dimensions before lines with them (their compact JSON text).
struct DocumentTaxPostingKey {
    std::string account_id;
    std::string side;                       // "debit" or "credit"
    std::optional<std::string> dimensions;  // none for null or an empty array
    auto operator<=>(const DocumentTaxPostingKey&) const = default;
};

struct DocumentTaxPostingAggregate {
    std::string account_id;
    std::string side;
    nlohmann::json dimensions;  // the value of the first line that made the key
    Decimal amount;
    std::uint32_t places = 0;  // of the breakdowns summed: the document's
};

using DocumentTaxPostings = std::map<DocumentTaxPostingKey, DocumentTaxPostingAggregate>;

// Sets tax_code_id, tax_amount_override and tax_override_reason (only when the breakdown
// has them), tax_claimable_ratio, tax_treatment and tax_detail; nothing for a non-object.
void add_document_tax_fields_to_line_payload(nlohmann::json& line_payload, const DocumentTaxBreakdown& breakdown);

// The components' tax not claimed (on asset components of purchase lines), at the line's places; 0
// without a breakdown. Purchase documents add it to the line's cost.
Decimal document_line_nonclaimable_tax_amount(const DocumentInputLine& line);

// Adds each component's amount (claimable part on asset accounts, tax otherwise; nothing
// at 0 or below) under its key. Asset components are debited and others credited; a
// reversal (credit notes, refunds) swaps both.
void accumulate_document_tax_postings(DocumentTaxPostings& postings, const DocumentTaxBreakdown& breakdown,
                                      const nlohmann::json& dimensions, bool reversal);

// One journal line payload per aggregate above 0, in key order, numbered on from
// `next_line_no`; the rate written without trailing fraction zeros.
void append_document_tax_posting_lines(std::vector<nlohmann::json>& lines, std::int64_t& next_line_no,
                                       std::string_view currency, const Decimal& exchange_rate,
                                       DocumentTaxPostings postings);

// The code's payable (sales) or receivable (purchase) account as stored, else 400
// "TAX_ACCOUNT_REQUIRED" at field_path; another role is internal.
std::string document_tax_account_id_for_direction(const nlohmann::json& tax_code, std::string_view tax_code_id,
                                                  std::string_view role, std::string_view field_path);

}  // namespace corvane
