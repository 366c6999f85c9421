#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"
#include "routes/native_v1/journal/journal_entry.h"

// Opening balances: the balances of a book's balance-sheet accounts at its cutover date,
// kept as posted journal entries of source type "opening_balance" (no table of their own).

namespace corvane {

inline constexpr std::string_view kOpeningBalanceSourceType = "opening_balance";

// Checks the request (dates, lines on asset, liability or equity accounts), posts its
// entry and audits it as "opening_balance"/"create". Runs inside the caller's write, after
// its book and scope checks. Returns the posted entry.
JournalEntry create_opening_balance_entry(db::Connection& conn, std::string_view book_id,
                                          const nlohmann::json& request, const HeaderList& headers);

}  // namespace corvane
