#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "db/sqlite.h"
#include "http/message.h"

// Creating and changing a book's tax codes. Whatever the client sends (the flat legacy
// fields or explicit rules), a code is stored with two rules, and its direction, rate
// and primary accounts are derived from them. Once posted journal lines carry a code,
// its posting attributes are frozen. Both run inside the caller's write transaction and
// write one audit row.

namespace corvane {

// The posted-usage test of the lock: a line of a posted or reversed entry of the book
// carries the code.
bool tax_code_has_posted_usage(db::Connection& conn, std::string_view book_id, std::string_view tax_code_id);

// The new code's JSON. The rules are stored as JSON values (keys in byte order).
nlohmann::json create_tax_code_from_payload(db::Connection& conn, std::string_view book_id,
                                            const HeaderList& headers, const nlohmann::json& payload);

// The changed code's JSON. The rules are stored in field order. A legacy field in the
// payload rebuilds both rules from the effective flat fields, except a side whose rule
// key is present.
nlohmann::json patch_tax_code_from_payload(db::Connection& conn, std::string_view book_id,
                                           std::string_view tax_code_id, const HeaderList& headers,
                                           const nlohmann::json& payload);

}  // namespace corvane
