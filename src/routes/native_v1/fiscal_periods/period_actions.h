#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// The three governed status changes of a period: softClose, close and reopen. Each
// consumes an approval for the period and writes last_request_id in the same update, so
// the schema's governance guard finds the consumption of this very request.

namespace corvane {

// A period target split into the period id and the action word of its suffix.
struct PeriodTarget {
    std::string period_id;
    std::string action;  // "softClose", "close" or "reopen"
};

// The suffix is matched exactly at the end; everything before it is the id (it may be
// empty). No known suffix: 400 "VALIDATION_FAILED" "period action suffix is required" at
// "period_target".
PeriodTarget split_period_target(std::string_view target);

// The action's work inside the write's transaction, after the caller's scope check:
// period lookup, approval gate, transition rule, the close checks and close run, the
// update and the audit rows. Returns the period after the change.
nlohmann::json apply_period_action(db::Connection& conn, const HeaderList& headers, std::string_view book_id,
                                   const PeriodTarget& target, const nlohmann::json& payload);

// The book's trial balance at `as_of` (posted and reversed lines up to that date) must
// balance to the cent; else 400 "REPORT_NOT_RECONCILED" "trial balance is out of balance
// by {difference} as of {as_of}".
void ensure_trial_balance_reconciled_as_of(db::Connection& conn, std::string_view book_id, std::string_view as_of);

}  // namespace corvane
