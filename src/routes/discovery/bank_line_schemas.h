#pragma once

// The shapes of the bank side of the books: statement lines, their actions, reconciliation
// runs, the activity of statement accounts and the settlement a line may create.
#include <string>

#include "routes/discovery/schema_members.h"

namespace corvane::bank_shapes {

std::string bank_line();
std::string bank_line_create_request();
std::string bank_line_match_request();
// The review actions: ignore and review-exception require a note, the restorations take one.
std::string bank_line_note_request(bool note_required, bool with_exception_kind);
std::string bank_line_create_entry_request();
// The cash movement made from a line: "customer"/"receipt"/"ar" or "vendor"/"payment"/"ap".
std::string bank_line_create_cash_request(const std::string& party, const std::string& cash,
                                          const std::string& control);
std::string bank_line_create_processor_settlement_request();
std::string settlement();
std::string settlement_create_request();
std::string settlement_reverse_request();
std::string settlement_replace_request();
std::string settlement_replace_result();

std::string transfer_create_request();
std::string transfer();

std::string bank_deposit_source_line_input();
std::string bank_deposit_create_request();
std::string bank_deposit_source_line();
std::string bank_deposit();

std::string reconciliation_create_request();
std::string reconciliation_run();
std::string bank_account_activity();

}  // namespace corvane::bank_shapes
