#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// Creating a processor settlement: gross takings plus tax, less fees, refunds and reserves,
// paid into a bank account as one net amount, posted as one entry and kept in its own row.

namespace corvane {

// Validates the payload, posts the entry (bank, fee, refund, reserve debits; gross, tax
// credits), stores the row, links the replaced settlement, matches the linked statement
// line, audits "create" and returns the detail form. Runs inside the caller's write after
// its book and scope checks.
nlohmann::json create_settlement_from_payload(db::Connection& conn, std::string_view book_id,
                                              const nlohmann::json& payload, const HeaderList& headers,
                                              const std::optional<std::string>& bank_line_id,
                                              const std::optional<std::string>& replaced_settlement_id);

}  // namespace corvane
