#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"

// The transactions created straight from an unmatched statement line: each is posted by
// its document's own creator and the line is matched to its entry in the same
// transaction, so a refused match undoes the document too. A line in a currency other than
// the functional one of the date needs the body's exchange_rate, whatever is created.

namespace corvane {

// The two lines of an entry between a statement account and an offset account whose
// movement on the statement account is `amount`: line 1 debits, line 2 credits, both the
// absolute amount at `places` in `currency` at `exchange_rate`. 400 "statement amount must
// not be 0" at "amount"; "BANK_ACCOUNT_REQUIRED" for an account of no statement kind.
nlohmann::json bank_line_entry_lines(const nlohmann::json& account, std::string_view statement_account_id,
                                     std::string_view offset_account_id, const Decimal& amount,
                                     std::string_view currency, const Decimal& exchange_rate,
                                     std::uint32_t places);

enum class BankLineTransaction { entry, receipt, payment, processor_settlement };

// The action's created resource (JournalEntry, Receipt, Payment or Settlement); the caller
// has checked the book and the "post" scope.
nlohmann::json create_bank_line_transaction(db::Connection& conn, std::string_view book_id, std::string_view line_id,
                                            BankLineTransaction kind, const HeaderList& headers,
                                            const nlohmann::json& payload);

}  // namespace corvane
