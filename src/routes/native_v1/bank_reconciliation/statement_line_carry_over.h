#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"
#include "routes/native_v1/bank_reconciliation/statement_line_matches.h"

// Statement lines follow a replaced entry: a replace flow takes the snapshots of the
// lines matched to the old entry before reversing it, posts the new entry, then carries
// each line over to the new entry where it still fits.

namespace corvane {

// An entry accepted for matching one statement line.
struct ReconcilableBankLineEntry {
    std::string entry_id;
    Decimal signed_movement;  // the entry's movement on the statement account, as the ledger keeps it
};

// Every check of one entry against one line, in order: 404 "ENTRY_NOT_FOUND"; 400
// "ENTRY_NOT_POSTED"; posting date more than 14 days from the statement date 400
// "ENTRY_DATE_MISMATCH"; the statement account's own checks; no line on that account 400
// "ACCOUNT_MISMATCH"; another source currency 400 "ENTRY_CURRENCY_MISMATCH"; matched to
// another line of the account 409 "ENTRY_ALREADY_MATCHED".
ReconcilableBankLineEntry reconcilable_bank_line_entry(db::Connection& conn, std::string_view book_id,
                                                       std::string_view entry_id,
                                                       std::string_view statement_account_id,
                                                       std::string_view statement_date, std::string_view line_currency,
                                                       const std::optional<std::string>& current_line_id);

// For each snapshot, in order: the line's entries without the old one, then the new one;
// when every one passes the checks above and their movements add up to the line amount,
// the line is matched to them again ("rematch" audit row), else it is left as the
// reversal left it. Internal and not-implemented errors of the checks end the operation.
void remap_bank_line_matches_after_entry_replacement(db::Connection& conn, std::string_view book_id,
                                                     const std::vector<BankLineMatchSnapshot>& snapshots,
                                                     std::string_view old_entry_id, std::string_view new_entry_id,
                                                     const HeaderList& headers);

}  // namespace corvane
