#pragma once

#include <string_view>

#include "db/sqlite.h"

namespace corvane {

// The application-level gate of every posting: may an entry dated `posting_date` be
// written into the book? Reads only, through the caller's connection (inside a write,
// its transaction). The latest-starting period covering the date decides. Throws, with
// no details:
//   400 "PERIOD_NOT_CONFIGURED"  the book has no period at all (the date is not looked at)
//   400 "VALIDATION_FAILED"      "posting date is outside all periods"
//   400 "PERIOD_CLOSED"          the covering period is "closed"
//   400 "PERIOD_SOFT_CLOSED"     it is "soft_closed" and allow_soft_closed is false
//   500 "database error: ..."
// Every caller passes allow_soft_closed = false. The date must already have the
// YYYY-MM-DD shape: it is compared as text.
void ensure_posting_period_open(db::Connection& conn, std::string_view book_id, std::string_view posting_date,
                                bool allow_soft_closed);

}  // namespace corvane
