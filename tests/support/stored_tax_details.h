#pragma once

// The stored tax detail of a generated document line, as the line writers keep it.

#include <string>

#include "routes/native_v1/tax_engine/tax_detail.h"
#include "support/decimal_values.h"

namespace corvane::testing {

// The detail of a line of `amount` taxed exclusively at `rate` by the tax code "vat".
inline std::string exclusive_tax_detail_text(const std::string& amount, const char* rate) {
    DocumentTaxBreakdown tax;
    tax.tax_code_id = "vat";
    tax.treatment = "exclusive";
    tax.subtotal_amount = dec(amount);
    tax.tax_amount = (tax.subtotal_amount * dec(rate)).round_dp(2);
    tax.claimable_tax_amount = tax.tax_amount;
    tax.settlement_tax_amount = tax.tax_amount;
    tax.gross_amount = tax.subtotal_amount + tax.tax_amount;
    return document_tax_detail_to_value(tax).dump();
}

}  // namespace corvane::testing
