#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// The money account a payment, an expense or a refund draws on or pays into. Payments,
// expenses and refunds all resolve it here, so they accept and refuse the same accounts.

namespace corvane {

// The id of the funding account `reference` names (id, then code, then name, case ignored),
// or of "1000" "Operating Cash", found or created, when there is none. Any active, non-tax
// asset, liability or equity account serves. 400 "ACCOUNT_NOT_FOUND", "ACCOUNT_TYPE_MISMATCH",
// "ACCOUNT_INACTIVE" at `field`; 409 "ACCOUNT_REFERENCE_AMBIGUOUS".
std::string resolve_payment_funding_account(db::Connection& conn, std::string_view book_id,
                                            const HeaderList& headers,
                                            const std::optional<std::string>& reference,
                                            std::string_view field);

// Refuses a funding account that is the payables control account or the vendor advances
// account: the settlement would offset itself. 400 "PAYMENT_FUNDING_ACCOUNT_CONFLICT" at `field`.
void ensure_distinct_payment_settlement_accounts(std::string_view field, std::string_view funding_account_id,
                                                 std::string_view ap_account_id,
                                                 std::string_view unapplied_account_id);

}  // namespace corvane
