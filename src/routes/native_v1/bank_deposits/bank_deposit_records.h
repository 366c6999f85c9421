#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"

// A bank deposit has no table: it is one posted entry of source type "bank_deposit" that
// debits one bank account with the total and credits one source account per line, and the
// deposit object is rebuilt from that entry and its accounts on every read.

namespace corvane {

// The deposit of the entry with that id: 404 "ENTRY_NOT_FOUND" for no entry, 404
// "BANK_DEPOSIT_NOT_FOUND" for an entry of another kind or in draft.
nlohmann::json get_bank_deposit_from_conn(db::Connection& conn, std::string_view book_id, std::string_view deposit_id);

// An entry as get_entry_from_conn gives it, shaped into a deposit; a malformed deposit entry
// is an internal error naming the defect.
nlohmann::json bank_deposit_to_json_from_entry(db::Connection& conn, std::string_view book_id,
                                               const nlohmann::json& entry);

// The active asset, liability, equity or revenue account a reference names that is no
// statement account; else 400 "ACCOUNT_NOT_FOUND", "ACCOUNT_TYPE_MISMATCH",
// "ACCOUNT_INACTIVE" or "STATEMENT_ACCOUNT_NOT_ALLOWED" at `field`.
nlohmann::json resolve_bank_deposit_source_account_reference(db::Connection& conn, std::string_view book_id,
                                                             std::string_view reference, std::string_view field);

}  // namespace corvane
