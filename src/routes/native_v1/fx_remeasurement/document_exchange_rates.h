#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "decimal/decimal.h"
#include "routes/native_v1/book_policies/effective_policy.h"

// The exchange rate of a commercial document (functional amount = source amount x rate),
// shared by every document workflow. Rates come back exactly as read, fraction digits
// included.

namespace corvane {

// What a document outside the functional currency that brings no rate is told.
inline constexpr std::string_view kExchangeRateRequiredMessage =
    "exchange_rate is required for non-functional currency operational postings";

// The payload's exchange_rate (number or decimal string; null: "exchange_rate is
// required"; unreadable: "invalid decimal"; more than 12 fraction digits, as the ledger
// stores them: refused at "exchange_rate"; 0 or below: 400 "FX_RATE_REQUIRED"), else 1 for
// a document in the functional currency (compared exactly), else 400 "FX_RATE_REQUIRED".
Decimal resolve_exchange_rate(const nlohmann::json& payload, std::string_view document_currency,
                              const PolicyInfo& policy);

// The one rate of a posted entry's lines (1 without lines); two distinct stored texts:
// 409 "ENTRY_EXCHANGE_RATE_AMBIGUOUS".
Decimal load_entry_exchange_rate(db::Connection& conn, std::string_view entry_id);

// Open amounts of documents in different currencies are only summed in the functional
// currency. A reader of invoices, bills, receipts or payments (its table under `alias`)
// selects these two columns: the rate of its entry's first line in the document's currency
// and the scale of its entry's policy; both NULL for a document without an entry, and for
// one in the book's functional currency (the parameter `functional_param`, bound to
// book_functional_currency), which counts as stored without reading its entry.
std::string document_rate_columns(std::string_view alias, std::string_view functional_param);

// The functional currency all of the book's policy versions name; none when they differ.
std::optional<std::string> book_functional_currency(db::Connection& conn, std::string_view book_id);

// True when the row's rate (the first of those columns, at `rate_column`) leaves an amount
// as it is: no entry, or a rate of exactly 1.
bool document_rate_is_one(const db::Statement& row, int rate_column);

// The document's open `amount` in the functional currency as its control line took it: at
// its rate, rounded once half away from zero to its scale; in the functional currency (or
// without an entry) at the book's `scale`, so that one an earlier build kept with more places
// counts what its entry posted.
Decimal functional_open_amount(const Decimal& amount, const db::Statement& row, int rate_column, std::uint32_t scale);

}  // namespace corvane
