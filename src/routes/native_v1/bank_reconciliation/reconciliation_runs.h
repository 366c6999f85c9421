#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "http/message.h"
#include "routes/native_v1/lists/sql_values.h"

// Reconciliation runs: a stored snapshot of one statement account on a statement date (its
// lines counted by status, the ledger and statement balances and their difference). A run
// is written once and never changed.

namespace corvane {

// The account's statement lines dated on or before the statement date, ignored lines left
// out.
struct BankLineSummary {
    Decimal unmatched_amount;
    Decimal reviewed_exception_amount;
    std::int64_t matched_count = 0;
    std::int64_t unmatched_count = 0;
    std::int64_t reviewed_exception_count = 0;
};

BankLineSummary bank_line_summary(db::Connection& conn, std::string_view book_id, std::string_view account_id,
                                  std::string_view statement_date);

// The account's posted and reversed lines up to the date, in the account's own sign, as the
// ledger keeps them.
Decimal account_ledger_balance(db::Connection& conn, std::string_view book_id, const nlohmann::json& account,
                               std::string_view statement_date);

// The run object of a row holding every bank_reconciliations column plus account_code and
// account_name.
nlohmann::json reconciliation_to_json(const SqlRow& row);

// One run of the book; 404 "RECONCILIATION_NOT_FOUND".
nlohmann::json get_reconciliation_from_conn(db::Connection& conn, std::string_view book_id,
                                            std::string_view reconciliation_id);

// Computes, stores and audits a run from a create payload, after the caller's book and
// scope checks.
nlohmann::json create_reconciliation_run(db::Connection& conn, std::string_view book_id, const HeaderList& headers,
                                         const nlohmann::json& payload);

}  // namespace corvane
