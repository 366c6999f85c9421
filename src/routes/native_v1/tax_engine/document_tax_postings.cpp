/*
 * Turns tax breakdowns into journal line payloads, purely in memory. A caller runs each document
 * line's breakdown through the accumulating step into one shared map, then hands the map over once
 * its other lines are numbered, so that the tax lines follow them. Purchase tax that cannot be
 * claimed stays out of the map and is reported separately, to be added to cost.
 */
#include "routes/native_v1/tax_engine/document_tax_postings.h"

#include "decimal/money.h"
#include "error/api_error.h"
#include "routes/native_v1/request_frame/decimal_readers.h"
#include "routes/native_v1/request_frame/payload_readers.h"
#include "routes/native_v1/tax_engine/tax_detail.h"
#include "routes/native_v1/tax_engine/tax_rules.h"

namespace corvane {

namespace {

// Null and [] share the empty key; everything else is keyed by its JSON text. Object members are
// dumped in sorted order, so their order does not matter, but array order does: the same two
// dimensions swapped make two keys and thus two tax lines.
std::optional<std::string> dimensions_key(const nlohmann::json& dimensions) {
    if (dimensions.is_null() || (dimensions.is_array() && dimensions.empty())) return std::nullopt;
    return dimensions.dump();
}

}  // namespace

void add_document_tax_fields_to_line_payload(nlohmann::json& line_payload, const DocumentTaxBreakdown& breakdown) {
    if (!line_payload.is_object()) return;
    line_payload["tax_code_id"] = breakdown.tax_code_id;
    // An override the breakdown lacks is not written as null: the payload simply keeps what it had
    // under that name.
    if (breakdown.tax_amount_override)
        line_payload["tax_amount_override"] = decimal_to_scale_text(*breakdown.tax_amount_override, breakdown.places);
    if (breakdown.tax_override_reason) line_payload["tax_override_reason"] = *breakdown.tax_override_reason;
    line_payload["tax_claimable_ratio"] = decimal_to_scale_text(breakdown.tax_claimable_ratio, kRatioPlaces);
    line_payload["tax_treatment"] = breakdown.treatment;
    line_payload["tax_detail"] = document_tax_detail_to_value(breakdown);
}

Decimal document_line_nonclaimable_tax_amount(const DocumentInputLine& line) {
    Decimal unclaimed;
    if (!line.tax) return unclaimed;
    // With components of 10.00 tax, 6.00 claimable, and 5.00 tax, 5.00 claimable, the result is
    // 4.00. The asset posting takes only the claimable part, so this remainder must reach the cost
    // for the entry to balance.
    for (const auto& component : line.tax->components) unclaimed += component.tax_amount - component.claimable_amount;
    // Amounts of one breakdown share its places: the sum needs no rounding.
    return unclaimed;
}

void accumulate_document_tax_postings(DocumentTaxPostings& postings, const DocumentTaxBreakdown& breakdown,
                                      const nlohmann::json& dimensions, bool reversal) {
    const std::optional<std::string> dimensions_text = dimensions_key(dimensions);
    for (const auto& component : breakdown.components) {
        const bool asset = component.account_type == "asset";
        const Decimal amount = asset ? component.claimable_amount : component.tax_amount;
        // Skipped before the map is touched, so a zero component leaves no empty aggregate behind.
        if (!amount.is_positive()) continue;
        // An asset component is a debit, or a credit in a reversal; another component is a credit,
        // or a debit in a reversal.
        const std::string side = asset != reversal ? "debit" : "credit";
        DocumentTaxPostingKey key{component.account_id, side, dimensions_text};
        auto [entry, inserted] = postings.try_emplace(std::move(key));
        // Only the first amount under a key sets dimensions and places; later ones just add. Two
        // lines with 3.00 and 4.50 under one key end as a single 7.50.
        if (inserted) entry->second = {component.account_id, side, dimensions, Decimal(), breakdown.places};
        entry->second.amount += amount;
    }
}

void append_document_tax_posting_lines(std::vector<nlohmann::json>& lines, std::int64_t& next_line_no,
                                       std::string_view currency, const Decimal& exchange_rate,
                                       DocumentTaxPostings postings) {
    const std::string rate_text = decimal_to_text(exchange_rate);
    for (auto& [key, aggregate] : postings) {
        // A sum of amounts at the document's places, as the journal keeps them.
        const Decimal& amount = aggregate.amount;
        if (!amount.is_positive()) continue;
        nlohmann::json line = nlohmann::json::object();
        line["line_no"] = next_line_no;
        line["account_id"] = aggregate.account_id;
        line["source_currency"] = currency;
        line["exchange_rate"] = rate_text;
        line[aggregate.side == "debit" ? "debit_source" : "credit_source"] = money_text(amount, aggregate.places);
        if (!aggregate.dimensions.is_null()) line["dimensions"] = std::move(aggregate.dimensions);
        lines.push_back(std::move(line));
        ++next_line_no;
    }
}

std::string document_tax_account_id_for_direction(const nlohmann::json& tax_code, std::string_view tax_code_id,
                                                  std::string_view role, std::string_view field_path) {
    std::string_view key;
    // A wrong role is a mistake in the calling code and so an internal error, while a code without
    // the account is something the user can correct and is reported at field_path.
    if (role == "purchase") key = "tax_receivable_account_id";
    else if (role == "sales") key = "tax_payable_account_id";
    else throw ApiError::internal("document tax account resolution requires sales or purchase direction");
    if (const nlohmann::json* account = payload_field(tax_code, key); account && account->is_string())
        return account->get<std::string>();
    throw ApiError::validation(std::string(field_path), "TAX_ACCOUNT_REQUIRED",
                               "tax code " + string_member_or(tax_code, "code", tax_code_id) + " requires " +
                                   std::string(key));
}

}  // namespace corvane
